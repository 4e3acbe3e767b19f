#pragma once

// How merge records reach the front end: a participant row as its `MergeRepoSummary`, an open v1
// record and an archived record of either version as their `MergeRecordProjection`. Pure copies
// and conversions; nothing here fails or validates.

#include <string_view>

#include "merge_record/archive/projection.hpp"
#include "merge_record/v1/participant.hpp"
#include "merge_record/v1/record.hpp"
#include "protocol/messages_merge_response.hpp"

namespace qvt::merge_record::record_projection {

[[nodiscard]] protocol::MergeParticipantState to_protocol(v1::ParticipantState state);
[[nodiscard]] protocol::MergePublicationStep to_protocol(v1::PublicationStep step);
[[nodiscard]] protocol::MergeOperationState to_protocol(v1::OperationState state);
[[nodiscard]] protocol::MergeOperationDrift to_protocol(const v1::OperationDrift& drift);

// The participant's summary: its row, the target id and the record's source ref; a stored error
// becomes a `QvtError` naming the target.
[[nodiscard]] protocol::MergeRepoSummary to_protocol(const v1::MergeParticipantRecord& participant,
                                                     std::string_view target_id, std::string_view source_ref);

[[nodiscard]] protocol::MergeAcceptedRootProjection project_root(const archive::AcceptedRootProjection& root);
[[nodiscard]] protocol::MergeAcceptedLockMemberProjection project_lock_member(
    const archive::AcceptedLockMemberProjection& member);
[[nodiscard]] protocol::MergeAcceptedMemberV1Projection project_member(const archive::AcceptedMemberV1Projection& member);

[[nodiscard]] protocol::MergeRecordProjection project_open_v1(const v1::MergeOperationRecordV1& record);
[[nodiscard]] protocol::MergeRecordProjection project_archived(const archive::ArchivedMergeProjection& projection);

}  // namespace qvt::merge_record::record_projection
