/*
 * Resolves the workspace root, checks that its manifest carries the workspace id the caller
 * expects, then turns the stored snapshot documents into short summaries. Each step that can fail
 * goes through QVT_TRY, so the first error ends the request and a partial list is never returned.
 */
#include "commands/materialize/list_snapshots.hpp"

#include <utility>
#include <vector>

#include "commands/framework/invocation.hpp"
#include "commands/framework/membership_checks.hpp"
#include "operation/context.hpp"
#include "records/store.hpp"

namespace qvt::commands::materialize {

model::Result<protocol::ListSnapshotsResponse> handle_list_snapshots(const git::OperationServices& services,
                                                                     const std::filesystem::path& caller_cwd,
                                                                     const protocol::ListSnapshotsRequest& request,
                                                                     const std::string& operation_id) {
    const protocol::RequestMeta& meta = request.meta;
    // The context refuses any target selection before the workspace is looked for.
    const operation::OperationContext context =
        QVT_TRY(operation::OperationRequest::of(protocol::ActionKind::ListSnapshots, meta).context(operation_id));
    const std::filesystem::path root = QVT_TRY(framework::resolve_request_workspace_root(caller_cwd, meta));
    // The manifest is read only for the id check below; nothing from it reaches the answer, yet a
    // workspace whose manifest cannot be read gets an error instead of a list.
    const records::ManifestArtifact manifest = QVT_TRY(records::store::read_manifest_in(*services.file_system, root));
    QVT_TRY(framework::assert_workspace_id(manifest, meta.workspace));

    std::vector<protocol::SnapshotInfo> infos;
    for (const records::SnapshotArtifact& snapshot : QVT_TRY(records::store::list_snapshots_in(*services.file_system, root))) {
        protocol::SnapshotInfo info;
        info.snapshot_id = snapshot.snapshot_id;
        info.created_at = snapshot.created_at;
        info.created_by = snapshot.created_by.actor_id;
        // Counts the rows stored in the snapshot, not the manifest's present members, so the
        // number stays the same when members are added later.
        info.member_count = static_cast<std::int64_t>(snapshot.members.size());
        infos.push_back(std::move(info));
    }
    protocol::ListSnapshotsResponse response;
    // The envelope's member list stays empty because summaries travel in `snapshots`. A workspace
    // without snapshots gets Ok and an empty list.
    response.envelope = operation::response_envelope(context, protocol::AggregateStatus::Ok, {});
    response.snapshots = std::move(infos);
    return response;
}

}  // namespace qvt::commands::materialize
