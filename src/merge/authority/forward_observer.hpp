#pragma once

// The forward lane's observer: given the open record and one bound observation request, what the
// live participant repositories show, classified exactly as not started (the action may be
// authorised), completed (a record transition) or ambiguous (the merge enters recovery), or a
// refusal that leaves the record untouched. It only reads repositories, never changes them.
//
// Also the two checks the forward runtime runs outside an observation: a participant action
// re-checked just before its Git mutation, and every sibling's readiness before a `continue`.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "filesystem/filesystem.hpp"
#include "git/git_reader.hpp"
#include "merge/authority/bound_value.hpp"
#include "merge/authority/observation.hpp"
#include "merge/authority/pending_reconcile.hpp"
#include "merge/authority/tokens.hpp"
#include "merge_record/v1/record.hpp"
#include "model/attribution.hpp"
#include "model/error.hpp"

namespace qvt::merge::authority::forward {

// The request's kind picks the branch: ParticipantPreparation, ParticipantAction or Recovery;
// any other kind is refused (MergePhaseUnsupported "v1 forward runtime received a non-forward
// observation"). `attribution` reaches the backend's two prepare calls, which take the commit
// signatures from it, timed at `signed_at_ms` (the run's clock) where the attribution gives no
// time. `keep_conflict_evidence` is true only when this run itself executed the
// member's action: a conflict found after a restart is recorded without file evidence. The
// participants' repositories are found under the snapshot's canonical root through `fs`.
// `settled` is what this run's execution of the member's action read of it right after its Git
// change: an action observation then takes HEAD, state and status from it instead of reading them
// again (the caller answers for nothing of the merge having touched the member since).
[[nodiscard]] model::Result<BoundExactObservation> observe_forward(
    const git::GitReader& git, const filesystem::FileSystem& fs,
    const std::optional<model::OperationAttribution>& attribution, const StoredV1Record& snapshot,
    const BoundObservationRequest& request, bool keep_conflict_evidence, std::int64_t signed_at_ms,
    const git::GitSettledRead* settled = nullptr);

// The action observation of `member_id` answered from the record alone: its persisted action not
// started. Only for the observation right after this very request prepared that action from a
// live read that found the participant exactly at the action's retry point, with nothing run and
// nothing observed in between: the re-check right before the action's Git mutation
// (`verify_participant_action`) reads the repository afresh, so a change made since is still
// found before anything is run over it. A row without a pending action is MergeRecordUnreadable.
[[nodiscard]] model::Result<BoundExactObservation> prepared_action_not_started(const StoredV1Record& snapshot,
                                                                               const BoundObservationRequest& request,
                                                                               std::string_view member_id);

// Whether the action a preparation observation froze in `row` is one its live read left exactly at
// its retry point: a fast-forward or a true merge of a participant that starts from its before
// commit (the read found it there, clean, nothing in progress).
[[nodiscard]] bool prepared_at_retry_point(const merge_record::v1::MergeParticipantRecord& row);

// The half-step a crash left inside one participant action, which the executor finishes instead
// of running the action again.
using pending::ParticipantActionFinish;

// Run immediately before a participant's Git mutation: the row's persisted action must still be
// `action` field by field and its repository still exactly at the action's retry point (nothing
// to finish: run the action) or at the half-step that action was taking (the finish to run
// instead); anything else is MergeRecoveryRequired with the member named.
[[nodiscard]] model::Result<std::optional<ParticipantActionFinish>> verify_participant_action(const git::GitReader& git,
                                                            const filesystem::FileSystem& fs,
                                                            const StoredV1Record& snapshot,
                                                            std::string_view member_id,
                                                            const merge_record::v1::PendingMergeAction& action);

// Once per `continue` run, before its first preparation: every selected participant other than
// `member_id`, in selection order, must be ready to continue; the first that is not is refused
// (MergeDrift "participant is not ready to continue; blockers: [...]", with the member named).
[[nodiscard]] model::Result<void> preflight_continue_siblings(const git::GitReader& git,
                                                              const filesystem::FileSystem& fs,
                                                              const StoredV1Record& snapshot,
                                                              std::string_view member_id);

// --- The values the observations are built of (they read nothing live) ------------------------

// The row of `member_id`, or MergeRecordUnreadable "merge record is missing participant '{}'".
[[nodiscard]] model::Result<std::reference_wrapper<const merge_record::v1::MergeParticipantRecord>> participant(
    const merge_record::v1::MergeOperationRecordV1& record, std::string_view member_id);
// The error with the member named in front of its message, unless it already names one.
[[nodiscard]] model::ModelError member_error(model::ModelError error, std::string_view member_id,
                                             std::string_view member_path);
// DirtyMember, MergeDrift, MergeRecoveryRequired and AcceptanceInputDrift: the live state moved
// under the step; the step itself did not fail.
[[nodiscard]] bool is_ambiguity_code(model::ErrorCode code);
// ff_only refuses a true merge (MergeValidationFailed "ff_only cannot prepare a true merge").
[[nodiscard]] model::Result<void> validate_mode(merge_record::v1::MergeExecutionMode mode,
                                                git::GitMergeClass merge_class);
// An ambiguity-code error becomes RecoveryEvidenceMismatch with its message; any other keeps its
// code. The member is named either way.
[[nodiscard]] model::ModelError recovery_mismatch(model::ModelError error, std::string_view member_id,
                                                  std::string_view member_path);
// The row as it reads once the observed outcome is recorded: the expected merge head only for a
// conflicted state, error and pending action cleared, everything else carried over.
[[nodiscard]] merge_record::v1::MergeParticipantRecord outcome_row(
    const merge_record::v1::MergeParticipantRecord& row, merge_record::v1::ParticipantState state,
    std::optional<std::string> resulting_commit, std::vector<std::string> conflict_paths,
    std::vector<merge_record::v1::ConflictFileEvidence> conflict_snapshot);
// The state a participant reaches once its action of `kind` completed.
[[nodiscard]] merge_record::v1::ParticipantState state_reached_by(merge_record::v1::PendingMergeActionKind kind);
// The files of the conflict a true merge stopped at, as the outcome row records them, from the
// snapshot its reconciliation took.
[[nodiscard]] model::Result<std::vector<merge_record::v1::ConflictFileEvidence>> conflict_evidence(
    const model::Result<git::GitMergeConflictSnapshot>& taken);
// The outcome bound to the observed record: (member, "participant_outcome", "completed").
[[nodiscard]] model::Result<ParticipantObservation> participant_outcome(const AuthorityIssuer& issuer,
                                                                        std::string member_id,
                                                                        merge_record::v1::MergeParticipantRecord row);
// The failed row (error = the member-named error's code and message) with the later planned
// targets, bound (member, "preparation_failure", "verified").
[[nodiscard]] model::Result<ParticipantObservation> preparation_failure(
    const StoredV1Record& snapshot, std::string member_id, const merge_record::v1::MergeParticipantRecord& row,
    model::ModelError error);
// The recovery entry of an ambiguous step: the record's current state as the recovery origin,
// bound ("@operation", "enter_recovery", "ambiguous").
[[nodiscard]] model::Result<RecoveryEntryProof> ambiguity(const StoredV1Record& snapshot);

}  // namespace qvt::merge::authority::forward
