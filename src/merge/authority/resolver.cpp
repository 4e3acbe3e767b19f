/*
 * Decides the next move of a merge from one observation of the repository, without running or
 * writing anything itself. `resolve_observation` is the entry: it ties request, observation and
 * last attempt to the snapshot, then dispatches on the kind of fact. Work not yet begun goes
 * through `not_started` and becomes a bound physical action, or a halt if that action was just
 * tried. Finished work goes through `completed` and mostly becomes a record transition, and an
 * unclear state goes through `ambiguous` towards recovery. A refusal is either a Rejected outcome
 * or an error of the Result, and only an outcome can carry the diagnostic of a failed attempt.
 */
#include "merge/authority/resolver.hpp"

#include <algorithm>

#include "git/lock_failure.hpp"

namespace qvt::merge::authority::resolver {
namespace {

using OS = v1::OperationState;
using PS = v1::ParticipantState;
using Kind = ObservationKind::Kind;
using PT = ParticipantTransition;
using OT = OperationTransition;

// The refusal is a value inside a successful Result, unlike `rejected()`, which callers return as
// an error. `keep_failed_attempt` can therefore still add a diagnostic to it.
ResolverOutcome rejected_with(std::string_view reason) {
    return ResolverOutcome{ResolverOutcome::Rejected{dispatch_error(reason)}, std::nullopt};
}

ResolverOutcome transition_outcome(V1Transition transition) {
    return ResolverOutcome{ResolverOutcome::Transition{std::move(transition)}, std::nullopt};
}

// The member id is compared only for kinds that have a member, so a stray id on another kind does
// not matter. Testing `a` alone is enough, because the kinds are known to be equal by then.
bool same_observation(const ObservationKey& a, const ObservationKey& b) {
    if (a.request != b.request || a.kind.kind != b.kind.kind || a.owner != b.owner) {
        return false;
    }
    return !a.kind.has_member() || a.kind.member_id == b.kind.member_id;
}


// The lambda's explicit reference return type is needed: a deduced one would copy the owner, and
// the function would return a reference to a temporary. Every alternative of the row must have an
// `owner`.
const v1::PreservationOwnerV1& row_owner(const v1::PendingPreservationActionV1& row) {
    return std::visit([](const auto& action) -> const v1::PreservationOwnerV1& { return action.owner; }, row.value);
}

// Says whether the recorded rollback row is the one the action was built from and still has work
// left. A row that is equal but already at step Complete does not match, so a finished step is not
// issued again.
bool rollback_row_matches(const v1::PendingRollbackActionV1& pending, const v1::PendingRollbackActionV1& row) {
    using R = v1::PendingRollbackActionV1;
    // Comparing the alternatives first keeps the std::get calls below from throwing.
    if (pending.value.index() != row.value.index()) {
        return false;
    }
    if (const auto* evidence = std::get_if<R::PublicationEvidence>(&row.value)) {
        return *evidence == std::get<R::PublicationEvidence>(pending.value) &&
               evidence->next_step != v1::EvidenceRollbackStepV1::Complete;
    }
    if (const auto* root = std::get_if<R::SelectedRootMetadata>(&row.value)) {
        return *root == std::get<R::SelectedRootMetadata>(pending.value) &&
               root->next_step != v1::RootMetadataRollbackStepV1::Complete;
    }
    // The other alternatives have no step tested here, so equality alone decides.
    return pending == row;
}

// A stash or ref reset stays open until its phase is Complete. The other alternatives have no
// phase tested here and count as open.
bool preservation_row_open(const v1::PendingPreservationActionV1& row) {
    using P = v1::PendingPreservationActionV1;
    if (const auto* stash = std::get_if<P::Stash>(&row.value)) {
        return stash->phase != v1::PreservationStashPhaseV1::Complete;
    }
    if (const auto* reset = std::get_if<P::ResetAttachedRef>(&row.value)) {
        return reset->phase != v1::PreservationRefResetPhaseV1::Complete;
    }
    return true;
}

// Keeps a failed attempt that the outcome would otherwise lose.
ResolverOutcome keep_failed_attempt(ResolverOutcome outcome, const std::optional<BoundExecutionAttempt>& attempt) {
    // Without an attempt, or after one that succeeded, there is no failure to lose.
    if (!attempt || attempt->attempt().diagnostic.success) {
        return outcome;
    }
    const ExecutionDiagnostic& diagnostic = attempt->attempt().diagnostic;
    outcome.unreported_failure = diagnostic;
    // A failure transition already brings its own error, so the attempt's diagnostic is hung below
    // it as detail instead of replacing it.
    if (auto* failure = std::get_if<ResolverOutcome::FailureTransition>(&outcome.value)) {
        auto detail = std::make_shared<DroppedAttemptDetail>();
        detail->diagnostic = diagnostic;
        // The earlier detail is saved before the error is moved from and given its new detail; in
        // the other order it would be lost.
        detail->previous = failure->error.detail();
        failure->error = std::move(failure->error).with_detail(std::move(detail));
    }
    return outcome;
}

// An error passes through unchanged, so the attempt's diagnostic is added only where there is an
// outcome to hold it.
model::Result<ResolverOutcome> keep_failed_attempt(model::Result<ResolverOutcome> outcome,
                                                   const std::optional<BoundExecutionAttempt>& attempt) {
    if (!outcome) {
        return outcome;
    }
    return keep_failed_attempt(std::move(*outcome), attempt);
}

// Handles both participant kinds. A preparation must yield a prepared action or a preparation
// failure, and an action must yield an outcome; in each case the fact has to name the member that
// was asked about.
model::Result<ResolverOutcome> completed_participant(const StoredV1Record& snapshot, V1LifecycleRequest request,
                                                     const ObservationKind& kind, ParticipantObservation fact) {
    const auto& record = snapshot.record;
    if (kind.kind == Kind::ParticipantPreparation) {
        if (auto* prepared = std::get_if<ParticipantObservation::Prepared>(&fact.value)) {
            if (prepared->action.payload().member_id != kind.member_id) {
                return rejected_with("participant preparation fact does not match its member");
            }
            // The prepared row is dropped here and only the operation's state changes. This
            // outcome does not journal the conflicted row.
            if (record.state == OS::AwaitingResolution && prepared->action.payload().row.state == PS::Conflicted) {
                return op(OT{OT::ResumeExecution{}});
            }
            return part(PT{PT::PrepareParticipant{std::move(prepared->action)}});
        }
        if (auto* failure = std::get_if<ParticipantObservation::PreparationFailure>(&fact.value)) {
            if (failure->failure.payload().member_id != kind.member_id) {
                return rejected_with("participant preparation fact does not match its member");
            }
            return part(PT{PT::PreparationFailure{std::move(failure->failure)}});
        }
        return rejected_with("participant preparation fact does not match its member");
    }
    // Only the ParticipantAction kind gets this far, since the preparation branch returns on every
    // path.
    auto* outcome = std::get_if<ParticipantObservation::Outcome>(&fact.value);
    if (outcome == nullptr) {
        return rejected_with("participant action requires an outcome fact");
    }
    if (outcome->outcome.payload().member_id != kind.member_id) {
        return std::unexpected(rejected());
    }
    const EntryFact& entry = outcome->entry;
    // In a halted operation the entry fact chooses the transition: the outcome is recorded alone,
    // or together with the start of a rollback or preservation in a single transition.
    if (record.state == OS::Halted) {
        switch (entry.kind) {
            case EntryFact::Kind::None:
                // The operation resumes only if nothing would hold the halt once this outcome is
                // in place. With A and B both Failed, a good outcome for A is just recorded,
                // because B still holds the halt; if B was fine, the merge resumes.
                if ((request == V1LifecycleRequest::ResumeStart || request == V1LifecycleRequest::Continue) &&
                    !outcome_retains_halt(snapshot, outcome->outcome.payload())) {
                    return part(PT{PT::ResumeWithOutcome{std::move(outcome->outcome)}});
                }
                return part(PT{PT::RecordOutcome{std::move(outcome->outcome)}});
            case EntryFact::Kind::Rollback:
                // An entry under the wrong request, or without its prepared value, leaves the
                // switch and is refused below. A rollback entry under Continue is one such case.
                if (request == V1LifecycleRequest::Abort && entry.rollback != nullptr) {
                    return part(PT{PT::RollbackWithOutcome{std::move(outcome->outcome), entry.rollback}});
                }
                break;
            case EntryFact::Kind::Preservation:
                if (request == V1LifecycleRequest::Preserve && entry.preservation != nullptr) {
                    return part(PT{PT::PreserveWithOutcome{std::move(outcome->outcome), entry.preservation}});
                }
                break;
        }
        return rejected_with("participant outcome entry does not match the bound request");
    }
    // Outside a halt an outcome has to come alone; one that carries a rollback or preservation
    // entry is refused.
    if (entry.kind != EntryFact::Kind::None) {
        return rejected_with("participant outcome entry does not match the bound request");
    }
    return part(PT{PT::RecordOutcome{std::move(outcome->outcome)}});
}

// The type of the observed value alone picks the transition, except for the two decisions, whose
// boolean payload picks one of two. The observation is taken by value so that each proof can be
// moved into its transition.
V1Transition publication_transition(PublicationObservation observation) {
    using P = PublicationTransition;
    return std::visit(
        [](auto& observed) -> V1Transition {
            using T = std::decay_t<decltype(observed)>;
            if constexpr (std::is_same_v<T, BoundPublicationDecision>) {
                if (observed.payload()) {
                    return V1Transition{P{P::ClassifyPublicationRequired{std::move(observed)}}};
                }
                return V1Transition{P{P::ClassifyNoPublication{std::move(observed)}}};
            } else if constexpr (std::is_same_v<T, PublicationObservation::RootVerified>) {
                // The observation serves only as a signal here; nothing from it is carried into
                // the transition.
                return V1Transition{P{P::BeginResultValidation{}}};
            } else if constexpr (std::is_same_v<T, VerifiedResults>) {
                if (observed.payload()) {
                    return V1Transition{P{P::ValidatedPublicationRequired{std::move(observed)}}};
                }
                return V1Transition{P{P::ValidatedNoPublication{std::move(observed)}}};
            } else if constexpr (std::is_same_v<T, PreparedCandidate>) {
                return V1Transition{P{P::PrepareCandidate{std::move(observed)}}};
            } else if constexpr (std::is_same_v<T, PreparedEvidenceIntent>) {
                return V1Transition{P{P::BeginEvidence{std::move(observed)}}};
            } else if constexpr (std::is_same_v<T, VerifiedEvidenceResult>) {
                return V1Transition{P{P::RecordEvidence{std::move(observed)}}};
            } else if constexpr (std::is_same_v<T, PreparedPublicationIntent>) {
                return V1Transition{P{P::BeginCandidatePublication{std::move(observed)}}};
            } else if constexpr (std::is_same_v<T, VerifiedCandidatePublicationCompletion>) {
                return V1Transition{P{P::CandidatePublished{std::move(observed)}}};
            } else if constexpr (std::is_same_v<T, VerifiedPublicationCompletion>) {
                return V1Transition{P{P::PublicationVerified{std::move(observed)}}};
            } else {
                // Takes whichever alternative is not named above. A new alternative of the variant
                // would also end up here, so give it its own branch.
                return V1Transition{OT{OT::PublicationComplete{std::move(observed)}}};
            }
        },
        observation.value);
}

// Lets the entry kinds in `completed` recognise a verified evidence commit that turns up where a
// preserve or rollback entry was expected.
bool is_evidence_result(const CompletedObservation& fact) {
    const auto* publication = std::get_if<PublicationObservation>(&fact.value);
    return publication != nullptr && std::holds_alternative<VerifiedEvidenceResult>(publication->value);
}

}  // namespace

ResolverOutcome op(OperationTransition transition) { return transition_outcome(V1Transition{std::move(transition)}); }
ResolverOutcome part(ParticipantTransition transition) {
    return transition_outcome(V1Transition{std::move(transition)});
}

// One shared text for every binding mismatch, so the message does not say which check refused.
model::ModelError rejected() {
    return dispatch_error("observation authority does not match the checked record or request");
}

model::Result<void> require(bool condition) {
    if (!condition) {
        return std::unexpected(rejected());
    }
    return {};
}

// Looks at the rows as they would be once `outcome` is stored: its row replaces the recorded one
// for that member, and the others are read as they are. A Failed row holds the halt, and so does a
// Conflicted row with an error; a plain conflict does not.
bool outcome_retains_halt(const StoredV1Record& snapshot, const ParticipantActionPayload& outcome) {
    return std::ranges::any_of(snapshot.record.participants, [&](const auto& entry) {
        const v1::MergeParticipantRecord& row = entry.first == outcome.member_id ? outcome.row : entry.second;
        return row.state == PS::Failed || (row.state == PS::Conflicted && row.error.has_value());
    });
}

// The prefix must agree with the row on three points: the owner, the position of the cursor and
// the binding to this snapshot. A proof taken at an earlier phase of the same stash fails on the
// position.
bool preservation_prefix_authorizes(const StoredV1Record& snapshot, const v1::PendingPreservationActionV1& row,
                                    const VerifiedPreservationCursorPrefix& prefix) {
    using P = v1::PendingPreservationActionV1;
    const PreservationCursorPrefix& payload = prefix.payload();
    if (!(row_owner(row) == payload.owner)) {
        return false;
    }
    // Rows that are neither a stash nor a ref reset keep the default position, so their prefix
    // must carry that default as well.
    PreservationCursorPosition expected;
    if (const auto* stash = std::get_if<P::Stash>(&row.value)) {
        expected = PreservationCursorPosition::stash(stash->phase);
    } else if (const auto* reset = std::get_if<P::ResetAttachedRef>(&row.value)) {
        expected = PreservationCursorPosition::reset(reset->phase);
    }
    return payload.position == expected &&
           prefix.matches(snapshot, owner_scope(payload.owner), "preservation_cursor", "prefix_verified");
}

// Checks an action against what the record says is due, so that only journalled work can be run.
// Kinds without a physical action fall to the default and match nothing.
bool physical_matches(const StoredV1Record& snapshot, const ObservationKind& kind, const PhysicalActionKind& action) {
    using A = PhysicalActionKind::Kind;
    const auto& record = snapshot.record;
    switch (kind.kind) {
        case Kind::ParticipantAction: {
            if (action.kind != A::Participant || action.member_id != kind.member_id) {
                return false;
            }
            const auto row = record.participants.find(kind.member_id);
            // Presence is tested first, so a row without a pending action matches nothing,
            // whatever the action carries.
            return row != record.participants.end() && row->second.pending_action &&
                   row->second.pending_action == action.participant_action;
        }
        case Kind::Publication: {
            if (action.kind != A::Publication || !record.publication || !record.publication->candidate) {
                return false;
            }
            const v1::PublicationProgress& progress = *record.publication;
            // The recorded composition commit divides the two phases. The evidence commit needs
            // CommittingEvidence and no commit yet, while file and index steps need
            // PublishingCandidate with the commit recorded. Once it is recorded, the evidence
            // commit can no longer match.
            if (action.publication == PublicationPhysicalAction::EvidenceCommit) {
                return progress.step == v1::PublicationStep::CommittingEvidence && !progress.composition_commit;
            }
            return progress.step == v1::PublicationStep::PublishingCandidate && progress.composition_commit.has_value();
        }
        case Kind::PreservationCursor:
            // The presence tests come before the dereferences. The action must equal the whole
            // pending row, not just its kind, and that row must still be open.
            return action.kind == A::Preservation && action.preservation && record.pending_preservation &&
                   *record.pending_preservation == *action.preservation && preservation_row_open(*action.preservation);
        case Kind::RollbackCursor:
            return action.kind == A::Rollback && action.rollback && record.pending_rollback &&
                   rollback_row_matches(*record.pending_rollback, *action.rollback);
        case Kind::Archive:
            // Archiving is due only once the operation has ended, completed or aborted.
            return action.kind == A::Archive && (record.state == OS::Completed || record.state == OS::Aborted);
        default:
            return false;
    }
}

// An empty result means that the attempt succeeded, not that there was none; callers deal with a
// missing attempt before they call.
std::optional<model::ModelError> attempt_failure(const BoundExecutionAttempt& attempt) {
    const ExecutionDiagnostic& diagnostic = attempt.attempt().diagnostic;
    if (diagnostic.success) {
        return std::nullopt;
    }
    return model::ModelError(diagnostic.code, diagnostic.message);
}

// What goes on once a lock file that held up a step of `request` is gone. A start cannot be run
// again over its open record: the merge goes on, or is taken back, by the commands of an open one,
// each abort as run where it works from `volume`.
std::string way_on_after_lock(V1LifecycleRequest request, const checked::AbortVolume& volume) {
    switch (request) {
        case V1LifecycleRequest::ResumeStart:
        case V1LifecycleRequest::Continue:
            return "`qvt merge --continue` goes on with the merge; " + volume.abort("`qvt merge --abort`") +
                   " takes it back, or " + volume.abort("`qvt merge --abort --preserve`") +
                   " takes it back keeping the work made since it began (commits under a backup ref, uncommitted "
                   "changes in a stash)";
        case V1LifecycleRequest::Abort:
            return volume.abort("`qvt merge --abort`") + " goes on taking the merge back";
        case V1LifecycleRequest::Preserve:
            return volume.abort("`qvt merge --abort --preserve`") + " goes on taking the merge back";
        case V1LifecycleRequest::Status:
        // Neither request has a merge command of its own to go on with, so both get the general
        // advice after the switch.
        case V1LifecycleRequest::Archive:
            break;
    }
    return "run the command again";
}

// Called when the action just tried is still the one due. Of the failures, a held lock, a
// preservation action and the other non-participant actions leave the record alone and only
// report; a participant failure goes into the record as a halt.
model::Result<ResolverOutcome> no_progress(const StoredV1Record& snapshot, V1LifecycleRequest request,
                                           BoundExecutionAttempt attempt, const checked::AbortVolume& volume) {
    const ExecutionDiagnostic& diagnostic = attempt.attempt().diagnostic;
    // A reported success that left the same action due contradicts the observation, so it is
    // refused rather than tried again.
    if (diagnostic.success) {
        return rejected_with("owned action reported success without progress");
    }
    const PhysicalActionKind& action = attempt.attempt().key.action;
    // A lock file in the way refused the call before it changed anything. It is the user's to clear
    // (a running Git process may hold it), not the end of the merge: the record stays as it is, the
    // answer names the file, the command that removes it and the merge commands that go on, and
    // the next of them, once the file is gone, runs the same action again.
    if (git::is_held_lock_failure(diagnostic.message)) {
        model::ModelError held(diagnostic.code,
                               git::held_lock_instruction(diagnostic.message, diagnostic.held_lock,
                                                          way_on_after_lock(request, volume)));
        // Only a participant action has a member to name; other held locks are reported without
        // one.
        if (action.kind == PhysicalActionKind::Kind::Participant) {
            if (const auto row = snapshot.record.participants.find(action.member_id);
                row != snapshot.record.participants.end()) {
                held = std::move(held).with_member(action.member_id, row->second.path);
            }
        }
        return ResolverOutcome{ResolverOutcome::Rejected{std::move(held)}, std::nullopt};
    }
    switch (action.kind) {
        case PhysicalActionKind::Kind::Preservation:
            return ResolverOutcome{ResolverOutcome::Rejected{model::ModelError(diagnostic.code, diagnostic.message)},
                                   std::nullopt};
        case PhysicalActionKind::Kind::Participant:
            break;
        default:
            return ResolverOutcome{
                ResolverOutcome::Rejected{model::ModelError(
                    diagnostic.code, "owned non-participant action made no progress: " + diagnostic.message)},
                std::nullopt};
    }
    const auto& record = snapshot.record;
    const auto recorded = record.participants.find(action.member_id);
    if (recorded == record.participants.end()) {
        return std::unexpected(rejected());
    }
    // The snapshot stays untouched: the changes are made on a copy that travels in the failure
    // payload.
    v1::MergeParticipantRecord row = recorded->second;
    row.error = v1::MergeRecordError{diagnostic.code, diagnostic.message, diagnostic.detail};
    std::vector<std::string> later;
    // Collects the members after the failed one, in selection order, that are still Planned. With
    // targets A, B, C, D, a failure of B, C Planned and D in another state, `later` holds only C.
    const auto at = std::ranges::find(record.selected_targets, action.member_id);
    // Also guards std::next, which must not step past the end. A member that is not among the
    // selected targets leaves `later` empty.
    if (at != record.selected_targets.end()) {
        for (auto next = std::next(at); next != record.selected_targets.end(); ++next) {
            const auto candidate = record.participants.find(*next);
            if (candidate != record.participants.end() && candidate->second.state == PS::Planned) {
                later.push_back(*next);
            }
        }
    }
    // A failed resolution keeps the row's state, conflict paths and snapshot and only adds the
    // error, so the data about the conflict survives. On a Conflicted row that error is what makes
    // `outcome_retains_halt` count it.
    const bool resolution = recorded->second.pending_action &&
                            recorded->second.pending_action->kind == v1::PendingMergeActionKind::ResolveConflict;
    // Any other failed action marks the row Failed and clears the fields that describe a result or
    // a conflict, so a Failed row does not show leftovers of either.
    if (!resolution) {
        row.state = PS::Failed;
        row.resulting_commit.reset();
        row.expected_merge_head.reset();
        row.conflict_paths.clear();
        row.conflict_snapshot.clear();
    }
    // Both cases share one proof type and differ in the phase text, which has to follow the same
    // `resolution` flag as the transition chosen below.
    auto labelled = PreparedFailureHaltBatch::issue(AuthorityIssuer(snapshot), action.member_id,
                                                    resolution ? "owned_resolution_failure" : "owned_retry_failure",
                                                    "verified", ParticipantFailurePayload{action.member_id, row, later});
    if (!labelled) {
        return std::unexpected(std::move(labelled).error());
    }
    if (resolution) {
        return part(PT{PT::OwnedResolutionFailure{std::move(*labelled)}});
    }
    return part(PT{PT::OwnedRetryFailure{std::move(*labelled)}});
}

// Turns a fact of work not yet begun into an action that may run. The proof is checked first, then
// the action against the record, then the request, and last the previous attempt, so an action
// that is not due is refused before any diagnostic is used.
model::Result<ResolverOutcome> not_started(const StoredV1Record& snapshot, V1LifecycleRequest request,
                                           const BoundObservationRequest& observation, NotStartedObservation fact,
                                           std::optional<BoundExecutionAttempt> last_attempt,
                                           const checked::AbortVolume& volume) {
    if (const auto* publication = std::get_if<NotStartedObservation::Publication>(&fact.value)) {
        // The phase is recomputed from the payload, which ties the action's name in the proof to
        // the action that would run.
        QVT_TRY(require(publication->proof.matches(snapshot, "@publication", "publication_action",
                                                   phase_name(publication->proof.payload()))));
    }
    if (const auto* preservation = std::get_if<NotStartedObservation::Preservation>(&fact.value)) {
        QVT_TRY(require(preservation_prefix_authorizes(snapshot, preservation->row, preservation->prefix)));
    }
    PhysicalActionKind action = physical_action_of(fact);
    const ObservationKey& key = observation.key();
    QVT_TRY(require(physical_matches(snapshot, key.kind, action)));
    // Taking the merge back must not start a participant's pending action. Such a request goes on
    // through the Abandonment fact in `resolve_observation`, which brings its rollback or
    // preservation entry along.
    if ((request == V1LifecycleRequest::Abort || request == V1LifecycleRequest::Preserve) &&
        key.kind.kind == Kind::ParticipantAction) {
        return rejected_with("abort or preserve requires a bound participant abandonment entry");
    }
    // The attempt was made under this same snapshot. If its action is still the one due, nothing
    // moved; if another is due, a publication may go on, for example from WriteMarker to
    // WriteLock, since several file steps share one record state.
    if (last_attempt) {
        const bool same = last_attempt->attempt().key.action == action;
        const bool journal = action.kind == PhysicalActionKind::Kind::Preservation ||
                             action.kind == PhysicalActionKind::Kind::Rollback;
        if (same) {
            return no_progress(snapshot, request, std::move(*last_attempt), volume);
        }
        // Preservation and rollback actions come from one pending row in the record. A different
        // action under an unchanged snapshot means attempt and row do not belong together.
        if (journal) {
            return std::unexpected(rejected());
        }
    }
    // The action is moved only here, after the comparisons that still needed it.
    auto bound = BoundPhysicalAction::issue(snapshot, PhysicalActionKey{key, std::move(action)});
    if (!bound) {
        return std::unexpected(std::move(bound).error());
    }
    return ResolverOutcome{ResolverOutcome::PhysicalAction{std::move(*bound)}, std::nullopt};
}

// Pairs each observation kind with the fact types it accepts; any other pair is a mismatch,
// answered as a Rejected outcome. Preserve, rollback and archive facts also need the request they
// belong to.
model::Result<ResolverOutcome> completed(const StoredV1Record& snapshot, V1LifecycleRequest request,
                                         const ObservationKind& kind, CompletedObservation fact) {
    const auto mismatch = [] { return rejected_with("completed fact does not match the bound request and observation"); };
    auto& value = fact.value;
    switch (kind.kind) {
        case Kind::ParticipantPreparation:
        case Kind::ParticipantAction:
            if (auto* participant = std::get_if<ParticipantObservation>(&value)) {
                return completed_participant(snapshot, request, kind, std::move(*participant));
            }
            return mismatch();
        case Kind::ParticipantsComplete:
            if (auto* verified = std::get_if<VerifiedParticipants>(&value)) {
                return op(OT{OT::EnterFinalizing{std::move(*verified)}});
            }
            return mismatch();
        case Kind::Acceptance: {
            auto* accepted = std::get_if<PreparedAcceptedWorkspace>(&value);
            if (accepted == nullptr) {
                return mismatch();
            }
            // A recorded invalid-metadata drift is cleared before acceptance is stored. The
            // accepted workspace is dropped on that path, so acceptance has to be observed again
            // afterwards, and one matching entry is cleared per call.
            const auto& drift = snapshot.record.operation_drift;
            const auto invalid = std::ranges::find_if(drift, [](const v1::OperationDrift& entry) {
                return entry.kind == v1::OperationDriftKind::RootCandidateMetadataInvalid;
            });
            if (invalid != drift.end()) {
                auto proof = BoundOperationDrift::issue(AuthorityIssuer(snapshot), "@operation", "clear_drift",
                                                        "verified", *invalid);
                if (!proof) {
                    return std::unexpected(std::move(proof).error());
                }
                return transition_outcome(V1Transition{DriftTransition{DriftTransition::ClearOperationDrift{std::move(*proof)}}});
            }
            return transition_outcome(V1Transition{AcceptanceTransition{std::move(*accepted)}});
        }
        case Kind::Publication:
            if (auto* publication = std::get_if<PublicationObservation>(&value)) {
                return transition_outcome(publication_transition(std::move(*publication)));
            }
            return mismatch();
        case Kind::PreservationEntry:
        case Kind::RollbackEntry: {
            // A verified evidence commit is recorded before any entry is taken, whichever of the
            // two kinds was asked for, so that the record knows of the commit before the merge is
            // taken back.
            if (is_evidence_result(fact)) {
                return transition_outcome(publication_transition(std::move(std::get<PublicationObservation>(value))));
            }
            if (kind.kind == Kind::PreservationEntry) {
                auto* entry = std::get_if<std::shared_ptr<const PreparedPreservationEntry>>(&value);
                if (entry == nullptr || request != V1LifecycleRequest::Preserve) {
                    return mismatch();
                }
                return op(OT{OT::BeginPreservation{std::move(*entry)}});
            }
            auto* entry = std::get_if<std::shared_ptr<const PreparedRollbackEntry>>(&value);
            if (entry == nullptr || request != V1LifecycleRequest::Abort) {
                return mismatch();
            }
            return op(OT{OT::BeginRollback{std::move(*entry)}});
        }
        case Kind::PreservationCursor: {
            auto* preservation = std::get_if<PreservationObservation>(&value);
            if (preservation == nullptr) {
                return mismatch();
            }
            // Preservation hands over to rollback here: this kind carries a rollback entry instead
            // of a step, so it must be handled before the cast below.
            if (preservation->kind == PreservationObservation::Kind::RollbackEntry) {
                return op(OT{OT::BeginRollback{std::move(preservation->rollback_entry)}});
            }
            // The cast needs PreservationStep to have the same numbers as the observation's Kind.
            // Reordering either enum would still compile but select the wrong step.
            return transition_outcome(V1Transition{PreservationTransition{
                static_cast<PreservationStep>(std::to_underlying(preservation->kind)), std::move(preservation->step)}});
        }
        case Kind::RollbackCursor: {
            auto* rollback = std::get_if<RollbackObservation>(&value);
            if (rollback == nullptr) {
                return mismatch();
            }
            // These two alternatives are not rollback steps: one is recorded on the participants,
            // the other ends the rollback of the operation. They are taken out before the visit,
            // which handles the remaining steps alike.
            if (auto* abort = std::get_if<VerifiedNoMutationAbort>(&rollback->value)) {
                return part(PT{PT::RecordNoMutationAbort{std::move(*abort)}});
            }
            if (auto* exhausted = std::get_if<VerifiedRollbackExhausted>(&rollback->value)) {
                return op(OT{OT::RollbackExhausted{std::move(*exhausted)}});
            }
            return std::visit(
                [](auto& step) -> model::Result<ResolverOutcome> {
                    using T = std::decay_t<decltype(step)>;
                    // The visitor has to compile for every alternative, including the two that
                    // have already returned above. This branch spares RollbackTransition from
                    // having to accept them.
                    if constexpr (std::is_same_v<T, VerifiedNoMutationAbort> ||
                                  std::is_same_v<T, VerifiedRollbackExhausted>) {
                        return std::unexpected(rejected());
                    } else {
                        return transition_outcome(V1Transition{RollbackTransition{std::move(step)}});
                    }
                },
                rollback->value);
        }
        case Kind::Recovery:
            if (auto* origin = std::get_if<VerifiedRecoveryOrigin>(&value)) {
                return transition_outcome(
                    V1Transition{RecoveryTransition{RecoveryTransition::ResumeRecovery{std::move(*origin)}}});
            }
            return mismatch();
        case Kind::Archive:
            // The only completed fact that ends in a response instead of a transition, so it asks
            // for no further change to the record.
            if (std::holds_alternative<CompletedObservation::Archive>(value) && request == V1LifecycleRequest::Archive) {
                return ResolverOutcome{ResolverOutcome::Complete{Respond{RespondReason::Archived, std::nullopt}},
                                       std::nullopt};
            }
            return mismatch();
    }
    return mismatch();
}

// Maps an unclear state to recovery, but only where the record can say what was going on. Recovery
// needs an origin proof bound to this snapshot and, while preserving or rolling back, a pending
// row as well.
model::Result<ResolverOutcome> ambiguous(const StoredV1Record& snapshot, RecoveryEntryProof origin) {
    QVT_TRY(require(origin.matches(snapshot, "@operation", "enter_recovery", "ambiguous")));
    const auto& record = snapshot.record;
    // Moves `origin` away, so it may run once at most; each path of the switch below returns right
    // after it.
    const auto enter = [&] {
        return transition_outcome(V1Transition{RecoveryTransition{RecoveryTransition::EnterRecovery{std::move(origin)}}});
    };
    const auto unrepresentable = [] {
        return rejected_with("ambiguity has no representable recovery origin and persisted owner");
    };
    switch (record.state) {
        case OS::Executing:
            // A halt cause already in the record comes first: the operation is halted and the
            // recovery proof is dropped, so recovery would need a fresh observation.
            if (dispatcher::has_halt_cause(record)) {
                return op(OT{OT::HaltExecution{}});
            }
            return enter();
        case OS::AwaitingResolution:
        case OS::Halted:
        case OS::Finalizing:
            return enter();
        case OS::Preserving:
            // Without a pending row the record does not name whose work was interrupted, so the
            // state is refused instead of entering recovery.
            return record.pending_preservation ? enter() : unrepresentable();
        case OS::RollingBack:
            return record.pending_rollback ? enter() : unrepresentable();
        default:
            return unrepresentable();
    }
}

// Empty only when there was no attempt, and that alone lets the caller enter recovery. After a
// failed attempt its own error is returned. A successful one is refused too, because success
// should have been observed as a PreservationDurability fact.
std::optional<model::ModelError> preservation_attempt_without_pending_goal(
    const std::optional<BoundExecutionAttempt>& attempt) {
    if (!attempt) {
        return std::nullopt;
    }
    if (auto failure = attempt_failure(*attempt)) {
        return failure;
    }
    return dispatch_error("preservation success lacks a fresh durability-pending goal");
}

// Checks run from the outside in: the request and its binding to the snapshot, the exact fact
// against that request, then the attempt against both. Only after that is the fact opened, so the
// handlers can rely on these bindings.
model::Result<ResolverOutcome> resolve_observation(const StoredV1Record& snapshot, V1LifecycleRequest request,
                                                   const BoundObservationRequest& observation, BoundExactObservation exact,
                                                   std::optional<BoundExecutionAttempt> last_attempt,
                                                   const checked::AbortVolume& volume) {
    const ObservationKey& key = observation.key();
    if (key.request != request || !observation.binding_holds(snapshot)) {
        return std::unexpected(dispatch_error("observation request binding is stale"));
    }
    if (!exact.matches(snapshot, observation)) {
        return std::unexpected(dispatch_error("exact observation binding is stale"));
    }
    const bool not_started_fact = std::holds_alternative<NotStartedObservation>(exact.fact().value);
    // After an attempt, a fact other than "not started" must name the physical action it
    // describes; otherwise the attempt's result could be credited to another action.
    if (last_attempt) {
        const std::optional<PhysicalActionKind>& physical = exact.key().physical;
        if (!not_started_fact && !physical) {
            return std::unexpected(dispatch_error("post-attempt observation has no physical action binding"));
        }
        const PhysicalActionKey& attempted = last_attempt->attempt().key;
        // The attempt must come from the same observation, name the same action unless nothing has
        // started, and be bound to this snapshot as attempted. A different action is let through
        // for a not-started fact, because `not_started` compares the two itself.
        const bool fits = same_observation(attempted.observation, key) &&
                          (not_started_fact || attempted.action == *physical) &&
                          last_attempt->bound.matches(snapshot, key.owner, "execute", "attempted");
        if (!fits) {
            return std::unexpected(dispatch_error("execution attempt does not match the fresh observation"));
        }
    }
    const ObservationKind& kind = key.kind;
    // Consumes `exact`. `kind` belongs to the observation request, so it stays valid for the
    // visitor.
    ExactObservationFact fact = std::move(exact).into_fact();
    return std::visit(
        [&](auto& observed) -> model::Result<ResolverOutcome> {
            using T = std::decay_t<decltype(observed)>;
            if constexpr (std::is_same_v<T, NotStartedObservation>) {
                return not_started(snapshot, request, observation, std::move(observed), std::move(last_attempt), volume);
            } else if constexpr (std::is_same_v<T, CompletedObservation>) {
                return keep_failed_attempt(completed(snapshot, request, kind, std::move(observed)), last_attempt);
            } else if constexpr (std::is_same_v<T, ExactObservationFact::Ambiguous>) {
                // With a pending preservation row, ambiguity has to arrive as
                // PreservationAmbiguous, which carries the cursor prefix checked below. The plain
                // form has no such proof and is refused.
                if (kind.kind == Kind::PreservationCursor && snapshot.record.pending_preservation) {
                    return std::unexpected(rejected());
                }
                return keep_failed_attempt(ambiguous(snapshot, std::move(observed.origin)), last_attempt);
            } else if constexpr (std::is_same_v<T, ExactObservationFact::Drift>) {
                // Carries both halves of a drift: the transition that records it and the error to
                // report.
                ResolverOutcome outcome{
                    ResolverOutcome::FailureTransition{
                        V1Transition{DriftTransition{DriftTransition::RecordOperationDrift{std::move(observed.drift)}}},
                        std::move(observed.error)},
                    std::nullopt};
                return keep_failed_attempt(std::move(outcome), last_attempt);
            } else if constexpr (std::is_same_v<T, ExactObservationFact::Abandonment>) {
                // Abandonment rests on the action not having started, so it is refused once an
                // attempt exists.
                if (last_attempt || kind.kind != Kind::ParticipantAction) {
                    return std::unexpected(rejected());
                }
                if (request == V1LifecycleRequest::Abort && observed.entry.kind == EntryFact::Kind::Rollback &&
                    observed.entry.rollback != nullptr) {
                    return part(PT{PT::RollbackWithAbandonment{std::move(observed.not_started), observed.entry.rollback}});
                }
                if (request == V1LifecycleRequest::Preserve && observed.entry.kind == EntryFact::Kind::Preservation &&
                    observed.entry.preservation != nullptr) {
                    return part(
                        PT{PT::PreserveWithAbandonment{std::move(observed.not_started), observed.entry.preservation}});
                }
                return rejected_with("abandonment entry does not match the bound request");
            } else if constexpr (std::is_same_v<T, ExactObservationFact::PreservationDurability>) {
                if (kind.kind != Kind::PreservationCursor) {
                    return std::unexpected(rejected());
                }
                // The prefix must fit the row, and the row must be the open one in the record;
                // checking only the first would accept a proof for a row that is no longer
                // pending.
                QVT_TRY(require(preservation_prefix_authorizes(snapshot, observed.row, observed.prefix)));
                QVT_TRY(require(physical_matches(snapshot, kind, PhysicalActionKind::of_preservation(observed.row))));
                // The goal is visible but not yet known to be durable. With no attempt, the same
                // action is issued again; after a failed attempt the failure is reported; only
                // after a successful one does the observation count as completed.
                if (!last_attempt) {
                    return not_started(snapshot, request, observation,
                                       NotStartedObservation{NotStartedObservation::Preservation{
                                           std::move(observed.prefix), std::move(observed.row)}},
                                       std::nullopt, volume);
                }
                if (auto failure = attempt_failure(*last_attempt)) {
                    return ResolverOutcome{ResolverOutcome::Rejected{std::move(*failure)}, std::nullopt};
                }
                return completed(snapshot, request, kind, CompletedObservation{std::move(observed.observation)});
            } else {  // PreservationAmbiguous
                const auto& pending = snapshot.record.pending_preservation;
                if (kind.kind != Kind::PreservationCursor || !pending) {
                    return std::unexpected(rejected());
                }
                // This fact brings no row of its own, so the prefix is checked against the row in
                // the record.
                QVT_TRY(require(preservation_prefix_authorizes(snapshot, *pending, observed.prefix)));
                QVT_TRY(require(physical_matches(snapshot, kind, PhysicalActionKind::of_preservation(*pending))));
                // An attempt of any result stops here with a refusal. Recovery is entered only
                // when the ambiguity was found without a preceding attempt.
                if (auto refusal = preservation_attempt_without_pending_goal(last_attempt)) {
                    return ResolverOutcome{ResolverOutcome::Rejected{std::move(*refusal)}, std::nullopt};
                }
                return ambiguous(snapshot, std::move(observed.origin));
            }
        },
        fact.value);
}

}  // namespace qvt::merge::authority::resolver
