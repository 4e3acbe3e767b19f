#include "commands/framework/workspace_boundary.hpp"

#include "records/exclude_block.hpp"

namespace qvt::commands::framework {

model::Result<void> sync_workspace_boundary_in(const filesystem::FileSystem& fs, const git::GitReader& git,
                                               const git::GitLocalWork& work, const std::filesystem::path& root,
                                               const records::ManifestArtifact& manifest,
                                               const records::LockArtifact& lock) {
    QVT_TRY(records::ensure_workspace_exclude_in(fs, git, root, manifest, lock));
    // The workspace's own directory is staged whatever ignore rule a root commits for it.
    QVT_TRY(work.stage_paths_forced(root.string(), {"qvt.conf"}));
    return {};
}

}  // namespace qvt::commands::framework
