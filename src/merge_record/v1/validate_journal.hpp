#pragma once

// The one rule for the next reverse step of an abort, shared by the journal checks and the
// lifecycle's reverse-step observers so the two never disagree about rollback order, and the
// check that a standing rollback entry is exactly that step.

#include <optional>
#include <string>
#include <variant>

#include "merge_record/v1/record.hpp"
#include "model/error.hpp"

namespace qvt::merge_record::v1 {

struct RollbackCursor {
    // The composition commit and the published candidate files go first.
    struct EvidenceRollback {
        friend bool operator==(const EvidenceRollback&, const EvidenceRollback&) = default;
    };
    struct ParticipantRollback {
        std::string member_id;
        ParticipantRollbackKindV1 action = ParticipantRollbackKindV1::AbortConflict;
        ParticipantState terminal_state = ParticipantState::Aborted;
        friend bool operator==(const ParticipantRollback&, const ParticipantRollback&) = default;
    };
    // The target was never changed, or has no row: its abort touches nothing in Git.
    struct NoMutationAbort {
        std::string member_id;
        friend bool operator==(const NoMutationAbort&, const NoMutationAbort&) = default;
    };
    struct RootMetadataRollback {
        friend bool operator==(const RootMetadataRollback&, const RootMetadataRollback&) = default;
    };
    struct Exhausted {
        friend bool operator==(const Exhausted&, const Exhausted&) = default;
    };

    std::variant<EvidenceRollback, ParticipantRollback, NoMutationAbort, RootMetadataRollback, Exhausted> value;
    friend bool operator==(const RollbackCursor&, const RollbackCursor&) = default;
};

// Publication evidence first, then the selected targets from last to first, then the root's
// metadata. Never reads `pending_rollback`.
[[nodiscard]] RollbackCursor rollback_cursor(const MergeOperationRecordV1& record);

// The recovery origin a record's own content implies; none when no origin is legal.
[[nodiscard]] std::optional<RecoveryOriginStateV1> derived_origin(const MergeOperationRecordV1& record);
[[nodiscard]] bool finalization_resume_is_unique(const MergeOperationRecordV1& record);

// The journal entries, the recovery context, the root publication handoff and the preservation
// evidence are exactly those the state and progress allow.
[[nodiscard]] model::Result<void> validate_v1_journal(const MergeOperationRecordV1& record);

// A standing `pending_rollback` must be the cursor's entry and its result must be reachable;
// success when none stands. RollbackEvidenceMismatch otherwise.
[[nodiscard]] model::Result<void> validate_pending_rollback(const MergeOperationRecordV1& record);

}  // namespace qvt::merge_record::v1
