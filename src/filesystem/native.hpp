/*
 * Declares the Linux implementation of the filesystem interface, in which callers mostly work on
 * open directory and file handles plus a single entry name, and less often on whole paths. A
 * caller opens a directory first and passes that handle, with a name, to the calls ending in
 * `_at`. Identity and volume queries come in two families: those returning `FsFactResult` keep an
 * unsupported feature apart from a failed call in their error type, while the legacy ones fold
 * both into an ordinary `FsResult` error. Reads and writes take an explicit offset, so callers
 * keep track of positions themselves.
 */
#pragma once

// The Linux `FileSystem`. Stateless: every instance behaves the same, and every handle it
// returns carries a reference to a native service of its own.
//
//   qvt::filesystem::FileSystemPtr fs = qvt::filesystem::NativeFileSystem::create();
//   auto dir = fs->open_directory("/some/dir");

#include "filesystem/filesystem.hpp"

namespace qvt::filesystem {

class NativeFileSystem final : public FileSystem {
public:
    // Returns the interface pointer, not this class. `Git2Repository::with_file_system` also calls
    // it when it is handed a null service.
    [[nodiscard]] static FileSystemPtr create();

    // Pairs the device and inode with a durable part made of the kernel's file handle and the raw
    // filesystem id. Unlike `persistent_directory_identity` it asks for no volume UUID and does
    // not turn away tmpfs or ramfs.
    [[nodiscard]] FsResult<FsLegacyObjectIdentity> legacy_directory_identity(const FsDirectory& dir) const override;
    // Gives the same identity for a file, holding the file's lock while its descriptor is queried.
    [[nodiscard]] FsResult<FsLegacyObjectIdentity> legacy_file_identity(const FsFile& file) const override;
    // Carries the mount id as a number, where `rename_domain` gives it as bytes. It fails with the
    // Unsupported kind when the kernel reports no mount id.
    [[nodiscard]] FsResult<FsLegacyRenameDomain> legacy_rename_domain(const FsDirectory& dir) const override;
    [[nodiscard]] FsResult<std::unique_ptr<FsDirectoryNames>> directory_names(const FsDirectory& dir) const override;
    [[nodiscard]] FsResult<FsFile> open_publication_source(const FsDirectory& dir, std::string_view name) const override;
    [[nodiscard]] FsResult<FsMetadata> file_metadata(const FsFile& file) const override;
    [[nodiscard]] FsSupportProfile support_profile() const override { return FsSupportProfile::Linux; }

    // Joins the volume's UUID with the kernel's file handle, so it can be compared after a
    // remount, when device numbers may differ. Volatile filesystems are reported as unsupported.
    [[nodiscard]] FsFactResult<FsObjectIdentity> persistent_directory_identity(const FsDirectory& dir) const override;
    [[nodiscard]] FsFactResult<FsObjectIdentity> persistent_file_identity(const FsFile& file) const override;
    // The answer is read from the directory's own attribute flags, so it holds for this directory
    // and says nothing about its parent or siblings.
    [[nodiscard]] FsFactResult<FsLookupMode> lookup_mode(const FsDirectory& dir) const override;
    // Eight bytes, the mount id with its most significant byte first. Equal bytes mean the same
    // mount, and rename(2) refuses to cross mounts even within one filesystem.
    [[nodiscard]] FsFactResult<FsBytes> rename_domain(const FsDirectory& dir) const override;
    // Fails only when the basic filesystem query fails. A type that cannot be named is left empty
    // in the result and is not an error.
    [[nodiscard]] FsFactResult<FsVolumeDescription> describe_volume(const FsDirectory& dir) const override;

    [[nodiscard]] FsResult<std::filesystem::path> canonical_path(const std::filesystem::path& path) const override;
    [[nodiscard]] FsResult<FsMetadata> metadata(const std::filesystem::path& path) const override;
    [[nodiscard]] FsResult<FsMetadata> metadata_at(const FsDirectory& dir, std::string_view name) const override;
    [[nodiscard]] FsResult<std::filesystem::path> link_target(const std::filesystem::path& path) const override;
    // The kernel's real-time clock, which stamps files.
    [[nodiscard]] FsResult<std::int64_t> stamp_clock_ns() const override;
    [[nodiscard]] FsResult<FsWriteAccess> access_writable(const std::filesystem::path& path) const override;
    [[nodiscard]] FsResult<void> remove_file_at(const FsDirectory& dir, std::string_view name) const override;
    [[nodiscard]] FsResult<void> remove_directory_at(const FsDirectory& dir, std::string_view name) const override;
    // libgit2 wrote the file itself: there is nothing more to do, and nothing fails.
    [[nodiscard]] FsResult<void> worktree_written(const std::filesystem::path& path) const override;
    [[nodiscard]] FsResult<void> share_mode(const std::filesystem::path& path, SharedRepository shared) const override;

    [[nodiscard]] FsResult<FsDirectory> open_directory(const std::filesystem::path& path) const override;
    [[nodiscard]] FsResult<FsDirectory> clone_directory(const FsDirectory& dir) const override;
    [[nodiscard]] FsResult<FsDirectory> open_directory_at(const FsDirectory& dir, std::string_view name) const override;
    [[nodiscard]] FsResult<void> create_directory_at(const FsDirectory& dir, std::string_view name) const override;

    [[nodiscard]] FsResult<FsFile> open_file_at(const FsDirectory& dir, std::string_view name) const override;
    [[nodiscard]] FsResult<FsFile> open_lock_file_at(const FsDirectory& dir, std::string_view name) const override;
    [[nodiscard]] FsResult<FsFile> open_file_for_write_at(const FsDirectory& dir, std::string_view name) const override;
    [[nodiscard]] FsResult<FsFile> create_file_at(const FsDirectory& dir, std::string_view name) const override;
    [[nodiscard]] FsResult<FsFile> create_private_file_at(const FsDirectory& dir, std::string_view name) const override;

    [[nodiscard]] FsResult<std::size_t> read_at(const FsFile& file, std::uint64_t offset,
                                                std::span<std::uint8_t> buffer) const override;
    [[nodiscard]] FsResult<std::uint64_t> file_len(const FsFile& file) const override;
    [[nodiscard]] FsResult<std::size_t> write_at(const FsFile& file, std::uint64_t offset,
                                                 std::span<const std::uint8_t> bytes) const override;
    [[nodiscard]] FsResult<void> set_len(const FsFile& file, std::uint64_t length) const override;
    [[nodiscard]] FsResult<void> sync_file(const FsFile& file) const override;
    [[nodiscard]] FsResult<FsIdentity> directory_identity(const FsDirectory& dir) const override;
    [[nodiscard]] FsResult<FsIdentity> file_identity(const FsFile& file) const override;

    [[nodiscard]] FsResult<void> rename(const std::filesystem::path& from, const std::filesystem::path& to,
                                        bool no_replace) const override;
    [[nodiscard]] FsResult<void> sync_directory(const std::filesystem::path& path) const override;
    [[nodiscard]] FsResult<void> sync_directory_at(const FsDirectory& dir) const override;
    [[nodiscard]] FsResult<std::vector<FsDirectoryEntry>> read_directory_at(const FsDirectory& dir) const override;
    [[nodiscard]] FsResult<bool> directory_entry_matches(const FsDirectory& dir, std::string_view name,
                                                         const FsDirectory& expected) const override;
    [[nodiscard]] FsResult<bool> file_entry_matches(const FsDirectory& dir, std::string_view name,
                                                    const FsFile& expected) const override;
    [[nodiscard]] FsResult<std::optional<FsLockGuard>> try_lock_file(const FsFile& file) const override;
    [[nodiscard]] FsResult<void> rename_at(const FsDirectory& from_dir, std::string_view from_name,
                                           const FsDirectory& to_dir, std::string_view to_name,
                                           bool no_replace) const override;
};

}  // namespace qvt::filesystem
