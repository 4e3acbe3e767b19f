#pragma once

// A FileSystem for tests: every operation goes to the native one, except that chosen
// operations fail with a chosen error (after a number of calls that succeed), `write_at` can be
// capped to write at most a given number of bytes (0: writes nothing and reports 0), and
// listings can hide entry types.
// Handles it returns are bound to it, so operations made through a handle come back here too.
//
//   auto fs = qvt::test::FaultFileSystem::create();
//   fs->fail("try_lock_file", IoError::from_os(EOPNOTSUPP));
//   fs->fail("create_directory_at", IoError::from_os(EIO), /*after=*/2);   // third call fails

#include "filesystem/filesystem.hpp"

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qvt::test {

class FaultFileSystem final : public filesystem::FileSystem, public std::enable_shared_from_this<FaultFileSystem> {
public:
    [[nodiscard]] static std::shared_ptr<FaultFileSystem> create();

    // The call of `operation` after `after` successful ones fails with `error`, `times` times in a row.
    void fail(const std::string& operation, filesystem::IoError error, std::size_t after = 0, std::size_t times = 1);
    void cap_writes(std::optional<std::size_t> max_bytes);
    // Listings report every entry's kind as `Other`, as filesystems without types in their
    // directory entries do.
    void hide_entry_types(bool hide);
    // Names of the operations called so far, in order.
    [[nodiscard]] std::vector<std::string> calls() const;
    [[nodiscard]] std::size_t call_count(const std::string& operation) const;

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
    R<void> sync_directory_at(const Dir& dir) const override;
    R<std::vector<filesystem::FsDirectoryEntry>> read_directory_at(const Dir& dir) const override;
    R<bool> directory_entry_matches(const Dir& dir, std::string_view name, const Dir& expected) const override;
    R<bool> file_entry_matches(const Dir& dir, std::string_view name, const File& expected) const override;
    R<std::optional<filesystem::FsLockGuard>> try_lock_file(const File& file) const override;
    R<void> rename_at(const Dir& from_dir, std::string_view from_name, const Dir& to_dir, std::string_view to_name,
                      bool no_replace) const override;

private:
    struct Plan {
        filesystem::IoError error;
        std::size_t after;
        std::size_t times;
    };
    // Records the call; the planned error when this call is to fail.
    [[nodiscard]] std::optional<filesystem::IoError> enter(const char* operation) const;
    [[nodiscard]] filesystem::FsDirectory bind(filesystem::FsDirectory dir) const;
    [[nodiscard]] filesystem::FsFile bind(filesystem::FsFile file) const;

    filesystem::FileSystemPtr inner_;
    mutable std::mutex mutex_;
    mutable std::vector<std::string> calls_;
    mutable std::map<std::string, std::size_t> counts_;
    std::map<std::string, Plan> plans_;
    std::optional<std::size_t> write_cap_;
    bool hide_entry_types_ = false;
};

}  // namespace qvt::test
