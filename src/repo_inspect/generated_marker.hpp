#pragma once

// Whether a workspace's conf-integrity marker differs from its committed version only because
// the system regenerated it from the committed manifest and lock, so that the difference is not
// the user's work. Opens the repository and reads files; never writes.

#include <filesystem>
#include <optional>
#include <string>

#include "filesystem/filesystem.hpp"
#include "repo_inspect/contract.hpp"

namespace qvt::repo_inspect {

// HEAD's commit id (lowercase hex) when the marker is an admitted generated marker: no native
// operation in progress, no conflicts, manifest and lock committed and unchanged, all three
// tracked as plain non-executable files reached without links, and the worktree marker exactly
// the canonical rendering of the manifest and lock. Nothing on any failure.
[[nodiscard]] std::optional<std::string> admitted_marker_head(const filesystem::FileSystem& file_system,
                                                              const std::filesystem::path& root);

// Removes the marker's entries from an observation that holds nothing but work entries, when
// every entry of the marker is unstaged and the marker is admitted; answers the admitted commit.
// Otherwise the observation is left as it is and nothing is answered.
[[nodiscard]] std::optional<std::string> discount_generated_marker(const filesystem::FileSystem& file_system,
                                                                   const std::filesystem::path& root,
                                                                   Observation<WorkObservation>& observation);

// Whether the marker on disk is exactly its committed version, tracked plainly; false on any
// failure. The repository's state, manifest and lock do not matter here.
[[nodiscard]] bool source_marker_is_committed(const std::filesystem::path& root);

}  // namespace qvt::repo_inspect
