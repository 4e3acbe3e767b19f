/*
 * Turns one owner's plan and its durable evidence into the next preservation step, wrapped as a
 * proof bound to the stored record. The predicates read the owner's evidence row to tell which
 * markers are missing; the intent builders then assemble either a pending action to journal or a
 * completed evidence row to record, and pass it through one shared helper that ties it to a cursor
 * position. The later functions work on a row already journalled: they find its successor phase,
 * rebuild the row at that phase and map the phase to a root Git step. No state is kept between
 * calls, so each answer holds only for the snapshot and plan passed in.
 */
#include "merge/integration/preservation_intents.hpp"

namespace qvt::merge::integration::preserve_cursor {
namespace {

using authority::PreservationCursorPosition;
using authority::PreservationObservation;
using authority::PreservationPayload;
using Action = v1::PendingPreservationActionV1;

// One error code for every phase or row that does not fit. Failures that concern a particular
// owner use `preserve::owner_error` instead, which also carries the member path.
model::ModelError intent_mismatch(std::string message) {
    return model::ModelError(model::ErrorCode::PreservationEvidenceMismatch, std::move(message));
}

// The step proof of one owner: its payload and the cursor prefix at the same position, under the
// owner's scope, in one allocation the resolver hands on.
model::Result<ExactObservationFact> step_fact(const StoredV1Record& snapshot, const V1PreservationOwnerPlan& plan,
                                              PreservationObservation::Kind kind, std::string action,
                                              std::string phase, PreservationCursorPosition position,
                                              std::optional<Action> pending,
                                              std::optional<v1::PreservationEvidence> evidence) {
    // The prefix is issued for the same `position` that goes into the payload below, so the two
    // halves of the proof cannot name different places in the sequence.
    authority::VerifiedPreservationCursorPrefix prefix = QVT_TRY(issue_prefix(snapshot, plan, position));
    // Callers fill either `pending` (a step to begin) or `evidence` (a marker to record) and leave
    // the other empty.
    PreservationPayload payload{plan.owner, position, std::move(pending), std::move(evidence), std::nullopt};
    auto bound = authority::AuthorityIssuer(snapshot).bind(authority::owner_scope(plan.owner), std::move(action),
                                                           std::move(phase), std::move(payload));
    if (!bound) {
        return std::unexpected(std::move(bound).error());
    }
    // Payload and prefix move into one shared const object, so a holder of the fact keeps both
    // alive and can change neither.
    auto proof = std::make_shared<const authority::PreservationStepProof>(std::move(*bound), std::move(prefix));
    return ExactObservationFact{
        authority::CompletedObservation{PreservationObservation{kind, std::move(proof), nullptr}}};
}

// A resolution the continue committed is the user's work even with nothing on top of it: the
// rollback takes its branch back, so only a backup ref keeps it reachable.
bool holds_resolution(const v1::MergeOperationRecordV1& record, const V1PreservationOwnerPlan& plan) {
    // An owner with no participant row holds no resolution. Otherwise the row must be Continued
    // and its resulting commit must be the very one the plan protects; a different commit does not
    // count.
    const auto row = record.participants.find(plan.owner_id);
    return row != record.participants.end() && row->second.state == v1::ParticipantState::Continued &&
           row->second.resulting_commit == plan.protected_commit;
}

}  // namespace

// Decides from the evidence first and compares commits only when it holds neither a backup ref nor
// a no-op marker. A missing evidence row is not an error here.
model::Result<bool> backup_complete(const v1::MergeOperationRecordV1& record, const V1PreservationOwnerPlan& plan) {
    const v1::PreservationEvidence* evidence = QVT_TRY(preserve::v1_owner_evidence(record, plan.owner));
    if (evidence != nullptr && (evidence->backup_ref || evidence->noop_commit)) {
        return true;
    }
    // Equal commits mean the user added nothing on top of the merge. Example: anchor and protected
    // commit are both X. For an ordinary participant this gives true, but for one that continued
    // with result X it gives false, so X still gets a backup ref.
    return plan.rollback_anchor == plan.protected_commit && !holds_resolution(record, plan);
}

// A stash and a no-op marker are alternatives: either one settles the artifact step. A backup ref
// alone does not, so an owner that is backed up but has neither still answers true.
model::Result<bool> artifact_noop_needed(const v1::MergeOperationRecordV1& record, const V1PreservationOwnerPlan& plan) {
    const v1::PreservationEvidence* evidence = QVT_TRY(preserve::v1_owner_evidence(record, plan.owner));
    return evidence == nullptr || (!evidence->stash_id && !evidence->noop_commit);
}

// Looks at the recorded `reset_commit` alone. It does not tell whether the branch really has to
// move, only that the reset step has no durable result yet.
model::Result<bool> reset_noop_needed(const v1::MergeOperationRecordV1& record, const V1PreservationOwnerPlan& plan) {
    const v1::PreservationEvidence* evidence = QVT_TRY(preserve::v1_owner_evidence(record, plan.owner));
    return evidence == nullptr || !evidence->reset_commit;
}

model::Result<v1::PreservationEvidence> marker_row(const v1::MergeOperationRecordV1& record,
                                                   const V1PreservationOwnerPlan& plan, bool noop, bool reset) {
    const v1::PreservationEvidence* evidence = QVT_TRY(preserve::v1_owner_evidence(record, plan.owner));
    // Works on a copy, so evidence already gathered, such as a backup ref or stash id, survives
    // into the new row and the stored record stays untouched.
    v1::PreservationEvidence row = evidence != nullptr ? *evidence : v1::PreservationEvidence{};
    // The no-op marker names the backed-up commit when there is one, otherwise the protected
    // commit. With backup B and protected commit P, asking for both markers yields noop B and
    // reset P; without a backup both become P.
    if (noop && !row.noop_commit) {
        row.noop_commit = row.backup_commit ? *row.backup_commit : plan.protected_commit;
    }
    if (reset && !row.reset_commit) {
        row.reset_commit = plan.protected_commit;
    }
    return row;
}

model::Result<authority::VerifiedPreservationCursorPrefix> issue_prefix(const StoredV1Record& snapshot,
                                                                        const V1PreservationOwnerPlan& plan,
                                                                        PreservationCursorPosition position) {
    return authority::VerifiedPreservationCursorPrefix::issue(authority::AuthorityIssuer(snapshot),
                                                              authority::owner_scope(plan.owner), "preservation_cursor",
                                                              "prefix_verified",
                                                              authority::PreservationCursorPrefix{plan.owner, position});
}

model::Result<ExactObservationFact> backup_intent(const StoredV1Record& snapshot, const V1PreservationOwnerPlan& plan) {
    // The ref is to point at the rollback anchor, not at the protected commit, since the anchor is
    // what the later reset moves the branch away from.
    Action row{Action::BackupRef{plan.owner, plan.backup_ref_name, plan.rollback_anchor}};
    return step_fact(snapshot, plan, PreservationObservation::Kind::BackupRefIntent, "begin_backup_ref",
                     "cursor_checked", PreservationCursorPosition::backup_ref(), std::move(row), std::nullopt);
}

model::Result<ExactObservationFact> reset_intent(const StoredV1Record& snapshot, const V1PreservationOwnerPlan& plan) {
    const v1::PreservationEvidence* evidence = QVT_TRY(preserve::v1_owner_evidence(snapshot.record, plan.owner));
    // The backup commit becomes the expected old value of the reset below, so without it there is
    // neither a kept copy nor a starting point for the move.
    if (evidence == nullptr || !evidence->backup_commit) {
        return std::unexpected(preserve::owner_error(plan.owner, plan.member_path, "reset owner has no durable backup target"));
    }
    // With a handoff the managed root objects must be prepared before the branch moves, so the row
    // starts at PrepareParent. Any other owner has no such objects in its plan and starts directly
    // at ResetRef.
    const v1::PreservationRefResetPhaseV1 first = plan.root_publication_handoff
                                                      ? v1::PreservationRefResetPhaseV1::PrepareParent
                                                      : v1::PreservationRefResetPhaseV1::ResetRef;
    // Without a candidate the row carries no handoff at all.
    Action row{Action::ResetAttachedRef{plan.owner, plan.branch, *evidence->backup_commit, plan.protected_commit, first,
                                        plan.root_publication_handoff}};
    return step_fact(snapshot, plan, PreservationObservation::Kind::RefResetIntent, "begin_reset_attached_ref",
                     "cursor_checked", PreservationCursorPosition::reset(first), std::move(row), std::nullopt);
}

model::Result<ExactObservationFact> artifact_noop_intent(const StoredV1Record& snapshot,
                                                         const V1PreservationOwnerPlan& plan) {
    // Only the artifact marker is requested; the reset stays open, so a later pass over this owner
    // still finds that step to do.
    v1::PreservationEvidence evidence = QVT_TRY(marker_row(snapshot.record, plan, true, false));
    return step_fact(snapshot, plan, PreservationObservation::Kind::ArtifactNoop, "record_artifact_noop", "recorded",
                     PreservationCursorPosition::stash(v1::PreservationStashPhaseV1::Complete), std::nullopt,
                     std::move(evidence));
}

// Records that the reset is settled without a pending action: the position is already Complete and
// the evidence row is the whole result.
model::Result<ExactObservationFact> reset_noop_intent(const StoredV1Record& snapshot,
                                                      const V1PreservationOwnerPlan& plan) {
    const v1::PreservationEvidence* current = QVT_TRY(preserve::v1_owner_evidence(snapshot.record, plan.owner));
    // An owner may arrive here with its artifact step still unmarked. The missing no-op marker is
    // then added in the same row, so a completed reset never stands without an artifact result. An
    // owner with a stash keeps the stash id and gets no no-op marker.
    const bool noop = current == nullptr || (!current->noop_commit && !current->stash_id);
    v1::PreservationEvidence evidence = QVT_TRY(marker_row(snapshot.record, plan, noop, true));
    return step_fact(snapshot, plan, PreservationObservation::Kind::ResetNoop, "record_reset_noop", "recorded",
                     PreservationCursorPosition::reset(v1::PreservationRefResetPhaseV1::Complete), std::nullopt,
                     std::move(evidence));
}

model::Result<void> reject_later_durable_owner(const v1::MergeOperationRecordV1& record,
                                               const std::vector<V1PreservationOwnerPlan>& plans, std::size_t index) {
    // Only owners after `index` are examined: for index 1 of four plans, entries 2 and 3. The last
    // owner has none after it and passes. Any evidence row at all counts, whatever it contains,
    // and the error names the owner at `index`, not the later one.
    for (std::size_t later = index + 1; later < plans.size(); ++later) {
        if (QVT_TRY(preserve::v1_owner_evidence(record, plans[later].owner)) != nullptr) {
            return std::unexpected(preserve::owner_error(plans[index].owner, plans[index].member_path,
                                                         "preservation owner acquired new work ahead of a later "
                                                         "durable owner"));
        }
    }
    return {};
}

model::Result<v1::PreservationStashPhaseV1> next_stash_phase(v1::PreservationStashPhaseV1 phase, bool root_candidate) {
    // The order of phases lives in `v1::next_stash`; an empty answer, as for a phase with nothing
    // after it, becomes an error here rather than a silent stop.
    const auto successor = v1::next_stash(phase, root_candidate);
    if (!successor) {
        return std::unexpected(intent_mismatch("stash phase has no legal successor"));
    }
    return *successor;
}

std::optional<std::string> stash_guard(v1::PreservationStashPhaseV1 phase, const std::string& preimage_sha256) {
    // The comparison relies on the declaration order of the enum: phases declared up to
    // CreateStash carry the digest. Once the stash exists the checkout has changed, so later
    // phases carry none. Reordering the enumerators would change which phases are guarded.
    if (phase <= v1::PreservationStashPhaseV1::CreateStash) {
        return preimage_sha256;
    }
    return std::nullopt;
}

// Copies the row and changes nothing but the phase, so owner, branch, both commits and the handoff
// stay those that were journalled. Whether the phase is a legal successor is for the caller to
// settle.
model::Result<v1::PendingPreservationActionV1> with_reset_phase(const v1::PendingPreservationActionV1& row,
                                                                v1::PreservationRefResetPhaseV1 phase) {
    const auto* reset = std::get_if<Action::ResetAttachedRef>(&row.value);
    if (reset == nullptr) {
        return std::unexpected(intent_mismatch("reset successor received another action"));
    }
    Action::ResetAttachedRef moved = *reset;
    moved.phase = phase;
    return Action{std::move(moved)};
}

// Unlike the reset variant this also replaces the stash identity. Both ids are overwritten, so a
// caller that wants to keep a known id must pass it again; passing none clears it.
model::Result<v1::PendingPreservationActionV1> with_stash_phase(const v1::PendingPreservationActionV1& row,
                                                                v1::PreservationStashPhaseV1 phase,
                                                                std::optional<std::string> stash_id,
                                                                std::optional<std::string> stash_object_id) {
    const auto* stash = std::get_if<Action::Stash>(&row.value);
    if (stash == nullptr) {
        return std::unexpected(intent_mismatch("stash successor received another action"));
    }
    Action::Stash moved = *stash;
    moved.phase = phase;
    moved.stash_id = std::move(stash_id);
    // Cleared first so that an absent argument cannot leave the old object id in the copied row.
    // An id of unsupported width fails the whole call, and the row passed in is unchanged.
    moved.stash_object_id.reset();
    if (stash_object_id) {
        moved.stash_object_id = QVT_TRY(evidence_oid(*stash_object_id));
    }
    return Action{std::move(moved)};
}

namespace {

using RootObject = checked::root::GitRootManagedObject;
using RootStep = checked::root::GitRootPreservationStep;
// The managed forms of a root preservation spec.
constexpr std::uint8_t kCleanForm = 0;
// The form the managed objects have once the branch has been reset; restores in `reset_step` start
// from it.
constexpr std::uint8_t kResetForm = 1;
// The form in which preparation finds the objects and to which each restore returns them.
constexpr std::uint8_t kFullForm = 2;

RootStep managed_step(std::uint8_t from, std::uint8_t to, RootObject object) {
    return checked::root::GitRootManagedStep{from, to, object};
}

}  // namespace

// Maps a single phase to a single Git step and knows nothing of what ran before; the sequence
// comes from `next_stash_phase`. Each managed step states both the form it expects and the form it
// leaves.
model::Result<checked::root::GitRootPreservationStep> stash_step(v1::PreservationStashPhaseV1 phase,
                                                                 const std::string& preservation_id) {
    using SP = v1::PreservationStashPhaseV1;
    // There is no default case, so a compiler can warn when a phase is added without a mapping.
    // Phases that break out reach the error at the end.
    switch (phase) {
        case SP::NormalizeParent:
            return managed_step(kFullForm, kCleanForm, RootObject::Parent);
        case SP::NormalizeMarker:
            return managed_step(kFullForm, kCleanForm, RootObject::Marker);
        case SP::NormalizeLock:
            return managed_step(kFullForm, kCleanForm, RootObject::Lock);
        case SP::NormalizeIndex:
            return managed_step(kFullForm, kCleanForm, RootObject::Index);
        case SP::CreateStash:
            return RootStep{checked::root::GitRootCreateStash{preservation_id}};
        // Restores run the normalization backwards, from clean to full, because creating the stash
        // leaves the branch where it was.
        case SP::RestoreIndex:
            return managed_step(kCleanForm, kFullForm, RootObject::Index);
        case SP::RestoreLock:
            return managed_step(kCleanForm, kFullForm, RootObject::Lock);
        case SP::RestoreParent:
            return managed_step(kCleanForm, kFullForm, RootObject::Parent);
        case SP::RestoreMarker:
            return managed_step(kCleanForm, kFullForm, RootObject::Marker);
        case SP::WriteBundle:
        case SP::Complete:
            break;
    }
    return std::unexpected(intent_mismatch("bundle phase has no root Git step"));
}

// Differs from the stash mapping on the way back: preparation goes from full to clean, form 2 to
// 0, but restoring goes from reset to full, form 1 to 2, since the branch then stands on another
// commit.
model::Result<checked::root::GitRootPreservationStep> reset_step(v1::PreservationRefResetPhaseV1 phase) {
    using RP = v1::PreservationRefResetPhaseV1;
    switch (phase) {
        case RP::PrepareParent:
            return managed_step(kFullForm, kCleanForm, RootObject::Parent);
        case RP::PrepareMarker:
            return managed_step(kFullForm, kCleanForm, RootObject::Marker);
        case RP::PrepareLock:
            return managed_step(kFullForm, kCleanForm, RootObject::Lock);
        case RP::PrepareIndex:
            return managed_step(kFullForm, kCleanForm, RootObject::Index);
        case RP::ResetRef:
            return RootStep{checked::root::GitRootResetBranch{}};
        case RP::RestoreIndex:
            return managed_step(kResetForm, kFullForm, RootObject::Index);
        case RP::RestoreLock:
            return managed_step(kResetForm, kFullForm, RootObject::Lock);
        case RP::RestoreParent:
            return managed_step(kResetForm, kFullForm, RootObject::Parent);
        case RP::RestoreMarker:
            return managed_step(kResetForm, kFullForm, RootObject::Marker);
        case RP::Complete:
            break;
    }
    return std::unexpected(intent_mismatch("complete reset has no Git step"));
}

// The length alone picks the algorithm and the text is stored as given. A 40-character id becomes
// Sha1 and a 64-character one Sha256; an abbreviated or empty id is refused.
model::Result<v1::GitObjectIdV1> evidence_oid(const std::string& text) {
    if (text.size() == 40) {
        return v1::GitObjectIdV1{v1::GitObjectAlgorithmV1::Sha1, text};
    }
    if (text.size() == 64) {
        return v1::GitObjectIdV1{v1::GitObjectAlgorithmV1::Sha256, text};
    }
    return std::unexpected(intent_mismatch("stash object id has an unsupported width"));
}

}  // namespace qvt::merge::integration::preserve_cursor
