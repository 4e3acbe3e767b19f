#include "native/dispatch.hpp"

#include "native/shims.hpp"
#include "operation/registry.hpp"
#include "protocol/codec_common.hpp"
#include "protocol/codec_diff.hpp"
#include "protocol/codec_git.hpp"
#include "protocol/codec_local_family.hpp"
#include "protocol/codec_log.hpp"
#include "protocol/codec_materialize.hpp"
#include "protocol/codec_membership.hpp"
#include "protocol/codec_merge.hpp"
#include "protocol/codec_transport.hpp"
#include "runtime/transport_settings.hpp"
#include "commands/local_family/local_family.hpp"
#include "commands/local_family/create.hpp"
#include "commands/merge/dispatch.hpp"
#include "commands/status/status.hpp"
#include "commands/diff/handle_diff.hpp"
#include "commands/log/handle_log.hpp"
#include "commit_log/spool.hpp"
#include "diff/log_service.hpp"
#include "commands/membership/clone_repo_member.hpp"
#include "commands/membership/create_workspace.hpp"
#include "commands/membership/handle_ls.hpp"
#include "commands/membership/init_from_sources.hpp"
#include "commands/membership/repo_commands.hpp"
#include "commands/member_git/branch.hpp"
#include "commands/materialize/capture.hpp"
#include "commands/materialize/clone_workspace.hpp"
#include "commands/materialize/list_snapshots.hpp"
#include "commands/materialize/materialize.hpp"
#include "commands/materialize/snapshot.hpp"
#include "commands/publish/push.hpp"
#include "commands/pull/pull.hpp"
#include "commands/publish/tag.hpp"
#include "commands/member_git/commit.hpp"
#include "commands/member_git/stage.hpp"
#include "commands/member_git/stash.hpp"
#include "commands/membership/remote_identity.hpp"
#include "commands/membership/repo_attach.hpp"
#include "commands/membership/repo_detach.hpp"
#include "commands/membership/repo_sync.hpp"

#include <array>
#include <system_error>
#include <thread>

namespace qvt::native::dispatch {
namespace {

namespace p = protocol;
using protocol::ActionKind;
using shims::Answer;
using shims::HandlerInput;
using shims::Prep;

// ---- the road up to the handler ------------------------------------------------------------------

// The declared names are compared before the bytes are looked at: the request's first.
Answer<void> names_match(const CallInput& in, std::string_view request_name, std::string_view response_name) {
    if (auto named = p::framing::require_request(in.method, in.request_message, request_name); !named) {
        return std::unexpected(shims::from_protocol(std::move(named).error()));
    }
    if (auto named = p::framing::require_response(in.method, in.response_message, response_name); !named) {
        return std::unexpected(shims::from_protocol(std::move(named).error()));
    }
    return {};
}

// Decoding and encoding call the family codecs; nothing here instantiates the generic codec.
template <typename Request>
Answer<Request> decoded(const CallInput& in, std::string_view request_name) {
    auto request = p::decode_as<Request>(in.request_bytes, "decode " + std::string(request_name));
    if (!request) {
        return std::unexpected(shims::from_protocol(std::move(request).error()));
    }
    if (auto clean = p::framing::refuse_nul_in_request_texts(in.request_bytes); !clean) {
        return std::unexpected(error::model(std::move(clean).error()));
    }
    return std::move(*request);
}

template <typename Message>
Answer<Bytes> encoded(std::string_view label, const Message& message) {
    auto bytes = p::encode(label, message);
    if (!bytes) {
        return std::unexpected(shims::from_protocol(std::move(bytes).error()));
    }
    return std::move(*bytes);
}

// ---- handlers ------------------------------------------------------------------------------------

template <typename Request, typename Response>
using Handler = model::Result<Response> (*)(Request, const HandlerInput&);

// The handler of a method whose command is not part of this build.
template <typename Request, typename Response>
model::Result<Response> not_built(Request, const HandlerInput& input) {
    return model::fail(model::ErrorCode::UnsupportedOperation,
                       std::string(input.method) + " is not supported by this qvt-core build");
}

// `remote_identity` is prepared without a backend; its handler call makes its own.
model::Result<p::RemoteIdentityResponse> remote_identity_call(p::RemoteIdentityRequest request,
                                                              const HandlerInput& input) {
    Backend own = make_backend();
    HandlerInput with_backend{input.caller_dir, input.method, input.operation_id, &own, nullptr};
    return commands::membership::handle_remote_identity(*with_backend.backend, with_backend.caller_dir, request,
                                                        with_backend.operation_id);
}

// `tag` runs on a backend made from the request's transport options.
model::Result<p::TagResponse> tag_call(p::TagRequest request, const HandlerInput& input) {
    return commands::publish::handle_tag(*input.backend, input.caller_dir, request, input.operation_id);
}

// `push` runs on the lent backend with the recorder as event sink, under `call` and `submit` alike.
model::Result<p::PushResponse> push_call(p::PushRequest request, const HandlerInput& input) {
    return commands::publish::handle_push(*input.backend, input.caller_dir, request, input.operation_id,
                                          *input.events);
}

// `pull_head` runs on the lent backend with the recorder as event sink, under `call` and `submit` alike.
model::Result<p::PullHeadResponse> pull_head_call(p::PullHeadRequest request, const HandlerInput& input) {
    return commands::pull::handle_pull_head_with_events(*input.backend, input.caller_dir, request,
                                                        input.operation_id, *input.events);
}

// `create_workspace` builds its own backend and reads relative targets against the invocation only.
model::Result<p::CreateWorkspaceResponse> create_workspace_call(p::CreateWorkspaceRequest request,
                                                                const HandlerInput& input) {
    p::CreateWorkspaceResponse response;
    response.envelope = QVT_TRY(commands::membership::handle_create_workspace(request, input.operation_id));
    return response;
}

// `ls` and `resolve_forall_targets` share one entry; the method name selects forall.
model::Result<p::LsResponse> ls_call(p::LsRequest request, const HandlerInput& input) {
    if (input.method == "resolve_forall_targets") {
        return commands::membership::resolve_forall_targets(input.caller_dir, request, input.operation_id);
    }
    return commands::membership::handle_ls(input.caller_dir, request, input.operation_id);
}

model::Result<p::LocalFamilyResponse> local_family_call(p::LocalFamilyRequest request, const HandlerInput& input) {
    return commands::local_family::handle_local_family(input.caller_dir, *input.events, request, input.operation_id);
}

model::Result<p::CloneLocalWorkspaceResponse> clone_local_workspace_call(p::CloneLocalWorkspaceRequest request,
                                                                        const HandlerInput& input) {
    return commands::local_family::handle_clone_local_workspace(*input.backend, input.caller_dir, *input.events,
                                                                request, input.operation_id);
}

// `diff` fills its log in the process-wide registry before it answers with the log's id.
model::Result<p::DiffManifestResponse> diff_call(p::DiffRequest request, const HandlerInput& input) {
    auto outcome = commands::diff::handle_diff(request, input.caller_dir, diff::process_log_registry());
    if (!outcome) {
        return std::unexpected(std::move(outcome).error());
    }
    return std::move(outcome->response);
}

// `log` seals its spool in the process-wide registry before it answers with the spool's id.
model::Result<p::LogResponse> log_call(p::LogRequest request, const HandlerInput& input) {
    return commands::log::handle_log(request, std::string(input.operation_id), input.caller_dir,
                                     commit_log::process_registry());
}

model::Result<p::StatusResponse> status_call(p::StatusRequest request, const HandlerInput& input) {
    return commands::status::handle_status(*input.backend, input.caller_dir, request, input.operation_id);
}

// `create_repo` and `add_existing_repo` run on the backend the row lent them.
model::Result<p::CreateRepoResponse> create_repo_call(p::CreateRepoRequest request, const HandlerInput& input) {
    return commands::membership::handle_create_repo(*input.backend, input.caller_dir, request, input.operation_id);
}

model::Result<p::AddExistingRepoResponse> add_existing_repo_call(p::AddExistingRepoRequest request,
                                                                 const HandlerInput& input) {
    return commands::membership::handle_add_existing_repo(*input.backend, input.caller_dir, request, input.operation_id);
}

model::Result<p::BranchResponse> branch_call(p::BranchRequest request, const HandlerInput& input) {
    return commands::member_git::handle_branch(*input.backend, input.caller_dir, request, input.operation_id);
}

model::Result<p::CommitResponse> commit_call(p::CommitRequest request, const HandlerInput& input) {
    return commands::member_git::handle_commit(*input.backend, input.caller_dir, request, input.operation_id);
}

model::Result<p::StageResponse> stage_call(p::StageRequest request, const HandlerInput& input) {
    return commands::member_git::handle_stage(*input.backend, input.caller_dir, request, input.operation_id);
}

model::Result<p::StashResponse> stash_call(p::StashRequest request, const HandlerInput& input) {
    return commands::member_git::handle_stash(*input.backend, input.caller_dir, request, input.operation_id);
}

// The member lifecycle commands: detach and sync on a lent backend, attach with the recorder too.
model::Result<p::DetachRepoMemberResponse> detach_repo_member_call(p::DetachRepoMemberRequest request,
                                                                   const HandlerInput& input) {
    return commands::membership::handle_detach_repo_member(*input.backend, input.caller_dir, request.meta,
                                                           input.operation_id);
}

model::Result<p::AttachRepoMemberResponse> attach_repo_member_call(p::AttachRepoMemberRequest request,
                                                                   const HandlerInput& input) {
    return commands::membership::handle_attach_repo_member(*input.backend, input.caller_dir, request.meta,
                                                           input.operation_id, input.events);
}

model::Result<p::RepoSyncResponse> repo_sync_call(p::RepoSyncRequest request, const HandlerInput& input) {
    return commands::membership::handle_repo_sync(*input.backend, input.caller_dir, request, input.operation_id);
}

// `clone_repo_member` runs on the backend the row lent it, with the recorder as event sink.
model::Result<p::CloneRepoMemberResponse> clone_repo_member_call(p::CloneRepoMemberRequest request,
                                                                 const HandlerInput& input) {
    return commands::membership::handle_clone_repo_member(*input.backend, input.caller_dir, request,
                                                          input.operation_id, *input.events);
}

// `init_from_sources` likewise: the lent backend, the recorder as event sink.
model::Result<p::InitFromSourcesResponse> init_from_sources_call(p::InitFromSourcesRequest request,
                                                                 const HandlerInput& input) {
    return commands::membership::handle_init_from_sources(*input.backend, input.caller_dir, request,
                                                          input.operation_id, *input.events);
}

// The transport methods configure the process, not a workspace: they read nothing but the request.
model::Result<p::TransportCapabilitiesResponse> transport_capabilities_call(p::TransportCapabilitiesRequest request,
                                                                            const HandlerInput&) {
    return runtime::transport_capabilities(std::move(request));
}

model::Result<p::TransportRuntimeResponse> configure_transport_runtime_call(p::TransportRuntimeRequest request,
                                                                            const HandlerInput&) {
    return runtime::configure_transport_runtime(std::move(request));
}

// The snapshot commands: list without a backend, capture and snapshot on a lent one.
model::Result<p::ListSnapshotsResponse> list_snapshots_call(p::ListSnapshotsRequest request,
                                                            const HandlerInput& input) {
    return commands::materialize::handle_list_snapshots(input.caller_dir, request, input.operation_id);
}

model::Result<p::CaptureResponse> capture_call(p::CaptureRequest request, const HandlerInput& input) {
    return commands::materialize::handle_capture(*input.backend, input.caller_dir, request, input.operation_id);
}

model::Result<p::SnapshotResponse> snapshot_call(p::SnapshotRequest request, const HandlerInput& input) {
    return commands::materialize::handle_snapshot(*input.backend, input.caller_dir, request, input.operation_id);
}

// `materialize`, `clone_workspace` and `pull_snapshot` run on the lent backend with the recorder as event sink.
model::Result<p::MaterializeResponse> materialize_call(p::MaterializeRequest request, const HandlerInput& input) {
    return commands::materialize::handle_materialize(*input.backend, input.caller_dir, request, input.operation_id,
                                                     *input.events);
}

model::Result<p::CloneWorkspaceResponse> clone_workspace_call(p::CloneWorkspaceRequest request,
                                                              const HandlerInput& input) {
    return commands::materialize::handle_clone_workspace_request(*input.backend, input.caller_dir, request,
                                                                 input.operation_id, *input.events);
}

model::Result<p::PullSnapshotResponse> pull_snapshot_call(p::PullSnapshotRequest request, const HandlerInput& input) {
    return commands::materialize::handle_pull_snapshot(*input.backend, input.caller_dir, request, input.operation_id,
                                                       *input.events);
}

// ---- rows ----------------------------------------------------------------------------------------

// A method, the message names it declares, and how it runs. The names are data: one check serves
// every row, and a row's own code is the little that depends on its types.
struct Row {
    std::string_view method;
    std::string_view request;
    std::string_view response;
    Answer<Bytes> (*run)(const CallInput&, const Row&);
};

template <typename Request, typename Response, Prep P, Handler<Request, Response> Run = &not_built<Request, Response>>
Answer<Bytes> row(const CallInput& in, const Row& self) {
    Request request = QVT_TRY(decoded<Request>(in, self.request));
    const Response response = QVT_TRY(shims::prepared<P>(std::move(request), in.caller_dir, in.method, Run));
    return encoded("encode " + std::string(self.response), response);
}

// ---- merge -----------------------------------------------------------------------------------------

namespace merge {

// Runs the merge handler on a backend with the recorder as event sink and records its outcome:
// the merge response, or a failed result carrying the handler's error as it is.
Answer<p::MergeResponse> run(p::MergeRequest request, const std::filesystem::path& caller_dir,
                             const std::string& operation_id, operation::OperationRecorder& recorder) {
    const p::RequestMeta meta = request.meta;
    model::Result<p::MergeResponse> outcome = [&] {
        Backend made = make_backend();
        return commands::merge::handle_merge_with_local_family(made, caller_dir, request, operation_id, recorder);
    }();
    if (!outcome) {
        if (auto recorded = recorder.finish_model_error(meta, ActionKind::Merge, outcome.error()); !recorded) {
            return std::unexpected(shims::from_registry(std::move(recorded).error()));
        }
        return std::unexpected(error::model(std::move(outcome).error()));
    }
    p::EncodedRecord written{p::to_cbor_value(*outcome)};
    if (auto recorded = recorder.finish_merge(outcome->envelope, std::move(written)); !recorded) {
        return std::unexpected(shims::from_registry(std::move(recorded).error()));
    }
    return std::move(*outcome);
}

Answer<Bytes> call(const CallInput& in, const Row& self) {
    p::MergeRequest request = QVT_TRY(decoded<p::MergeRequest>(in, self.request));
    const std::string operation_id = request.meta.operation_id();
    auto recorder = operation::operations::begin_exclusive(operation_id);
    if (!recorder) {
        return std::unexpected(shims::from_registry(std::move(recorder).error()));
    }
    const p::MergeResponse response = QVT_TRY(run(std::move(request), in.caller_dir, operation_id, *recorder));
    return encoded("encode " + std::string(self.response), response);
}

}  // namespace merge

// ---- the method table --------------------------------------------------------------------------------

const std::array<Row, 32> call_table{{
    {"ls", p::LsRequest::wire_name, p::LsResponse::wire_name,
     &row<p::LsRequest, p::LsResponse, Prep::NoBackend, &ls_call>},
    {"resolve_forall_targets", p::LsRequest::wire_name, p::LsResponse::wire_name,
     &row<p::LsRequest, p::LsResponse, Prep::NoBackend, &ls_call>},
    {"status", p::StatusRequest::wire_name, p::StatusResponse::wire_name,
     &row<p::StatusRequest, p::StatusResponse, Prep::Backend, &status_call>},
    {"repo_sync", p::RepoSyncRequest::wire_name, p::repo_sync_response_wire_name,
     &row<p::RepoSyncRequest, p::RepoSyncResponse, Prep::Backend, &repo_sync_call>},
    {"create_repo", p::CreateRepoRequest::wire_name, p::create_repo_response_wire_name,
     &row<p::CreateRepoRequest, p::CreateRepoResponse, Prep::Backend, &create_repo_call>},
    {"add_existing_repo", p::AddExistingRepoRequest::wire_name, p::add_existing_repo_response_wire_name,
     &row<p::AddExistingRepoRequest, p::AddExistingRepoResponse, Prep::Backend, &add_existing_repo_call>},
    {"detach_repo_member", p::detach_repo_member_request_wire_name, p::detach_repo_member_response_wire_name,
     &row<p::DetachRepoMemberRequest, p::DetachRepoMemberResponse, Prep::Backend, &detach_repo_member_call>},
    {"create_workspace", p::CreateWorkspaceRequest::wire_name, p::create_workspace_response_wire_name,
     &row<p::CreateWorkspaceRequest, p::CreateWorkspaceResponse, Prep::NoBackend, &create_workspace_call>},
    {"init_from_sources", p::InitFromSourcesRequest::wire_name, p::init_from_sources_response_wire_name,
     &row<p::InitFromSourcesRequest, p::InitFromSourcesResponse, Prep::BackendWithEvents, &init_from_sources_call>},
    {"remote_identity", p::RemoteIdentityRequest::wire_name, p::RemoteIdentityResponse::wire_name,
     &row<p::RemoteIdentityRequest, p::RemoteIdentityResponse, Prep::NoBackend, &remote_identity_call>},
    {"clone_repo_member", p::CloneRepoMemberRequest::wire_name, p::clone_repo_member_response_wire_name,
     &row<p::CloneRepoMemberRequest, p::CloneRepoMemberResponse, Prep::BackendWithEvents, &clone_repo_member_call>},
    {"attach_repo_member", p::attach_repo_member_request_wire_name, p::attach_repo_member_response_wire_name,
     &row<p::AttachRepoMemberRequest, p::AttachRepoMemberResponse, Prep::BackendWithEvents,
          &attach_repo_member_call>},
    {"list_snapshots", p::list_snapshots_request_wire_name, p::ListSnapshotsResponse::wire_name,
     &row<p::ListSnapshotsRequest, p::ListSnapshotsResponse, Prep::NoBackend, &list_snapshots_call>},
    {"capture", p::capture_request_wire_name, p::capture_response_wire_name,
     &row<p::CaptureRequest, p::CaptureResponse, Prep::Backend, &capture_call>},
    {"snapshot", p::SnapshotRequest::wire_name, p::snapshot_response_wire_name,
     &row<p::SnapshotRequest, p::SnapshotResponse, Prep::Backend, &snapshot_call>},
    {"materialize", p::MaterializeRequest::wire_name, p::materialize_response_wire_name,
     &row<p::MaterializeRequest, p::MaterializeResponse, Prep::BackendWithEvents, &materialize_call>},
    {"clone_workspace", p::CloneWorkspaceRequest::wire_name, p::clone_workspace_response_wire_name,
     &row<p::CloneWorkspaceRequest, p::CloneWorkspaceResponse, Prep::BackendWithEvents, &clone_workspace_call>},
    {"pull_snapshot", p::PullSnapshotRequest::wire_name, p::pull_snapshot_response_wire_name,
     &row<p::PullSnapshotRequest, p::PullSnapshotResponse, Prep::BackendWithEvents, &pull_snapshot_call>},
    {"tag", p::TagRequest::wire_name, p::TagResponse::wire_name,
     &row<p::TagRequest, p::TagResponse, Prep::Backend, &tag_call>},
    {"branch", p::BranchRequest::wire_name, p::BranchResponse::wire_name,
     &row<p::BranchRequest, p::BranchResponse, Prep::Backend, &branch_call>},
    {"stash", p::StashRequest::wire_name, p::StashResponse::wire_name,
     &row<p::StashRequest, p::StashResponse, Prep::Backend, &stash_call>},
    {"stage", p::StageRequest::wire_name, p::stage_response_wire_name,
     &row<p::StageRequest, p::StageResponse, Prep::Backend, &stage_call>},
    {"commit", p::CommitRequest::wire_name, p::commit_response_wire_name,
     &row<p::CommitRequest, p::CommitResponse, Prep::Backend, &commit_call>},
    {"pull_head", p::pull_head_request_wire_name, p::pull_head_response_wire_name,
     &row<p::PullHeadRequest, p::PullHeadResponse, Prep::BackendWithEvents, &pull_head_call>},
    {"push", p::PushRequest::wire_name, p::push_response_wire_name,
     &row<p::PushRequest, p::PushResponse, Prep::BackendWithEvents, &push_call>},
    {"diff", p::DiffRequest::wire_name, p::DiffManifestResponse::wire_name,
     &row<p::DiffRequest, p::DiffManifestResponse, Prep::NoBackend, &diff_call>},
    {"log", p::LogRequest::wire_name, p::LogResponse::wire_name,
     &row<p::LogRequest, p::LogResponse, Prep::NoBackend, &log_call>},
    {"merge", p::MergeRequest::wire_name, p::MergeResponse::wire_name, &merge::call},
    {"local_family", p::LocalFamilyRequest::wire_name, p::LocalFamilyResponse::wire_name,
     &row<p::LocalFamilyRequest, p::LocalFamilyResponse, Prep::BackendWithEvents, &local_family_call>},
    {"clone_local_workspace", p::CloneLocalWorkspaceRequest::wire_name, p::clone_local_workspace_response_wire_name,
     &row<p::CloneLocalWorkspaceRequest, p::CloneLocalWorkspaceResponse, Prep::BackendWithEvents,
          &clone_local_workspace_call>},
    {"transport_capabilities", p::TransportCapabilitiesRequest::wire_name,
     p::TransportCapabilitiesResponse::wire_name,
     &row<p::TransportCapabilitiesRequest, p::TransportCapabilitiesResponse, Prep::Bare, &transport_capabilities_call>},
    {"configure_transport_runtime", p::TransportRuntimeRequest::wire_name, p::TransportRuntimeResponse::wire_name,
     &row<p::TransportRuntimeRequest, p::TransportRuntimeResponse, Prep::Bare, &configure_transport_runtime_call>},
}};

// ---- submit ----------------------------------------------------------------------------------------

// Runs the submitted method as `call` would and records a failure as the operation's result.
// Anything thrown is an internal fault; it is recorded too, so no reader waits for ever.
void call_worker(CallInput input, operation::OperationRecorder recorder, std::string request_id, ActionKind action) {
    std::string failure;
    try {
        auto answer = call(input);
        if (answer) {
            return;
        }
        failure = render_failure(answer.error());
    } catch (const std::exception& fault) {
        failure = render_failure(error::fault(fault.what()));
    } catch (...) {
        failure = render_failure(error::fault("unknown internal fault"));
    }
    // A result already recorded (a repeated request id) stays; this outcome is dropped.
    (void)recorder.finish_error(request_id, action, std::move(failure));
}

void merge_worker(p::MergeRequest request, std::filesystem::path caller_dir, std::string operation_id,
                  operation::OperationRecorder recorder) {
    const p::RequestMeta meta = request.meta;
    try {
        (void)merge::run(std::move(request), caller_dir, operation_id, recorder);
    } catch (const std::exception& fault) {
        (void)recorder.finish_error(meta.request_id, ActionKind::Merge,
                                    render_failure(error::fault(fault.what())));
    } catch (...) {
        (void)recorder.finish_error(meta.request_id, ActionKind::Merge,
                                    render_failure(error::fault("unknown internal fault")));
    }
}

template <typename Job>
Answer<void> spawn(Job&& job) {
    try {
        std::thread(std::forward<Job>(job)).detach();
    } catch (const std::system_error&) {
        return std::unexpected(error::fault("failed to spawn thread"));
    }
    return {};
}

protocol::ResponseEnvelope accepted_envelope(const protocol::RequestMeta& meta, ActionKind action) {
    protocol::ResponseEnvelope envelope;
    envelope.meta.request_id = meta.request_id;
    envelope.meta.schema_version = meta.schema_version;
    envelope.meta.action = action;
    envelope.meta.aggregate_status = protocol::AggregateStatus::Accepted;
    envelope.meta.operation_id = meta.operation_id();
    envelope.meta.attribution = meta.attribution;
    return envelope;
}

// Registers the operation, starts its worker (unless the operation already completed, which is
// never run again) and answers with the accepted envelope.
Answer<Bytes> submit_accepted(const CallInput& in, const protocol::RequestMeta& meta, ActionKind action) {
    operation::OperationRecorder recorder = operation::operations::begin(meta.operation_id());
    protocol::ResponseEnvelope envelope = accepted_envelope(meta, action);
    if (!recorder.is_complete()) {
        QVT_TRY(spawn([input = in, recorder, request_id = meta.request_id, action]() mutable {
            call_worker(std::move(input), std::move(recorder), std::move(request_id), action);
        }));
    }
    return encoded("encode accepted response", p::EnvelopeOnlyResponse{std::move(envelope)});
}

template <typename Request, ActionKind Action>
Answer<Bytes> submit_row(const CallInput& in, const Row& self) {
    const Request request = QVT_TRY(decoded<Request>(in, self.request));
    return submit_accepted(in, request.meta, Action);
}

Answer<Bytes> submit_merge(const CallInput& in, const Row& self) {
    p::MergeRequest request = QVT_TRY(decoded<p::MergeRequest>(in, self.request));
    std::string operation_id = request.meta.operation_id();
    auto recorder = operation::operations::begin_exclusive(operation_id);
    if (!recorder) {
        return std::unexpected(shims::from_registry(std::move(recorder).error()));
    }
    // Accepted: the envelope, state Executing, not open, zero counts, everything else empty.
    protocol::MergeResponse accepted;
    accepted.envelope = accepted_envelope(request.meta, ActionKind::Merge);
    accepted.state = protocol::MergeOperationState::Executing;
    Bytes bytes = QVT_TRY(encoded("encode accepted " + std::string(self.response), accepted));
    QVT_TRY(spawn([request = std::move(request), caller_dir = in.caller_dir, operation_id,
                   recorder = std::move(*recorder)]() mutable {
        merge_worker(std::move(request), std::move(caller_dir), std::move(operation_id), std::move(recorder));
    }));
    return bytes;
}

const std::array<Row, 9> submit_table{{
    {"push", p::PushRequest::wire_name, p::push_response_wire_name, &submit_row<p::PushRequest, ActionKind::Push>},
    {"pull_head", p::pull_head_request_wire_name, p::pull_head_response_wire_name,
     &submit_row<p::PullHeadRequest, ActionKind::PullHead>},
    {"materialize", p::MaterializeRequest::wire_name, p::materialize_response_wire_name,
     &submit_row<p::MaterializeRequest, ActionKind::Materialize>},
    {"pull_snapshot", p::PullSnapshotRequest::wire_name, p::pull_snapshot_response_wire_name,
     &submit_row<p::PullSnapshotRequest, ActionKind::PullSnapshot>},
    {"clone_workspace", p::CloneWorkspaceRequest::wire_name, p::clone_workspace_response_wire_name,
     &submit_row<p::CloneWorkspaceRequest, ActionKind::CloneWorkspace>},
    {"init_from_sources", p::InitFromSourcesRequest::wire_name, p::init_from_sources_response_wire_name,
     &submit_row<p::InitFromSourcesRequest, ActionKind::InitFromSources>},
    {"clone_repo_member", p::CloneRepoMemberRequest::wire_name, p::clone_repo_member_response_wire_name,
     &submit_row<p::CloneRepoMemberRequest, ActionKind::CloneRepoMember>},
    {"clone_local_workspace", p::CloneLocalWorkspaceRequest::wire_name, p::clone_local_workspace_response_wire_name,
     &submit_row<p::CloneLocalWorkspaceRequest, ActionKind::CloneLocalWorkspace>},
    {"merge", p::MergeRequest::wire_name, p::MergeResponse::wire_name, &submit_merge},
}};

template <std::size_t N>
const Row* find_row(const std::array<Row, N>& table, std::string_view method) {
    for (const Row& entry : table) {
        if (entry.method == method) {
            return &entry;
        }
    }
    return nullptr;
}

}  // namespace

std::expected<Bytes, error::BindingError> call(const CallInput& input) {
    const Row* found = find_row(call_table, input.method);
    if (found == nullptr) {
        return std::unexpected(error::unsupported_method(input.method));
    }
    QVT_TRY(names_match(input, found->request, found->response));
    return found->run(input, *found);
}

std::expected<Bytes, error::BindingError> submit(const CallInput& input) {
    const Row* found = find_row(submit_table, input.method);
    if (found == nullptr) {
        return std::unexpected(error::unsupported_method(input.method));
    }
    QVT_TRY(names_match(input, found->request, found->response));
    return found->run(input, *found);
}

std::string render_failure(const error::BindingError& failure) {
    switch (failure.kind) {
        case error::Kind::Protocol:
            return "ValueError: " + failure.text;
        case error::Kind::Fault:
            return "QvtCoreFault: " + failure.text;
        case error::Kind::Runtime:
        case error::Kind::Model:
            break;
    }
    return "RuntimeError: " + failure.text;
}

}  // namespace qvt::native::dispatch
