/*
 * Applies one member's transition to the clone and, where the transition combines two moves,
 * changes the operation's state in the same step. The visit sends outcomes through store_outcome,
 * abandonments through clear_not_started and failures through failure_batch, while preparing and
 * aborting are handled in place. Predecessor conditions are read from the snapshot, but some
 * checks run on the clone after its row has changed, so their order matters. A refusal at that
 * point leaves an edited clone behind, and the clone is meaningful only when the result is a
 * success. Two small functions at the end offer the outcome and abandonment steps outside the
 * visit.
 */
#include "merge/lifecycle/detail/reduce_rules.hpp"

// A member's action: prepared, its outcome stored, abandoned, failed, or aborted untouched.

namespace qvt::merge::lifecycle::detail {
namespace {

// Clears a pending action that provably never started.
model::Result<std::string> clear_not_started(const StoredV1Record& snapshot, v1::MergeOperationRecordV1& clone,
                                   const authority::VerifiedParticipantNotStarted& token) {
    const std::string& member = token.member_id();
    // Halted is accepted as well as Executing, since an action can still be pending when the
    // operation has stopped.
    QVT_TRY(require(state_in(snapshot.record.state, {OS::Executing, OS::Halted}) &&
                    token.matches_member(snapshot, member)));
    v1::MergeParticipantRecord* row = clone_row(clone, member);
    // Without a pending action there is nothing to abandon, so repeating the step on its own
    // result is refused. The row's state and error are left as they were.
    QVT_TRY(require(row != nullptr && row->pending_action.has_value()));
    row->pending_action.reset();
    return member;
}

// Failed and Conflicted are included so that a member can be prepared again after a failure or for
// a resolution. Members that are already integrated are not, which keeps finished work from being
// started twice.
bool preparable(PS state) {
    return state == PS::Planned || state == PS::Conflicted || state == PS::Failed || state == PS::Unattempted;
}

// Conflicted is a valid outcome, as the action ran to its end and left a conflict. Failed is
// absent because failures go through failure_batch, which also halts the operation.
bool outcome_state(PS state) {
    return state == PS::UpToDate || state == PS::FastForwarded || state == PS::Merged || state == PS::Conflicted ||
           state == PS::Continued;
}

// Checks a verified outcome and stores its row; returns the member.
model::Result<std::string> store_outcome(const StoredV1Record& snapshot, v1::MergeOperationRecordV1& clone,
                                          const authority::VerifiedParticipantOutcome& token, bool must_be_halted) {
    const v1::MergeOperationRecordV1& pred = snapshot.record;
    const authority::ParticipantActionPayload& payload = token.payload();
    // The combined moves pass true, as they leave Halted in the same step; plain recording also
    // works while Executing.
    QVT_TRY(require(must_be_halted ? pred.state == OS::Halted : state_in(pred.state, {OS::Executing, OS::Halted})));
    QVT_TRY(require(token.matches(snapshot, payload.member_id, "participant_outcome", "completed")));
    const auto recorded = pred.participants.find(payload.member_id);
    // An outcome needs an action that was pending in the predecessor, so the same outcome cannot
    // be stored a second time once the row has been replaced.
    QVT_TRY(require(recorded != pred.participants.end() && recorded->second.pending_action.has_value()));
    // The new row must have dropped its pending action, otherwise the member would look finished
    // and in progress at once.
    QVT_TRY(require(!payload.row.pending_action && outcome_state(payload.row.state)));
    // The whole row is replaced, not merged, so the payload must carry every field worth keeping.
    // `at` throws for an absent member; the lookup in the predecessor covers this as long as the
    // clone holds the same members.
    clone.participants.at(payload.member_id) = payload.row;
    return payload.member_id;
}

// The planned targets after `member` in selection order; none when it is not selected.
std::optional<std::vector<std::string>> later_planned(const v1::MergeOperationRecordV1& record,
                                                      const std::string& member) {
    // With targets a, b, c, d where c is Planned and d is UpToDate, the result for b is just c.
    // Position in the selection decides, so a Planned member before b is not listed.
    const auto at = std::ranges::find(record.selected_targets, member);
    if (at == record.selected_targets.end()) {
        // Nothing at all is different from an empty list: the caller compares this with the
        // payload's list, so an unselected member fails even when that list is empty.
        return std::nullopt;
    }
    std::vector<std::string> later;
    for (auto next = std::next(at); next != record.selected_targets.end(); ++next) {
        const auto row = record.participants.find(*next);
        if (row != record.participants.end() && row->second.state == PS::Planned) {
            later.push_back(*next);
        }
    }
    return later;
}

// A failed preparation or owned action: the failed row, its later planned members unattempted,
// the operation halted. A halted predecessor stays halted with the row's error replaced, so a
// retry that fails again keeps its real error.
model::Result<TransitionEffect> failure_batch(const StoredV1Record& snapshot, v1::MergeOperationRecordV1& clone,
                                              const authority::PreparedFailureHaltBatch& token, std::string_view action,
                                              bool owned, bool resolution, std::uint8_t kind) {
    const v1::MergeOperationRecordV1& pred = snapshot.record;
    const authority::ParticipantFailurePayload& payload = token.payload();
    QVT_TRY(require(state_in(pred.state, {OS::Executing, OS::Halted})));
    const auto recorded = pred.participants.find(payload.member_id);
    QVT_TRY(require(recorded != pred.participants.end()));
    const v1::MergeParticipantRecord& old_row = recorded->second;
    const v1::MergeParticipantRecord& new_row = payload.row;
    // `owned` must agree with whether the old row has a pending action: a preparation failure
    // needs none, an owned failure needs one. The new row must carry an error in both cases.
    QVT_TRY(require(old_row.pending_action.has_value() == owned && new_row.error.has_value()));
    // A failed resolution leaves the member Conflicted with its pending action unchanged, so the
    // conflict and the owned action both stay on record.
    if (resolution) {
        QVT_TRY(require(old_row.state == PS::Conflicted && new_row.state == PS::Conflicted &&
                        old_row.pending_action == new_row.pending_action));
    } else {
        // Outside a resolution the member becomes Failed. Either neither row has a pending action,
        // or an owned one is carried over unchanged; a failure can neither drop an action nor
        // introduce one.
        QVT_TRY(require(new_row.state == PS::Failed &&
                        ((!old_row.pending_action && !new_row.pending_action) ||
                         (owned && new_row.pending_action && old_row.pending_action == new_row.pending_action))));
    }
    // Compared as an ordered list, so a payload that omits a later Planned member, adds another or
    // changes the order is refused.
    QVT_TRY(require(later_planned(pred, payload.member_id) == payload.later_unattempted));
    QVT_TRY(require(token.matches(snapshot, payload.member_id, action, "verified")));
    clone.participants.at(payload.member_id) = new_row;
    for (const std::string& later : payload.later_unattempted) {
        v1::MergeParticipantRecord* row = clone_row(clone, later);
        // The members were found in the predecessor's record; this covers a clone that lacks one
        // of them.
        QVT_TRY(require(row != nullptr));
        row->state = PS::Unattempted;
    }
    // Written for both accepted predecessor states. From Executing it is the halt itself, from
    // Halted it changes nothing.
    clone.state = OS::Halted;
    return TransitionEffect{kind, TransitionEffect::ParticipantFailure{payload.member_id, payload.later_unattempted}};
}

}  // namespace

model::Result<TransitionEffect> reduce_participant(const StoredV1Record& snapshot, v1::MergeOperationRecordV1& clone,
                                                   const ParticipantTransition& transition, std::uint8_t kind) {
    using PT = ParticipantTransition;
    const v1::MergeOperationRecordV1& pred = snapshot.record;
    // Turns a helper's member name into the effect for this kind, or passes the helper's error on
    // unchanged.
    const auto member_effect = [&](const model::Result<std::string>& member) -> model::Result<TransitionEffect> {
        if (!member) {
            return std::unexpected(member.error());
        }
        return TransitionEffect::participant(kind, *member);
    };
    return std::visit(
        [&](const auto& variant) -> model::Result<TransitionEffect> {
            using T = std::decay_t<decltype(variant)>;
            if constexpr (std::is_same_v<T, PT::PrepareParticipant>) {
                const authority::ParticipantActionPayload& payload = variant.proof.payload();
                // Preparing requires Executing, so a Halted operation has to be resumed before new
                // work is opened, even for a member whose state would allow it.
                QVT_TRY(require(pred.state == OS::Executing && reduce::no_forward(pred) &&
                                variant.proof.matches(snapshot, payload.member_id, "prepare_participant", "prepared")));
                const auto recorded = pred.participants.find(payload.member_id);
                // The old row must have no pending action and the new one must have one, so
                // preparing cannot overwrite an action already under way.
                QVT_TRY(require(recorded != pred.participants.end() && !recorded->second.pending_action &&
                                payload.row.pending_action && preparable(recorded->second.state)));
                clone.participants.at(payload.member_id) = payload.row;
                return TransitionEffect::participant(kind, payload.member_id);
            } else if constexpr (std::is_same_v<T, PT::RecordOutcome>) {
                auto member = store_outcome(snapshot, clone, variant.outcome, false);
                // An operation that stays Halted must still have a reason to. The check reads the
                // clone because the new row may have removed the last cause; in that case
                // ResumeWithOutcome fits, as it demands the opposite.
                if (member && pred.state == OS::Halted) {
                    QVT_TRY(require(reduce::has_halt_cause(clone)));
                }
                return member_effect(member);
            } else if constexpr (std::is_same_v<T, PT::ResumeWithOutcome>) {
                auto member = store_outcome(snapshot, clone, variant.outcome, true);
                if (member) {
                    // The cause is looked for after both the new row and the Executing state are
                    // in the clone, so the check sees the record as it would be stored.
                    clone.state = OS::Executing;
                    QVT_TRY(require(!reduce::has_halt_cause(clone)));
                }
                return member_effect(member);
            } else if constexpr (std::is_same_v<T, PT::RollbackWithOutcome>) {
                auto member = store_outcome(snapshot, clone, variant.outcome, true);
                if (member) {
                    // The entry is compared with the clone after the outcome is stored and before
                    // the state changes. Setting RollingBack first would compare it with a
                    // different record. The origin must be Direct, since this path starts from
                    // Halted and not from Preserving.
                    QVT_TRY(require(variant.entry != nullptr &&
                                    variant.entry->entry().origin == authority::RollbackEntryOrigin::Direct &&
                                    variant.entry->anticipated_model_matches(clone) &&
                                    variant.entry->matches(snapshot, "@operation", "begin_rollback", "preflight")));
                    clone.state = OS::RollingBack;
                }
                return member_effect(member);
            } else if constexpr (std::is_same_v<T, PT::PreserveWithOutcome>) {
                auto member = store_outcome(snapshot, clone, variant.outcome, true);
                if (member) {
                    // The model comparison has to precede install_handoff, which alters the clone
                    // that the entry is meant to describe.
                    QVT_TRY(require(variant.entry != nullptr && variant.entry->anticipated_model_matches(clone) &&
                                    variant.entry->matches(snapshot, "@operation", "begin_preservation", "preflight")));
                    QVT_TRY(install_handoff(clone, variant.entry->entry().authority.publication));
                    clone.state = OS::Preserving;
                }
                return member_effect(member);
            } else if constexpr (std::is_same_v<T, PT::RollbackWithAbandonment>) {
                // Unlike the outcome variants, this path does not insist on Halted:
                // clear_not_started also accepts Executing, so an operation can go straight to
                // rollback.
                auto member = clear_not_started(snapshot, clone, variant.not_started);
                if (member) {
                    // The entry anticipates the record as the abandonment leaves it, old state.
                    QVT_TRY(require(variant.entry != nullptr &&
                                    variant.entry->entry().origin == authority::RollbackEntryOrigin::Direct &&
                                    variant.entry->anticipated_model_matches(clone) &&
                                    variant.entry->matches(snapshot, "@operation", "begin_rollback", "preflight")));
                    clone.state = OS::RollingBack;
                }
                return member_effect(member);
            } else if constexpr (std::is_same_v<T, PT::PreserveWithAbandonment>) {
                auto member = clear_not_started(snapshot, clone, variant.not_started);
                if (member) {
                    // The anticipated model is the clone without the pending action and without
                    // the handoff, so this check sits between clearing the one and installing the
                    // other.
                    QVT_TRY(require(variant.entry != nullptr && variant.entry->anticipated_model_matches(clone) &&
                                    variant.entry->matches(snapshot, "@operation", "begin_preservation", "preflight")));
                    QVT_TRY(install_handoff(clone, variant.entry->entry().authority.publication));
                    clone.state = OS::Preserving;
                }
                return member_effect(member);
            } else if constexpr (std::is_same_v<T, PT::PreparationFailure>) {
                // The two flags say whether the member already owns a pending action and whether
                // that action was resolving a conflict. Here both are false: the failure came
                // before any action was recorded.
                return failure_batch(snapshot, clone, variant.failure, "preparation_failure", false, false, kind);
            } else if constexpr (std::is_same_v<T, PT::OwnedRetryFailure>) {
                return failure_batch(snapshot, clone, variant.failure, "owned_retry_failure", true, false, kind);
            } else if constexpr (std::is_same_v<T, PT::OwnedResolutionFailure>) {
                // Both flags are true, so failure_batch expects the row to stay Conflicted where
                // the retry failure above expects Failed.
                return failure_batch(snapshot, clone, variant.failure, "owned_resolution_failure", true, true, kind);
            } else {
                // The remaining alternative marks a member Aborted during rollback.
                const std::string& member = variant.proof.member_id();
                QVT_TRY(require(variant.proof.matches_member(snapshot, member) && pred.state == OS::RollingBack));
                v1::MergeParticipantRecord* row = clone_row(clone, member);
                // These are states in which the member was not moved by the merge. FastForwarded,
                // Merged, Conflicted and Continued are refused here, because marking them Aborted
                // would hide changes that still need undoing.
                QVT_TRY(require(row != nullptr && (row->state == PS::Planned || row->state == PS::UpToDate ||
                                                   row->state == PS::Failed || row->state == PS::Unattempted)));
                row->state = PS::Aborted;
                return TransitionEffect::participant(kind, member);
            }
        },
        transition.value);
}

}  // namespace qvt::merge::lifecycle::detail

namespace qvt::merge::lifecycle::participant {

// Gives code outside the unnamed namespace the same checks as the visit. It changes the member's
// row but not the operation's state, so a caller combining it with a state change makes that
// change itself.
model::Result<std::string> record_outcome(const StoredV1Record& snapshot, v1::MergeOperationRecordV1& clone,
                                          const authority::VerifiedParticipantOutcome& outcome, bool must_be_halted) {
    return detail::store_outcome(snapshot, clone, outcome, must_be_halted);
}

// Clears the pending action alone; entering another state afterwards is left to the caller.
model::Result<std::string> abandon(const StoredV1Record& snapshot, v1::MergeOperationRecordV1& clone,
                                   const authority::VerifiedParticipantNotStarted& not_started) {
    return detail::clear_not_started(snapshot, clone, not_started);
}

}  // namespace qvt::merge::lifecycle::participant
