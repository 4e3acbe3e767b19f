#include "commands/merge/dispatch.hpp"

#include "commands/framework/guard.hpp"
#include "commands/framework/invocation.hpp"
#include "commands/merge/gc.hpp"
#include "commands/merge/status.hpp"
#include "commands/merge/status_open.hpp"
#include "commands/merge/validate.hpp"
#include "commands/framework/repository_locator.hpp"
#include "merge_record/open_record.hpp"
#include "merge_record/store/gc.hpp"
#include "operation/context.hpp"

namespace qvt::commands::merge {
namespace {

using model::ErrorCode;
using protocol::MergeOp;

// Until the merge engine is part of the build, a start and the commands of an open merge stop
// here, after every refusal that needs no engine.
model::ModelError engine_not_built() {
    return model::ModelError(ErrorCode::UnsupportedOperation, "merge is not supported by this qvt-core build");
}

model::Result<protocol::MergeResponse> dispatch(const git::Git2Repository& backend, const std::filesystem::path& base,
                                                const protocol::MergeRequest& request, const std::string& operation_id) {
    const git::OperationServices services = backend.operation_services();
    if (request.op == MergeOp::Start && request.message) {
        QVT_TRY(validate_custom_commit_message(*request.message));
    }
    const operation::OperationContext context =
        QVT_TRY(operation::OperationRequest::of(protocol::ActionKind::Merge, request.meta).context(operation_id));
    if (request.op == MergeOp::Start) {
        [[maybe_unused]] const framework::GuardedWorkspaceRoot guarded = QVT_TRY(framework::guarded_workspace_root_for_request_in(
            framework::runtime_services(services.file_system, services.repository), base, request.meta, framework::GatedCommand::Merge,
            request.meta.is_dry_run()));
        QVT_TRY(validate_merge_request(request));
        return std::unexpected(engine_not_built());
    }
    QVT_TRY(validate_merge_request(request));
    const std::filesystem::path root = QVT_TRY(resolve_recovery_root(*services.file_system, base, request));
    const auto open = QVT_TRY(merge_record::classify_open_record(*services.file_system, root));
    if (open) {
        QVT_TRY(open->refuse_if_pre_014());
        QVT_TRY(validate_open_merge_id(request.merge_id, open->merge_id));
        if (request.op == MergeOp::Gc) {
            return model::fail(ErrorCode::OpenOperation,
                               "cannot collect archived merge records while merge '" + open->merge_id + "' is open");
        }
        if (request.op == MergeOp::Status) {
            return open_status(*services.repository, *services.file_system, root, open->merge_id, context);
        }
        return std::unexpected(engine_not_built());
    }
    switch (request.op) {
        case MergeOp::Continue:
            return std::unexpected(no_open_merge(request, "there is no open merge to continue"));
        case MergeOp::Abort:
            return std::unexpected(no_open_merge(request, "no coordinated merge is open"));
        case MergeOp::Status:
            return handle_status_in(*services.file_system, root, request.merge_id, context);
        case MergeOp::Gc:
            return handle_gc(services, merge_record::store::FileMergeStore(services.file_system), root,
                             request.merge_id, context);
        case MergeOp::Start:
            break;
    }
    return std::unexpected(engine_not_built());
}

}  // namespace

model::ModelError no_open_merge(const protocol::MergeRequest& request, std::string_view text) {
    if (!request.merge_id) {
        return model::ModelError(ErrorCode::OperationNotFound, std::string(text));
    }
    const std::string& id = *request.merge_id;
    return model::ModelError(ErrorCode::OperationNotFound, std::string(text) + "; merge '" + id +
                                                               "' is not open. Use `qvt merge --status " + id +
                                                               "` to read it if it is archived");
}

model::Result<std::filesystem::path> resolve_recovery_root(const filesystem::FileSystem& fs,
                                                           const std::filesystem::path& base,
                                                           const protocol::MergeRequest& request) {
    // A root the request names is resolved as for every command (normalised, a relative one
    // against the caller), before an open record is looked for anywhere else.
    if (request.meta.workspace && request.meta.workspace->root) {
        return framework::resolve_request_workspace_root(base, request.meta);
    }
    if (auto open = QVT_TRY(merge_record::discover_open_envelope_before_manifest(fs, base))) {
        return open->root;
    }
    return framework::resolve_request_workspace_root(base, request.meta);
}

model::Result<protocol::MergeResponse> handle_merge_with_events(const git::Git2Repository& backend,
                                                                const std::filesystem::path& base,
                                                                const protocol::MergeRequest& request,
                                                                const std::string& operation_id,
                                                                operation::EventSink& events) {
    const std::filesystem::path start = QVT_TRY(framework::invocation_start(base, request.meta));
    operation::EventEmitter emitter = operation::EventEmitter::from_request_meta(
        operation_id, request.meta, events, protocol::progress_interval_ms(request.meta.policy));
    emitter.operation_started();
    model::Result<protocol::MergeResponse> outcome = dispatch(backend, start, request, operation_id);
    emitter.operation_finished();
    return outcome;
}

model::Result<protocol::MergeResponse> handle_merge_with_local_family(const git::Git2Repository& backend,
                                                                      const std::filesystem::path& caller_dir,
                                                                      const protocol::MergeRequest& request,
                                                                      const std::string& operation_id,
                                                                      operation::EventSink& events) {
    const std::filesystem::path base = QVT_TRY(framework::invocation_start(caller_dir, request.meta));
    if (request.local_source_name) {
        return model::fail(ErrorCode::UnsupportedOperation,
                           "local family merge is not supported by this qvt-core build");
    }
    return handle_merge_with_events(backend, base, request, operation_id, events);
}

}  // namespace qvt::commands::merge
