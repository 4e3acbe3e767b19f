/*
 * Drives the resolver with hand-made records, requests, facts and earlier attempts, and compares
 * its answers, mostly as one line of text. The usual path is to snapshot a record, issue a request
 * for it, seal a fact against both, optionally bind an attempt, and then resolve. Facts and
 * attempts are passed as functions, since they are issued from the snapshot made on that path. A
 * large table covers which outcome is chosen; the later tests look at payloads, at parts bound to
 * different requests, at failed attempts overtaken by a new fact, and at which physical actions
 * fit a record.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "merge/authority/resolver.hpp"
#include "support/merge_records.hpp"

namespace qvt::merge::authority {
namespace {

using OS = v1::OperationState;
using PS = v1::ParticipantState;
using R = V1LifecycleRequest;
using K = ObservationKind::Kind;

// Flattens an outcome into text so that one table can compare every kind of answer. Numbers are
// the raw kind or enum values, so "action 4" or "complete 3" changes if the enumerators are
// reordered.
std::string describe(const model::Result<ResolverOutcome>& outcome) {
    // A failed result is printed as "error" and a Rejected outcome as "rejected". In these tests
    // the first comes from parts that do not belong together, the second from a well-bound fact
    // that the resolver turns down.
    if (!outcome) {
        return "error " + outcome.error().message();
    }
    return std::visit(
        [](const auto& value) -> std::string {
            using T = std::decay_t<decltype(value)>;
            // The alternatives have different members, so the branch is picked at compile time; an
            // ordinary if would not compile for all of them.
            if constexpr (std::is_same_v<T, ResolverOutcome::Transition>) {
                return "transition " + std::to_string(value.transition.kind_number());
            } else if constexpr (std::is_same_v<T, ResolverOutcome::PhysicalAction>) {
                return "action " + std::to_string(static_cast<int>(value.action.bound.payload().action.kind));
            } else if constexpr (std::is_same_v<T, ResolverOutcome::Complete>) {
                return "complete " + std::to_string(static_cast<int>(value.respond.reason));
            } else if constexpr (std::is_same_v<T, ResolverOutcome::Rejected>) {
                // Rejections also show the error code, because the same refusal can carry
                // different codes: "merge_recovery_required" in most rows, but "io_error" where an
                // archive attempt failed.
                return "rejected " + std::string(model::error_code_yaml_name(value.error.code())) + " " + value.error.message();
            } else {
                // The remaining alternative has both a transition to record and an error to
                // report, and both are printed.
                return "failure " + std::to_string(value.transition.kind_number()) + " " + value.error.message();
            }
        },
        outcome->value);
}

using FactOf = std::function<ExactObservationFact(const StoredV1Record&)>;
using AttemptOf = std::function<std::optional<BoundExecutionAttempt>(const StoredV1Record&, const BoundObservationRequest&)>;

struct Resolution {
    StoredV1Record snapshot;
    std::optional<BoundObservationRequest> request;
    model::Result<ResolverOutcome> outcome;
};

// Runs the whole path on a single snapshot. The fact and the attempt receive that snapshot, so a
// mismatch in the answer comes from what they contain and not from a second copy of the record.
model::Result<ResolverOutcome> resolve(const v1::MergeOperationRecordV1& record, R request, ObservationKind kind,
                                       const FactOf& fact, const AttemptOf& attempt = {}) {
    const StoredV1Record snapshot = test::snapshot_of(record);
    auto observation = BoundObservationRequest::issue(snapshot, request, std::move(kind));
    EXPECT_TRUE(observation.has_value());
    auto exact = BoundExactObservation::issue(snapshot, *observation, fact(snapshot));
    EXPECT_TRUE(exact.has_value()) << (exact ? "" : exact.error().message());
    std::optional<BoundExecutionAttempt> last;
    // An empty function means that nothing was tried before, and the resolver then gets no
    // attempt. Table rows say this with empty braces.
    if (attempt) {
        last = attempt(snapshot, *observation);
    }
    return resolver::resolve_observation(snapshot, request, *observation, std::move(*exact), std::move(last));
}

// Takes the record by value and returns the changed copy, so the caller's fixture stays as it was.
// The member must exist, since at() throws otherwise.
v1::MergeOperationRecordV1 with_pending(v1::MergeOperationRecordV1 record, const std::string& member,
                                        v1::PendingMergeActionKind kind = v1::PendingMergeActionKind::FastForward) {
    auto& row = record.participants.at(member);
    row.pending_action = test::fast_forward_action(row);
    // The action is first built as a fast-forward and then given the requested kind, so its other
    // fields are those of a fast-forward.
    row.pending_action->kind = kind;
    return record;
}

// States that mem_a's stored action has not begun. The action is copied from the snapshot, so the
// record must have one pending on mem_a.
ExactObservationFact participant_not_started(const StoredV1Record& s) {
    const auto& row = s.record.participants.at("mem_a");
    return ExactObservationFact{NotStartedObservation{NotStartedObservation::Participant{"mem_a", *row.pending_action}}};
}

// Makes an attempt in two steps, because a diagnostic can be attached only to an action already
// bound to a snapshot and an observation key. The action is a function of the snapshot, so one
// that reads the record's pending action sees the same record as the fact.
AttemptOf attempt_of(std::function<PhysicalActionKind(const StoredV1Record&)> action, ExecutionDiagnostic diagnostic) {
    return [=](const StoredV1Record& s, const BoundObservationRequest& request) -> std::optional<BoundExecutionAttempt> {
        auto bound = BoundPhysicalAction::issue(s, PhysicalActionKey{request.key(), action(s)});
        // The bound action is moved into the attempt and must not be used after this call.
        auto attempt = BoundPhysicalAction::record_attempt(std::move(*bound), s, diagnostic);
        return std::move(*attempt);
    };
}

// Reads the same stored action as participant_not_started, so that an attempt and the following
// not-started fact speak of one action.
PhysicalActionKind pending_of_a(const StoredV1Record& s) {
    return PhysicalActionKind::participant("mem_a", *s.record.participants.at("mem_a").pending_action);
}

// The detail is optional and stays empty unless given, which the test of the recorded row error
// relies on when it expects all three texts back.
ExecutionDiagnostic failure(model::ErrorCode code, std::string message, std::optional<std::string> detail = {}) {
    ExecutionDiagnostic diagnostic;
    diagnostic.success = false;
    diagnostic.code = code;
    diagnostic.message = std::move(message);
    diagnostic.detail = std::move(detail);
    return diagnostic;
}

// Builds an ambiguous fact whose proof carries the origin state chosen by the caller. The tests
// vary the record around it to see whether that origin can be recorded.
ExactObservationFact ambiguous_fact(const StoredV1Record& s, v1::RecoveryOriginStateV1 origin) {
    return ExactObservationFact{ExactObservationFact::Ambiguous{
        *RecoveryEntryProof::issue(AuthorityIssuer(s), "@operation", "enter_recovery", "ambiguous", origin), {}}};
}

ExactObservationFact completed_fact(CompletedObservation observation) {
    return ExactObservationFact{std::move(observation)};
}

const std::string kPrefix = "v1 lifecycle dispatch rejected: ";
// Uses kPrefix, so it has to stay below it: objects in one source file are initialised in the
// order they are defined.
const std::string kAuthority = kPrefix + "observation authority does not match the checked record or request";

// Each row pairs a record with one request and one fact and states the full answer. The helpers
// before the table exist because several rows differ in a single element, such as the request or
// one participant's state.
TEST(Resolver, FactsOnRecordStates) {
    const auto executing_a = with_pending(test::executing_record(), "mem_a");
    // Halted with two things open: mem_a still has an action to run and the root has failed.
    // Finishing mem_a therefore leaves a halt cause behind, which is why its row expects
    // transition 9.
    const auto halted_a = [] {
        auto record = test::halted_record();
        auto& row = record.participants.at("mem_a");
        test::set_row_state(record, "mem_a", PS::Planned);
        row.pending_action = test::fast_forward_action(row);
        test::set_row_state(record, "@root", PS::Failed);
        return record;
    }();
    // The counterpart of halted_a: the root is up to date and mem_a itself is the failed row. The
    // same outcome now removes the cause of the halt, and the expected number changes from 9 to
    // 10.
    const auto halted_only_a = [&] {
        auto record = halted_a;
        test::set_row_state(record, "@root", PS::UpToDate);
        test::set_row_state(record, "mem_a", PS::Failed);
        // The action is built again from the row after its state was changed.
        record.participants.at("mem_a").pending_action = test::fast_forward_action(record.participants.at("mem_a"));
        return record;
    }();
    // Makes the fact that mem_a ended in the given state. It starts from the stored row and drops
    // the pending action and the error, so the other fields still agree with the record.
    const auto outcome_fact = [](PS state) {
        return [state](const StoredV1Record& s) {
            auto row = s.record.participants.at("mem_a");
            row.pending_action.reset();
            row.error.reset();
            row.state = state;
            auto proof = VerifiedParticipantOutcome::issue(AuthorityIssuer(s), "mem_a", "participant_outcome",
                                                           "completed", ParticipantActionPayload{"mem_a", row});
            return completed_fact(CompletedObservation{ParticipantObservation{
                ParticipantObservation::Outcome{EntryFact{}, std::move(*proof)}}});
        };
    };
    // Adds one recorded drift to the finalizing record. With the same acceptance fact, the clean
    // record gives transition 19 and this one gives 54.
    const auto with_drift = [] {
        auto record = test::finalizing_record();
        record.operation_drift = {{v1::OperationDriftKind::RootCandidateMetadataInvalid, "bad marker"}};
        return record;
    }();
    // The frozen workspace is borrowed from the completed fixture, so that fixture must have one.
    const auto acceptance_fact = [](const StoredV1Record& s) {
        return completed_fact(CompletedObservation{*PreparedAcceptedWorkspace::issue(
            AuthorityIssuer(s), "@operation", "freeze_acceptance", "prepared", *test::completed_record().accepted_workspace)});
    };
    // Used under Abort, where it gives transition 5, and under Preserve, where it is rejected: a
    // rollback entry does not serve a preserve request.
    const auto rollback_entry_fact = [](const StoredV1Record& s) {
        return completed_fact(CompletedObservation{test::rollback_entry_token(s, s.record, RollbackEntryOrigin::Direct)});
    };
    // Builds an abandonment of mem_a together with an entry of the chosen kind. The table crosses
    // both kinds with the request: Rollback under Abort gives 13, Preservation under Preserve
    // gives 14, and Preservation under Abort is rejected.
    const auto abandonment = [](EntryFact::Kind entry_kind) {
        return [entry_kind](const StoredV1Record& s) {
            EntryFact entry;
            entry.kind = entry_kind;
            // Only the token that belongs to the kind is filled in; the other one stays at its
            // default.
            if (entry_kind == EntryFact::Kind::Rollback) {
                entry.rollback = test::rollback_entry_token(s, s.record, RollbackEntryOrigin::Direct);
            } else {
                entry.preservation = test::preservation_entry_token(s, s.record);
            }
            return ExactObservationFact{ExactObservationFact::Abandonment{
                std::move(entry), *VerifiedParticipantNotStarted::issue(AuthorityIssuer(s), "mem_a")}};
        };
    };
    // The origin is Executing whatever the record says. That suits the executing rows, while the
    // rollback row relies on it being refused.
    const auto ambiguous_executing = [](const StoredV1Record& s) {
        return ambiguous_fact(s, v1::RecoveryOriginStateV1::Executing);
    };

    // Holds its own copy of the record, so rows cannot affect each other. The expected text is
    // exactly what describe prints.
    struct Case {
        const char* name;
        v1::MergeOperationRecordV1 record;
        R request;
        ObservationKind kind;
        FactOf fact;
        AttemptOf attempt;
        std::string expected;
    };
    // The first rows show how an earlier attempt changes the meaning of "not started" under
    // Continue. Without an attempt the action is to be run (action 0); after a failed one the
    // failure is recorded (transition 16, or 17 for a conflict resolution); after a reported
    // success without progress the resolver refuses.
    const Case cases[] = {
        {"participant action not started", executing_a, R::Continue, {K::ParticipantAction, "mem_a"},
         participant_not_started, {}, "action 0"},
        {"participant action not started on abort", executing_a, R::Abort, {K::ParticipantAction, "mem_a"},
         participant_not_started, {},
         "rejected merge_recovery_required " + kPrefix + "abort or preserve requires a bound participant abandonment entry"},
        {"not started again after a failed attempt", executing_a, R::Continue, {K::ParticipantAction, "mem_a"},
         participant_not_started, attempt_of(pending_of_a, failure(model::ErrorCode::GitCommandFailed, "boom")),
         "transition 16"},
        {"a failed conflict resolution", with_pending(test::awaiting_record(), "mem_a",
                                                      v1::PendingMergeActionKind::ResolveConflict),
         R::Continue, {K::ParticipantAction, "mem_a"}, participant_not_started,
         attempt_of(pending_of_a, failure(model::ErrorCode::GitCommandFailed, "boom")), "transition 17"},
        {"not started again after success", executing_a, R::Continue, {K::ParticipantAction, "mem_a"},
         participant_not_started, attempt_of(pending_of_a, ExecutionDiagnostic::ok()),
         "rejected merge_recovery_required " + kPrefix + "owned action reported success without progress"},
        {"archive not started", test::completed_record(), R::Archive, {K::Archive, {}},
         [](const StoredV1Record&) { return ExactObservationFact{NotStartedObservation{NotStartedObservation::Archive{}}}; },
         {}, "action 4"},
        {"archive fact for a recovery observation",
         test::recovery_record(test::halted_record(), v1::RecoveryOriginStateV1::Halted), R::Continue, {K::Recovery, {}},
         [](const StoredV1Record&) { return ExactObservationFact{NotStartedObservation{NotStartedObservation::Archive{}}}; },
         {}, "error " + kAuthority},
        {"archive failed again", test::completed_record(), R::Archive, {K::Archive, {}},
         [](const StoredV1Record&) { return ExactObservationFact{NotStartedObservation{NotStartedObservation::Archive{}}}; },
         attempt_of([](const StoredV1Record&) { return PhysicalActionKind::archive(); },
                    failure(model::ErrorCode::IoError, "disk full")),
         "rejected io_error owned non-participant action made no progress: disk full"},
        {"participants verified", test::finalizing_record(), R::Continue, {K::ParticipantsComplete, {}},
         [](const StoredV1Record& s) {
             // The proof has an empty payload; its scope, action and phase say what was verified.
             return completed_fact(CompletedObservation{
                 *VerifiedParticipants::issue(AuthorityIssuer(s), "@operation", "enter_finalizing", "executing", Unit{})});
         },
         {}, "transition 3"},
        {"acceptance", test::finalizing_record(), R::Continue, {K::Acceptance, {}}, acceptance_fact, {}, "transition 19"},
        {"acceptance behind an invalid candidate drift", with_drift, R::Continue, {K::Acceptance, {}}, acceptance_fact,
         {}, "transition 54"},
        {"rollback entry on abort", test::halted_record(), R::Abort, {K::RollbackEntry, {}}, rollback_entry_fact, {},
         "transition 5"},
        {"rollback entry on preserve", test::halted_record(), R::Preserve, {K::RollbackEntry, {}}, rollback_entry_fact,
         {}, "rejected merge_recovery_required " + kPrefix + "completed fact does not match the bound request and observation"},
        {"recovery origin", test::recovery_record(test::halted_record(), v1::RecoveryOriginStateV1::Halted), R::Continue,
         {K::Recovery, {}},
         [](const StoredV1Record& s) {
             // The origin in the proof is the same Halted state that the recovery record was built
             // with.
             return completed_fact(CompletedObservation{*VerifiedRecoveryOrigin::issue(
                 AuthorityIssuer(s), "@operation", "resume_recovery", "verified", v1::RecoveryOriginStateV1::Halted)});
         },
         {}, "transition 32"},
        {"archived", test::completed_record(), R::Archive, {K::Archive, {}},
         [](const StoredV1Record&) { return completed_fact(CompletedObservation{CompletedObservation::Archive{}}); }, {},
         "complete 3"},
        {"archived under another request", test::completed_record(), R::Archive, {K::Acceptance, {}},
         [](const StoredV1Record&) { return completed_fact(CompletedObservation{CompletedObservation::Archive{}}); }, {},
         "rejected merge_recovery_required " + kPrefix + "completed fact does not match the bound request and observation"},
        {"no-mutation abort", test::rolling_back_record(), R::Abort, {K::RollbackCursor, {}},
         [](const StoredV1Record& s) {
             // The proof is issued for the root but wrapped as a rollback observation, which is
             // what a RollbackCursor request accepts.
             return completed_fact(CompletedObservation{
                 RollbackObservation{*VerifiedNoMutationAbort::issue(AuthorityIssuer(s), "@root")}});
         },
         {}, "transition 18"},
        {"outcome leaving another halt cause", halted_a, R::Continue, {K::ParticipantAction, "mem_a"},
         outcome_fact(PS::FastForwarded), {}, "transition 9"},
        {"outcome clearing the halt", halted_only_a, R::Continue, {K::ParticipantAction, "mem_a"},
         outcome_fact(PS::FastForwarded), {}, "transition 10"},
        {"outcome in executing", executing_a, R::Continue, {K::ParticipantAction, "mem_a"},
         outcome_fact(PS::FastForwarded), {}, "transition 9"},
        {"ambiguous while executing", test::executing_record(), R::Continue, {K::ParticipantsComplete, {}},
         ambiguous_executing, {}, "transition 31"},
        {"ambiguous while executing with a halt cause", [] {
             // Only the state is overwritten, so the rows of the halted record, with their cause
             // for a halt, remain. The same ambiguous fact then gives transition 2 instead of the
             // 31 of a plain executing record.
             auto record = test::halted_record();
             record.state = OS::Executing;
             return record;
         }(),
         R::Continue, {K::ParticipantsComplete, {}}, ambiguous_executing, {}, "transition 2"},
        {"ambiguous rollback without a journal row", test::rolling_back_record(), R::Abort, {K::RollbackCursor, {}},
         ambiguous_executing, {},
         "rejected merge_recovery_required " + kPrefix + "ambiguity has no representable recovery origin and persisted owner"},
        {"operation drift", test::finalizing_record(), R::Continue, {K::Acceptance, {}},
         [](const StoredV1Record& s) {
             // The proof holds the drift to be recorded, and the error beside it is what gets
             // reported. Their texts differ, "moved" and "the lock moved", so the expected string
             // shows which of them comes out.
             return ExactObservationFact{ExactObservationFact::Drift{
                 *BoundOperationDrift::issue(AuthorityIssuer(s), "@operation", "record_drift", "observed",
                                             v1::OperationDrift{v1::OperationDriftKind::BaselineLockChanged, "moved"}),
                 model::ModelError(model::ErrorCode::MergeDrift, "the lock moved")}};
         },
         {}, "failure 53 the lock moved"},
        {"abandonment on abort", executing_a, R::Abort, {K::ParticipantAction, "mem_a"}, abandonment(EntryFact::Kind::Rollback),
         {}, "transition 13"},
        {"abandonment on preserve", executing_a, R::Preserve, {K::ParticipantAction, "mem_a"},
         abandonment(EntryFact::Kind::Preservation), {}, "transition 14"},
        {"abandonment with the other entry", executing_a, R::Abort, {K::ParticipantAction, "mem_a"},
         abandonment(EntryFact::Kind::Preservation), {},
         "rejected merge_recovery_required " + kPrefix + "abandonment entry does not match the bound request"},
        {"abandonment for a preparation", executing_a, R::Abort, {K::ParticipantPreparation, "mem_a"},
         abandonment(EntryFact::Kind::Rollback), {}, "error " + kAuthority},
    };
    // A failing row does not stop the loop, and its name is printed with the difference.
    for (const Case& c : cases) {
        EXPECT_EQ(describe(resolve(c.record, c.request, c.kind, c.fact, c.attempt)), c.expected) << c.name;
    }
}

// Looks at the payload behind a failed retry, which the table sees only as a number: the row as it
// will be recorded and the list of members not yet tried.
TEST(Resolver, RetryFailureRecordsTheErrorOnTheRow) {
    auto record = with_pending(test::executing_record(), "mem_b");
    // Clears any action on mem_a, so that mem_b is the member at work.
    record.participants.at("mem_a").pending_action.reset();
    // The order matters. The failure is on mem_b, the second target, so the root after it counts
    // as unattempted, while mem_a before it does not.
    record.selected_targets = {"mem_a", "mem_b", "@root"};
    auto outcome = resolve(
        record, R::Continue, {K::ParticipantAction, "mem_b"},
        [](const StoredV1Record& s) {
            return ExactObservationFact{NotStartedObservation{
                NotStartedObservation::Participant{"mem_b", *s.record.participants.at("mem_b").pending_action}}};
        },
        attempt_of([](const StoredV1Record& s) {
            return PhysicalActionKind::participant("mem_b", *s.record.participants.at("mem_b").pending_action);
        }, failure(model::ErrorCode::GitCommandFailed, "push refused", "remote said no")));
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
    // These references point into outcome, which has to live until the last check. Each std::get
    // also verifies the family and the alternative on the way down.
    const auto& transition = std::get<ResolverOutcome::Transition>(outcome->value).transition;
    const auto& family = std::get<ParticipantTransition>(transition.value);
    const auto& retry = std::get<ParticipantTransition::OwnedRetryFailure>(family.value);
    const ParticipantFailurePayload& payload = retry.failure.payload();
    EXPECT_EQ(payload.row.state, PS::Failed);
    // The failed row keeps its pending action, so the record still says what was being tried.
    EXPECT_TRUE(payload.row.pending_action.has_value());
    // The row's error is put together from the code, message and detail of the attempt's
    // diagnostic.
    EXPECT_EQ(payload.row.error, (v1::MergeRecordError{model::ErrorCode::GitCommandFailed, "push refused",
                                                       std::string("remote said no")}));
    EXPECT_EQ(payload.later_unattempted, std::vector<std::string>{"@root"});
    // The snapshot is made anew from the same record, so the proof is matched by the record's
    // content and not by the identity of the snapshot object.
    EXPECT_TRUE(retry.failure.matches(test::snapshot_of(record), "mem_b", "owned_retry_failure", "verified"));
}

// Mixes parts that were each issued properly but do not belong together. Every case has to end in
// an error before the fact is judged, and the differing messages show which check caught it.
TEST(Resolver, BindingChecks) {
    const auto record = with_pending(test::executing_record(), "mem_a");
    const StoredV1Record snapshot = test::snapshot_of(record);
    // Lets each case issue its own request on the shared snapshot, so that request and kind can
    // differ while the record stays the same.
    const auto request_for = [&](R request, ObservationKind kind) {
        return *BoundObservationRequest::issue(snapshot, request, std::move(kind));
    };
    const auto asked = request_for(R::Continue, {K::ParticipantAction, "mem_a"});
    // Takes the request separately from the one given to the resolver, which allows an observation
    // to be sealed for the wrong request on purpose.
    const auto sealed = [&](const BoundObservationRequest& request, ExactObservationFact fact) {
        return *BoundExactObservation::issue(snapshot, request, std::move(fact));
    };
    // Seals the fact for the request it also hands to the resolver. Only the run request and the
    // attempt can be out of step here.
    const auto resolve_with = [&](R run, const BoundObservationRequest& request, ExactObservationFact fact,
                                  std::optional<BoundExecutionAttempt> attempt) {
        return describe(resolver::resolve_observation(snapshot, run, request, sealed(request, std::move(fact)),
                                                      std::move(attempt)));
    };
    // The observation was requested under Continue, but the run is an Abort.
    EXPECT_EQ(resolve_with(R::Abort, asked, participant_not_started(snapshot), std::nullopt),
              "error " + kPrefix + "observation request binding is stale");

    // An observation sealed for another request.
    const auto other = request_for(R::Continue, {K::ParticipantAction, "mem_b"});
    EXPECT_EQ(describe(resolver::resolve_observation(snapshot, R::Continue, asked,
                                                     sealed(other, participant_not_started(snapshot)), std::nullopt)),
              "error " + kPrefix + "exact observation binding is stale");

    // An attempt made for another member's observation.
    auto foreign = attempt_of(pending_of_a, ExecutionDiagnostic::ok())(snapshot, other);
    EXPECT_EQ(resolve_with(R::Continue, asked, participant_not_started(snapshot), std::move(foreign)),
              "error " + kPrefix + "execution attempt does not match the fresh observation");
    // The same request, kind and owner, but another member: the member alone tells them apart.
    const ObservationKey crossed_key{R::Continue, ObservationKind{K::ParticipantAction, "mem_b"}, asked.key().owner};
    // Binding and recording both succeed for this mixed key, as the assertions show. The
    // comparison with the fresh observation is thus the step that has to notice it.
    auto crossed_action = BoundPhysicalAction::issue(snapshot, PhysicalActionKey{crossed_key, pending_of_a(snapshot)});
    ASSERT_TRUE(crossed_action) << crossed_action.error().display();
    auto crossed = BoundPhysicalAction::record_attempt(std::move(*crossed_action), snapshot, ExecutionDiagnostic::ok());
    ASSERT_TRUE(crossed) << crossed.error().display();
    EXPECT_EQ(resolve_with(R::Continue, asked, participant_not_started(snapshot), std::move(*crossed)),
              "error " + kPrefix + "execution attempt does not match the fresh observation");

    // After an attempt, a fact other than not-started must name its physical action.
    const auto preparation = request_for(R::Continue, {K::ParticipantsComplete, {}});
    auto attempt = attempt_of([](const StoredV1Record&) { return PhysicalActionKind::archive(); },
                              ExecutionDiagnostic::ok())(snapshot, preparation);
    EXPECT_EQ(resolve_with(R::Continue, preparation, ambiguous_fact(snapshot, v1::RecoveryOriginStateV1::Executing),
                           std::move(attempt)),
              "error " + kPrefix + "post-attempt observation has no physical action binding");
}

// A failed attempt that a completed or drift outcome supersedes is carried, never dropped.
TEST(Resolver, FailedAttemptIsNeverSilentlyDropped) {
    const auto record = with_pending(test::executing_record(), "mem_a");
    const auto failed = failure(model::ErrorCode::GitCommandFailed, "merge failed half way");
    auto outcome = resolve(
        record, R::Continue, {K::ParticipantAction, "mem_a"},
        [](const StoredV1Record& s) {
            // The finished row is built from the stored one: no pending action, a new state and a
            // resulting commit of 40 characters, the length of a SHA-1 object name.
            auto row = s.record.participants.at("mem_a");
            row.pending_action.reset();
            row.state = PS::FastForwarded;
            row.resulting_commit = std::string(40, 'f');
            return completed_fact(CompletedObservation{ParticipantObservation{ParticipantObservation::Outcome{
                EntryFact{}, *VerifiedParticipantOutcome::issue(AuthorityIssuer(s), "mem_a", "participant_outcome",
                                                                 "completed", ParticipantActionPayload{"mem_a", row})}}});
        },
        attempt_of(pending_of_a, failed));
    // Progress wins over the failure: the member did reach its state, so transition 9 is chosen
    // just as without an attempt.
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
    EXPECT_EQ(describe(outcome), "transition 9");
    // A plain transition has no error that could carry the diagnostic, so the failure travels
    // beside it in the outcome.
    EXPECT_EQ(outcome->unreported_failure, failed);

    auto drift = resolve(
        record, R::Continue, {K::ParticipantAction, "mem_a"},
        [](const StoredV1Record& s) {
            return ExactObservationFact{ExactObservationFact::Drift{
                *BoundOperationDrift::issue(AuthorityIssuer(s), "@operation", "record_drift", "observed", v1::OperationDrift{}),
                model::ModelError(model::ErrorCode::MergeDrift, "drifted")}};
        },
        attempt_of(pending_of_a, failed));
    ASSERT_TRUE(drift.has_value());
    // A drift gives a transition together with an error, so the failed attempt can be attached to
    // that error as well.
    const auto& failure_transition = std::get<ResolverOutcome::FailureTransition>(drift->value);
    // The cast gives null both when the error has no detail and when the detail is of another
    // type, so the assertion below covers both.
    const auto* detail = dynamic_cast<const DroppedAttemptDetail*>(failure_transition.error.detail().get());
    ASSERT_NE(detail, nullptr);
    EXPECT_EQ(detail->diagnostic, failed);
    EXPECT_EQ(drift->unreported_failure, failed);
}

// Asks whether an action fits the record's current position for the observed kind. The records are
// derived from each other so that a pair of rows differs in as little as possible.
TEST(Resolver, PhysicalMatches) {
    auto committing = test::finalizing_published_record();
    committing.publication->step = v1::PublicationStep::CommittingEvidence;
    // The copy has to be made before the next line clears the composition commit. It keeps the
    // commit, and that field is then the only difference between committing and committed.
    auto committed = committing;
    committing.publication->composition_commit.reset();
    // Starts from committed, so it still has its composition commit; only the step moves on to
    // publishing the candidate.
    auto publishing = committed;
    publishing.publication->step = v1::PublicationStep::PublishingCandidate;
    auto rolling = test::rolling_back_record();
    // The rollback row is already at its Complete step, so even the action built from this very
    // row must not match: there is nothing left to run.
    rolling.pending_rollback = v1::PendingRollbackActionV1{
        v1::PendingRollbackActionV1::PublicationEvidence{v1::EvidenceRollbackStepV1::Complete}};
    const auto publication = [](PublicationPhysicalAction action) { return PhysicalActionKind::of_publication(action); };
    struct Case {
        const char* name;
        v1::MergeOperationRecordV1 record;
        ObservationKind kind;
        PhysicalActionKind action;
        bool matches;
    };
    // An evidence commit fits while the composition commit is absent and stops fitting once it is
    // set. Archiving fits the aborted record but not the executing one. A preparation is paired
    // with the archive action and does not match it.
    const Case cases[] = {
        {"evidence commit before the composition", committing, {K::Publication, {}},
         publication(PublicationPhysicalAction::EvidenceCommit), true},
        {"evidence commit after it", committed, {K::Publication, {}},
         publication(PublicationPhysicalAction::EvidenceCommit), false},
        {"write marker while publishing", publishing, {K::Publication, {}},
         publication(PublicationPhysicalAction::WriteMarker), true},
        {"a completed evidence rollback row", rolling, {K::RollbackCursor, {}},
         PhysicalActionKind::of_rollback(*rolling.pending_rollback), false},
        {"archive of an executing record", test::executing_record(), {K::Archive, {}}, PhysicalActionKind::archive(), false},
        {"archive of an aborted record", test::aborted_record(), {K::Archive, {}}, PhysicalActionKind::archive(), true},
        {"preparation has no action", test::executing_record(), {K::ParticipantPreparation, "mem_a"},
         PhysicalActionKind::archive(), false},
    };
    // Each record gets its own snapshot, and no request or fact is involved: the answer depends on
    // record, kind and action alone.
    for (const Case& c : cases) {
        EXPECT_EQ(resolver::physical_matches(test::snapshot_of(c.record), c.kind, c.action), c.matches) << c.name;
    }
}

}  // namespace
}  // namespace qvt::merge::authority
