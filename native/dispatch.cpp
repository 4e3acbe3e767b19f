/*
 * Turns a method name and request bytes into response bytes by finding the method's row in one of
 * two constant tables. On the direct path the row decodes the request, runs its handler with the
 * services it asks for and encodes the response. On the submitted path the request is decoded
 * first, so that a bad one is refused at once; then the operation is registered and a detached
 * worker does the work while the caller gets an accepted answer. Merge has its own functions on
 * both paths: they obtain the recorder exclusively and store the handler's outcome in it.
 */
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
#include "commands/framework/transport_runtime.hpp"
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
#include "protocol/request_bounds.hpp"

#include <array>
#include <system_error>
#include <thread>

namespace qvt::native::dispatch {
namespace {

namespace p = protocol;
using protocol::ActionKind;
using shims::Answer;
using shims::Prep;

// ---- the road up to the handler ------------------------------------------------------------------

// The declared names are compared before the bytes are looked at: the request's first.
Answer<void> names_match(const CallInput& in, std::string_view request_name, std::string_view response_name) {
    // The first mismatch ends the function, so a call with both names wrong hears only about the
    // request's.
    if (auto named = p::framing::require_request(in.method, in.request_message, request_name); !named) {
        return std::unexpected(shims::from_protocol(std::move(named).error()));
    }
    if (auto named = p::framing::require_response(in.method, in.response_message, response_name); !named) {
        return std::unexpected(shims::from_protocol(std::move(named).error()));
    }
    return {};
}

// The identity fields and paths a request carries, each within its byte bound, checked once here
// so that no later step walks an unbounded name or path.
template <typename Request>
model::Result<void> within_bounds(const Request& request) {
    // The requires test is settled at compile time for each request type: one without
    // meta.attribution has this branch discarded, so a single template serves requests of
    // different shapes. A request type that gains such a field is checked with no change here.
    if constexpr (requires { request.meta.attribution; }) {
        QVT_TRY(p::refuse_oversized_meta_fields(request.meta));
    }
    // Root and destination are tested independently: a type with both has both checked, root
    // first, and a type with neither passes straight through.
    if constexpr (requires { request.root; }) {
        QVT_TRY(p::refuse_oversized_path("root", request.root));
    }
    if constexpr (requires { request.destination; }) {
        QVT_TRY(p::refuse_oversized_path("destination", request.destination));
    }
    return {};
}

// Decoding and encoding call the family codecs; nothing here instantiates the generic codec.
template <typename Request>
Answer<Request> decoded(const CallInput& in, std::string_view request_name) {
    // Three gates stand in order: the bytes must decode, their texts must hold no NUL, and the
    // decoded fields must be within bounds. A handler is reached only by a request that passed all
    // three.
    auto request = p::decode_as<Request>(in.request_bytes, "decode " + std::string(request_name));
    if (!request) {
        return std::unexpected(shims::from_protocol(std::move(request).error()));
    }
    // This reads the raw bytes, not the decoded request, and comes after decoding, so malformed
    // bytes are reported as a decode failure. This failure and the bounds failure below go through
    // error::model, which keeps the ModelError for the exception's attributes.
    if (auto clean = p::framing::refuse_nul_in_request_texts(in.request_bytes); !clean) {
        return std::unexpected(error::model(std::move(clean).error()));
    }
    if (auto bounded = within_bounds(*request); !bounded) {
        return std::unexpected(error::model(std::move(bounded).error()));
    }
    // Moves the request out of its expected; returning it without the move would copy every text
    // and path in it.
    return std::move(*request);
}

// The label describes the step to the codec. Callers build it from a response name or a fixed
// phrase, so it plays no part in the bytes of a successful answer's message type.
template <typename Message>
Answer<Bytes> encoded(std::string_view label, const Message& message) {
    auto bytes = p::encode(label, message);
    if (!bytes) {
        return std::unexpected(shims::from_protocol(std::move(bytes).error()));
    }
    return std::move(*bytes);
}

// ---- rows ----------------------------------------------------------------------------------------

// A method, the message names it declares, and how it runs. The names are data: one check serves
// every row, and a row's own code is the little that depends on its types.
struct Row {
    // The three names are views, so the text behind them must live as long as the tables do;
    // literals and static wire names meet that.
    std::string_view method;
    std::string_view request;
    std::string_view response;
    // A plain function pointer cannot capture anything, so the row is passed back to its own
    // function, which reads the declared message names from it.
    Answer<Bytes> (*run)(const CallInput&, const Row&);
};

// The handler is a template argument, so each row gets its own instantiation while all of them
// share the one signature that Row::run needs. Request and Response must agree with the wire names
// in the same row, because the names are compared as text and the types are used for decoding.
template <typename Request, typename Response, Prep P, shims::Handler<Request, Response> Run>
Answer<Bytes> row(const CallInput& in, const Row& self) {
    // Decoding comes before any services are asked for, so a request that is refused costs no
    // preparation and never reaches the handler.
    const Request request = QVT_TRY(decoded<Request>(in, self.request));
    const Response response = QVT_TRY(shims::prepared<P>(request, in.caller_dir, in.method, Run));
    return encoded("encode " + std::string(self.response), response);
}

// ---- merge -----------------------------------------------------------------------------------------

namespace merge {

// Runs the merge handler with the recorder as event sink and records its outcome: the merge
// response, or a failed result carrying the handler's error as it is.
Answer<p::MergeResponse> run(p::MergeRequest request, const std::filesystem::path& caller_dir,
                             const std::string& operation_id, operation::OperationRecorder& recorder) {
    // A copy taken up front, so that the failure path can give the recorder the request's identity
    // after the handler has run.
    const p::RequestMeta meta = request.meta;
    model::Result<p::MergeResponse> outcome = commands::merge::handle_merge_with_local_family(
        make_services(&recorder), caller_dir, request, operation_id);
    // Both outcomes are recorded before they are returned. If recording a failure itself fails,
    // the registry's error is returned and the handler's error is dropped.
    if (!outcome) {
        if (auto recorded = recorder.finish_model_error(meta, ActionKind::Merge, outcome.error()); !recorded) {
            return std::unexpected(shims::from_registry(std::move(recorded).error()));
        }
        return std::unexpected(error::model(std::move(outcome).error()));
    }
    // The record is encoded from the outcome while it is still whole; the outcome is moved away
    // only by the last return.
    p::EncodedRecord written{p::to_cbor_value(*outcome)};
    // A merge that succeeded is still answered with an error when its result cannot be recorded,
    // so an error from here does not prove that the handler did nothing.
    if (auto recorded = recorder.finish_merge(outcome->envelope, std::move(written)); !recorded) {
        return std::unexpected(shims::from_registry(std::move(recorded).error()));
    }
    return std::move(*outcome);
}

// Claims the operation id before the handler runs. When begin_exclusive refuses the id, the merge
// is not attempted and the registry's error is the answer.
Answer<Bytes> call(const CallInput& in, const Row& self) {
    p::MergeRequest request = QVT_TRY(decoded<p::MergeRequest>(in, self.request));
    // Kept as a separate string because the request is moved into run below, while the id is
    // passed beside it in the same call.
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

// Each method, the message names it declares, the services its handler is given, the handler.
const std::array<Row, 32> call_table{{
    {"ls", p::LsRequest::wire_name, p::LsResponse::wire_name,
     &row<p::LsRequest, p::LsResponse, Prep::Files, &commands::membership::handle_ls>},
    {"resolve_forall_targets", p::LsRequest::wire_name, p::LsResponse::wire_name,
     &row<p::LsRequest, p::LsResponse, Prep::Git, &commands::membership::resolve_forall_targets>},
    {"status", p::StatusRequest::wire_name, p::StatusResponse::wire_name,
     &row<p::StatusRequest, p::StatusResponse, Prep::Git, &commands::status::handle_status>},
    {"repo_sync", p::RepoSyncRequest::wire_name, p::repo_sync_response_wire_name,
     &row<p::RepoSyncRequest, p::RepoSyncResponse, Prep::GitWithEvents, &commands::membership::handle_repo_sync>},
    {"create_repo", p::CreateRepoRequest::wire_name, p::create_repo_response_wire_name,
     &row<p::CreateRepoRequest, p::CreateRepoResponse, Prep::Git, &commands::membership::handle_create_repo>},
    {"add_existing_repo", p::AddExistingRepoRequest::wire_name, p::add_existing_repo_response_wire_name,
     &row<p::AddExistingRepoRequest, p::AddExistingRepoResponse, Prep::GitWithEvents, &commands::membership::handle_add_existing_repo>},
    {"detach_repo_member", p::detach_repo_member_request_wire_name, p::detach_repo_member_response_wire_name,
     &row<p::DetachRepoMemberRequest, p::DetachRepoMemberResponse, Prep::Git, &commands::membership::handle_detach_repo_member>},
    {"create_workspace", p::CreateWorkspaceRequest::wire_name, p::create_workspace_response_wire_name,
     &row<p::CreateWorkspaceRequest, p::CreateWorkspaceResponse, Prep::Git, &commands::membership::handle_create_workspace>},
    {"init_from_sources", p::InitFromSourcesRequest::wire_name, p::init_from_sources_response_wire_name,
     &row<p::InitFromSourcesRequest, p::InitFromSourcesResponse, Prep::GitWithEvents, &commands::membership::handle_init_from_sources>},
    {"remote_identity", p::RemoteIdentityRequest::wire_name, p::RemoteIdentityResponse::wire_name,
     &row<p::RemoteIdentityRequest, p::RemoteIdentityResponse, Prep::Git, &commands::membership::handle_remote_identity>},
    {"clone_repo_member", p::CloneRepoMemberRequest::wire_name, p::clone_repo_member_response_wire_name,
     &row<p::CloneRepoMemberRequest, p::CloneRepoMemberResponse, Prep::GitWithEvents, &commands::membership::handle_clone_repo_member>},
    {"attach_repo_member", p::attach_repo_member_request_wire_name, p::attach_repo_member_response_wire_name,
     &row<p::AttachRepoMemberRequest, p::AttachRepoMemberResponse, Prep::GitWithEvents, &commands::membership::handle_attach_repo_member>},
    {"list_snapshots", p::list_snapshots_request_wire_name, p::ListSnapshotsResponse::wire_name,
     &row<p::ListSnapshotsRequest, p::ListSnapshotsResponse, Prep::Files, &commands::materialize::handle_list_snapshots>},
    {"capture", p::capture_request_wire_name, p::capture_response_wire_name,
     &row<p::CaptureRequest, p::CaptureResponse, Prep::Git, &commands::materialize::handle_capture>},
    {"snapshot", p::SnapshotRequest::wire_name, p::snapshot_response_wire_name,
     &row<p::SnapshotRequest, p::SnapshotResponse, Prep::Git, &commands::materialize::handle_snapshot>},
    {"materialize", p::MaterializeRequest::wire_name, p::materialize_response_wire_name,
     &row<p::MaterializeRequest, p::MaterializeResponse, Prep::GitWithEvents, &commands::materialize::handle_materialize>},
    {"clone_workspace", p::CloneWorkspaceRequest::wire_name, p::clone_workspace_response_wire_name,
     &row<p::CloneWorkspaceRequest, p::CloneWorkspaceResponse, Prep::GitWithEvents, &commands::materialize::handle_clone_workspace>},
    {"pull_snapshot", p::PullSnapshotRequest::wire_name, p::pull_snapshot_response_wire_name,
     &row<p::PullSnapshotRequest, p::PullSnapshotResponse, Prep::GitWithEvents, &commands::materialize::handle_pull_snapshot>},
    {"tag", p::TagRequest::wire_name, p::TagResponse::wire_name,
     &row<p::TagRequest, p::TagResponse, Prep::Git, &commands::publish::handle_tag>},
    {"branch", p::BranchRequest::wire_name, p::BranchResponse::wire_name,
     &row<p::BranchRequest, p::BranchResponse, Prep::Git, &commands::member_git::handle_branch>},
    {"stash", p::StashRequest::wire_name, p::StashResponse::wire_name,
     &row<p::StashRequest, p::StashResponse, Prep::Git, &commands::member_git::handle_stash>},
    {"stage", p::StageRequest::wire_name, p::stage_response_wire_name,
     &row<p::StageRequest, p::StageResponse, Prep::Git, &commands::member_git::handle_stage>},
    {"commit", p::CommitRequest::wire_name, p::commit_response_wire_name,
     &row<p::CommitRequest, p::CommitResponse, Prep::Git, &commands::member_git::handle_commit>},
    {"pull_head", p::pull_head_request_wire_name, p::pull_head_response_wire_name,
     &row<p::PullHeadRequest, p::PullHeadResponse, Prep::GitWithEvents, &commands::pull::handle_pull_head>},
    {"push", p::PushRequest::wire_name, p::push_response_wire_name,
     &row<p::PushRequest, p::PushResponse, Prep::GitWithEvents, &commands::publish::handle_push>},
    {"diff", p::DiffRequest::wire_name, p::DiffManifestResponse::wire_name,
     &row<p::DiffRequest, p::DiffManifestResponse, Prep::Git, &commands::diff::handle_diff_request>},
    {"log", p::LogRequest::wire_name, p::LogResponse::wire_name,
     &row<p::LogRequest, p::LogResponse, Prep::Git, &commands::log::handle_log_request>},
    {"merge", p::MergeRequest::wire_name, p::MergeResponse::wire_name, &merge::call},
    {"local_family", p::LocalFamilyRequest::wire_name, p::LocalFamilyResponse::wire_name,
     &row<p::LocalFamilyRequest, p::LocalFamilyResponse, Prep::GitWithEvents, &commands::local_family::handle_local_family>},
    {"clone_local_workspace", p::CloneLocalWorkspaceRequest::wire_name, p::clone_local_workspace_response_wire_name,
     &row<p::CloneLocalWorkspaceRequest, p::CloneLocalWorkspaceResponse, Prep::GitWithEvents, &commands::local_family::handle_clone_local_workspace>},
    {"transport_capabilities", p::TransportCapabilitiesRequest::wire_name, p::TransportCapabilitiesResponse::wire_name,
     &row<p::TransportCapabilitiesRequest, p::TransportCapabilitiesResponse, Prep::Bare, &commands::framework::handle_transport_capabilities>},
    {"configure_transport_runtime", p::TransportRuntimeRequest::wire_name, p::TransportRuntimeResponse::wire_name,
     &row<p::TransportRuntimeRequest, p::TransportRuntimeResponse, Prep::Bare, &commands::framework::handle_configure_transport_runtime>},
}};

// ---- submit ----------------------------------------------------------------------------------------

// Runs the submitted method as `call` would and records a failure as the operation's result.
// Anything thrown is an internal fault; it is recorded too, so no reader waits for ever.
void call_worker(CallInput input, operation::OperationRecorder recorder, std::string request_id, ActionKind action) {
    // Filled on each path that does not return early, so the single finish_error at the end serves
    // refused calls and thrown exceptions alike.
    std::string failure;
    // An exception that left a detached thread's function would end the process through
    // std::terminate, so everything is caught here.
    try {
        // This goes through the whole direct path again: the row lookup, the name check and a
        // second decoding of the bytes. On success the encoded answer is discarded, and this
        // function itself records nothing.
        auto answer = call(input);
        if (answer) {
            return;
        }
        failure = render_failure(answer.error());
    } catch (const std::exception& fault) {
        // An exception whose what() is "disk full" is recorded as "QvtCoreFault: disk full".
        failure = render_failure(error::fault(fault.what()));
    } catch (...) {
        // Something thrown that is not a std::exception has no text to report, so a fixed one
        // stands in for it.
        failure = render_failure(error::fault("unknown internal fault"));
    }
    // A result already recorded (a repeated request id) stays; this outcome is dropped.
    (void)recorder.finish_error(request_id, action, std::move(failure));
}

// Calls merge::run directly instead of going through call, because submit_merge already holds the
// recorder and merge::call would ask begin_exclusive for the same id again. merge::run records
// success and failure itself, so its answer is ignored and only exceptions are handled here.
void merge_worker(p::MergeRequest request, std::filesystem::path caller_dir, std::string operation_id,
                  operation::OperationRecorder recorder) {
    // The request is moved into merge::run, so the handlers below could not rely on its
    // request_id; they read it from this copy.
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

// Runs the job on a thread that nobody joins. The job must own everything it uses, since the
// caller's frame may be gone before it starts.
template <typename Job>
Answer<void> spawn(Job&& job) {
    try {
        // The callable is moved or copied into the new thread's own storage. The detach is
        // required: destroying a std::thread that is still joinable terminates the process.
        std::thread(std::forward<Job>(job)).detach();
    } catch (const std::system_error&) {
        // The system refused a new thread, for instance because a limit was reached. The job has
        // not run, and the caller gets this fault in place of the accepted answer.
        return std::unexpected(error::fault("failed to spawn thread"));
    }
    return {};
}

// Echoes the request's identity fields so that the caller can match the answer to its request. The
// action comes as an argument, chosen by the submit row, and fields not set here keep their
// defaults.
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
    // Unlike begin_exclusive, this call hands back a recorder with no refusal to handle; whether
    // work is still needed is decided by is_complete below.
    operation::OperationRecorder recorder = operation::operations::begin(meta.operation_id());
    protocol::ResponseEnvelope envelope = accepted_envelope(meta, action);
    if (!recorder.is_complete()) {
        // The worker outlives this call, so the input is captured by copy and not through the
        // reference. The lambda is mutable because captures are otherwise const, and the moves
        // inside would then fall back to copies.
        QVT_TRY(spawn([input = in, recorder, request_id = meta.request_id, action]() mutable {
            call_worker(std::move(input), std::move(recorder), std::move(request_id), action);
        }));
    }
    // The answer is the same when no worker was started: a repeat of a completed operation also
    // reads as accepted. It carries the envelope alone, with none of the method's own response
    // fields.
    return encoded("encode accepted response", p::EnvelopeOnlyResponse{std::move(envelope)});
}

// Decodes in the caller's thread although the worker will decode again: this refuses a bad request
// before anything is registered, and yields the meta from which the operation id and the envelope
// are built.
template <typename Request, ActionKind Action>
Answer<Bytes> submit_row(const CallInput& in, const Row& self) {
    const Request request = QVT_TRY(decoded<Request>(in, self.request));
    return submit_accepted(in, request.meta, Action);
}

// The decoded request itself is handed to the worker, so a submitted merge is decoded once, unlike
// the methods that use submit_row.
Answer<Bytes> submit_merge(const CallInput& in, const Row& self) {
    p::MergeRequest request = QVT_TRY(decoded<p::MergeRequest>(in, self.request));
    std::string operation_id = request.meta.operation_id();
    auto recorder = operation::operations::begin_exclusive(operation_id);
    if (!recorder) {
        return std::unexpected(shims::from_registry(std::move(recorder).error()));
    }
    // Accepted: the envelope, state Executing, not open, zero counts, everything else empty.
    protocol::MergeResponse accepted;
    // The envelope copies from request.meta, so it has to be built before the request is moved
    // into the worker's lambda.
    accepted.envelope = accepted_envelope(request.meta, ActionKind::Merge);
    accepted.state = protocol::MergeOperationState::Executing;
    // Encoded before the worker starts, so an encoding failure is returned with no merge running
    // behind it.
    Bytes bytes = QVT_TRY(encoded("encode accepted " + std::string(self.response), accepted));
    // The recorder moves into the lambda, and from here on the worker alone holds it. The caller's
    // directory is copied because the input reference is not valid beyond this call.
    QVT_TRY(spawn([request = std::move(request), caller_dir = in.caller_dir, operation_id,
                   recorder = std::move(*recorder)]() mutable {
        merge_worker(std::move(request), std::move(caller_dir), std::move(operation_id), std::move(recorder));
    }));
    // These bytes were made before the worker started, so they say Executing even if the merge has
    // already ended.
    return bytes;
}

// The methods that may run in the background. Each submit_row method must also stand in call_table
// with the same two message names, because its worker goes through call, which looks up and
// compares them again. The ActionKind goes into both the accepted envelope and a recorded failure.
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

// Scans the table from the front and compares whole names, so "pull" finds neither "pull_head" nor
// "pull_snapshot". The pointer returned leads into the table itself and stays valid because both
// tables are constants of static storage.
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

// The row is found first because it supplies the names to compare; the request bytes are touched
// only once run is entered.
std::expected<Bytes, error::BindingError> call(const CallInput& input) {
    const Row* found = find_row(call_table, input.method);
    if (found == nullptr) {
        return std::unexpected(error::unsupported_method(input.method));
    }
    QVT_TRY(names_match(input, found->request, found->response));
    return found->run(input, *found);
}

// Searches the shorter table, so a method that call accepts can be refused here: "status" has no
// submit row and is answered as unsupported.
std::expected<Bytes, error::BindingError> submit(const CallInput& input) {
    const Row* found = find_row(submit_table, input.method);
    if (found == nullptr) {
        return std::unexpected(error::unsupported_method(input.method));
    }
    QVT_TRY(names_match(input, found->request, found->response));
    return found->run(input, *found);
}

// Gives readers of a recorded result the exception kind as text. A Protocol failure with the text
// "bad name" becomes "ValueError: bad name".
std::string render_failure(const error::BindingError& failure) {
    switch (failure.kind) {
        case error::Kind::Protocol:
            return "ValueError: " + failure.text;
        case error::Kind::Fault:
            return "QvtCoreFault: " + failure.text;
        case error::Kind::Runtime:
        // Both kinds share the RuntimeError prefix after the switch. Naming them, with no default
        // case, lets a compiler warn when a new kind is left out.
        case error::Kind::Model:
            break;
    }
    return "RuntimeError: " + failure.text;
}

}  // namespace qvt::native::dispatch
