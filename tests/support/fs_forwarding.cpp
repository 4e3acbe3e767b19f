/*
 * Stands between the code under test and a real filesystem service: an operation builds a text
 * naming what it touches, shows it to `intercept`, and either returns the error it gets back or
 * makes the same call on `inner_`. The macros hold that sequence, so the methods differ mainly in
 * the detail text and in whether the result is a handle. Handles are tied back to this object with
 * `bind`, which keeps later calls through them on the same route. `ChangingFileSystem` at the end
 * uses the hook to act once in the middle of a sequence.
 */
#include "support/fs_forwarding.hpp"

#include "filesystem/native.hpp"

namespace qvt::test {

using filesystem::FsDirectory;
using filesystem::FsFile;

ForwardingFileSystem::ForwardingFileSystem(filesystem::FileSystemPtr inner)
    : inner_(inner ? std::move(inner) : filesystem::NativeFileSystem::create()) {}

// Plain `new` because `std::make_shared` cannot reach the protected constructor. The shared_ptr
// made here also sets up `shared_from_this`, on which `bind` depends.
std::shared_ptr<ForwardingFileSystem> ForwardingFileSystem::create(filesystem::FileSystemPtr inner) {
    return std::shared_ptr<ForwardingFileSystem>(new ForwardingFileSystem(std::move(inner)));
}

std::optional<filesystem::IoError> ForwardingFileSystem::intercept(std::string_view, const std::string&) const {
    return std::nullopt;
}

// `shared_from_this` throws `std::bad_weak_ptr` when no shared_ptr owns the object, so neither
// `bind` may run from a constructor or on a stack object.
FsDirectory ForwardingFileSystem::bind(FsDirectory dir) const { return std::move(dir).rebind(shared_from_this()); }

FsFile ForwardingFileSystem::bind(FsFile file) const { return std::move(file).rebind(shared_from_this()); }

namespace {

// Parent directories are dropped: "/a/x.tmp" renamed to "/b/doc.yaml" reads "x.tmp -> doc.yaml".
std::string rename_detail(const std::filesystem::path& from, const std::filesystem::path& to) {
    return from.filename().string() + " -> " + to.filename().string();
}

// Mark '#' with device 5 and inode 12 gives "#5:12". A failed lookup gives "#?" instead of an
// error, so describing a call never decides its outcome.
std::string identity_text(char mark, const filesystem::FsResult<filesystem::FsIdentity>& identity) {
    if (!identity) {
        return std::string(1, mark) + "?";
    }
    return std::string(1, mark) + std::to_string(identity->device) + ":" + std::to_string(identity->inode);
}

}  // namespace

// Asks `inner_` directly, as both `which` forms do. Going through this object's own method would
// pass `intercept` again, and a lookup made only for the description would be recorded or failed
// like a real call.
std::string ForwardingFileSystem::where(const Dir& dir) const { return identity_text('@', inner_->directory_identity(dir)); }

std::string ForwardingFileSystem::which(const File& file) const { return identity_text('#', inner_->file_identity(file)); }

// Finds the object by its entry name, so it has to run while the entry still exists: before a
// rename or removal, not after.
std::string ForwardingFileSystem::which(const Dir& dir, std::string_view name) const {
    auto metadata = inner_->metadata_at(dir, name);
    return identity_text('#', metadata ? filesystem::FsResult<filesystem::FsIdentity>(metadata->identity)
                                       : std::unexpected(metadata.error()));
}

void ForwardingFileSystem::completed(std::string_view) const {}

// Each operation: ask `intercept`, fail when it says so, otherwise forward (binding returned
// handles to this service).
#define QVT_FORWARD_CHECK(op, detail, fail_value)          \
    if (auto planned = intercept(#op, detail); planned) {  \
        return std::unexpected(fail_value);                \
    }

// `op` serves both as the method called and, through `#op`, as the string given to the hooks, so
// renaming an operation also changes the name that tests must use. The result is kept in a local
// so that `completed` runs between the inner call and the return, for failed results too. The
// detail is evaluated on every call, before `intercept` is entered.
#define QVT_FORWARD(op, detail, ...)              \
    QVT_FORWARD_CHECK(op, detail, *planned)       \
    auto forwarded = inner_->op(__VA_ARGS__);     \
    completed(#op);                               \
    return forwarded

// For results that are handles. `completed` comes before the error test, so it hears of failed
// opens as well; `bind` comes after it, since a failed result holds no handle to move from.
#define QVT_FORWARD_BIND(op, detail, ...)       \
    QVT_FORWARD_CHECK(op, detail, *planned)     \
    auto result = inner_->op(__VA_ARGS__);      \
    completed(#op);                             \
    if (!result) {                              \
        return std::unexpected(result.error()); \
    }                                           \
    return bind(std::move(*result))

// Fact queries have their own error type, so the planned `IoError` is wrapped together with the
// operation's name. The detail is always empty here.
#define QVT_FORWARD_FACT(op, ...)                                             \
    QVT_FORWARD_CHECK(op, {}, filesystem::FsFactError::failed(#op, *planned)) \
    return inner_->op(__VA_ARGS__)

// The trailing return type is needed for the short names: `R`, `F`, `Dir` and `File` are class
// members, found unqualified only after the `ForwardingFileSystem::` qualifier.
auto ForwardingFileSystem::legacy_directory_identity(const Dir& dir) const -> R<filesystem::FsLegacyObjectIdentity> {
    QVT_FORWARD(legacy_directory_identity, {}, dir);
}
auto ForwardingFileSystem::legacy_file_identity(const File& file) const -> R<filesystem::FsLegacyObjectIdentity> {
    QVT_FORWARD(legacy_file_identity, {}, file);
}
auto ForwardingFileSystem::legacy_rename_domain(const Dir& dir) const -> R<filesystem::FsLegacyRenameDomain> {
    QVT_FORWARD(legacy_rename_domain, {}, dir);
}
auto ForwardingFileSystem::directory_names(const Dir& dir) const -> R<std::unique_ptr<filesystem::FsDirectoryNames>> {
    QVT_FORWARD(directory_names, {}, dir);
}
auto ForwardingFileSystem::open_publication_source(const Dir& dir, std::string_view name) const -> R<File> {
    QVT_FORWARD_BIND(open_publication_source, std::string(name), dir, name);
}
auto ForwardingFileSystem::file_metadata(const File& file) const -> R<filesystem::FsMetadata> {
    QVT_FORWARD(file_metadata, {}, file);
}
filesystem::FsSupportProfile ForwardingFileSystem::support_profile() const { return inner_->support_profile(); }
auto ForwardingFileSystem::persistent_directory_identity(const Dir& dir) const -> F<filesystem::FsObjectIdentity> {
    QVT_FORWARD_FACT(persistent_directory_identity, dir);
}
auto ForwardingFileSystem::persistent_file_identity(const File& file) const -> F<filesystem::FsObjectIdentity> {
    QVT_FORWARD_FACT(persistent_file_identity, file);
}
auto ForwardingFileSystem::lookup_mode(const Dir& dir) const -> F<filesystem::FsLookupMode> {
    QVT_FORWARD_FACT(lookup_mode, dir);
}
auto ForwardingFileSystem::rename_domain(const Dir& dir) const -> F<filesystem::FsBytes> {
    QVT_FORWARD_FACT(rename_domain, dir);
}
auto ForwardingFileSystem::describe_volume(const Dir& dir) const -> F<filesystem::FsVolumeDescription> {
    QVT_FORWARD_FACT(describe_volume, dir);
}
auto ForwardingFileSystem::canonical_path(const Path& path) const -> R<Path> {
    QVT_FORWARD(canonical_path, path.string(), path);
}
auto ForwardingFileSystem::metadata(const Path& path) const -> R<filesystem::FsMetadata> {
    QVT_FORWARD(metadata, path.string(), path);
}
auto ForwardingFileSystem::metadata_at(const Dir& dir, std::string_view name) const -> R<filesystem::FsMetadata> {
    QVT_FORWARD(metadata_at, std::string(name), dir, name);
}
auto ForwardingFileSystem::link_target(const Path& path) const -> R<Path> {
    QVT_FORWARD(link_target, path.string(), path);
}
auto ForwardingFileSystem::stamp_clock_ns() const -> R<std::int64_t> {
    QVT_FORWARD(stamp_clock_ns, {});
}
auto ForwardingFileSystem::access_writable(const Path& path) const -> R<filesystem::FsWriteAccess> {
    QVT_FORWARD(access_writable, path.string(), path);
}
// The detail holds just the entry name, so removals of "x" from two different directories read the
// same.
auto ForwardingFileSystem::remove_file_at(const Dir& dir, std::string_view name) const -> R<void> {
    QVT_FORWARD(remove_file_at, std::string(name), dir, name);
}
auto ForwardingFileSystem::remove_directory_at(const Dir& dir, std::string_view name) const -> R<void> {
    QVT_FORWARD(remove_directory_at, std::string(name), dir, name);
}
auto ForwardingFileSystem::open_directory(const Path& path) const -> R<Dir> {
    QVT_FORWARD_BIND(open_directory, path.string(), path);
}
auto ForwardingFileSystem::clone_directory(const Dir& dir) const -> R<Dir> {
    QVT_FORWARD_BIND(clone_directory, {}, dir);
}
auto ForwardingFileSystem::open_directory_at(const Dir& dir, std::string_view name) const -> R<Dir> {
    QVT_FORWARD_BIND(open_directory_at, std::string(name), dir, name);
}
// Names the parent, as the new directory has no identity yet: "sub @5:12" for an entry "sub" made
// in directory 5:12.
auto ForwardingFileSystem::create_directory_at(const Dir& dir, std::string_view name) const -> R<void> {
    QVT_FORWARD(create_directory_at, std::string(name) + " " + where(dir), dir, name);
}
auto ForwardingFileSystem::open_file_at(const Dir& dir, std::string_view name) const -> R<File> {
    QVT_FORWARD_BIND(open_file_at, std::string(name), dir, name);
}
auto ForwardingFileSystem::open_lock_file_at(const Dir& dir, std::string_view name) const -> R<File> {
    QVT_FORWARD_BIND(open_lock_file_at, std::string(name), dir, name);
}
// Shares its shape with the other opens but keeps its own operation name, so a test can fail
// opening for write while opening for read still works.
auto ForwardingFileSystem::open_file_for_write_at(const Dir& dir, std::string_view name) const -> R<File> {
    QVT_FORWARD_BIND(open_file_for_write_at, std::string(name), dir, name);
}
auto ForwardingFileSystem::create_file_at(const Dir& dir, std::string_view name) const -> R<File> {
    QVT_FORWARD_BIND(create_file_at, std::string(name), dir, name);
}
auto ForwardingFileSystem::create_private_file_at(const Dir& dir, std::string_view name) const -> R<File> {
    QVT_FORWARD_BIND(create_private_file_at, std::string(name), dir, name);
}
auto ForwardingFileSystem::read_at(const File& file, std::uint64_t offset, std::span<std::uint8_t> buffer) const
    -> R<std::size_t> {
    QVT_FORWARD(read_at, {}, file, offset, buffer);
}
auto ForwardingFileSystem::file_len(const File& file) const -> R<std::uint64_t> { QVT_FORWARD(file_len, {}, file); }
// The inner byte count is returned unchanged, so a short write reaches the caller as a short
// write.
auto ForwardingFileSystem::write_at(const File& file, std::uint64_t offset, std::span<const std::uint8_t> bytes) const
    -> R<std::size_t> {
    QVT_FORWARD(write_at, {}, file, offset, bytes);
}
auto ForwardingFileSystem::set_len(const File& file, std::uint64_t length) const -> R<void> {
    QVT_FORWARD(set_len, {}, file, length);
}
// The text has the same form as the source part of a `rename_at` detail, so "#5:31" here and there
// means the flush covered the file that was renamed.
auto ForwardingFileSystem::sync_file(const File& file) const -> R<void> { QVT_FORWARD(sync_file, which(file), file); }
auto ForwardingFileSystem::directory_identity(const Dir& dir) const -> R<filesystem::FsIdentity> {
    QVT_FORWARD(directory_identity, {}, dir);
}
auto ForwardingFileSystem::file_identity(const File& file) const -> R<filesystem::FsIdentity> {
    QVT_FORWARD(file_identity, {}, file);
}
auto ForwardingFileSystem::rename(const Path& from, const Path& to, bool no_replace) const -> R<void> {
    QVT_FORWARD(rename, rename_detail(from, to), from, to, no_replace);
}
// Described by the path as given, unlike `sync_directory_at`, so this detail cannot be matched as
// text against the "@" parts of others.
auto ForwardingFileSystem::sync_directory(const Path& path) const -> R<void> {
    QVT_FORWARD(sync_directory, path.string(), path);
}
auto ForwardingFileSystem::worktree_written(const Path& path) const -> R<void> {
    QVT_FORWARD(worktree_written, path.string(), path);
}
auto ForwardingFileSystem::share_mode(const Path& path, filesystem::SharedRepository shared) const -> R<void> {
    QVT_FORWARD(share_mode, path.string(), path, shared);
}
auto ForwardingFileSystem::sync_directory_at(const Dir& dir) const -> R<void> {
    QVT_FORWARD(sync_directory_at, where(dir), dir);
}
auto ForwardingFileSystem::read_directory_at(const Dir& dir) const -> R<std::vector<filesystem::FsDirectoryEntry>> {
    QVT_FORWARD(read_directory_at, {}, dir);
}
auto ForwardingFileSystem::directory_entry_matches(const Dir& dir, std::string_view name, const Dir& expected) const
    -> R<bool> {
    QVT_FORWARD(directory_entry_matches, std::string(name), dir, name, expected);
}
auto ForwardingFileSystem::file_entry_matches(const Dir& dir, std::string_view name, const File& expected) const
    -> R<bool> {
    QVT_FORWARD(file_entry_matches, std::string(name), dir, name, expected);
}
auto ForwardingFileSystem::try_lock_file(const File& file) const -> R<std::optional<filesystem::FsLockGuard>> {
    QVT_FORWARD(try_lock_file, {}, file);
}
// Moving "a.tmp" (5:31) from directory 5:12 to "doc.yaml" in 5:40 reads "a.tmp -> doc.yaml #5:31
// @5:12 -> @5:40". The source is looked up before the inner call, while its old name still
// resolves. A file already standing at the target name is not mentioned.
auto ForwardingFileSystem::rename_at(const Dir& from_dir, std::string_view from_name, const Dir& to_dir,
                                     std::string_view to_name, bool no_replace) const -> R<void> {
    QVT_FORWARD(rename_at,
                std::string(from_name) + " -> " + std::string(to_name) + " " + which(from_dir, from_name) + " " +
                    where(from_dir) + " -> " + where(to_dir),
                from_dir, from_name, to_dir, to_name, no_replace);
}

#undef QVT_FORWARD_FACT
#undef QVT_FORWARD_BIND
#undef QVT_FORWARD
#undef QVT_FORWARD_CHECK

// `on` must equal the operation's method name exactly; with any other string the change never
// runs.
std::shared_ptr<ChangingFileSystem> ChangingFileSystem::make(std::string on, Change change) {
    auto out = std::shared_ptr<ChangingFileSystem>(new ChangingFileSystem());
    out->on_ = std::move(on);
    out->change_ = std::move(change);
    return out;
}

std::optional<filesystem::IoError> ChangingFileSystem::intercept(std::string_view operation, const std::string&) const {
    if (operation == on_ && change_) {
        // Moved out and cleared before it runs, so a change that calls the same operation on this
        // service is forwarded instead of starting itself again. The explicit null is needed
        // because a moved-from `std::function` may still test as non-empty.
        auto change = std::move(change_);
        change_ = nullptr;
        // When the change answers nothing, the pending call goes on to the inner service and meets
        // the disk as the change left it. Its detail text was built earlier and still describes
        // the state before.
        return change();
    }
    return std::nullopt;
}

}  // namespace qvt::test
