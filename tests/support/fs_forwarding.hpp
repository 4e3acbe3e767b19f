#pragma once

// A FileSystem that hands every primitive operation to an inner one (the native service unless
// told otherwise), the base of test services that watch or disturb what the code under test
// does. Before each forwarded call it asks `intercept`, which a subclass overrides to record the
// call or fail it; the default lets everything through.
//
// The composed operations (whole-path forms, `read_all`, `write_all`, `create_directories`,
// `remove_tree`, `publish_source`, `kind`) are deliberately not forwarded: the base class builds
// them from the primitives, so every primitive step they take passes `intercept` too. Handles
// it returns are rebound to it, so calls made through a handle (`FsDirectory::open_file`,
// `FsFile::write`) come back here as well. It must therefore be owned by a shared_ptr: make it
// with `create`.
//
//   auto fs = qvt::test::ForwardingFileSystem::create();
//   auto dir = fs->open_directory("/some/dir");   // dir.fs() is fs

#include "filesystem/filesystem.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qvt::test {

class ForwardingFileSystem : public filesystem::FileSystem, public std::enable_shared_from_this<ForwardingFileSystem> {
public:
    // A null `inner` means a native service.
    [[nodiscard]] static std::shared_ptr<ForwardingFileSystem> create(filesystem::FileSystemPtr inner = nullptr);

    [[nodiscard]] const filesystem::FileSystemPtr& inner() const { return inner_; }

    template <typename T>
    using R = filesystem::FsResult<T>;
    template <typename T>
    using F = filesystem::FsFactResult<T>;
    using Dir = filesystem::FsDirectory;
    using File = filesystem::FsFile;
    using Path = std::filesystem::path;

    R<filesystem::FsLegacyObjectIdentity> legacy_directory_identity(const Dir& dir) const override;
    R<filesystem::FsLegacyObjectIdentity> legacy_file_identity(const File& file) const override;
    R<filesystem::FsLegacyRenameDomain> legacy_rename_domain(const Dir& dir) const override;
    R<std::unique_ptr<filesystem::FsDirectoryNames>> directory_names(const Dir& dir) const override;
    R<File> open_publication_source(const Dir& dir, std::string_view name) const override;
    R<filesystem::FsMetadata> file_metadata(const File& file) const override;
    // Not intercepted: it has no error to report.
    filesystem::FsSupportProfile support_profile() const override;
    F<filesystem::FsObjectIdentity> persistent_directory_identity(const Dir& dir) const override;
    F<filesystem::FsObjectIdentity> persistent_file_identity(const File& file) const override;
    F<filesystem::FsLookupMode> lookup_mode(const Dir& dir) const override;
    F<filesystem::FsBytes> rename_domain(const Dir& dir) const override;
    F<filesystem::FsVolumeDescription> describe_volume(const Dir& dir) const override;
    R<Path> canonical_path(const Path& path) const override;
    R<filesystem::FsMetadata> metadata(const Path& path) const override;
    R<filesystem::FsMetadata> metadata_at(const Dir& dir, std::string_view name) const override;
    R<Path> link_target(const Path& path) const override;
    R<std::int64_t> stamp_clock_ns() const override;
    R<filesystem::FsWriteAccess> access_writable(const Path& path) const override;
    R<void> remove_file_at(const Dir& dir, std::string_view name) const override;
    R<void> remove_directory_at(const Dir& dir, std::string_view name) const override;
    R<Dir> open_directory(const Path& path) const override;
    R<Dir> clone_directory(const Dir& dir) const override;
    R<Dir> open_directory_at(const Dir& dir, std::string_view name) const override;
    R<void> create_directory_at(const Dir& dir, std::string_view name) const override;
    R<File> open_file_at(const Dir& dir, std::string_view name) const override;
    R<File> open_lock_file_at(const Dir& dir, std::string_view name) const override;
    R<File> open_file_for_write_at(const Dir& dir, std::string_view name) const override;
    R<File> create_file_at(const Dir& dir, std::string_view name) const override;
    R<File> create_private_file_at(const Dir& dir, std::string_view name) const override;
    R<std::size_t> read_at(const File& file, std::uint64_t offset, std::span<std::uint8_t> buffer) const override;
    R<std::uint64_t> file_len(const File& file) const override;
    R<std::size_t> write_at(const File& file, std::uint64_t offset, std::span<const std::uint8_t> bytes) const override;
    R<void> set_len(const File& file, std::uint64_t length) const override;
    R<void> sync_file(const File& file) const override;
    R<filesystem::FsIdentity> directory_identity(const Dir& dir) const override;
    R<filesystem::FsIdentity> file_identity(const File& file) const override;
    R<void> rename(const Path& from, const Path& to, bool no_replace) const override;
    R<void> sync_directory(const Path& path) const override;
    R<void> worktree_written(const Path& path) const override;
    R<void> share_mode(const Path& path, filesystem::SharedRepository shared) const override;
    R<void> sync_directory_at(const Dir& dir) const override;
    R<std::vector<filesystem::FsDirectoryEntry>> read_directory_at(const Dir& dir) const override;
    R<bool> directory_entry_matches(const Dir& dir, std::string_view name, const Dir& expected) const override;
    R<bool> file_entry_matches(const Dir& dir, std::string_view name, const File& expected) const override;
    R<std::optional<filesystem::FsLockGuard>> try_lock_file(const File& file) const override;
    R<void> rename_at(const Dir& from_dir, std::string_view from_name, const Dir& to_dir, std::string_view to_name,
                      bool no_replace) const override;

protected:
    explicit ForwardingFileSystem(filesystem::FileSystemPtr inner);

    // Runs before each forwarded call. `operation` is the member's name; `detail` names what the
    // call acts on where it names anything ("doc.yaml" for an entry, "a.tmp -> doc.yaml" for a
    // rename, the path of a flushed directory), else it is empty. An error fails the call
    // without forwarding it (a fact query reports it as `FsFactError::failed`).
    //
    // Calls whose order matters for durability also name the objects involved by device and
    // inode ("@d:i" a directory, "#d:i" a file), so a test can tell which flush covered which
    // entry: `sync_file` "#file", `sync_directory_at` "@dir", `create_directory_at`
    // "name @parent", `rename_at` "from -> to #source @from_dir -> @to_dir".
    [[nodiscard]] virtual std::optional<filesystem::IoError> intercept(std::string_view operation,
                                                                       const std::string& detail) const;
    // Runs after each forwarded call has returned (whatever it returned).
    virtual void completed(std::string_view operation) const;

    // The details `intercept` is given, for a subclass that answers a call itself.
    [[nodiscard]] std::string where(const Dir& dir) const;
    [[nodiscard]] std::string which(const File& file) const;
    [[nodiscard]] std::string which(const Dir& dir, std::string_view name) const;

private:
    [[nodiscard]] Dir bind(Dir dir) const;
    [[nodiscard]] File bind(File file) const;

    filesystem::FileSystemPtr inner_;
};

// Runs `change` once, at the first call of the operation `on`, as another process could act in
// the middle of a step; what `change` answers is that call's answer (an error fails it unforwarded).
class ChangingFileSystem final : public ForwardingFileSystem {
public:
    using Change = std::function<std::optional<filesystem::IoError>()>;
    [[nodiscard]] static std::shared_ptr<ChangingFileSystem> make(std::string on, Change change);

protected:
    [[nodiscard]] std::optional<filesystem::IoError> intercept(std::string_view operation,
                                                               const std::string& detail) const override;

private:
    ChangingFileSystem() : ForwardingFileSystem(nullptr) {}
    std::string on_;
    mutable Change change_;
};

}  // namespace qvt::test
