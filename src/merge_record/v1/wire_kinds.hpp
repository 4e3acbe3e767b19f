#pragma once

// The record's drift and target kinds in the protocol's numbering, and back. The orders differ
// (the record numbers `member` before `root`, the protocol the other way round; the drift kinds
// are ordered differently too), so conversions go through these functions, never a cast.

#include "merge_record/v1/enums.hpp"
#include "model/error.hpp"
#include "protocol/messages_merge_response.hpp"

namespace qvt::merge_record::v1 {

[[nodiscard]] protocol::MergeParticipantDriftKind to_wire(ParticipantDriftKind kind);
[[nodiscard]] ParticipantDriftKind from_wire(protocol::MergeParticipantDriftKind kind);
[[nodiscard]] protocol::MergeOperationDriftKind to_wire(OperationDriftKind kind);
[[nodiscard]] OperationDriftKind from_wire(protocol::MergeOperationDriftKind kind);
[[nodiscard]] model::TargetKind to_wire(MergeTargetKind kind);
[[nodiscard]] MergeTargetKind from_wire(model::TargetKind kind);

}  // namespace qvt::merge_record::v1
