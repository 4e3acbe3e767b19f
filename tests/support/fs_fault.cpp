#include "support/fs_fault.hpp"

#include "filesystem/native.hpp"

namespace qvt::test {

using filesystem::FsDirectory;
using filesystem::FsFile;
using filesystem::IoError;

std::shared_ptr<FaultFileSystem> FaultFileSystem::create() {
    auto fs = std::make_shared<FaultFileSystem>();
    fs->inner_ = filesystem::NativeFileSystem::create();
    return fs;
}

void FaultFileSystem::fail(const std::string& operation, IoError error, std::size_t after, std::size_t times) {
    std::lock_guard held(mutex_);
    plans_.insert_or_assign(operation, Plan{std::move(error), counts_[operation] + after, times});
}

void FaultFileSystem::cap_writes(std::optional<std::size_t> max_bytes) {
    std::lock_guard held(mutex_);
    write_cap_ = max_bytes;
}

void FaultFileSystem::hide_entry_types(bool hide) {
    std::lock_guard held(mutex_);
    hide_entry_types_ = hide;
}

std::vector<std::string> FaultFileSystem::calls() const {
    std::lock_guard held(mutex_);
    return calls_;
}

std::size_t FaultFileSystem::call_count(const std::string& operation) const {
    std::lock_guard held(mutex_);
    const auto found = counts_.find(operation);
    return found == counts_.end() ? 0 : found->second;
}

std::optional<IoError> FaultFileSystem::enter(const char* operation) const {
    std::lock_guard held(mutex_);
    calls_.emplace_back(operation);
    const std::size_t index = counts_[operation]++;
    const auto plan = plans_.find(operation);
    if (plan != plans_.end() && index >= plan->second.after && index < plan->second.after + plan->second.times) {
        return plan->second.error;
    }
    return std::nullopt;
}

FsDirectory FaultFileSystem::bind(FsDirectory dir) const {
    return std::move(dir).rebind(shared_from_this());
}

FsFile FaultFileSystem::bind(FsFile file) const {
    return std::move(file).rebind(shared_from_this());
}

// Each operation: record it, fail when planned, otherwise delegate (and bind returned handles).
#define QVT_FAULT_ENTER(op, fail_value)          \
    if (auto planned = enter(op); planned) {     \
        return std::unexpected(fail_value);      \
    }

#define QVT_FAULT_FORWARD(op, ...)                      \
    QVT_FAULT_ENTER(#op, *planned)                      \
    return inner_->op(__VA_ARGS__)

#define QVT_FAULT_FORWARD_BIND(op, ...)                 \
    QVT_FAULT_ENTER(#op, *planned)                      \
    auto result = inner_->op(__VA_ARGS__);              \
    if (!result) {                                      \
        return std::unexpected(result.error());         \
    }                                                   \
    return bind(std::move(*result))

#define QVT_FAULT_FACT(op, ...)                                                 \
    QVT_FAULT_ENTER(#op, filesystem::FsFactError::failed(#op, *planned))        \
    return inner_->op(__VA_ARGS__)

auto FaultFileSystem::legacy_directory_identity(const Dir& dir) const -> R<filesystem::FsLegacyObjectIdentity> {
    QVT_FAULT_FORWARD(legacy_directory_identity, dir);
}
auto FaultFileSystem::legacy_file_identity(const File& file) const -> R<filesystem::FsLegacyObjectIdentity> {
    QVT_FAULT_FORWARD(legacy_file_identity, file);
}
auto FaultFileSystem::legacy_rename_domain(const Dir& dir) const -> R<filesystem::FsLegacyRenameDomain> {
    QVT_FAULT_FORWARD(legacy_rename_domain, dir);
}
auto FaultFileSystem::directory_names(const Dir& dir) const -> R<std::unique_ptr<filesystem::FsDirectoryNames>> {
    QVT_FAULT_FORWARD(directory_names, dir);
}
auto FaultFileSystem::open_publication_source(const Dir& dir, std::string_view name) const -> R<File> {
    QVT_FAULT_FORWARD_BIND(open_publication_source, dir, name);
}
auto FaultFileSystem::file_metadata(const File& file) const -> R<filesystem::FsMetadata> {
    QVT_FAULT_FORWARD(file_metadata, file);
}
filesystem::FsSupportProfile FaultFileSystem::support_profile() const { return inner_->support_profile(); }
auto FaultFileSystem::persistent_directory_identity(const Dir& dir) const -> F<filesystem::FsObjectIdentity> {
    QVT_FAULT_FACT(persistent_directory_identity, dir);
}
auto FaultFileSystem::persistent_file_identity(const File& file) const -> F<filesystem::FsObjectIdentity> {
    QVT_FAULT_FACT(persistent_file_identity, file);
}
auto FaultFileSystem::lookup_mode(const Dir& dir) const -> F<filesystem::FsLookupMode> {
    QVT_FAULT_FACT(lookup_mode, dir);
}
auto FaultFileSystem::rename_domain(const Dir& dir) const -> F<filesystem::FsBytes> {
    QVT_FAULT_FACT(rename_domain, dir);
}
auto FaultFileSystem::describe_volume(const Dir& dir) const -> F<filesystem::FsVolumeDescription> {
    QVT_FAULT_FACT(describe_volume, dir);
}
auto FaultFileSystem::canonical_path(const Path& path) const -> R<Path> { QVT_FAULT_FORWARD(canonical_path, path); }
auto FaultFileSystem::metadata(const Path& path) const -> R<filesystem::FsMetadata> {
    QVT_FAULT_FORWARD(metadata, path);
}
auto FaultFileSystem::metadata_at(const Dir& dir, std::string_view name) const -> R<filesystem::FsMetadata> {
    QVT_FAULT_FORWARD(metadata_at, dir, name);
}
auto FaultFileSystem::link_target(const Path& path) const -> R<Path> { QVT_FAULT_FORWARD(link_target, path); }
auto FaultFileSystem::remove_file_at(const Dir& dir, std::string_view name) const -> R<void> {
    QVT_FAULT_FORWARD(remove_file_at, dir, name);
}
auto FaultFileSystem::remove_directory_at(const Dir& dir, std::string_view name) const -> R<void> {
    QVT_FAULT_FORWARD(remove_directory_at, dir, name);
}
auto FaultFileSystem::open_directory(const Path& path) const -> R<Dir> {
    QVT_FAULT_FORWARD_BIND(open_directory, path);
}
auto FaultFileSystem::clone_directory(const Dir& dir) const -> R<Dir> { QVT_FAULT_FORWARD_BIND(clone_directory, dir); }
auto FaultFileSystem::open_directory_at(const Dir& dir, std::string_view name) const -> R<Dir> {
    QVT_FAULT_FORWARD_BIND(open_directory_at, dir, name);
}
auto FaultFileSystem::create_directory_at(const Dir& dir, std::string_view name) const -> R<void> {
    QVT_FAULT_FORWARD(create_directory_at, dir, name);
}
auto FaultFileSystem::open_file_at(const Dir& dir, std::string_view name) const -> R<File> {
    QVT_FAULT_FORWARD_BIND(open_file_at, dir, name);
}
auto FaultFileSystem::open_lock_file_at(const Dir& dir, std::string_view name) const -> R<File> {
    QVT_FAULT_FORWARD_BIND(open_lock_file_at, dir, name);
}
auto FaultFileSystem::open_file_for_write_at(const Dir& dir, std::string_view name) const -> R<File> {
    QVT_FAULT_FORWARD_BIND(open_file_for_write_at, dir, name);
}
auto FaultFileSystem::create_file_at(const Dir& dir, std::string_view name) const -> R<File> {
    QVT_FAULT_FORWARD_BIND(create_file_at, dir, name);
}
auto FaultFileSystem::create_private_file_at(const Dir& dir, std::string_view name) const -> R<File> {
    QVT_FAULT_FORWARD_BIND(create_private_file_at, dir, name);
}
auto FaultFileSystem::read_at(const File& file, std::uint64_t offset, std::span<std::uint8_t> buffer) const
    -> R<std::size_t> {
    QVT_FAULT_FORWARD(read_at, file, offset, buffer);
}
auto FaultFileSystem::file_len(const File& file) const -> R<std::uint64_t> { QVT_FAULT_FORWARD(file_len, file); }
auto FaultFileSystem::write_at(const File& file, std::uint64_t offset, std::span<const std::uint8_t> bytes) const
    -> R<std::size_t> {
    QVT_FAULT_ENTER("write_at", *planned)
    std::optional<std::size_t> cap;
    {
        std::lock_guard held(mutex_);
        cap = write_cap_;
    }
    if (cap) {
        if (*cap == 0) {
            return std::size_t{0};
        }
        bytes = bytes.first(std::min(bytes.size(), *cap));
    }
    return inner_->write_at(file, offset, bytes);
}
auto FaultFileSystem::set_len(const File& file, std::uint64_t length) const -> R<void> {
    QVT_FAULT_FORWARD(set_len, file, length);
}
auto FaultFileSystem::sync_file(const File& file) const -> R<void> { QVT_FAULT_FORWARD(sync_file, file); }
auto FaultFileSystem::directory_identity(const Dir& dir) const -> R<filesystem::FsIdentity> {
    QVT_FAULT_FORWARD(directory_identity, dir);
}
auto FaultFileSystem::file_identity(const File& file) const -> R<filesystem::FsIdentity> {
    QVT_FAULT_FORWARD(file_identity, file);
}
auto FaultFileSystem::rename(const Path& from, const Path& to, bool no_replace) const -> R<void> {
    QVT_FAULT_FORWARD(rename, from, to, no_replace);
}
auto FaultFileSystem::sync_directory(const Path& path) const -> R<void> { QVT_FAULT_FORWARD(sync_directory, path); }
auto FaultFileSystem::sync_directory_at(const Dir& dir) const -> R<void> { QVT_FAULT_FORWARD(sync_directory_at, dir); }
auto FaultFileSystem::read_directory_at(const Dir& dir) const -> R<std::vector<filesystem::FsDirectoryEntry>> {
    QVT_FAULT_ENTER("read_directory_at", *planned)
    auto entries = inner_->read_directory_at(dir);
    bool hide = false;
    {
        std::lock_guard held(mutex_);
        hide = hide_entry_types_;
    }
    if (entries && hide) {
        for (auto& entry : *entries) {
            entry.kind = filesystem::FsKind::Other;
        }
    }
    return entries;
}
auto FaultFileSystem::directory_entry_matches(const Dir& dir, std::string_view name, const Dir& expected) const
    -> R<bool> {
    QVT_FAULT_FORWARD(directory_entry_matches, dir, name, expected);
}
auto FaultFileSystem::file_entry_matches(const Dir& dir, std::string_view name, const File& expected) const
    -> R<bool> {
    QVT_FAULT_FORWARD(file_entry_matches, dir, name, expected);
}
auto FaultFileSystem::try_lock_file(const File& file) const -> R<std::optional<filesystem::FsLockGuard>> {
    QVT_FAULT_FORWARD(try_lock_file, file);
}
auto FaultFileSystem::rename_at(const Dir& from_dir, std::string_view from_name, const Dir& to_dir,
                                std::string_view to_name, bool no_replace) const -> R<void> {
    QVT_FAULT_FORWARD(rename_at, from_dir, from_name, to_dir, to_name, no_replace);
}

}  // namespace qvt::test
