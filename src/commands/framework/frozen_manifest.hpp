#pragma once

// Which workspace manifest an open merge works against: the one committed at the root
// participant's before commit when the root takes part, else the worktree manifest, checked
// against the baseline's commit digest when the record froze one. Read-only.

#include <filesystem>
#include <string>
#include <vector>

#include "filesystem/filesystem.hpp"
#include "git/git_reader.hpp"
#include "merge_record/status_view.hpp"
#include "model/error.hpp"
#include "records/manifest.hpp"

namespace qvt::commands::framework {

[[nodiscard]] model::Result<records::ManifestArtifact> frozen_manifest(const filesystem::FileSystem& fs,
                                                                       const git::GitReader& git,
                                                                       const std::filesystem::path& root,
                                                                       const merge_record::MergeStatusRecordView& view);

// The paths of the frozen manifest's active members, in manifest order: what staging inside the
// open merge may touch.
[[nodiscard]] model::Result<std::vector<std::string>> open_merge_stage_member_paths(
    const filesystem::FileSystem& fs, const git::GitReader& git, const std::filesystem::path& root,
    const merge_record::MergeStatusRecordView& view);

}  // namespace qvt::commands::framework
