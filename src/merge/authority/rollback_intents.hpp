#pragma once

// What the rollback observer needs to know about the record alone: the record-bound intents that
// open a reverse step, the ambiguity that sends an unclassifiable step to recovery, where the
// rollback aggregate stands and which participants lie behind it, and the two reverse steps that
// are settled without any Git work (a participant the merge never changed, and exhaustion).
// Nothing here reads a repository; the selected root's files reach `rollback_exhausted` through
// the observer it is given.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "merge/authority/observation.hpp"
#include "merge/authority/tokens.hpp"

namespace qvt::merge::authority {

namespace rollback {

// The participant row of `member_id`; MergeRecordUnreadable "rollback participant '…' is missing".
[[nodiscard]] model::Result<const v1::MergeParticipantRecord*> participant(const v1::MergeOperationRecordV1& record,
                                                                           const std::string& member_id);
// MergeRecoveryRequired with the member in front of the message.
[[nodiscard]] model::ModelError member_error(const std::string& member_id, const std::string& member_path,
                                             std::string_view message);

// The begin tokens of the three journal rows, as completed rollback observations.
[[nodiscard]] model::Result<RollbackObservation> participant_intent(const StoredV1Record& snapshot,
                                                                    const std::string& member_id,
                                                                    v1::ParticipantRollbackKindV1 kind,
                                                                    v1::ParticipantState terminal_state);
[[nodiscard]] model::Result<RollbackObservation> evidence_intent(const StoredV1Record& snapshot);
[[nodiscard]] model::Result<RollbackObservation> root_intent(const StoredV1Record& snapshot);
// The ambiguity of a rolling-back step: recovery with origin rolling_back.
[[nodiscard]] model::Result<ExactObservationFact> ambiguity(const StoredV1Record& snapshot);

}  // namespace rollback

namespace rollback_prefix {

// From the pending row, else from the journal's rollback cursor. Never ReverseEntry or
// RecoveryPending.
[[nodiscard]] RollbackAggregatePosition position(const v1::MergeOperationRecordV1& record);
// RecoveryPending with the pending row; RecoveryEvidenceMismatch when none is pending.
[[nodiscard]] model::Result<RollbackAggregatePosition> recovery_position(const v1::MergeOperationRecordV1& record);
// The selected targets already aborted or rolled back behind `position`: backwards from the last
// target up to the position's member, or every done target in selection order once the
// participants are behind.
[[nodiscard]] std::vector<std::string> completed_prefix(const v1::MergeOperationRecordV1& record,
                                                        const RollbackAggregatePosition& position);
// The same targets in the same order with their rows, pointing into `record`: each target is
// looked up once and no name copied, for the proof every rollback step makes of the whole prefix.
struct CompletedRow {
    const std::string* target = nullptr;
    const v1::MergeParticipantRecord* row = nullptr;
};
[[nodiscard]] std::vector<CompletedRow> completed_rows(const v1::MergeOperationRecordV1& record,
                                                       const RollbackAggregatePosition& position);

}  // namespace rollback_prefix

namespace observe {

// The selected root's manifest and lock found exactly at the operation baseline; the observer
// fails when they are not.
struct SelectedRootBaselineDigests {
    std::string manifest_sha256;
    std::string lock_sha256;
};
using SelectedRootBaselineObserver = std::function<model::Result<SelectedRootBaselineDigests>()>;

// The cursor names a participant whose repository the merge never changed.
[[nodiscard]] model::Result<VerifiedNoMutationAbort> no_mutation_abort(const StoredV1Record& snapshot);
// Nothing is left to roll back, proved on the exact aggregate prefix; the selected root's
// baseline is observed only when the cursor stands at its metadata.
[[nodiscard]] model::Result<VerifiedRollbackExhausted> rollback_exhausted(
    const StoredV1Record& snapshot, VerifiedRollbackPrefix prefix, const SelectedRootBaselineObserver& selected_root);

}  // namespace observe

}  // namespace qvt::merge::authority
