/*
 * Answers two requests for a workspace's targets through one shared helper, which selects the
 * entries and wraps them in an Ok envelope. The plain listing goes straight to it, while the
 * forall variant first checks that the manifest's members are confined to the root. Each builds
 * its operation context first, under its own action kind, and the helper hands that kind on to the
 * selection. An error in a step ends the request without a response.
 */
#include "commands/membership/handle_ls.hpp"

#include "commands/framework/invocation.hpp"
#include "commands/framework/membership_checks.hpp"
#include "operation/context.hpp"
#include "records/store.hpp"
#include "commands/membership/target_listing.hpp"

namespace qvt::commands::membership {
namespace {

model::Result<protocol::LsResponse> listing_response(const filesystem::FileSystem& fs,
                                                     const operation::OperationContext& context,
                                                     const std::filesystem::path& caller_dir,
                                                     const protocol::LsRequest& request) {
    protocol::LsResponse response;
    // An unset include_unmaterialized counts as false. The action kind comes from the context, so
    // one call serves both entry points.
    response.members = QVT_TRY(
        target_entries(fs, caller_dir, request.meta, request.include_unmaterialized.value_or(false), context.action));
    response.envelope = operation::response_envelope(context, protocol::AggregateStatus::Ok, {});
    return response;
}

}  // namespace

model::Result<protocol::LsResponse> handle_ls(const git::OperationServices& services,
                                              const std::filesystem::path& caller_dir, const protocol::LsRequest& request,
                                              const std::string& operation_id) {
    const operation::OperationContext context =
        QVT_TRY(operation::OperationRequest::of(protocol::ActionKind::Ls, request.meta).context(operation_id));
    return listing_response(*services.file_system, context, caller_dir, request);
}

model::Result<protocol::LsResponse> resolve_forall_targets(const git::OperationServices& services,
                                                           const std::filesystem::path& caller_dir,
                                                           const protocol::LsRequest& request,
                                                           const std::string& operation_id) {
    const operation::OperationContext context =
        QVT_TRY(operation::OperationContext::from_meta(operation_id, request.meta, protocol::ActionKind::Forall));
    // The caller runs its command in each listed checkout: none is one a link leads out of its place.
    if (services.repository) {
        const std::filesystem::path root = QVT_TRY(framework::resolve_request_workspace_root(caller_dir, request.meta));
        // This manifest serves the confinement check only; the listing below starts again from
        // caller_dir and the request's meta.
        const records::ManifestArtifact manifest = QVT_TRY(records::store::read_manifest_in(*services.file_system, root));
        QVT_TRY(framework::refuse_unconfined_members(*services.file_system, *services.repository, root, manifest));
    }
    return listing_response(*services.file_system, context, caller_dir, request);
}

}  // namespace qvt::commands::membership
