#pragma once

// Where each workspace document lives below a root, and its complete read, write and list
// operations. Manifest and lock writes refresh the conf-integrity marker; snapshot and commit
// marker writes do not. Every operation works through the filesystem service it is given.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "records/lock.hpp"
#include "records/manifest.hpp"
#include "records/marker.hpp"
#include "records/snapshot.hpp"
#include "filesystem/filesystem.hpp"
#include "model/error.hpp"

namespace qvt::records {

inline constexpr std::string_view manifest_relative_path = "qvt.conf/qvt.yml";
inline constexpr std::string_view lock_relative_path = "qvt.conf/qvt.lock.yml";

// Whether a directory entry's name has exactly the extension "yaml" (a leading dot does not
// start an extension).
[[nodiscard]] bool has_yaml_extension(std::string_view file_name);

// Lists `dir` with the plain directory calls: a missing directory is empty; the kept names
// are sorted byte-wise and each file is handed to `read_one` in that order; the first failure
// ends the listing.
template <typename Record>
using ArtifactReader = std::function<model::Result<Record>(const std::filesystem::path&)>;
template <typename Record>
[[nodiscard]] model::Result<std::vector<Record>> list_artifacts(const std::filesystem::path& dir,
                                                                const ArtifactReader<Record>& read_one);

namespace store {

[[nodiscard]] model::Result<ManifestArtifact> read_manifest_in(const filesystem::FileSystem& fs,
                                                               const std::filesystem::path& root);
// The manifest from the result of reading `root`'s manifest file, with the same errors as
// read_manifest_in: for a caller that needs the bytes themselves as well.
[[nodiscard]] model::Result<ManifestArtifact> manifest_from_read(const std::filesystem::path& root,
                                                                 const filesystem::FsResult<filesystem::FsBytes>& bytes);
[[nodiscard]] model::Result<void> write_manifest_in(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                                    const ManifestArtifact& manifest);
[[nodiscard]] model::Result<LockArtifact> read_lock_in(const filesystem::FileSystem& fs,
                                                       const std::filesystem::path& root);
// The lock, or an empty lock for the workspace when there is no lock file.
[[nodiscard]] model::Result<LockArtifact> read_lock_or_empty_in(const filesystem::FileSystem& fs,
                                                                const std::filesystem::path& root,
                                                                const std::string& workspace_id);
[[nodiscard]] model::Result<void> write_lock_in(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                                const LockArtifact& lock);
// Both staged before either is published.
[[nodiscard]] model::Result<void> write_manifest_and_lock_in(const filesystem::FileSystem& fs,
                                                             const std::filesystem::path& root,
                                                             const ManifestArtifact& manifest,
                                                             const LockArtifact& lock);
[[nodiscard]] model::Result<SnapshotArtifact> read_snapshot_in(const filesystem::FileSystem& fs,
                                                               const std::filesystem::path& root, std::string_view id);
[[nodiscard]] model::Result<void> write_snapshot_in(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                                    const SnapshotArtifact& snapshot);
[[nodiscard]] model::Result<std::vector<SnapshotArtifact>> list_snapshots_in(const filesystem::FileSystem& fs,
                                                                             const std::filesystem::path& root);
[[nodiscard]] model::Result<std::vector<std::string>> snapshot_ids_for_operand_parsing(
    const std::filesystem::path& root);
[[nodiscard]] model::Result<void> write_marker_in(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                                  const MarkerArtifact& marker);
[[nodiscard]] model::Result<std::vector<MarkerArtifact>> list_markers_in(const filesystem::FileSystem& fs,
                                                                         const std::filesystem::path& root);
// Appends the "--root expects a directory path" hint when the root's last component is
// exactly "@all" or "@root".
[[nodiscard]] model::ModelError workspace_path_hint(const std::filesystem::path& root, model::ModelError error);

}  // namespace store
}  // namespace qvt::records
