#include "commands/membership/detail/repo_workspace.hpp"

#include "records/store.hpp"
#include "commands/conf_gate.hpp"
#include "commands/exclude_block.hpp"
#include "commands/membership.hpp"
#include "commands/repository_locator.hpp"

namespace qvt::commands::membership::detail {

model::Result<RepoWorkspace> open_repo_workspace(const filesystem::FileSystemPtr& fs_service,
                                                 const std::shared_ptr<git::GitRepository>& git,
                                                 const std::filesystem::path& base, const protocol::RequestMeta& meta,
                                                 operation::OperationContext context) {
    const bool dry_run = meta.is_dry_run();
    commands::GuardedWorkspaceRoot guarded = QVT_TRY(commands::guarded_workspace_root_for_request_in(
        runtime_services(fs_service, git), base, meta, commands::GatedCommand::Repo, dry_run));
    const commands::WorkspaceMutationGuard* held = guarded.guard ? &*guarded.guard : nullptr;
    QVT_TRY(assert_conf_unmodified_for(*git, guarded.root, commands::GatedCommand::Repo,
                                       reconcile_authority(held, dry_run)));
    records::ManifestArtifact manifest = QVT_TRY(records::store::read_manifest_in(*fs_service, guarded.root));
    QVT_TRY(assert_workspace_id(manifest, meta.workspace));
    return RepoWorkspace{base, std::move(context), std::move(guarded), std::move(manifest)};
}

}  // namespace qvt::commands::membership::detail
