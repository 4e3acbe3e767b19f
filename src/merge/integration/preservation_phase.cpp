/*
 * Finds out from the live repositories how far a pending preservation action really got, so that a
 * run taken up after a stop knows whether to make the step, record it or go into recovery.
 * observe_pending chooses a probe by the action's kind and phase, and most probes reduce what they
 * see to before, after or neither, which classify turns into a fact. A completed fact carries the
 * row that follows or the evidence to record, while a failed read or a broken precondition comes
 * back as an error. The plans must have been made from the same record as the snapshot, since
 * phases, evidence and commits are compared across both.
 */
#include "merge/integration/preservation_phase.hpp"

#include "merge/integration/preservation_bundle.hpp"
#include "merge/integration/preservation_intents.hpp"
#include "merge/integration/preservation_root_spec.hpp"
#include "merge_record/v1/validate_preservation.hpp"

namespace qvt::merge::integration::preserve_phase {
namespace {

using Action = v1::PendingPreservationActionV1;
using authority::PreservationCursorPosition;
using authority::PreservationObservation;
using authority::VerifiedPreservationCursorPrefix;
using SP = v1::PreservationStashPhaseV1;
using RP = v1::PreservationRefResetPhaseV1;

// Before: the step can be made or repeated. After: its result stands and can be recorded. Neither:
// the repository fits no side of the step, and classify hands it to recovery.
enum class StepState : std::uint8_t { Before = 0, After = 1, Neither = 3 };

model::ModelError phase_owner_error(const V1PreservationOwnerPlan& plan, std::string_view message) {
    return preserve::owner_error(plan.owner, plan.member_path, message);
}

// The root step's observation as a phase state. A markers directory already in place counts as
// done: the directory is there, and the step that published it makes it durable before it returns.
StepState root_step_state(checked::root::GitRootStepObservation seen) {
    using Seen = checked::root::GitRootStepObservation;
    switch (seen) {
        case Seen::Before:
            return StepState::Before;
        case Seen::After:
        case Seen::ParentPublished:
            return StepState::After;
        case Seen::Ambiguous:
            // Ambiguous leaves the switch for the shared return. Without a default label, a
            // compiler that checks enumerations can point out a value added later.
            break;
    }
    return StepState::Neither;
}

model::Result<StepState> observe_root_step(const PhaseServices& services, const V1PreservationOwnerPlan& plan,
                                           const git::GitRootPreservationSpec& spec,
                                           const checked::root::GitRootPreservationStep& step,
                                           const std::optional<std::string>& guard) {
    // The guard is passed on for stash phases, where it is derived from the recorded pre-image;
    // resets pass none.
    auto seen =
        checked::root::observe_root_preservation_step(*services.fs, *services.git, plan.repository_path, spec, step, guard);
    if (!seen) {
        return std::unexpected(preserve::attach_v1(std::move(seen).error(), plan));
    }
    return root_step_state(*seen);
}

// Hands the row back as it stands: the step to be made is the very one that was recorded, not a
// newly planned one.
ExactObservationFact not_started(const Action& row, VerifiedPreservationCursorPrefix prefix) {
    return ExactObservationFact{
        authority::NotStartedObservation{authority::NotStartedObservation::Preservation{std::move(prefix), row}}};
}

model::Result<ExactObservationFact> ambiguous(const StoredV1Record& snapshot, VerifiedPreservationCursorPrefix prefix) {
    // The recovery proof is issued against this snapshot, with Preserving as the state the
    // operation came from. If it cannot be issued the caller gets that error and no ambiguous
    // fact.
    authority::RecoveryEntryProof origin =
        QVT_TRY(authority::RecoveryEntryProof::issue(authority::AuthorityIssuer(snapshot), "@operation", "enter_recovery",
                                                     "ambiguous", v1::RecoveryOriginStateV1::Preserving));
    return ExactObservationFact{ExactObservationFact::PreservationAmbiguous{std::move(origin), std::move(prefix)}};
}

// The completed fact of one step, its payload bound under the owner's scope.
model::Result<ExactObservationFact> completed(const StoredV1Record& snapshot, const V1PreservationOwnerPlan& plan,
                                              VerifiedPreservationCursorPrefix prefix, PreservationObservation::Kind kind,
                                              std::string action, PreservationCursorPosition position,
                                              std::optional<Action> pending,
                                              std::optional<v1::PreservationEvidence> evidence) {
    // The position names the step just finished, while pending is the row that stands after it; no
    // pending row means the whole action is over. Evidence is given where the step has something
    // new to record.
    authority::PreservationPayload payload{plan.owner, position, std::move(pending), std::move(evidence), std::nullopt};
    auto bound = authority::AuthorityIssuer(snapshot).bind(authority::owner_scope(plan.owner), std::move(action),
                                                           "completed", std::move(payload));
    if (!bound) {
        return std::unexpected(std::move(bound).error());
    }
    auto proof = std::make_shared<const authority::PreservationStepProof>(std::move(*bound), std::move(prefix));
    return ExactObservationFact{
        authority::CompletedObservation{PreservationObservation{kind, std::move(proof), nullptr}}};
}

// Builds the row afresh and carries over just the no-op and reset markers. Stash fields start out
// empty, so this suits an owner whose stash is not recorded yet; stash_evidence, by contrast,
// extends the whole existing row.
model::Result<ExactObservationFact> backup_done(const StoredV1Record& snapshot, const V1PreservationOwnerPlan& plan,
                                                const Action::BackupRef& row, VerifiedPreservationCursorPrefix prefix) {
    const v1::PreservationEvidence* current = QVT_TRY(preserve::v1_owner_evidence(snapshot.record, plan.owner));
    v1::PreservationEvidence evidence;
    evidence.backup_ref = row.name;
    evidence.backup_commit = row.target_commit;
    if (current != nullptr) {
        evidence.noop_commit = current->noop_commit;
        evidence.reset_commit = current->reset_commit;
    }
    return completed(snapshot, plan, std::move(prefix), PreservationObservation::Kind::BackupRef, "finish_backup_ref",
                     PreservationCursorPosition::backup_ref(), std::nullopt, std::move(evidence));
}

model::Result<ExactObservationFact> stash_completion(const PhaseServices& services, const StoredV1Record& snapshot,
                                                     const V1PreservationOwnerPlan& plan, const Action& row,
                                                     VerifiedPreservationCursorPrefix prefix) {
    const auto& stash = std::get<Action::Stash>(row.value);
    // The last phase has no successor and brings no new evidence: the stash ids were recorded when
    // CreateStash completed, so what remains is to close the action.
    if (stash.phase == SP::Complete) {
        return completed(snapshot, plan, std::move(prefix), PreservationObservation::Kind::StashCompletion,
                         "finish_stash", PreservationCursorPosition::stash(SP::Complete), std::nullopt, std::nullopt);
    }
    const bool candidate = plan.root_publication_handoff.has_value();
    // Which phase follows depends on whether the plan holds a publication handoff, so the plan has
    // to reflect the same record as the row.
    const SP next = QVT_TRY(preserve_cursor::next_stash_phase(stash.phase, candidate));
    std::optional<v1::PreservationEvidence> evidence;
    Action moved;
    // CreateStash is where the stash's ids first become known: they are read from Git and go into
    // both the evidence and the next row. Later phases carry on the ids their row already has.
    if (stash.phase == SP::CreateStash) {
        evidence = QVT_TRY(stash_evidence(*services.git, snapshot.record, plan, row));
        moved = QVT_TRY(preserve_cursor::with_stash_phase(row, next, evidence->stash_id, evidence->stash_object_id));
    } else {
        moved = QVT_TRY(preserve_cursor::with_stash_phase(
            row, next, stash.stash_id,
            stash.stash_object_id ? std::optional(stash.stash_object_id->digest_hex) : std::nullopt));
    }
    // The position keeps the old phase while the moved row has the new one: finishing CreateStash
    // is reported at CreateStash, with a row that stands at its successor.
    return completed(snapshot, plan, std::move(prefix), PreservationObservation::Kind::StashPhase, "advance_stash",
                     PreservationCursorPosition::stash(stash.phase), std::move(moved), std::move(evidence));
}

model::Result<ExactObservationFact> reset_completion(const StoredV1Record& snapshot,
                                                     const V1PreservationOwnerPlan& plan, const Action& row,
                                                     VerifiedPreservationCursorPrefix prefix) {
    const auto& reset = std::get<Action::ResetAttachedRef>(row.value);
    if (reset.phase == RP::Complete) {
        const v1::PreservationEvidence* current = QVT_TRY(preserve::v1_owner_evidence(snapshot.record, plan.owner));
        // True when the owner has no evidence, or has neither a no-op marker nor a stash: nothing
        // was stashed and nothing says so yet. With either one recorded it is false, so the
        // closing row does not claim a no-op beside a stash.
        const bool noop = current == nullptr || (!current->noop_commit && !current->stash_id);
        v1::PreservationEvidence evidence = QVT_TRY(preserve_cursor::marker_row(snapshot.record, plan, noop, true));
        return completed(snapshot, plan, std::move(prefix), PreservationObservation::Kind::RefResetCompletion,
                         "finish_reset_attached_ref", PreservationCursorPosition::reset(RP::Complete), std::nullopt,
                         std::move(evidence));
    }
    // As with stashes, the handoff decides the successor. A phase without one is refused, not
    // treated as complete, since Complete was dealt with above.
    const auto next = v1::next_reset(reset.phase, plan.root_publication_handoff.has_value());
    if (!next) {
        return std::unexpected(model::ModelError(model::ErrorCode::PreservationEvidenceMismatch,
                                                 "reset phase has no legal successor"));
    }
    // Between two reset phases only the row moves on; evidence waits for the final phase, so an
    // owner's reset marker does not appear while its reset is half made.
    Action moved = QVT_TRY(preserve_cursor::with_reset_phase(row, *next));
    return completed(snapshot, plan, std::move(prefix), PreservationObservation::Kind::RefResetPhase,
                     "advance_reset_attached_ref", PreservationCursorPosition::reset(reset.phase), std::move(moved),
                     std::nullopt);
}

// A member's stash at create_stash, from its native stashes, its live image and its HEAD.
model::Result<StepState> member_stash_state(const PhaseServices& services, const v1::MergeOperationRecordV1& record,
                                            const V1PreservationOwnerPlan& plan, const Action::Stash& row) {
    const git::GitReader& git = *services.git;
    auto stashes = git.preservation_stashes(plan.repository_path, record.merge_id);
    if (!stashes) {
        return std::unexpected(preserve::attach_v1(std::move(stashes).error(), plan));
    }
    // The image may come from services.reads and is then only as fresh as the last time that cache
    // forgot this repository, whereas the stashes and HEAD are read on each call.
    auto image = preserve::owner_image(git, plan.repository_path, services.reads);
    if (!image) {
        return std::unexpected(preserve::attach_v1(std::move(image).error(), plan));
    }
    const bool attached = QVT_TRY(exact_attached_head(git, plan, row.head_commit));
    // Untracked files count as work, so a checkout that has nothing but a new file is still one to
    // stash.
    const bool work = image->staged || image->unstaged || image->untracked;
    if (stashes->size() == 1) {
        const git::GitPreservationStashEvidence& made = stashes->front();
        const bool matches = made.message == row.message && made.head_commit == row.head_commit &&
                             made.preimage_sha256 == row.preimage_sha256;
        // A stash that exists but differs from the row, or a HEAD that has moved since, goes to
        // recovery. Repeating the step could make a second stash next to this one.
        if (!attached || !matches) {
            return StepState::Neither;
        }
        // The stash fits and the checkout is empty of work, so both halves of the step are done.
        if (!work) {
            return StepState::After;
        }
        // The stash recorded and its checkout only partly reset: the step's own second half is
        // still to be made, and its repeat makes it (the work is all in the stash already).
        auto beside = git.paths_beside_preservation_stash(plan.repository_path, made.stash_object_id);
        if (!beside) {
            return std::unexpected(preserve::attach_v1(std::move(beside).error(), plan));
        }
        // The step may be repeated only on an empty list. A listed path is work beside the stash
        // that finishing the reset could lose, and an answer of none gives no such assurance, so
        // both lead to recovery.
        return *beside && (*beside)->empty() ? StepState::Before : StepState::Neither;
    }
    if (stashes->empty()) {
        // With no stash made, the row's HEAD and pre-image are what the step starts from. When
        // either has changed there is no trace of the step to recover from, so this is an error
        // and not an ambiguous state.
        if (!attached || image->preimage_sha256 != row.preimage_sha256) {
            return std::unexpected(
                phase_owner_error(plan, "persisted stash action no longer has its recorded HEAD and preimage"));
        }
        // The pre-image is unchanged but shows no work: there is nothing to make a stash of, yet
        // the row asks for one, so this counts as neither side.
        return work ? StepState::Before : StepState::Neither;
    }
    return StepState::Neither;
}

// A member's reset from the user's commit back to the merge result that a stop cut short inside its
// checkout: the branch still at the commit it leaves, each file and index entry still that commit's
// or already the result's, nothing else there. Everything the checkout holds is then in one of the
// two commits, and the repeated step writes the rest.
model::Result<bool> reset_cut_short(const git::GitReader& git, const V1PreservationOwnerPlan& plan,
                                    const Action::ResetAttachedRef& reset) {
    // Asked first because the branch tells a cut-short checkout from a finished one: once it has
    // left the expected commit, this is no longer the state looked for.
    if (!QVT_TRY(exact_attached_head(git, plan, reset.expected_commit))) {
        return false;
    }
    git::GitCheckoutOverlay overlay;
    overlay.partly_at = reset.expected_commit;
    // Compares with the commit to restore while allowing paths still at the one being left. Going
    // from U to P, a.txt already as in P beside b.txt still as in U is accepted; a file with
    // contents of its own is not.
    auto between = git.checkout_matches_commit_with_overlay(plan.repository_path, reset.restore_commit, overlay);
    if (!between) {
        return std::unexpected(preserve::attach_v1(std::move(between).error(), plan));
    }
    return *between;
}

model::Result<ExactObservationFact> classify(const PhaseServices& services, const StoredV1Record& snapshot,
                                             const V1PreservationOwnerPlan& plan, const Action& row,
                                             VerifiedPreservationCursorPrefix prefix, StepState state) {
    // Backup refs do not pass through here, as observe_pending settles them itself. An After that
    // is no stash is therefore taken for a reset, and reset_completion relies on that.
    switch (state) {
        case StepState::Before:
            return not_started(row, std::move(prefix));
        case StepState::After:
            if (std::holds_alternative<Action::Stash>(row.value)) {
                return stash_completion(services, snapshot, plan, row, std::move(prefix));
            }
            return reset_completion(snapshot, plan, row, std::move(prefix));
        case StepState::Neither:
            break;
    }
    return ambiguous(snapshot, std::move(prefix));
}

}  // namespace

model::Result<bool> stash_complete(const PhaseServices& services, const v1::MergeOperationRecordV1& record,
                                   const V1PreservationOwnerPlan& plan, std::optional<git::GitPreservationImage>* seen) {
    const v1::PreservationEvidence* evidence = QVT_TRY(preserve::v1_owner_evidence(record, plan.owner));
    // A no-op marker says there was nothing to stash, which settles the question without looking
    // at the checkout.
    if (evidence != nullptr && evidence->noop_commit) {
        return true;
    }
    const auto* pending =
        record.pending_preservation ? std::get_if<Action::Stash>(&record.pending_preservation->value) : nullptr;
    // A recorded stash settles it only when no stash action of this owner is still pending. The
    // ids are recorded right after CreateStash, so with later phases outstanding they do not prove
    // completion and the checkout is looked at instead.
    if (evidence != nullptr && evidence->stash_id && (pending == nullptr || pending->owner != plan.owner)) {
        return true;
    }
    git::GitPreservationImage image =
        QVT_TRY(preserve_artifacts::v1_preservation_image(*services.fs, *services.git, record, plan, plan.head_commit,
                                                          services.reads));
    const bool clean = !(image.staged || image.unstaged || image.untracked);
    // Set after the flags were read, since the move empties the image. On the two early answers
    // above, seen is left as it was, so a caller must be ready to find no image in it.
    if (seen != nullptr) *seen = std::move(image);
    return clean;
}

model::Result<bool> reset_complete(const PhaseServices& services, const v1::MergeOperationRecordV1& record,
                                   const V1PreservationOwnerPlan& plan) {
    const v1::PreservationEvidence* evidence = QVT_TRY(preserve::v1_owner_evidence(record, plan.owner));
    if (evidence != nullptr && evidence->reset_commit) {
        return true;
    }
    // Uses the HEAD pinned in the plan, so a plan made before the reset would still answer for the
    // old position.
    const bool at_result = plan.head_commit == plan.protected_commit;
    // Without a backup, or with one at the protected commit, there are no user commits to move
    // back from, and the position of HEAD decides alone.
    if (evidence == nullptr || !evidence->backup_commit || *evidence->backup_commit == plan.protected_commit) {
        return at_result;
    }
    // The merge left P and the backup holds U: at U the reset is still to come. At P the branch
    // has moved, but files of U may remain, so the checkout is examined as well.
    if (!at_result) {
        return false;
    }
    // Moved back from the user's commit: done once nothing of theirs is left in the checkout.
    const git::GitPreservationImage image =
        QVT_TRY(preserve_artifacts::v1_preservation_image(*services.fs, *services.git, record, plan,
                                                          plan.protected_commit, services.reads));
    return !(image.staged || image.unstaged || image.untracked);
}

// False means the repository is readable but not where it is asked to be; errors are left for
// reads that failed. Callers turn false into a refusal, a recovery or a plain no, so the two must
// stay apart.
model::Result<bool> exact_attached_head(const git::GitReader& git, const V1PreservationOwnerPlan& plan,
                                        const std::string& commit) {
    const auto attach = [&](model::ModelError error) { return preserve::attach_v1(std::move(error), plan); };
    auto state = git.repository_state(plan.repository_path);
    if (!state) {
        return std::unexpected(attach(std::move(state).error()));
    }
    // An unfinished Git operation gives false even when HEAD is at the right commit, because the
    // checkout may then be in the middle of a change.
    if (*state != git::GitRepositoryState::None) {
        return false;
    }
    auto head = git.head(plan.repository_path);
    if (!head) {
        return std::unexpected(attach(std::move(head).error()));
    }
    auto branch = git.read_ref(plan.repository_path, "refs/heads/" + plan.branch);
    if (!branch) {
        return std::unexpected(attach(std::move(branch).error()));
    }
    // HEAD and the branch are read one after the other, and both must give the commit. A branch
    // that moves between the two reads, or a HEAD without a commit, thus gives false.
    return !head->detached && head->branch == plan.branch && head->commit == commit && *branch == commit;
}

model::Result<v1::PreservationEvidence> stash_evidence(const git::GitReader& git,
                                                       const v1::MergeOperationRecordV1& record,
                                                       const V1PreservationOwnerPlan& plan, const Action& row) {
    const auto& stash = std::get<Action::Stash>(row.value);
    auto stashes = git.preservation_stashes(plan.repository_path, record.merge_id);
    if (!stashes) {
        return std::unexpected(preserve::attach_v1(std::move(stashes).error(), plan));
    }
    // Unlike the probe before it, this expects the stash to exist: the step was already judged
    // done, so none or several is an error here. It reads the list again and does not rely on what
    // the probe saw.
    if (stashes->size() != 1) {
        return std::unexpected(phase_owner_error(plan, "completed stash has missing or duplicate native evidence"));
    }
    const git::GitPreservationStashEvidence& made = stashes->front();
    if (made.message != stash.message || made.head_commit != stash.head_commit ||
        made.preimage_sha256 != stash.preimage_sha256) {
        return std::unexpected(phase_owner_error(plan, "completed stash does not match its persisted preimage"));
    }
    // Checked for its width before it is recorded.
    QVT_TRY(preserve_cursor::evidence_oid(made.stash_object_id));
    const v1::PreservationEvidence* current = QVT_TRY(preserve::v1_owner_evidence(record, plan.owner));
    // Starts from the row already recorded, so the backup ref and commit stay in place beside the
    // new stash ids.
    v1::PreservationEvidence evidence = current != nullptr ? *current : v1::PreservationEvidence{};
    // The id is derived from the record, while the object id comes from the stash found in Git;
    // the evidence needs both to tie the two together.
    evidence.stash_id = v1::expected_stash_id(record);
    evidence.stash_object_id = made.stash_object_id;
    return evidence;
}

model::Result<ExactObservationFact> observe_pending(const PhaseServices& services, const StoredV1Record& snapshot,
                                                    const std::vector<V1PreservationOwnerPlan>& plans,
                                                    const V1PreservationOwnerPlan& plan, const Action& row,
                                                    VerifiedPreservationCursorPrefix prefix) {
    const git::GitReader& git = *services.git;
    const v1::MergeOperationRecordV1& record = snapshot.record;
    if (const auto* backup = std::get_if<Action::BackupRef>(&row.value)) {
        auto observed = git.observe_direct_ref(plan.repository_path, backup->name);
        if (!observed) {
            return std::unexpected(preserve::attach_v1(std::move(observed).error(), plan));
        }
        using Kind = git::GitDirectRefObservation::Kind;
        // An absent ref means the step is still to be made, but only while HEAD is attached at the
        // commit the ref is to hold. If HEAD moved on, creating the ref would keep the wrong end
        // of the user's work, so that is an error.
        if (observed->kind == Kind::Absent) {
            if (QVT_TRY(exact_attached_head(git, plan, backup->target_commit))) {
                return not_started(row, std::move(prefix));
            }
            return std::unexpected(
                phase_owner_error(plan, "persisted backup-ref action no longer has its recorded attached HEAD"));
        }
        // A ref at the target is enough, and HEAD is not asked: the commit is held whatever the
        // branch has done since.
        if (observed->kind == Kind::Direct && observed->target == backup->target_commit) {
            return backup_done(snapshot, plan, *backup, std::move(prefix));
        }
        return ambiguous(snapshot, std::move(prefix));
    }
    if (const auto* stash = std::get_if<Action::Stash>(&row.value)) {
        // Taken before the root steps because the bundle is looked at under the canonical root and
        // against the plans of all owners, not in this owner's repository alone.
        if (stash->phase == SP::WriteBundle) {
            using Seen = checked_bundle::BundleObservation;
            const Seen seen = QVT_TRY(checked_bundle::v1_bundle_observation(*services.fs, snapshot.canonical_root, git,
                                                                             record, plans, plan.owner));
            const StepState state = seen == Seen::Prior       ? StepState::Before
                                    : seen == Seen::Completed ? StepState::After
                                                              : StepState::Neither;
            return classify(services, snapshot, plan, row, std::move(prefix), state);
        }
        // The last phase has no step of its own to start, so unfinished work reads as neither and
        // goes to recovery; Before would ask for a step that does not exist.
        if (stash->phase == SP::Complete) {
            const bool done = QVT_TRY(stash_complete(services, record, plan));
            return classify(services, snapshot, plan, row, std::move(prefix),
                            done ? StepState::After : StepState::Neither);
        }
        // Whether there is a spec decides the path: with one, the phase is observed as a root
        // step; without one, the owner is treated as a member with a native stash.
        const auto spec = QVT_TRY(preserve_artifacts::v1_root_preservation_spec(git, record, plan, stash->head_commit));
        if (spec) {
            const checked::root::GitRootPreservationStep step =
                QVT_TRY(preserve_cursor::stash_step(stash->phase, record.merge_id));
            const StepState state = QVT_TRY(observe_root_step(
                services, plan, *spec, step, preserve_cursor::stash_guard(stash->phase, stash->preimage_sha256)));
            return classify(services, snapshot, plan, row, std::move(prefix), state);
        }
        // WriteBundle and Complete were handled above, so CreateStash is the one phase left that
        // an owner without a root spec may be in.
        if (stash->phase != SP::CreateStash) {
            return std::unexpected(phase_owner_error(plan, "non-root stash carries a root-only phase"));
        }
        const StepState state = QVT_TRY(member_stash_state(services, record, plan, *stash));
        return classify(services, snapshot, plan, row, std::move(prefix), state);
    }
    const auto& reset = std::get<Action::ResetAttachedRef>(row.value);
    // As with a stash, a final phase that does not hold has no step to repeat and becomes neither.
    if (reset.phase == RP::Complete) {
        const bool done = QVT_TRY(reset_complete(services, record, plan));
        return classify(services, snapshot, plan, row, std::move(prefix), done ? StepState::After : StepState::Neither);
    }
    // The spec is taken at the commit the reset leaves, as the stash branch above takes it at the
    // commit the stash was made on.
    const auto spec = QVT_TRY(preserve_artifacts::v1_root_preservation_spec(git, record, plan, reset.expected_commit));
    if (spec) {
        const checked::root::GitRootPreservationStep step = QVT_TRY(preserve_cursor::reset_step(reset.phase));
        const StepState state = QVT_TRY(observe_root_step(services, plan, *spec, step, std::nullopt));
        return classify(services, snapshot, plan, row, std::move(prefix), state);
    }
    const auto matches = [&](const std::string& commit) -> model::Result<bool> {
        auto matched = git.checkout_matches_commit(plan.repository_path, plan.branch, commit);
        if (!matched) {
            return std::unexpected(preserve::attach_v1(std::move(matched).error(), plan));
        }
        return *matched;
    };
    StepState state = StepState::Neither;
    // The commit to restore is tried first, so if both commits are the same a matching checkout
    // reads as done and the reset is not repeated.
    if (QVT_TRY(matches(reset.restore_commit))) {
        // The mixed checkout is tried last, when it matches neither commit exactly. It counts as
        // before since the repeated reset writes the remaining paths, and anything else stays
        // neither.
        state = StepState::After;
    } else if (QVT_TRY(matches(reset.expected_commit)) || QVT_TRY(reset_cut_short(git, plan, reset))) {
        state = StepState::Before;
    }
    return classify(services, snapshot, plan, row, std::move(prefix), state);
}

}  // namespace qvt::merge::integration::preserve_phase
