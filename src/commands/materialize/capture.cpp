/*
 * Reads the selected members' checkouts and merges the rows found into the workspace lock. The
 * mutation guard comes first because it supplies the root that every later read and write uses.
 * The conf check, the manifest, the lock and the selection follow, each returning early on error,
 * so nothing is written until all members have been observed. The lock is then saved and the
 * workspace boundary synced from that same updated lock.
 */
#include "commands/materialize/capture.hpp"

#include <utility>
#include <vector>

#include "commands/framework/conf_gate.hpp"
#include "commands/framework/workspace_boundary.hpp"
#include "commands/framework/guard.hpp"
#include "commands/framework/invocation.hpp"
#include "commands/framework/member_rows.hpp"
#include "commands/framework/membership_checks.hpp"
#include "git/operation_services.hpp"
#include "commands/framework/selection.hpp"
#include "operation/context.hpp"
#include "records/store.hpp"

namespace qvt::commands::materialize {

namespace fs = std::filesystem;

model::Result<protocol::CaptureResponse> handle_capture(const git::OperationServices& services, const fs::path& caller_cwd,
                                                           const protocol::CaptureRequest& request,
                                                           const std::string& operation_id) {
    const filesystem::FileSystemPtr& fs_service = services.file_system;
    const std::shared_ptr<git::GitRepository>& git = services.repository;
    const protocol::RequestMeta& meta = request.meta;
    const fs::path base = QVT_TRY(framework::invocation_start(caller_cwd, meta));
    const operation::OperationContext context =
        QVT_TRY(operation::OperationRequest::of(protocol::ActionKind::Capture, meta).context(operation_id));
    const bool dry_run = meta.is_dry_run();

    // Held until the answer is built; a dry run holds the lock too.
    const framework::WorkspaceMutationAccess access = QVT_TRY(framework::acquire_workspace_mutation_guard_for_request_in(
        services, base, meta, framework::GatedCommand::Capture, dry_run));
    const fs::path root = access.guard.root();
    QVT_TRY(framework::assert_conf_unmodified_for(*fs_service, *git, *git, root, framework::GatedCommand::Capture,
                                       framework::reconcile_authority(&access.guard, access.dry_run())));
    const records::ManifestArtifact manifest = QVT_TRY(records::store::read_manifest_in(*fs_service, root));
    QVT_TRY(framework::assert_workspace_id(manifest, meta.workspace));
    const records::LockArtifact lock = QVT_TRY(records::store::read_lock_in(*fs_service, root));
    const std::vector<std::string> ids =
        QVT_TRY(framework::resolve_locked_action_selection(manifest, lock, meta.selection, protocol::ActionKind::Capture));
    // Observation runs before the dry-run branch, so a dry run reports the same selection and
    // observation errors as a real one, but answers Ok with no rows.
    const records::ResolvedMembers observed = QVT_TRY(framework::observed_member_map(*fs_service, *git, root, manifest, lock, ids));

    protocol::CaptureResponse response;
    if (dry_run) {
        response.envelope = operation::response_envelope(context, protocol::AggregateStatus::Ok, {});
        return response;
    }
    records::LockArtifact updated = lock;
    // Starts from a copy of the old lock, so unselected members keep their rows. With a and b
    // locked and only b selected, a stays as it was and b is replaced.
    for (const auto& [id, row] : observed) {
        updated.members.insert_or_assign(id, row);
    }
    QVT_TRY(records::store::write_lock_in(*fs_service, root, updated));
    // Needs the merged lock, not the one read earlier. If this step fails the error is returned
    // with the new lock already on disk.
    QVT_TRY(framework::sync_workspace_boundary_in(*fs_service, *git, *git, root, manifest, updated));
    response.envelope = operation::response_envelope(context, protocol::AggregateStatus::Ok,
                                                     framework::locked_member_responses(manifest, observed));
    return response;
}


}  // namespace qvt::commands::materialize
