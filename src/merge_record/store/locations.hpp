#pragma once

// One consistent observation of a merge identifier's two record files: the open record
// `.qvt/merge/<id>.yaml` and the archived one `.qvt/merge/done/<id>.yaml`, each absent or read
// whole. Everything is observed twice through directory handles and must not have changed in
// between; a change is reported as an error that asks for recovery, never resolved by choosing a
// reading. Nothing is written and no lock is taken: a caller that needs exclusion holds the
// workspace mutator lock itself.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "filesystem/filesystem.hpp"
#include "model/error.hpp"

namespace qvt::merge_record::store {

struct CanonicalRecordLeaf {
    std::filesystem::path path;  // the canonical root joined with the store directory and the file name
    filesystem::FsIdentity identity;
    bool archived = false;
    std::shared_ptr<const std::string> bytes;

    // Archived flags, paths, identities and bytes all equal.
    friend bool operator==(const CanonicalRecordLeaf& a, const CanonicalRecordLeaf& b);
};

struct CanonicalMergeLocations {
    std::optional<CanonicalRecordLeaf> open;
    std::optional<CanonicalRecordLeaf> archived;
};

// MergeRecoveryRequired "invalid merge record id '{}'" before the disk is touched.
[[nodiscard]] model::Result<CanonicalMergeLocations> acquire_canonical_merge_locations_in(
    const filesystem::FileSystem& fs, const std::filesystem::path& root, std::string_view merge_id);

// No archived record is read beyond this: far above any real record, far below what would
// exhaust memory once parsed.
inline constexpr std::uint64_t archived_record_byte_limit = std::uint64_t{64} << 20;

// ArchivedRecordUnreadable "archived merge record '{}' holds {} bytes, more than the 64 MiB an
// archived record may hold; it was not read" when the opened file is larger than the limit.
[[nodiscard]] model::Result<void> check_archived_record_size(const filesystem::FileSystem& fs,
                                                             const filesystem::FsFile& file,
                                                             const std::filesystem::path& display);

// The open record is read within the same bound, checked before it is read.
inline constexpr std::uint64_t open_record_byte_limit = archived_record_byte_limit;

// MergeRecordUnreadable "open merge record '{}' holds {} bytes, more than the 64 MiB an open record
// may hold; it was not read".
[[nodiscard]] model::ModelError oversized_open_record(const std::filesystem::path& path, std::uint64_t bytes);

// The bytes of the open record file at `path`, refused unread beyond `open_record_byte_limit`;
// the file is opened without following a final link. Errors as `unreadable` (Part of the store's
// file level) names them, except the bound's own.
[[nodiscard]] model::Result<std::string> read_open_record_file(const filesystem::FileSystem& fs,
                                                               const std::filesystem::path& path);

// A record of `merge_id` that exists under the root, open or archived: looked up through directory
// handles, never through a link, and nothing read. None where no such file can be seen (a store
// directory that is missing, or that is no directory: what reads the store refuses that itself).
struct TakenRecord {
    std::filesystem::path path;
    bool archived = false;
};
[[nodiscard]] std::optional<TakenRecord> taken_record(const filesystem::FileSystem& fs,
                                                      const std::filesystem::path& root, std::string_view merge_id);

// The name in `.qvt/merge/done` an archived copy of `merge_id` is kept under when it has to make
// room for the archive of another merge that an earlier build let take the same id: the first of
// "<id>.yaml.earlier", "<id>.yaml.earlier-2", … that names nothing. Not a record file's name, so no
// listing of the archive reads it and gc never removes it.
[[nodiscard]] model::Result<std::string> earlier_archive_name(const filesystem::FileSystem& fs,
                                                              const std::filesystem::path& root,
                                                              std::string_view merge_id);

// `.qvt/merge/done` opened from the canonical root through directory handles, never through a
// link; none when it or a directory on the way is absent. A link, file or unreadable entry on the
// way is the location error (ArchivedRecordUnreadable).
[[nodiscard]] model::Result<std::optional<filesystem::FsDirectory>> open_done_directory(
    const filesystem::FileSystem& fs, const std::filesystem::path& root);

// The merge store's directories under the root (`.qvt`, `.qvt/merge`, `.qvt/merge/done`,
// `.qvt/stash`, `.qvt/stash/bundles`) are each absent or a directory of their own. A link or a
// file at one is refused naming it (ArchivedRecordUnreadable for `done`, MergeRecordUnreadable
// otherwise), so that a merge is stopped before it acts rather than after. Reads only.
[[nodiscard]] model::Result<void> require_store_directories(const filesystem::FileSystem& fs,
                                                            const std::filesystem::path& root);

// "canonical merge record location '{}' is unreadable: {}" with the given code.
[[nodiscard]] model::ModelError location_error_with_code(model::ErrorCode code, const std::filesystem::path& path,
                                                         std::string_view detail);
// MergeRecoveryRequired "canonical merge record leaf '{}' changed during observation".
[[nodiscard]] model::ModelError changed_leaf(const std::filesystem::path& path);
// MergeRecoveryRequired "canonical merge record parent '{}' changed during observation".
[[nodiscard]] model::ModelError changed_parent(const std::filesystem::path& path);

}  // namespace qvt::merge_record::store
