#pragma once

// What keeps the root repository's view of the workspace right after a command changed its
// members: the managed exclude block refreshed, then `qvt.conf` staged in the root index.

#include <filesystem>

#include "filesystem/filesystem.hpp"
#include "git/git_local_work.hpp"
#include "git/git_reader.hpp"
#include "model/error.hpp"
#include "records/lock.hpp"
#include "records/manifest.hpp"

namespace qvt::commands::framework {

[[nodiscard]] model::Result<void> sync_workspace_boundary_in(const filesystem::FileSystem& fs,
                                                             const git::GitReader& git,
                                                             const git::GitLocalWork& work,
                                                             const std::filesystem::path& root,
                                                             const records::ManifestArtifact& manifest,
                                                             const records::LockArtifact& lock);

}  // namespace qvt::commands::framework
