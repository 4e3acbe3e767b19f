/*
 * Works out, from a merge record alone, which reverse step an abort takes next and which origin a
 * recovery resumes from, and refuses a record whose journal entries disagree with either. The main
 * check first settles that state, recovery context and the two pending entries belong together,
 * then goes on to the pending rollback, the root handoff, the recorded evidence and last the
 * pending preservation. A pending rollback is compared with a step derived without looking at it,
 * so the entry cannot vouch for itself. The preservation checks take their expected names and
 * commits from the helpers in validate_preservation. Nothing here changes the record.
 */
#include "merge_record/v1/validate_journal.hpp"

#include <algorithm>

#include "base/strings.hpp"
#include "merge_record/v1/validate.hpp"
#include "merge_record/v1/validate_preservation.hpp"
#include "merge_record/v1/validate_publication.hpp"
#include "records/conf_integrity.hpp"
#include "merge_record/v1/detail/targets.hpp"
#include "merge_record/v1/detail/text_memo.hpp"

namespace qvt::merge_record::v1 {

using model::ErrorCode;
using model::Result;

namespace {

using detail::root_target;

// Candidate and commit may stay in the record after they are undone; it is evidence_rolled_back
// that lets the cursor move on to the participants.
bool evidence_standing(const MergeOperationRecordV1& record) {
    return record.publication && record.publication->candidate && record.publication->composition_commit &&
           !record.publication->evidence_rolled_back;
}

Result<void> rollback_error(const MergeOperationRecordV1& record, std::string_view detail) {
    std::string message = "merge record '" + record.merge_id + "' rollback evidence is invalid: ";
    message += detail;
    return model::fail(ErrorCode::RollbackEvidenceMismatch, std::move(message));
}

constexpr std::string_view no_unique_owner = "rollback evidence has no unique owner or action step";
constexpr std::string_view result_not_exact = "participant, evidence, or selected-root rollback result is not exact";

// A text that is absent, or whose digest cannot be computed, counts as a mismatch and not as
// something to skip.
bool text_matches_digest(const std::optional<std::string>& text, const std::string& digest) {
    if (!text) {
        return false;
    }
    const std::optional<std::string> computed = detail::text_sha256(*text);
    return computed && *computed == digest;
}

// A cursor at NoMutationAbort or Exhausted matches no pending entry: both fall through to the last
// comparison, where the expected pointer is null. A participant entry must agree in member, action
// and terminal state, not in member alone.
bool cursor_names(const RollbackCursor& cursor, const PendingRollbackActionV1& pending) {
    using Pending = PendingRollbackActionV1;
    if (std::holds_alternative<RollbackCursor::EvidenceRollback>(cursor.value)) {
        return std::holds_alternative<Pending::PublicationEvidence>(pending.value);
    }
    if (std::holds_alternative<RollbackCursor::RootMetadataRollback>(cursor.value)) {
        return std::holds_alternative<Pending::SelectedRootMetadata>(pending.value);
    }
    const auto* expected = std::get_if<RollbackCursor::ParticipantRollback>(&cursor.value);
    const auto* participant = std::get_if<Pending::Participant>(&pending.value);
    return expected != nullptr && participant != nullptr && expected->member_id == participant->member_id &&
           expected->action == participant->action && expected->terminal_state == participant->terminal_state;
}

}  // namespace

// The walk passes over targets that are already Aborted or RolledBack and answers for the first
// other one it meets from the end. With targets a, b, c where c is RolledBack and a and b are
// Merged, the answer is to reset b; once b is RolledBack, the next call answers a.
RollbackCursor rollback_cursor(const MergeOperationRecordV1& record) {
    if (evidence_standing(record)) {
        return {RollbackCursor::EvidenceRollback{}};
    }
    if (record.selected_targets.empty()) {
        return {RollbackCursor::Exhausted{}};
    }
    for (auto target = record.selected_targets.rbegin(); target != record.selected_targets.rend(); ++target) {
        auto row = record.participants.find(*target);
        // A target without a row ends the walk here, so targets earlier in the list are not
        // considered until this one is settled.
        if (row == record.participants.end()) {
            return {RollbackCursor::NoMutationAbort{*target}};
        }
        switch (row->second.state) {
            // These two states are the only ones that let the loop go on; the continue acts on the
            // for loop, not on the switch.
            case ParticipantState::Aborted:
            case ParticipantState::RolledBack:
                continue;
            // UpToDate belongs here although integrated() below counts it as integrated: no commit
            // was added, so there is nothing to reset.
            case ParticipantState::Planned:
            case ParticipantState::UpToDate:
            case ParticipantState::Failed:
            case ParticipantState::Unattempted:
                return {RollbackCursor::NoMutationAbort{*target}};
            case ParticipantState::FastForwarded:
            case ParticipantState::Merged:
            case ParticipantState::Continued:
                return {RollbackCursor::ParticipantRollback{*target, ParticipantRollbackKindV1::ResetIntegrated,
                                                            ParticipantState::RolledBack}};
            case ParticipantState::Conflicted:
                return {RollbackCursor::ParticipantRollback{*target, ParticipantRollbackKindV1::AbortConflict,
                                                            ParticipantState::Aborted}};
        }
    }
    // Reached only when every selected target is Aborted or RolledBack, the root's own row
    // included. The answer does not depend on whether the metadata has already been put back, so a
    // record that selects the root never gets Exhausted from this function.
    if (std::ranges::find(record.selected_targets, root_target) != record.selected_targets.end()) {
        return {RollbackCursor::RootMetadataRollback{}};
    }
    return {RollbackCursor::Exhausted{}};
}

// Works in two stages: the entry must first name the cursor's step, and then the record must hold
// the facts which that kind of step needs.
Result<void> validate_pending_rollback(const MergeOperationRecordV1& record) {
    if (!record.pending_rollback) {
        return {};
    }
    const PendingRollbackActionV1& pending = *record.pending_rollback;
    // This enforces the reverse order. With targets a and b both Merged, a pending reset of a is
    // refused until b has become RolledBack.
    if (!cursor_names(rollback_cursor(record), pending)) {
        return rollback_error(record, no_unique_owner);
    }
    if (std::holds_alternative<PendingRollbackActionV1::PublicationEvidence>(pending.value)) {
        if (!record.publication) {
            return rollback_error(record, no_unique_owner);
        }
        const PublicationProgress& publication = *record.publication;
        // The cursor has already established the candidate, the commit and that the evidence is
        // not rolled back; the tree, the candidate hashes and the step are new conditions. The >=
        // relies on the declaration order of PublicationStep, so reordering its values would
        // change which records pass.
        const bool exact = publication.candidate && publication.composition_commit && publication.composition_tree &&
                           !publication.candidate_hashes.empty() &&
                           publication.step >= PublicationStep::CommittingEvidence && !publication.evidence_rolled_back;
        return exact ? Result<void>{} : rollback_error(record, result_not_exact);
    }
    if (const auto* participant = std::get_if<PendingRollbackActionV1::Participant>(&pending.value)) {
        auto row = record.participants.find(participant->member_id);
        if (row == record.participants.end()) {
            return rollback_error(record, no_unique_owner);
        }
        const ParticipantState state = row->second.state;
        bool fits = false;
        // A reset needs a resulting commit on the row, while aborting a conflict does not. A
        // Merged row without a resulting commit therefore passes the cursor comparison and is
        // still refused here.
        if (participant->action == ParticipantRollbackKindV1::ResetIntegrated) {
            fits = participant->terminal_state == ParticipantState::RolledBack &&
                   (state == ParticipantState::FastForwarded || state == ParticipantState::Merged ||
                    state == ParticipantState::Continued) &&
                   row->second.resulting_commit.has_value();
        } else {
            fits = participant->terminal_state == ParticipantState::Aborted && state == ParticipantState::Conflicted;
        }
        return fits ? Result<void>{} : rollback_error(record, no_unique_owner);
    }
    // The root metadata goes back only once the publication evidence no longer stands, which is
    // the cursor's own rule: a candidate without its evidence commit counts as not standing, so
    // an abort that stopped before the evidence commit can still finish.
    const auto root = std::string(root_target);
    // The root must be selected and also have its own participant row; either one alone is not
    // enough.
    const bool root_selected = std::ranges::find(record.selected_targets, root) != record.selected_targets.end() &&
                               record.participants.contains(root);
    // Both baseline texts must be present and hash to their recorded digests, so one missing or
    // altered text refuses the entry.
    const bool baseline_exact = text_matches_digest(record.baseline.manifest_yaml, record.baseline.manifest_sha256) &&
                                text_matches_digest(record.baseline.lock_yaml, record.baseline.lock_sha256);
    // A record without an accepted workspace passes this condition. If there is one, its metadata
    // base must come from the selected root's result and from no other kind of source.
    const bool source_fits =
        !record.accepted_workspace || std::holds_alternative<AcceptedMetadataSourceV1::SelectedRootResult>(
                                          record.accepted_workspace->metadata_base.source.value);
    const bool exact = root_selected && baseline_exact && source_fits && !evidence_standing(record);
    return exact ? Result<void>{} : rollback_error(record, result_not_exact);
}

}  // namespace qvt::merge_record::v1

namespace qvt::merge_record::v1 {

namespace {

using PS = ParticipantState;

// All mismatches between state, recovery context and pending entries share this one message, so
// the text does not tell which check failed.
Result<void> recovery_mismatch(const MergeOperationRecordV1& record) {
    return model::fail(ErrorCode::RecoveryEvidenceMismatch,
                       "merge record '" + record.merge_id +
                           "' recovery evidence is invalid: recovery evidence does not match any legal origin");
}

// Used to decide whether the participants are done and finalization can follow, so UpToDate counts
// here, unlike in the rollback cursor.
bool integrated(PS state) {
    return state == PS::UpToDate || state == PS::FastForwarded || state == PS::Merged || state == PS::Continued;
}

// Compares what the publication holds with how far its step claims to be. Without a candidate, the
// steps from committing the evidence onward that are listed here are impossible.
bool shape_contradicts_step(const PublicationProgress& publication) {
    using enum PublicationStep;
    const PublicationStep step = publication.step;
    if (!publication.candidate) {
        return step == CommittingEvidence || step == PublishingCandidate || step == VerifyingPublication;
    }
    if (!publication.composition_commit) {
        // A candidate without its commit fits only PreparingCandidate and CommittingEvidence; at
        // VerifyingPublication, for example, the commit would have to be recorded already.
        return step != PreparingCandidate && step != CommittingEvidence;
    }
    // With both recorded, the three early steps are contradictions, but CommittingEvidence is not,
    // so a record that has the commit while its step has not moved on is still accepted.
    return step == NotStarted || step == ValidatingResults || step == PreparingCandidate;
}

// Empty outside a recovery, even if a stray context is present, so callers can compare the result
// with an origin without testing the state first.
std::optional<RecoveryOriginStateV1> recorded_origin(const MergeOperationRecordV1& record) {
    if (record.state != OperationState::RecoveryRequired || !record.recovery_context) {
        return std::nullopt;
    }
    return record.recovery_context->origin_state;
}

// Where the record stands for the journal: its state, or the origin of a recovery.
bool in_state(const MergeOperationRecordV1& record, OperationState state, RecoveryOriginStateV1 origin) {
    // An empty origin equals no given origin, so outside a recovery the state alone decides. A
    // record in RecoveryRequired with origin Preserving counts as Preserving.
    return record.state == state || recorded_origin(record) == origin;
}

// The handoff is required and must be compatible while preserving, is optional but must be
// compatible if present while rolling back or once aborted, and must be absent in any other state.
Result<void> validate_handoff(const MergeOperationRecordV1& record) {
    using Origin = RecoveryOriginStateV1;
    const auto& handoff = record.preservation_publication_handoff;
    const bool compatible = handoff && preservation_handoff_is_compatible(record, *handoff);
    bool fits = !handoff;
    if (in_state(record, OperationState::Preserving, Origin::Preserving)) {
        fits = compatible;
    } else if (in_state(record, OperationState::RollingBack, Origin::RollingBack) ||
               record.state == OperationState::Aborted) {
        fits = !handoff || compatible;
    }
    return fits ? Result<void>{} : std::unexpected(preservation_exactness_error(record));
}

// The owner of a preservation journal entry must exist the way its evidence would be checked.
bool pending_owner_exists(const MergeOperationRecordV1& record, const PreservationOwnerV1& owner) {
    if (const auto* participant = std::get_if<PreservationOwnerV1::Participant>(&owner.value)) {
        return record.participants.contains(participant->member_id);
    }
    // A participant row for the root would be a second owner of the root's evidence, so the
    // publication root counts as an owner only when there is no such row.
    return record.publication && !record.participants.contains(std::string(root_target)) &&
           record.publication->candidate.has_value();
}

// One of the two ids is enough to count as recorded, with an empty text for the missing one. The
// phases before the stash exists thus refuse a half-written row too.
std::optional<std::pair<std::string, std::string>> recorded_stash(const MergeOperationRecordV1& record,
                                                                  const PreservationOwnerV1& owner) {
    const PreservationEvidence* row = owner_evidence(record, owner);
    if (row == nullptr || (!row->stash_id && !row->stash_object_id)) {
        return std::nullopt;
    }
    return std::pair(row->stash_id.value_or(""), row->stash_object_id.value_or(""));
}

// The phases fall into two groups. Up to CreateStash, neither the entry nor the evidence may hold
// a stash id; from the restore phases on, the entry must hold both ids and the evidence must
// repeat them exactly.
bool stash_phase_fits(const MergeOperationRecordV1& record, const PendingPreservationActionV1::Stash& stash) {
    using P = PreservationStashPhaseV1;
    const bool ids_absent = !stash.stash_id && !stash.stash_object_id;
    const bool ids_present = stash.stash_id == expected_stash_id(record) && stash.stash_object_id.has_value();
    const auto recorded = recorded_stash(record, stash.owner);
    const PreservationEvidence* row = owner_evidence(record, stash.owner);
    // The evidence keeps the object id as hex text while the entry keeps a structured id, hence
    // the conversion. Two absent ids also compare equal here, which is harmless because the phases
    // that use this result also ask for ids_present.
    const bool recorded_equal =
        row != nullptr && row->stash_id == stash.stash_id &&
        row->stash_object_id ==
            (stash.stash_object_id ? std::optional(stash.stash_object_id->digest_hex) : std::nullopt);
    // The caller has already matched the handoff with the owner, and only a root owner can have
    // one. Phases that ask for it are therefore closed to ordinary participants, who use
    // CreateStash, WriteBundle and Complete.
    const bool handoff = stash.root_publication_handoff.has_value();
    switch (stash.phase) {
        case P::NormalizeParent:
        case P::NormalizeMarker:
        case P::NormalizeLock:
        case P::NormalizeIndex:
            return ids_absent && !recorded && handoff;
        case P::CreateStash:
            return ids_absent && !recorded;
        case P::RestoreIndex:
        case P::RestoreLock:
        case P::RestoreParent:
        case P::RestoreMarker:
            return ids_present && recorded_equal && handoff;
        case P::WriteBundle:
        case P::Complete:
            return ids_present && recorded_equal;
    }
    // Reached only for a value outside the listed phases, which is refused.
    return false;
}

// Each kind of entry is checked against values computed anew from the record, and against evidence
// which shows that its step is already done.
Result<void> validate_pending_preservation(const MergeOperationRecordV1& record) {
    if (!record.pending_preservation) {
        return {};
    }
    const auto& value = record.pending_preservation->value;
    const auto not_exact = [&]() -> Result<void> { return std::unexpected(preservation_exactness_error(record)); };
    if (const auto* backup = std::get_if<PendingPreservationActionV1::BackupRef>(&value)) {
        // The entry stands for a backup not yet recorded, so a recorded backup target or a no-op
        // marker for the same owner rules it out. Failures here are reported as an owner error,
        // unlike those of the other two kinds.
        const bool fits = owner_anchor(record, backup->owner) && pending_owner_exists(record, backup->owner) &&
                          backup->name == expected_backup_ref(record, backup->owner) &&
                          is_lower_object_id(backup->target_commit) && !recorded_backup_target(record, backup->owner) &&
                          !has_noop_marker(record, backup->owner);
        return fits ? Result<void>{} : std::unexpected(preservation_owner_error(record));
    }
    const auto& handoff = record.preservation_publication_handoff;
    if (const auto* stash = std::get_if<PendingPreservationActionV1::Stash>(&value)) {
        const std::optional<std::string> anchor = owner_anchor(record, stash->owner);
        if (!anchor || !pending_owner_exists(record, stash->owner) || has_noop_marker(record, stash->owner)) {
            return not_exact();
        }
        const std::optional<std::string> head = recorded_backup_target(record, stash->owner);
        // The stash sits on the recorded backup commit if there is one, and on the owner's anchor
        // otherwise: with anchor A and backup B, head_commit must be B. For merge id m1 the
        // message must be exactly "qvt:stash_m1: merge preservation".
        const bool fits = stash->head_commit == head.value_or(*anchor) && is_lower_object_id(stash->head_commit) &&
                          stash->message == "qvt:" + expected_stash_id(record) + ": merge preservation" &&
                          is_lower_sha256(stash->preimage_sha256) &&
                          stash->root_publication_handoff == expected_root_handoff(handoff, stash->owner) &&
                          stash_phase_fits(record, *stash);
        return fits ? Result<void>{} : not_exact();
    }
    // std::get throws if the variant holds something else, so a new kind of entry needs its own
    // branch before this line.
    const auto& reset = std::get<PendingPreservationActionV1::ResetAttachedRef>(value);
    const std::optional<std::string> anchor = owner_anchor(record, reset.owner);
    if (!anchor) {
        return not_exact();
    }
    bool fits = false;
    if (const auto* participant = std::get_if<PreservationOwnerV1::Participant>(&reset.owner.value)) {
        auto row = record.participants.find(participant->member_id);
        fits = row != record.participants.end() && reset.branch == row->second.target_branch;
    } else {
        // The owner test must come first in this condition, because it establishes the publication
        // and the candidate that the second half dereferences.
        fits = pending_owner_exists(record, reset.owner) && reset.branch == record.publication->candidate->root_branch;
    }
    using P = PreservationRefResetPhaseV1;
    // In every other phase the handoff is required, which limits those phases to a root owner.
    const bool handoff_optional = reset.phase == P::ResetRef || reset.phase == P::Complete;
    const PreservationEvidence* row = owner_evidence(record, reset.owner);
    // The branch moves from the recorded backup commit to the anchor: with anchor A and backup B,
    // expected_commit is B and restore_commit is A. Evidence that already has a reset commit means
    // the step is done, so the entry is refused.
    fits = fits && recorded_backup_target(record, reset.owner) == reset.expected_commit &&
           *anchor == reset.restore_commit &&
           reset.root_publication_handoff == expected_root_handoff(handoff, reset.owner) &&
           (handoff_optional || reset.root_publication_handoff.has_value()) && (row == nullptr || !row->reset_commit);
    return fits ? Result<void>{} : not_exact();
}

}  // namespace

// The shape test comes first so that a publication which contradicts its own step is refused
// before a next action is looked up for it.
bool finalization_resume_is_unique(const MergeOperationRecordV1& record) {
    if (record.publication && shape_contradicts_step(*record.publication)) {
        return false;
    }
    return finalization_next_action_for_v1(record).has_value();
}

// The order of the tests is their priority, and the first match wins. A pending entry outranks
// whatever the participants show, and a failure outranks unfinished work.
std::optional<RecoveryOriginStateV1> derived_origin(const MergeOperationRecordV1& record) {
    using Origin = RecoveryOriginStateV1;
    if (record.pending_preservation) {
        return Origin::Preserving;
    }
    if (record.pending_rollback) {
        return Origin::RollingBack;
    }
    const auto any = [&](auto pred) {
        return std::ranges::any_of(record.participants, [&](const auto& entry) { return pred(entry.second); });
    };
    // A conflict with an error halts the merge, while one without an error waits for a resolution
    // further down.
    if (any([](const MergeParticipantRecord& row) {
            return row.state == PS::Failed || (row.state == PS::Conflicted && row.error);
        })) {
        return Origin::Halted;
    }
    // Tested before plain conflicts: if one row is Conflicted without an error and another still
    // has a pending action, the origin is Executing.
    if (any([](const MergeParticipantRecord& row) { return row.pending_action.has_value(); })) {
        return Origin::Executing;
    }
    if (any([](const MergeParticipantRecord& row) { return row.state == PS::Conflicted; })) {
        return Origin::AwaitingResolution;
    }
    // The emptiness test matters because all_of is true for an empty range; without it, a record
    // with no participants would count as fully integrated.
    const bool all_integrated =
        !record.participants.empty() &&
        std::ranges::all_of(record.participants, [](const auto& entry) { return integrated(entry.second.state); });
    // An accepted workspace or a publication is enough, whatever the participants' states. If no
    // single way to resume exists, the result is empty and the journal check reports a mismatch.
    if (record.accepted_workspace || record.publication || all_integrated) {
        return finalization_resume_is_unique(record) ? std::optional(Origin::Finalizing) : std::nullopt;
    }
    return Origin::Executing;
}

Result<void> validate_v1_journal(const MergeOperationRecordV1& record) {
    using Origin = RecoveryOriginStateV1;
    const bool recovery = record.state == OperationState::RecoveryRequired;
    // The context must be present exactly when the state is RecoveryRequired. The next check
    // dereferences it and depends on this.
    if (record.recovery_context.has_value() != recovery) {
        return recovery_mismatch(record);
    }
    // An empty derived origin differs from every recorded one, so it is refused here as well.
    if (recovery && derived_origin(record) != record.recovery_context->origin_state) {
        return recovery_mismatch(record);
    }
    // derived_origin looks at the preservation entry first and would hide a rollback entry beside
    // it, so having both is refused explicitly.
    if (record.pending_rollback && record.pending_preservation) {
        return recovery_mismatch(record);
    }
    // Outside a recovery, the states Preserving and RollingBack may stand without a pending entry,
    // as between two steps. A recovery with one of these origins must have the matching entry.
    if ((record.pending_preservation && !in_state(record, OperationState::Preserving, Origin::Preserving)) ||
        (record.pending_rollback && !in_state(record, OperationState::RollingBack, Origin::RollingBack)) ||
        (recorded_origin(record) == Origin::Preserving && !record.pending_preservation) ||
        (recorded_origin(record) == Origin::RollingBack && !record.pending_rollback)) {
        return recovery_mismatch(record);
    }
    QVT_TRY(validate_pending_rollback(record));
    QVT_TRY(validate_handoff(record));
    for (const auto& [key, row] : record.participants) {
        // A row without evidence has nothing to check; its owner is not even built.
        if (!row.preservation.empty()) {
            QVT_TRY(validate_owner_evidence(record, PreservationOwnerV1{PreservationOwnerV1::Participant{key}},
                                            row.preservation));
        }
    }
    // A named empty list gives both arms of the conditional the same type, so the recorded
    // evidence is passed on without a copy.
    static const std::vector<PreservationEvidence> none;
    QVT_TRY(validate_owner_evidence(record, PreservationOwnerV1{PreservationOwnerV1::PublicationRoot{}},
                                    record.publication ? record.publication->root_preservation : none));
    // Runs after the evidence checks because owner_evidence answers null for more than one row;
    // duplicates must have been refused by then, or they would look like missing evidence.
    return validate_pending_preservation(record);
}

}  // namespace qvt::merge_record::v1
