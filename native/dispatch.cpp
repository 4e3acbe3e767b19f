#include "native/dispatch.hpp"

#include "protocol/framing.hpp"
#include "native/messages.hpp"
#include "native/shims.hpp"
#include "operation/registry.hpp"
#include "runtime/transport_settings.hpp"
#include "commands/status/status.hpp"
#include "commands/membership/create_workspace.hpp"
#include "commands/membership/handle_ls.hpp"
#include "commands/membership/repo_commands.hpp"

#include <algorithm>
#include <array>
#include <system_error>
#include <thread>

namespace qvt::native::dispatch {
namespace {

namespace m = messages;
using protocol::ActionKind;
using shims::Answer;
using shims::HandlerInput;

// ---- the road up to the handler ------------------------------------------------------------------

template <typename Request>
Answer<Request> checked_request(const CallInput& in, std::string_view request_name, std::string_view response_name) {
    if (auto named = protocol::framing::require_request(in.method, in.request_message, request_name); !named) {
        return std::unexpected(shims::from_protocol(std::move(named).error()));
    }
    if (auto named = protocol::framing::require_response(in.method, in.response_message, response_name); !named) {
        return std::unexpected(shims::from_protocol(std::move(named).error()));
    }
    auto request = protocol::framing::decode_message<Request>(in.request_bytes, "decode " + std::string(request_name));
    if (!request) {
        return std::unexpected(shims::from_protocol(std::move(request).error()));
    }
    return std::move(*request);
}

template <typename Message>
Answer<Bytes> encoded(std::string_view label, Message message) {
    auto bytes = protocol::framing::encode_message(label, std::move(message));
    if (!bytes) {
        return std::unexpected(shims::from_protocol(std::move(bytes).error()));
    }
    return std::move(*bytes);
}

// ---- handlers ------------------------------------------------------------------------------------

// The handler of a method whose command is not part of this build.
template <typename Request, typename Response>
model::Result<Response> not_built(Request, const HandlerInput& input) {
    return model::fail(model::ErrorCode::UnsupportedOperation,
                       std::string(input.method) + " is not supported by this qvt-core build");
}

// `remote_identity` is prepared without a backend; its handler call makes its own.
model::Result<m::RemoteIdentityResponse> remote_identity_call(m::RemoteIdentityRequest request,
                                                              const HandlerInput& input) {
    Backend own = make_backend();
    HandlerInput with_backend{input.caller_dir, input.method, input.operation_id, &own, nullptr};
    return not_built<m::RemoteIdentityRequest, m::RemoteIdentityResponse>(std::move(request), with_backend);
}

// `tag` also gets the backend's operation services, released when the handler returns.
model::Result<m::TagResponse> tag_call(m::TagRequest request, const HandlerInput& input) {
    const git::OperationServices services = input.backend->operation_services();
    static_cast<void>(services);
    return not_built<m::TagRequest, m::TagResponse>(std::move(request), input);
}

// `create_workspace` builds its own backend and reads relative targets against the invocation only.
model::Result<protocol::CreateWorkspaceResponse> create_workspace_call(protocol::CreateWorkspaceRequest request,
                                                                       const HandlerInput& input) {
    protocol::CreateWorkspaceResponse response;
    response.envelope = QVT_TRY(commands::membership::handle_create_workspace(request, input.operation_id));
    return response;
}

// `ls` and `resolve_forall_targets` share one entry; the method name selects forall.
model::Result<protocol::LsResponse> ls_call(protocol::LsRequest request, const HandlerInput& input) {
    if (input.method == "resolve_forall_targets") {
        return commands::membership::resolve_forall_targets(input.caller_dir, request, input.operation_id);
    }
    return commands::membership::handle_ls(input.caller_dir, request, input.operation_id);
}

model::Result<protocol::StatusResponse> status_call(protocol::StatusRequest request, const HandlerInput& input) {
    return commands::status::handle_status(*input.backend, input.caller_dir, request, input.operation_id);
}

// `create_repo` and `add_existing_repo` run on the backend the row lent them.
model::Result<protocol::CreateRepoResponse> create_repo_call(protocol::CreateRepoRequest request,
                                                             const HandlerInput& input) {
    return commands::membership::handle_create_repo(*input.backend, input.caller_dir, request, input.operation_id);
}

model::Result<protocol::AddExistingRepoResponse> add_existing_repo_call(protocol::AddExistingRepoRequest request,
                                                                        const HandlerInput& input) {
    return commands::membership::handle_add_existing_repo(*input.backend, input.caller_dir, request, input.operation_id);
}

// ---- rows ----------------------------------------------------------------------------------------

enum class Prep { NoBackend, Backend, BackendWithEvents };

// A message name fixed at compile time, so that a row is one function of its table entry.
template <std::size_t N>
struct Name {
    char text[N]{};
    constexpr Name(const char (&literal)[N]) { std::copy_n(literal, N, text); }  // NOLINT: implicit by design
    [[nodiscard]] constexpr std::string_view view() const { return {text, N - 1}; }
};

template <typename Request, typename Response, Prep P, Name RequestName, Name ResponseName,
          model::Result<Response> (*Handler)(Request, const HandlerInput&) = &not_built<Request, Response>>
Answer<Bytes> row(const CallInput& in) {
    Request request = QVT_TRY(checked_request<Request>(in, RequestName.view(), ResponseName.view()));
    Answer<Response> response = [&] {
        if constexpr (P == Prep::NoBackend) {
            return shims::no_backend<Response>(std::move(request), in.caller_dir, in.method, Handler);
        } else if constexpr (P == Prep::Backend) {
            return shims::backend<Response>(std::move(request), in.caller_dir, in.method, Handler);
        } else {
            return shims::backend_with_events<Response>(std::move(request), in.caller_dir, in.method, Handler);
        }
    }();
    if (!response) {
        return std::unexpected(std::move(response).error());
    }
    return encoded("encode " + std::string(ResponseName.view()), std::move(*response));
}

// The transport rows: no operation identifier, no backend, no record.
template <typename Request, typename Response, Name RequestName, Name ResponseName,
          model::Result<Response> (*Handler)(Request)>
Answer<Bytes> transport_row(const CallInput& in) {
    Request request = QVT_TRY(checked_request<Request>(in, RequestName.view(), ResponseName.view()));
    Response response = QVT_TRY(shims::converted(Handler(std::move(request))));
    return encoded("encode " + std::string(ResponseName.view()), std::move(response));
}

// ---- merge -----------------------------------------------------------------------------------------

namespace merge {

// Runs the merge handler on a backend with the recorder as event sink and records its outcome:
// the merge response, or a failed result carrying the handler's error as it is.
Answer<m::MergeResponse> run(m::MergeRequest request, const std::filesystem::path& caller_dir,
                             const std::string& operation_id, operation::OperationRecorder& recorder) {
    const protocol::RequestMeta meta = request.meta;
    model::Result<m::MergeResponse> outcome = [&] {
        Backend made = make_backend();
        HandlerInput input{caller_dir, "merge", operation_id, &made, &recorder};
        return not_built<m::MergeRequest, m::MergeResponse>(std::move(request), input);
    }();
    if (!outcome) {
        if (auto recorded = recorder.finish_model_error(meta, ActionKind::Merge, outcome.error()); !recorded) {
            return std::unexpected(shims::from_registry(std::move(recorded).error()));
        }
        return std::unexpected(error::model(std::move(outcome).error()));
    }
    protocol::EncodedRecord written{protocol::to_cbor(*outcome)};
    if (auto recorded = recorder.finish_merge(outcome->envelope, std::move(written)); !recorded) {
        return std::unexpected(shims::from_registry(std::move(recorded).error()));
    }
    return std::move(*outcome);
}

Answer<Bytes> call(const CallInput& in) {
    m::MergeRequest request = QVT_TRY(checked_request<m::MergeRequest>(in, "MergeRequest", "MergeResponse"));
    const std::string operation_id = request.meta.operation_id();
    auto recorder = operation::operations::begin_exclusive(operation_id);
    if (!recorder) {
        return std::unexpected(shims::from_registry(std::move(recorder).error()));
    }
    m::MergeResponse response = QVT_TRY(run(std::move(request), in.caller_dir, operation_id, *recorder));
    return encoded("encode MergeResponse", std::move(response));
}

}  // namespace merge

// ---- the method table --------------------------------------------------------------------------------

using RowFn = Answer<Bytes> (*)(const CallInput&);

struct Row {
    std::string_view method;
    RowFn run;
};

const std::array<Row, 32> call_table{{
    {"ls",
     &row<protocol::LsRequest, protocol::LsResponse, Prep::NoBackend, "LsRequest", "LsResponse", &ls_call>},
    {"resolve_forall_targets",
     &row<protocol::LsRequest, protocol::LsResponse, Prep::NoBackend, "LsRequest", "LsResponse", &ls_call>},
    {"status",
     &row<protocol::StatusRequest, protocol::StatusResponse, Prep::Backend, "StatusRequest", "StatusResponse",
          &status_call>},
    {"repo_sync",
     &row<m::RepoSyncRequest, m::RepoSyncResponse, Prep::Backend, "RepoSyncRequest", "RepoSyncResponse">},
    {"create_repo",
     &row<protocol::CreateRepoRequest, protocol::CreateRepoResponse, Prep::Backend, "CreateRepoRequest",
          "CreateRepoResponse", &create_repo_call>},
    {"add_existing_repo",
     &row<protocol::AddExistingRepoRequest, protocol::AddExistingRepoResponse, Prep::Backend,
          "AddExistingRepoRequest", "AddExistingRepoResponse", &add_existing_repo_call>},
    {"detach_repo_member",
     &row<m::DetachRepoMemberRequest, m::DetachRepoMemberResponse, Prep::Backend,
          "DetachRepoMemberRequest", "DetachRepoMemberResponse">},
    {"create_workspace",
     &row<protocol::CreateWorkspaceRequest, protocol::CreateWorkspaceResponse, Prep::NoBackend,
          "CreateWorkspaceRequest", "CreateWorkspaceResponse", &create_workspace_call>},
    {"init_from_sources",
     &row<m::InitFromSourcesRequest, m::InitFromSourcesResponse, Prep::BackendWithEvents,
          "InitFromSourcesRequest", "InitFromSourcesResponse">},
    {"remote_identity",
     &row<m::RemoteIdentityRequest, m::RemoteIdentityResponse, Prep::NoBackend,
          "RemoteIdentityRequest", "RemoteIdentityResponse", &remote_identity_call>},
    {"clone_repo_member",
     &row<m::CloneRepoMemberRequest, m::CloneRepoMemberResponse, Prep::BackendWithEvents,
          "CloneRepoMemberRequest", "CloneRepoMemberResponse">},
    {"attach_repo_member",
     &row<m::AttachRepoMemberRequest, m::AttachRepoMemberResponse, Prep::BackendWithEvents,
          "AttachRepoMemberRequest", "AttachRepoMemberResponse">},
    {"list_snapshots",
     &row<m::ListSnapshotsRequest, m::ListSnapshotsResponse, Prep::NoBackend,
          "ListSnapshotsRequest", "ListSnapshotsResponse">},
    {"capture",
     &row<m::CaptureRequest, m::CaptureResponse, Prep::Backend, "CaptureRequest", "CaptureResponse">},
    {"snapshot",
     &row<m::SnapshotRequest, m::SnapshotResponse, Prep::Backend, "SnapshotRequest", "SnapshotResponse">},
    {"materialize",
     &row<m::MaterializeRequest, m::MaterializeResponse, Prep::BackendWithEvents,
          "MaterializeRequest", "MaterializeResponse">},
    {"clone_workspace",
     &row<m::CloneWorkspaceRequest, m::CloneWorkspaceResponse, Prep::BackendWithEvents,
          "CloneWorkspaceRequest", "CloneWorkspaceResponse">},
    {"pull_snapshot",
     &row<m::PullSnapshotRequest, m::PullSnapshotResponse, Prep::BackendWithEvents,
          "PullSnapshotRequest", "PullSnapshotResponse">},
    {"tag",
     &row<m::TagRequest, m::TagResponse, Prep::Backend, "TagRequest", "TagResponse", &tag_call>},
    {"branch",
     &row<m::BranchRequest, m::BranchResponse, Prep::Backend, "BranchRequest", "BranchResponse">},
    {"stash",
     &row<m::StashRequest, m::StashResponse, Prep::Backend, "StashRequest", "StashResponse">},
    {"stage",
     &row<m::StageRequest, m::StageResponse, Prep::Backend, "StageRequest", "StageResponse">},
    {"commit",
     &row<m::CommitRequest, m::CommitResponse, Prep::Backend, "CommitRequest", "CommitResponse">},
    {"pull_head",
     &row<m::PullHeadRequest, m::PullHeadResponse, Prep::BackendWithEvents, "PullHeadRequest", "PullHeadResponse">},
    {"push",
     &row<m::PushRequest, m::PushResponse, Prep::BackendWithEvents, "PushRequest", "PushResponse">},
    {"diff",
     &row<m::DiffRequest, m::DiffManifestResponse, Prep::NoBackend, "DiffRequest", "DiffManifestResponse">},
    {"log",
     &row<m::LogRequest, m::LogResponse, Prep::NoBackend, "LogRequest", "LogResponse">},
    {"merge", &merge::call},
    {"local_family",
     &row<m::LocalFamilyRequest, m::LocalFamilyResponse, Prep::BackendWithEvents,
          "LocalFamilyRequest", "LocalFamilyResponse">},
    {"clone_local_workspace",
     &row<m::CloneLocalWorkspaceRequest, m::CloneLocalWorkspaceResponse, Prep::BackendWithEvents,
          "CloneLocalWorkspaceRequest", "CloneLocalWorkspaceResponse">},
    {"transport_capabilities",
     &transport_row<protocol::TransportCapabilitiesRequest, protocol::TransportCapabilitiesResponse,
                    "TransportCapabilitiesRequest", "TransportCapabilitiesResponse",
                    &runtime::transport_capabilities>},
    {"configure_transport_runtime",
     &transport_row<protocol::TransportRuntimeRequest, protocol::TransportRuntimeResponse, "TransportRuntimeRequest",
                    "TransportRuntimeResponse", &runtime::configure_transport_runtime>},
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

void merge_worker(m::MergeRequest request, std::filesystem::path caller_dir, std::string operation_id,
                  operation::OperationRecorder recorder) {
    const protocol::RequestMeta meta = request.meta;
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
    return encoded("encode accepted response", m::EnvelopeOnlyResponse{std::move(envelope)});
}

template <typename Request, Name RequestName, Name ResponseName, ActionKind Action>
Answer<Bytes> submit_row(const CallInput& in) {
    const Request request = QVT_TRY(checked_request<Request>(in, RequestName.view(), ResponseName.view()));
    return submit_accepted(in, request.meta, Action);
}

Answer<Bytes> submit_merge(const CallInput& in) {
    m::MergeRequest request = QVT_TRY(checked_request<m::MergeRequest>(in, "MergeRequest", "MergeResponse"));
    std::string operation_id = request.meta.operation_id();
    auto recorder = operation::operations::begin_exclusive(operation_id);
    if (!recorder) {
        return std::unexpected(shims::from_registry(std::move(recorder).error()));
    }
    // Accepted: the envelope, state Executing, not open, zero counts, everything else empty.
    protocol::MergeResponse accepted;
    accepted.envelope = accepted_envelope(request.meta, ActionKind::Merge);
    accepted.state = protocol::MergeOperationState::Executing;
    Bytes bytes = QVT_TRY(encoded("encode accepted MergeResponse", std::move(accepted)));
    QVT_TRY(spawn([request = std::move(request), caller_dir = in.caller_dir, operation_id,
                   recorder = std::move(*recorder)]() mutable {
        merge_worker(std::move(request), std::move(caller_dir), std::move(operation_id), std::move(recorder));
    }));
    return bytes;
}

const std::array<Row, 9> submit_table{{
    {"push",
     &submit_row<m::PushRequest, "PushRequest", "PushResponse", ActionKind::Push>},
    {"pull_head",
     &submit_row<m::PullHeadRequest, "PullHeadRequest", "PullHeadResponse", ActionKind::PullHead>},
    {"materialize",
     &submit_row<m::MaterializeRequest, "MaterializeRequest", "MaterializeResponse", ActionKind::Materialize>},
    {"pull_snapshot",
     &submit_row<m::PullSnapshotRequest, "PullSnapshotRequest", "PullSnapshotResponse", ActionKind::PullSnapshot>},
    {"clone_workspace",
     &submit_row<m::CloneWorkspaceRequest,
                 "CloneWorkspaceRequest", "CloneWorkspaceResponse", ActionKind::CloneWorkspace>},
    {"init_from_sources",
     &submit_row<m::InitFromSourcesRequest,
                 "InitFromSourcesRequest", "InitFromSourcesResponse", ActionKind::InitFromSources>},
    {"clone_repo_member",
     &submit_row<m::CloneRepoMemberRequest,
                 "CloneRepoMemberRequest", "CloneRepoMemberResponse", ActionKind::CloneRepoMember>},
    {"clone_local_workspace",
     &submit_row<m::CloneLocalWorkspaceRequest,
                 "CloneLocalWorkspaceRequest", "CloneLocalWorkspaceResponse", ActionKind::CloneLocalWorkspace>},
    {"merge", &submit_merge},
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
    return found->run(input);
}

std::expected<Bytes, error::BindingError> submit(const CallInput& input) {
    const Row* found = find_row(submit_table, input.method);
    if (found == nullptr) {
        return std::unexpected(error::unsupported_method(input.method));
    }
    return found->run(input);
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
