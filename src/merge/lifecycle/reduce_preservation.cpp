/*
 * Drives the journal that records preservation work while the operation is in Preserving. The
 * entry function checks the state and the step's range, lets preserve_step validate the payload
 * against the predecessor and edit the clone, and then matches the proof under the step's labels.
 * A begin step needs an empty journal slot, an advance step replaces the pending action with its
 * successor phase, and a finish step empties the slot. Evidence goes into a list belonging to a
 * participant or to the publication's root. Since the proof is matched last, a refusal can leave
 * an edited clone, which must then be dropped.
 */
#include "merge/lifecycle/detail/reduce_rules.hpp"

namespace qvt::merge::lifecycle::detail {

// The preservation journal: at most one owner's action pending, opened at its first legal phase,
// moved one phase at a time and closed at its last; the evidence a step leaves is stored once per
// owner and never contradicts what that owner already recorded.
namespace preserve_journal {
using Action = v1::PendingPreservationActionV1;
using Position = authority::PreservationCursorPosition;
using StashPhase = v1::PreservationStashPhaseV1;
using ResetPhase = v1::PreservationRefResetPhaseV1;

namespace {

// Refusals in this journal share this one error, so a caller can tell that recovery is needed but
// not which condition failed.
model::ModelError preserve_mismatch() {
    return model::ModelError(model::ErrorCode::MergeRecoveryRequired,
                             "v1 preservation transition predecessor or authority mismatch");
}

model::Result<void> preserve_require(bool condition) {
    if (!condition) {
        return std::unexpected(preserve_mismatch());
    }
    return {};
}

// Returns a reference into the given action, so that action must outlive its use. Every
// alternative of the variant needs an `owner` field for this to compile.
const v1::PreservationOwnerV1& action_owner(const Action& row) {
    return std::visit([](const auto& action) -> const v1::PreservationOwnerV1& { return action.owner; }, row.value);
}

// An advance may change the phase and little else. Both actions must be of the expected kind, and
// the fields that say what is being preserved must be equal, so a payload cannot swap in another
// owner, commit or branch halfway through.
bool progress_matches(const Action& before, const Action& after, bool stash_kind) {
    if (stash_kind) {
        const auto* a = std::get_if<Action::Stash>(&before.value);
        const auto* b = std::get_if<Action::Stash>(&after.value);
        if (a == nullptr || b == nullptr) {
            return false;
        }
        if (a->owner != b->owner || a->message != b->message || a->head_commit != b->head_commit ||
            a->preimage_sha256 != b->preimage_sha256 || a->root_publication_handoff != b->root_publication_handoff) {
            return false;
        }
        // Creating the stash is what fills in its identity.
        return a->phase == StashPhase::CreateStash ||
               (a->stash_id == b->stash_id && a->stash_object_id == b->stash_object_id);
    }
    const auto* a = std::get_if<Action::ResetAttachedRef>(&before.value);
    const auto* b = std::get_if<Action::ResetAttachedRef>(&after.value);
    return a != nullptr && b != nullptr && a->owner == b->owner && a->branch == b->branch &&
           a->expected_commit == b->expected_commit && a->restore_commit == b->restore_commit &&
           a->root_publication_handoff == b->root_publication_handoff;
}

// An owner that is not a participant maps to the publication's root list. Null means that there is
// no place to look: the member is unknown, or the record has no publication.
const std::vector<v1::PreservationEvidence>* owner_list(const v1::MergeOperationRecordV1& record,
                                                        const v1::PreservationOwnerV1& owner) {
    if (const auto* member = std::get_if<v1::PreservationOwnerV1::Participant>(&owner.value)) {
        const auto row = record.participants.find(member->member_id);
        return row == record.participants.end() ? nullptr : &row->second.preservation;
    }
    return record.publication ? &record.publication->root_preservation : nullptr;
}

// Returns a copy, and nothing unless the list holds exactly one row. Two rows therefore look like
// none here, but set_evidence refuses such a list before writing.
std::optional<v1::PreservationEvidence> owner_row(const v1::MergeOperationRecordV1& record,
                                                  const v1::PreservationOwnerV1& owner) {
    const auto* list = owner_list(record, owner);
    if (list == nullptr || list->size() != 1) {
        return std::nullopt;
    }
    return list->front();
}

// Guards the steps that add a no-op or reset marker to an owner's evidence. Backup and stash
// fields must be identical to the earlier row, and with no earlier row they must be empty, so a
// marker cannot smuggle in a backup or stash that no step recorded.
bool marker_write_preserves_prior_row(const std::optional<v1::PreservationEvidence>& prior,
                                      const v1::PreservationEvidence& next) {
    if (!prior) {
        return !next.backup_ref && !next.backup_commit && !next.stash_id && !next.stash_object_id;
    }
    // A marker may be added but not changed or removed. An empty earlier value accepts anything;
    // an earlier "c1" accepts "c1" and refuses both "c2" and an empty value.
    const auto kept = [](const std::optional<std::string>& had, const std::optional<std::string>& has) {
        return !had || had == has;
    };
    return prior->backup_ref == next.backup_ref && prior->backup_commit == next.backup_commit &&
           prior->stash_id == next.stash_id && prior->stash_object_id == next.stash_object_id &&
           kept(prior->noop_commit, next.noop_commit) && kept(prior->reset_commit, next.reset_commit);
}

// Finds the same list as owner_list, but in the clone and writable. Having no list is refused, so
// evidence cannot be lost silently.
model::Result<void> set_evidence(v1::MergeOperationRecordV1& clone, const v1::PreservationOwnerV1& owner,
                                 v1::PreservationEvidence evidence) {
    std::vector<v1::PreservationEvidence>* list = nullptr;
    if (const auto* member = std::get_if<v1::PreservationOwnerV1::Participant>(&owner.value)) {
        v1::MergeParticipantRecord* row = clone_row(clone, member->member_id);
        list = row == nullptr ? nullptr : &row->preservation;
    } else if (clone.publication) {
        list = &clone.publication->root_preservation;
    }
    // At most one row per owner is the invariant that owner_row and the replacement below depend
    // on.
    QVT_TRY(preserve_require(list != nullptr && list->size() <= 1));
    if (list->empty()) {
        list->push_back(std::move(evidence));
    } else {
        // The old row is replaced as a whole, so new evidence has to repeat the earlier fields it
        // wants to keep.
        list->front() = std::move(evidence);
    }
    return {};
}

struct StepLabels {
    std::string_view action;
    std::string_view phase;
};

// Indexed by the step's numeric value, so the rows must stay in the order of the enum. Too few
// rows would still compile and leave empty labels at the end.
constexpr StepLabels kStepLabels[authority::preservation_step_count] = {
    {"begin_backup_ref", "cursor_checked"},
    {"finish_backup_ref", "completed"},
    {"begin_stash", "cursor_checked"},
    {"advance_stash", "completed"},
    {"finish_stash", "completed"},
    {"begin_reset_attached_ref", "cursor_checked"},
    {"advance_reset_attached_ref", "completed"},
    {"finish_reset_attached_ref", "completed"},
    {"record_artifact_noop", "recorded"},
    {"record_reset_noop", "recorded"},
};

// The structural preconditions of one step, in the order the step states them; the token is
// checked by the caller once these hold.
using Step = authority::PreservationStep;

// Reads conditions from the predecessor and writes to the clone, so a check cannot be satisfied by
// an edit made in the same step.
model::Result<void> preserve_step(const v1::MergeOperationRecordV1& pred, v1::MergeOperationRecordV1& clone,
                                  authority::PreservationStep step, const authority::PreservationPayload& payload) {
    const std::optional<Action>& row = pred.pending_preservation;
    const std::optional<Action>& next = payload.pending;
    const Position& observed = payload.observed_position;
    const auto owner_agrees = [&](const Action& action) { return action_owner(action) == payload.owner; };
    switch (step) {
        case Step::BeginBackupRef: {
            // Opening needs an empty slot, which is what keeps two actions from being pending
            // together. Evidence is refused because nothing has been done yet.
            QVT_TRY(preserve_require(!row && !payload.evidence && next &&
                                     std::holds_alternative<Action::BackupRef>(next->value) && owner_agrees(*next) &&
                                     observed == Position::backup_ref()));
            clone.pending_preservation = next;
            return {};
        }
        case Step::FinishBackupRef: {
            // Unlike a stash, a backup has no phases to advance through, so its evidence arrives
            // at the finish and is stored as the slot is emptied.
            QVT_TRY(preserve_require(row && std::holds_alternative<Action::BackupRef>(row->value) && owner_agrees(*row) &&
                                     observed == Position::backup_ref() && payload.evidence));
            clone.pending_preservation.reset();
            return set_evidence(clone, payload.owner, *payload.evidence);
        }
        case Step::BeginStash: {
            // A missing or different action gives null, and that is tested before owner_agrees
            // dereferences the payload's action.
            const auto* opened = next ? std::get_if<Action::Stash>(&next->value) : nullptr;
            QVT_TRY(preserve_require(!row && !payload.evidence && opened != nullptr && owner_agrees(*next)));
            // A root publication handoff adds a parent step at the front: with one the stash must
            // open at NormalizeParent, without one at CreateStash. Opening at any other phase
            // would skip work.
            const StashPhase first =
                opened->root_publication_handoff ? StashPhase::NormalizeParent : StashPhase::CreateStash;
            QVT_TRY(preserve_require(opened->phase == first && observed == Position::stash(first)));
            clone.pending_preservation = next;
            return {};
        }
        case Step::AdvanceStash: {
            const auto* standing = row ? std::get_if<Action::Stash>(&row->value) : nullptr;
            const auto* moved = next ? std::get_if<Action::Stash>(&next->value) : nullptr;
            // The observed position must equal the phase on record, not the phase being moved to:
            // the cursor shows where the work stands before the advance.
            QVT_TRY(preserve_require(standing != nullptr && moved != nullptr && owner_agrees(*row) &&
                                     owner_agrees(*next) && progress_matches(*row, *next, true) &&
                                     observed == Position::stash(standing->phase)));
            // The payload does not choose its next phase freely; it must equal the successor
            // derived from the recorded phase and the handoff.
            const auto successor = v1::next_stash(standing->phase, standing->root_publication_handoff.has_value());
            // Evidence must come with the step that leaves CreateStash and with no other advance.
            // Leaving CreateStash without it is refused, and so is leaving NormalizeParent with
            // it.
            QVT_TRY(preserve_require(successor == moved->phase &&
                                     payload.evidence.has_value() == (standing->phase == StashPhase::CreateStash)));
            clone.pending_preservation = next;
            if (payload.evidence) {
                return set_evidence(clone, payload.owner, *payload.evidence);
            }
            return {};
        }
        case Step::FinishStash: {
            const auto* standing = row ? std::get_if<Action::Stash>(&row->value) : nullptr;
            // The stash must already stand at Complete. Evidence is refused because it was stored
            // when the action left CreateStash.
            QVT_TRY(preserve_require(standing != nullptr && owner_agrees(*row) &&
                                     observed == Position::stash(standing->phase) &&
                                     standing->phase == StashPhase::Complete && !payload.evidence));
            clone.pending_preservation.reset();
            return {};
        }
        case Step::BeginResetAttachedRef: {
            const auto* opened = next ? std::get_if<Action::ResetAttachedRef>(&next->value) : nullptr;
            QVT_TRY(preserve_require(!row && !payload.evidence && opened != nullptr && owner_agrees(*next)));
            // The same rule as for a stash: a handoff puts PrepareParent first, otherwise the
            // action opens directly at ResetRef.
            const ResetPhase first =
                opened->root_publication_handoff ? ResetPhase::PrepareParent : ResetPhase::ResetRef;
            QVT_TRY(preserve_require(opened->phase == first && observed == Position::reset(first)));
            clone.pending_preservation = next;
            return {};
        }
        case Step::AdvanceResetAttachedRef: {
            const auto* standing = row ? std::get_if<Action::ResetAttachedRef>(&row->value) : nullptr;
            const auto* moved = next ? std::get_if<Action::ResetAttachedRef>(&next->value) : nullptr;
            // No phase of a reset yields evidence while advancing; the reset marker is accepted at
            // the finish.
            QVT_TRY(preserve_require(standing != nullptr && moved != nullptr && owner_agrees(*row) &&
                                     owner_agrees(*next) && progress_matches(*row, *next, false) &&
                                     observed == Position::reset(standing->phase) && !payload.evidence));
            const auto successor = v1::next_reset(standing->phase, standing->root_publication_handoff.has_value());
            QVT_TRY(preserve_require(successor == moved->phase));
            clone.pending_preservation = next;
            return {};
        }
        case Step::FinishResetAttachedRef: {
            const auto* standing = row ? std::get_if<Action::ResetAttachedRef>(&row->value) : nullptr;
            // Finishing needs evidence with a reset commit, and the rest of the row must agree
            // with what the predecessor holds. The later write replaces the whole row, so without
            // that check a finish could erase the owner's backup or stash data.
            QVT_TRY(preserve_require(standing != nullptr && owner_agrees(*row) &&
                                     observed == Position::reset(standing->phase) &&
                                     standing->phase == ResetPhase::Complete && payload.evidence &&
                                     payload.evidence->reset_commit &&
                                     marker_write_preserves_prior_row(owner_row(pred, payload.owner), *payload.evidence)));
            clone.pending_preservation.reset();
            return set_evidence(clone, payload.owner, *payload.evidence);
        }
        case Step::RecordArtifactNoop:
        case Step::RecordResetNoop: {
            // The two steps share their checks and differ in the marker they need: an artifact
            // no-op must have noop_commit at the stash's Complete position, a reset no-op
            // reset_commit at the reset's.
            const bool artifact = step == Step::RecordArtifactNoop;
            // Nothing may be pending before or after, as a no-op records that no action was
            // needed. It goes straight to the evidence without opening the journal.
            QVT_TRY(preserve_require(!row && !next && payload.evidence &&
                                     (artifact ? payload.evidence->noop_commit.has_value()
                                               : payload.evidence->reset_commit.has_value()) &&
                                     observed == (artifact ? Position::stash(StashPhase::Complete)
                                                           : Position::reset(ResetPhase::Complete)) &&
                                     marker_write_preserves_prior_row(owner_row(pred, payload.owner), *payload.evidence)));
            return set_evidence(clone, payload.owner, *payload.evidence);
        }
        // A step value outside the cases is refused, not ignored, so it cannot pass as a success
        // that changed nothing.
        default:
            return std::unexpected(preserve_mismatch());
    }
}

}  // namespace

model::Result<TransitionEffect> preserve(const StoredV1Record& snapshot, v1::MergeOperationRecordV1& clone,
                                         const authority::PreservationTransition& transition, std::uint8_t kind) {
    const v1::MergeOperationRecordV1& pred = snapshot.record;
    // The range test protects the label lookup below, and the null test the call through the
    // proof.
    QVT_TRY(preserve_require(pred.state == OS::Preserving && transition.proof != nullptr &&
                             std::to_underlying(transition.step) < std::size(kStepLabels)));
    const authority::PreservationPayload& payload = transition.proof->step();
    QVT_TRY(preserve_step(pred, clone, transition.step, payload));
    const StepLabels& labels = kStepLabels[std::to_underlying(transition.step)];
    // The scope is derived from the payload's owner and the labels from the step, so a proof made
    // for another owner or another step does not match.
    QVT_TRY(preserve_require(
        transition.proof->matches(snapshot, authority::owner_scope(payload.owner), labels.action, labels.phase)));
    // Stays empty when the owner is not a participant, which is how the effect tells root work
    // from a member's.
    std::optional<std::string> member;
    if (const auto* participant = std::get_if<v1::PreservationOwnerV1::Participant>(&payload.owner.value)) {
        member = participant->member_id;
    }
    return TransitionEffect{kind, TransitionEffect::PreservationOwner{std::move(member)}};
}

}  // namespace preserve_journal
}  // namespace qvt::merge::lifecycle::detail
