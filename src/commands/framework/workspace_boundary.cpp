#include "commands/framework/workspace_boundary.hpp"

#include "records/exclude_block.hpp"
#include "records/store.hpp"

namespace qvt::commands::framework {

model::Result<void> sync_workspace_boundary_in(const filesystem::FileSystem& fs, const git::GitReader& git,
                                               const git::GitLocalWork& work, const std::filesystem::path& root,
                                               const records::ManifestArtifact& manifest,
                                               const records::LockArtifact& lock) {
    QVT_TRY(records::ensure_workspace_exclude_in(fs, git, root, manifest, lock));
    QVT_TRY(work.stage_paths(root.string(), {"qvt.conf"}));
    // The two documents are staged whatever ignore rule a root commits for them; the rest of the
    // directory as the rules have it, so that no temporary of a stopped write is ever staged.
    QVT_TRY(work.stage_paths_forced(root.string(), {std::string(records::manifest_relative_path),
                                                    std::string(records::lock_relative_path)}));
    return {};
}

}  // namespace qvt::commands::framework
