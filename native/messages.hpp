#pragma once

// The request and response messages of the method table as the rows name them.
//
// Each alias names the declared message of a row.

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
#include "protocol/messages_transport.hpp"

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

}  // namespace qvt::native::messages
