#pragma once

// The request and response messages of the method table as the rows name them.
//
// The message families of the commands are not declared yet. Until they are, each request is
// read by a stand-in that declares only key 1, its `RequestMeta` (the framing rules still hold:
// a map, key 1 present, unknown keys ignored), and each response by the envelope-only form.
// Declaring a family replaces its aliases here; the rows do not change.

#include "protocol/envelope.hpp"
#include "protocol/events.hpp"
#include "protocol/message.hpp"
#include "protocol/request_meta.hpp"
#include "protocol/transport_runtime.hpp"

namespace qvt::native::messages {

struct MetaOnlyRequest {
    protocol::RequestMeta meta;

    static constexpr auto fields = std::tuple{protocol::field<1>(&MetaOnlyRequest::meta)};
};

struct EnvelopeOnlyResponse {
    protocol::ResponseEnvelope envelope;

    static constexpr auto fields = std::tuple{protocol::field<1>(&EnvelopeOnlyResponse::envelope)};
};

using LsRequest = MetaOnlyRequest;
using StatusRequest = MetaOnlyRequest;
using RepoSyncRequest = MetaOnlyRequest;
using CreateRepoRequest = MetaOnlyRequest;
using AddExistingRepoRequest = MetaOnlyRequest;
using DetachRepoMemberRequest = MetaOnlyRequest;
using CreateWorkspaceRequest = MetaOnlyRequest;
using InitFromSourcesRequest = MetaOnlyRequest;
using RemoteIdentityRequest = MetaOnlyRequest;
using CloneRepoMemberRequest = MetaOnlyRequest;
using AttachRepoMemberRequest = MetaOnlyRequest;
using ListSnapshotsRequest = MetaOnlyRequest;
using CaptureRequest = MetaOnlyRequest;
using SnapshotRequest = MetaOnlyRequest;
using MaterializeRequest = MetaOnlyRequest;
using CloneWorkspaceRequest = MetaOnlyRequest;
using PullSnapshotRequest = MetaOnlyRequest;
using TagRequest = MetaOnlyRequest;
using BranchRequest = MetaOnlyRequest;
using StashRequest = MetaOnlyRequest;
using StageRequest = MetaOnlyRequest;
using CommitRequest = MetaOnlyRequest;
using PullHeadRequest = MetaOnlyRequest;
using PushRequest = MetaOnlyRequest;
using DiffRequest = MetaOnlyRequest;
using LogRequest = MetaOnlyRequest;
using MergeRequest = MetaOnlyRequest;
using LocalFamilyRequest = MetaOnlyRequest;
using CloneLocalWorkspaceRequest = MetaOnlyRequest;

using LsResponse = EnvelopeOnlyResponse;
using StatusResponse = EnvelopeOnlyResponse;
using RepoSyncResponse = EnvelopeOnlyResponse;
using CreateRepoResponse = EnvelopeOnlyResponse;
using AddExistingRepoResponse = EnvelopeOnlyResponse;
using DetachRepoMemberResponse = EnvelopeOnlyResponse;
using CreateWorkspaceResponse = EnvelopeOnlyResponse;
using InitFromSourcesResponse = EnvelopeOnlyResponse;
using RemoteIdentityResponse = EnvelopeOnlyResponse;
using CloneRepoMemberResponse = EnvelopeOnlyResponse;
using AttachRepoMemberResponse = EnvelopeOnlyResponse;
using ListSnapshotsResponse = EnvelopeOnlyResponse;
using CaptureResponse = EnvelopeOnlyResponse;
using SnapshotResponse = EnvelopeOnlyResponse;
using MaterializeResponse = EnvelopeOnlyResponse;
using CloneWorkspaceResponse = EnvelopeOnlyResponse;
using PullSnapshotResponse = EnvelopeOnlyResponse;
using TagResponse = EnvelopeOnlyResponse;
using BranchResponse = EnvelopeOnlyResponse;
using StashResponse = EnvelopeOnlyResponse;
using StageResponse = EnvelopeOnlyResponse;
using CommitResponse = EnvelopeOnlyResponse;
using PullHeadResponse = EnvelopeOnlyResponse;
using PushResponse = EnvelopeOnlyResponse;
using DiffManifestResponse = EnvelopeOnlyResponse;
using LogResponse = EnvelopeOnlyResponse;
using MergeResponse = EnvelopeOnlyResponse;
using LocalFamilyResponse = EnvelopeOnlyResponse;
using CloneLocalWorkspaceResponse = EnvelopeOnlyResponse;

// The accepted answer of a merge submission in the shape of a `MergeResponse`: the envelope,
// state `Executing`, not open, zero counts and every other field empty or null.
struct MergeParticipantCounts {
    std::int64_t total = 0;
    std::int64_t planned = 0;
    std::int64_t up_to_date = 0;
    std::int64_t fast_forwarded = 0;
    std::int64_t merged = 0;
    std::int64_t conflicted = 0;
    std::int64_t failed = 0;
    std::int64_t unattempted = 0;
    std::int64_t continued = 0;
    std::int64_t aborted = 0;
    std::int64_t rolled_back = 0;

    static constexpr auto fields = std::tuple{
        protocol::field<1>(&MergeParticipantCounts::total),
        protocol::field<2>(&MergeParticipantCounts::planned),
        protocol::field<3>(&MergeParticipantCounts::up_to_date),
        protocol::field<4>(&MergeParticipantCounts::fast_forwarded),
        protocol::field<5>(&MergeParticipantCounts::merged),
        protocol::field<6>(&MergeParticipantCounts::conflicted),
        protocol::field<7>(&MergeParticipantCounts::failed),
        protocol::field<8>(&MergeParticipantCounts::unattempted),
        protocol::field<9>(&MergeParticipantCounts::continued),
        protocol::field<10>(&MergeParticipantCounts::aborted),
        protocol::field<11>(&MergeParticipantCounts::rolled_back),
    };
};

struct AcceptedMergeResponse {
    protocol::ResponseEnvelope envelope;
    std::optional<std::string> merge_id;
    protocol::MergeOperationState state = protocol::MergeOperationState::Executing;
    bool open = false;
    MergeParticipantCounts counts;
    std::vector<protocol::EncodedRecord> participants;
    std::vector<protocol::EncodedRecord> operation_drift;
    std::optional<protocol::EncodedRecord> preservations;
    std::optional<protocol::EncodedRecord> publication_step;
    std::optional<protocol::EncodedRecord> projection;
    std::optional<protocol::EncodedRecord> crash_recovery;

    static constexpr auto fields = std::tuple{
        protocol::field<1>(&AcceptedMergeResponse::envelope),
        protocol::field<2>(&AcceptedMergeResponse::merge_id),
        protocol::field<3>(&AcceptedMergeResponse::state),
        protocol::field<4>(&AcceptedMergeResponse::open),
        protocol::field<5>(&AcceptedMergeResponse::counts),
        protocol::field<6>(&AcceptedMergeResponse::participants),
        protocol::field<7>(&AcceptedMergeResponse::operation_drift),
        protocol::field<8>(&AcceptedMergeResponse::preservations),
        protocol::field<9>(&AcceptedMergeResponse::publication_step),
        protocol::field<10>(&AcceptedMergeResponse::projection),
        protocol::field<11>(&AcceptedMergeResponse::crash_recovery),
    };
};

}  // namespace qvt::native::messages
