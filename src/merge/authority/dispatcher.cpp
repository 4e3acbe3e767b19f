/*
 * Picks the next step by testing the record in a fixed order: a status request, terminal states,
 * recovery, half-done work, and then a helper for the open state. A request that is illegal in the
 * current state comes back as a Reject value, while an inconsistent record or a failed binding is
 * the error of the Result. V1Invocation::next_action wraps that stateless answer and replaces a
 * preparation that would only repeat a conflict from the same run. Its memory is filled by observe
 * and record_execution, so a run must call both for the skipping, after_commit and before_execute
 * to have anything to go by.
 */
#include "merge/authority/dispatcher.hpp"

#include <algorithm>

namespace qvt::merge::authority {
namespace {

using OS = v1::OperationState;
using PS = v1::ParticipantState;
using Kind = ObservationKind::Kind;

V1NextAction respond(RespondReason reason, std::optional<OS> state = std::nullopt) {
    return V1NextAction{Respond{reason, state}};
}

// Reject travels as a successful Result, so a caller has to look into the variant to see the
// refusal; testing the Result alone misses it.
V1NextAction reject(std::string_view reason) { return V1NextAction{Reject{dispatch_error(reason)}}; }

V1NextAction to_state(OperationTransition transition) {
    return V1NextAction{V1Transition{std::move(transition)}};
}

model::Result<V1NextAction> observe_kind(const StoredV1Record& snapshot, V1LifecycleRequest request, Kind kind,
                                         std::string member_id = {}) {
    return dispatcher::observe(snapshot, request, ObservationKind{kind, std::move(member_id)});
}

// Null when the record has no row for the member. Otherwise the pointer leads into the record and
// is valid only as long as the record is.
const v1::MergeParticipantRecord* row_of(const v1::MergeOperationRecordV1& record, const std::string& member) {
    const auto found = record.participants.find(member);
    return found == record.participants.end() ? nullptr : &found->second;
}

bool any_conflicted(const v1::MergeOperationRecordV1& record) {
    return std::ranges::any_of(record.participants, [](const auto& entry) { return entry.second.state == PS::Conflicted; });
}

// Status, terminal states and pending work are settled before this is called, so no row holds a
// pending action here and a new one may be prepared.
model::Result<V1NextAction> executing(const StoredV1Record& snapshot, V1LifecycleRequest request) {
    const auto& record = snapshot.record;
    switch (request) {
        case V1LifecycleRequest::Abort:
            return observe_kind(snapshot, request, Kind::RollbackEntry);
        case V1LifecycleRequest::Preserve:
            return observe_kind(snapshot, request, Kind::PreservationEntry);
        case V1LifecycleRequest::Archive:
            return reject("an open merge cannot be archived");
        default:
            break;
    }
    // Only an explicit Continue takes up a conflicted member again; a resumed start passes over
    // it. With targets a Merged, b Conflicted and c Planned, Continue prepares b, while
    // ResumeStart prepares c and asks to await the resolution once c is through.
    const bool conflicted_preparable = request == V1LifecycleRequest::Continue;
    // The order of selected_targets decides who goes first, and one call names one member; the
    // following call finds the next from the updated record.
    for (const std::string& target : record.selected_targets) {
        const auto* row = row_of(record, target);
        if (row == nullptr) {
            continue;
        }
        if (row->state == PS::Planned || row->state == PS::Failed || row->state == PS::Unattempted ||
            (conflicted_preparable && row->state == PS::Conflicted)) {
            return observe_kind(snapshot, request, Kind::ParticipantPreparation, target);
        }
    }
    // No target is left to prepare. A conflict is tested before a halt cause, so a record that has
    // both goes to awaiting resolution.
    if (any_conflicted(record)) {
        return to_state(OperationTransition{OperationTransition::AwaitResolution{}});
    }
    if (dispatcher::has_halt_cause(record)) {
        return to_state(OperationTransition{OperationTransition::HaltExecution{}});
    }
    return observe_kind(snapshot, request, Kind::ParticipantsComplete);
}

model::Result<V1NextAction> stopped(const StoredV1Record& snapshot, V1LifecycleRequest request) {
    const auto& record = snapshot.record;
    switch (request) {
        case V1LifecycleRequest::ResumeStart:
            return respond(RespondReason::Stopped, record.state);
        case V1LifecycleRequest::Continue:
            // Leaving Halted needs nothing from live state, so it is a plain transition; the
            // members to retry are picked once the record is Executing again.
            if (record.state == OS::Halted) {
                return to_state(OperationTransition{OperationTransition::ResumeExecution{}});
            }
            for (const std::string& target : record.selected_targets) {
                const auto* row = row_of(record, target);
                if (row != nullptr && row->state == PS::Conflicted) {
                    return observe_kind(snapshot, request, Kind::ParticipantPreparation, target);
                }
            }
            // Awaiting a resolution with no conflicted target contradicts itself, so this is an
            // error of the Result and not a Reject of the request.
            return std::unexpected(dispatch_error("awaiting-resolution has no conflicted owner"));
        case V1LifecycleRequest::Abort:
            return observe_kind(snapshot, request, Kind::RollbackEntry);
        case V1LifecycleRequest::Preserve:
            return observe_kind(snapshot, request, Kind::PreservationEntry);
        default:
            return reject("request is not legal while the merge is stopped");
    }
}

model::Result<V1NextAction> finalizing(const StoredV1Record& snapshot, V1LifecycleRequest request) {
    switch (request) {
        case V1LifecycleRequest::Abort:
            return observe_kind(snapshot, request, Kind::RollbackEntry);
        case V1LifecycleRequest::Preserve:
            return observe_kind(snapshot, request, Kind::PreservationEntry);
        case V1LifecycleRequest::Archive:
            return reject("an open merge cannot be archived");
        default:
            // Finalizing has two halves, told apart by accepted_workspace: while it is empty the
            // workspace must still be accepted, and once it is set only publication is left. A
            // continued run therefore does not accept twice.
            return observe_kind(snapshot, request,
                                snapshot.record.accepted_workspace ? Kind::Publication : Kind::Acceptance);
    }
}

}  // namespace

namespace dispatcher {

// A plain conflict is no halt cause, because it waits for the user; a conflicted row counts only
// with an error on it. The recovery check of a Halted origin relies on this same test.
bool has_halt_cause(const v1::MergeOperationRecordV1& record) {
    return std::ranges::any_of(record.participants, [](const auto& entry) {
        return entry.second.state == PS::Failed || (entry.second.state == PS::Conflicted && entry.second.error.has_value());
    });
}

model::Result<V1NextAction> observe(const StoredV1Record& snapshot, V1LifecycleRequest request, ObservationKind kind) {
    auto bound = BoundObservationRequest::issue(snapshot, request, std::move(kind));
    if (!bound) {
        return std::unexpected(std::move(bound).error());
    }
    return V1NextAction{std::move(*bound)};
}

model::Result<V1NextAction> next_action(const StoredV1Record& snapshot, V1LifecycleRequest request) {
    const auto& record = snapshot.record;
    // Tested before everything else, so status is answered in every state, also when recovery is
    // required or work is pending.
    if (request == V1LifecycleRequest::Status) {
        return respond(RespondReason::StatusRequested);
    }
    if (record.state == OS::Completed || record.state == OS::Aborted) {
        if (request == V1LifecycleRequest::Archive) {
            return observe_kind(snapshot, request, Kind::Archive);
        }
        return respond(RespondReason::Terminal, record.state);
    }
    // Every request other than status, an abort included, first has to have the recorded origin
    // verified; the request stays bound to the observation, so the observer knows what was asked.
    if (record.state == OS::RecoveryRequired) {
        return observe_kind(snapshot, request, Kind::Recovery);
    }
    // Half-done work comes before the state switch and whatever the request: preservation first,
    // then rollback, then a participant's action. Starting something new, even an abort, over an
    // unsettled action would build on a live state the record does not describe yet.
    if (record.pending_preservation) {
        return observe_kind(snapshot, request, Kind::PreservationCursor);
    }
    if (record.pending_rollback) {
        return observe_kind(snapshot, request, Kind::RollbackCursor);
    }
    for (const auto& [member, row] : record.participants) {
        if (row.pending_action) {
            return observe_kind(snapshot, request, Kind::ParticipantAction, member);
        }
    }
    switch (record.state) {
        case OS::Executing:
            return executing(snapshot, request);
        case OS::AwaitingResolution:
        case OS::Halted:
            return stopped(snapshot, request);
        case OS::Finalizing:
            return finalizing(snapshot, request);
        case OS::Preserving:
            return observe_kind(snapshot, request, Kind::PreservationCursor);
        // The other states have been handled above, so RollingBack lands here and its cursor is
        // taken up again.
        default:
            return observe_kind(snapshot, request, Kind::RollbackCursor);
    }
}

}  // namespace dispatcher

model::Result<V1NextAction> V1Invocation::next_action(const StoredV1Record& snapshot, V1LifecycleRequest request) const {
    auto answer = dispatcher::next_action(snapshot, request);
    if (!answer) {
        return answer;
    }
    // Points into answer, as does member below, so answer has to stay unchanged while either is in
    // use.
    const auto* observation = std::get_if<BoundObservationRequest>(&answer->value);
    if (observation == nullptr || observation->key().kind.kind != Kind::ParticipantPreparation) {
        return answer;
    }
    const std::string& member = observation->key().kind.member_id;
    // A first preparation of this member in this run needs no correction.
    if (std::ranges::find(prepared_, member) == prepared_.end()) {
        return answer;
    }
    const auto& record = snapshot.record;
    const auto* row = row_of(record, member);
    if (row == nullptr) {
        return std::unexpected(dispatch_error("preparation owner is missing from the record"));
    }
    // A member prepared before that is not conflicted gets the same answer again on purpose:
    // observe then refuses the repeat as lack of progress.
    if (row->state != PS::Conflicted) {
        return answer;
    }
    // This run prepared the member and it conflicted: go on with the next preparable one.
    const auto& targets = record.selected_targets;
    const auto at = std::ranges::find(targets, member);
    // The search starts behind the member and does not wrap round. With targets a, b and c under
    // Continue, where a was prepared and conflicted again, the dispatcher still names a, and this
    // loop offers b and then c.
    for (auto next = at == targets.end() ? targets.end() : std::next(at); next != targets.end(); ++next) {
        const auto* candidate = row_of(record, *next);
        if (candidate == nullptr) {
            continue;
        }
        const bool fresh = candidate->state == PS::Planned || candidate->state == PS::Failed ||
                           candidate->state == PS::Unattempted;
        // An older conflict is retried at most once per run, and only for Continue; without the
        // look into prepared_, two conflicted members could be offered in turn for ever.
        const bool retry_conflict = request == V1LifecycleRequest::Continue && candidate->state == PS::Conflicted &&
                                    std::ranges::find(prepared_, *next) == prepared_.end();
        if (fresh || retry_conflict) {
            return observe_kind(snapshot, request, Kind::ParticipantPreparation, *next);
        }
    }
    // Nothing behind the member can be prepared, so the run stops at the conflict instead of
    // asking for the same member again.
    return to_state(OperationTransition{OperationTransition::AwaitResolution{}});
}

model::Result<void> V1Invocation::observe(const v1::MergeOperationRecordV1& record,
                                          const BoundObservationRequest& request) {
    const ObservationKind& kind = request.key().kind;
    // A preparation asked for while the record is AwaitingResolution is not remembered, so the
    // same member can be asked for once more after the record has left that state.
    if (kind.kind != Kind::ParticipantPreparation || record.state == OS::AwaitingResolution) {
        return {};
    }
    if (std::ranges::find(prepared_, kind.member_id) != prepared_.end()) {
        const auto* row = row_of(record, kind.member_id);
        if (row == nullptr) {
            return std::unexpected(dispatch_error("repeated preparation owner is missing"));
        }
        return std::unexpected(dispatch_error("participant preparation made no progress within this invocation")
                                   .with_member(kind.member_id, row->path));
    }
    prepared_.push_back(kind.member_id);
    return {};
}

std::optional<Respond> V1Invocation::after_commit(const v1::MergeOperationRecordV1& record) const {
    const auto stopped = [&] { return Respond{RespondReason::Stopped, record.state}; };
    if (record.state == OS::RecoveryRequired) {
        return stopped();
    }
    // Halted alone does not end the run, since the halt may stem from an earlier one. It ends only
    // if a member this run prepared is Failed with an error and no pending action, or one it acted
    // on holds an error beside its pending action.
    if (record.state == OS::Halted) {
        const bool prepared_failed = std::ranges::any_of(prepared_, [&](const std::string& member) {
            const auto* row = row_of(record, member);
            return row != nullptr && row->state == PS::Failed && row->error && !row->pending_action;
        });
        const bool acted_failed = std::ranges::any_of(executions_, [&](const auto& execution) {
            if (execution.first.kind != PhysicalActionKind::Kind::Participant) {
                return false;
            }
            const auto* row = row_of(record, execution.first.member_id);
            return row != nullptr && row->error && row->pending_action;
        });
        if (prepared_failed || acted_failed) {
            return stopped();
        }
        return std::nullopt;
    }
    // The same rule for conflicts: one left by an earlier run does not stop this run, one on a
    // member it prepared does.
    if (record.state == OS::AwaitingResolution) {
        const bool prepared_conflicted = std::ranges::any_of(prepared_, [&](const std::string& member) {
            const auto* row = row_of(record, member);
            return row != nullptr && row->state == PS::Conflicted;
        });
        if (prepared_conflicted) {
            return stopped();
        }
    }
    return std::nullopt;
}

model::Result<void> V1Invocation::before_execute(const PhysicalActionKind& action) const {
    const auto earlier = std::ranges::find_if(executions_, [&](const auto& execution) { return execution.first == action; });
    if (earlier == executions_.end()) {
        return {};
    }
    const ExecutionDiagnostic& diagnostic = earlier->second;
    // The action succeeded before and is still being asked for, so running it again would loop. If
    // it failed, the earlier code and message are returned below in place of a second attempt.
    if (diagnostic.success) {
        return std::unexpected(dispatch_error("owned action made no observable progress; refusing a second execution"));
    }
    return std::unexpected(model::ModelError(diagnostic.code, diagnostic.message));
}

// Appends without looking for an equal entry; before_execute reads the first match, so it has to
// be asked before each execution for an action to appear once.
void V1Invocation::record_execution(PhysicalActionKind action, ExecutionDiagnostic diagnostic) {
    executions_.emplace_back(std::move(action), std::move(diagnostic));
}

}  // namespace qvt::merge::authority
