/*
 * Opens the workspace for a member command in a fixed order: root and guard, configuration check,
 * manifest, workspace identity. The manifest is read only after the check has passed, and a
 * failure at any step returns its error with no workspace opened.
 */
#include "commands/membership/detail/repo_workspace.hpp"

#include "records/store.hpp"
#include "commands/framework/conf_gate.hpp"
#include "commands/framework/membership_checks.hpp"
#include "git/operation_services.hpp"

namespace qvt::commands::membership::detail {

model::Result<RepoWorkspace> open_repo_workspace(const git::OperationServices& services, const std::filesystem::path& base, const protocol::RequestMeta& meta,
                                                 operation::OperationContext context) {
    const filesystem::FileSystemPtr& fs_service = services.file_system;
    const std::shared_ptr<git::GitRepository>& git = services.repository;
    const bool dry_run = meta.is_dry_run();
    commands::framework::GuardedWorkspaceRoot guarded = QVT_TRY(commands::framework::guarded_workspace_root_for_request_in(
        services, base, meta, commands::framework::GatedCommand::Repo, dry_run));
    // Null when no guard came with the root. The pointer reaches into `guarded`, so it must not be
    // used after the move in the return statement.
    const commands::framework::WorkspaceMutationGuard* held = guarded.guard ? &*guarded.guard : nullptr;
    QVT_TRY(framework::assert_conf_unmodified_for(*fs_service, *git, *git, guarded.root, commands::framework::GatedCommand::Repo,
                                       framework::reconcile_authority(held, dry_run)));
    records::ManifestArtifact manifest = QVT_TRY(records::store::read_manifest_in(*fs_service, guarded.root));
    QVT_TRY(framework::assert_workspace_id(manifest, meta.workspace));
    // The guard moves into the result along with the root and the manifest, so it lives as long as
    // the caller keeps the opened workspace.
    return RepoWorkspace{base, std::move(context), std::move(guarded), std::move(manifest)};
}

}  // namespace qvt::commands::membership::detail
