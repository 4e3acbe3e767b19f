#pragma once

// The request and response messages of the method table as the rows name them.
//
// Each alias names the declared message of a row; the stand-ins below serve only the accepted
// answer of a merge submission.

#include "protocol/envelope.hpp"
#include "protocol/events.hpp"
#include "protocol/message.hpp"
#include "protocol/messages_common.hpp"
#include "protocol/messages_diff.hpp"
#include "protocol/messages_git.hpp"
#include "protocol/messages_local_family.hpp"
#include "protocol/messages_log.hpp"
#include "protocol/messages_materialize.hpp"
#include "protocol/messages_membership.hpp"
#include "protocol/messages_merge_request.hpp"
#include "protocol/messages_merge_response.hpp"
#include "protocol/request_meta.hpp"
#include "protocol/transport_runtime.hpp"

namespace qvt::native::messages {

using MetaOnlyRequest = protocol::MetaOnlyRequest;
using EnvelopeOnlyResponse = protocol::EnvelopeOnlyResponse;

using LsRequest = protocol::LsRequest;
using StatusRequest = protocol::StatusRequest;
using RepoSyncRequest = protocol::RepoSyncRequest;
using CreateRepoRequest = protocol::CreateRepoRequest;
using AddExistingRepoRequest = protocol::AddExistingRepoRequest;
using DetachRepoMemberRequest = protocol::DetachRepoMemberRequest;
using CreateWorkspaceRequest = protocol::CreateWorkspaceRequest;
using InitFromSourcesRequest = protocol::InitFromSourcesRequest;
using RemoteIdentityRequest = protocol::RemoteIdentityRequest;
using CloneRepoMemberRequest = protocol::CloneRepoMemberRequest;
using AttachRepoMemberRequest = protocol::AttachRepoMemberRequest;
using ListSnapshotsRequest = protocol::ListSnapshotsRequest;
using CaptureRequest = protocol::CaptureRequest;
using SnapshotRequest = protocol::SnapshotRequest;
using MaterializeRequest = protocol::MaterializeRequest;
using CloneWorkspaceRequest = protocol::CloneWorkspaceRequest;
using PullSnapshotRequest = protocol::PullSnapshotRequest;
using TagRequest = protocol::TagRequest;
using BranchRequest = protocol::BranchRequest;
using StashRequest = protocol::StashRequest;
using StageRequest = protocol::StageRequest;
using CommitRequest = protocol::CommitRequest;
using PullHeadRequest = protocol::PullHeadRequest;
using PushRequest = protocol::PushRequest;
using DiffRequest = protocol::DiffRequest;
using LogRequest = protocol::LogRequest;
using MergeRequest = protocol::MergeRequest;
using LocalFamilyRequest = protocol::LocalFamilyRequest;
using CloneLocalWorkspaceRequest = protocol::CloneLocalWorkspaceRequest;

using LsResponse = protocol::LsResponse;
using StatusResponse = protocol::StatusResponse;
using RepoSyncResponse = protocol::RepoSyncResponse;
using CreateRepoResponse = protocol::CreateRepoResponse;
using AddExistingRepoResponse = protocol::AddExistingRepoResponse;
using DetachRepoMemberResponse = protocol::DetachRepoMemberResponse;
using CreateWorkspaceResponse = protocol::CreateWorkspaceResponse;
using InitFromSourcesResponse = protocol::InitFromSourcesResponse;
using RemoteIdentityResponse = protocol::RemoteIdentityResponse;
using CloneRepoMemberResponse = protocol::CloneRepoMemberResponse;
using AttachRepoMemberResponse = protocol::AttachRepoMemberResponse;
using ListSnapshotsResponse = protocol::ListSnapshotsResponse;
using CaptureResponse = protocol::CaptureResponse;
using SnapshotResponse = protocol::SnapshotResponse;
using MaterializeResponse = protocol::MaterializeResponse;
using CloneWorkspaceResponse = protocol::CloneWorkspaceResponse;
using PullSnapshotResponse = protocol::PullSnapshotResponse;
using TagResponse = protocol::TagResponse;
using BranchResponse = protocol::BranchResponse;
using StashResponse = protocol::StashResponse;
using StageResponse = protocol::StageResponse;
using CommitResponse = protocol::CommitResponse;
using PullHeadResponse = protocol::PullHeadResponse;
using PushResponse = protocol::PushResponse;
using DiffManifestResponse = protocol::DiffManifestResponse;
using LogResponse = protocol::LogResponse;
using MergeResponse = protocol::MergeResponse;
using LocalFamilyResponse = protocol::LocalFamilyResponse;
using CloneLocalWorkspaceResponse = protocol::CloneLocalWorkspaceResponse;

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
