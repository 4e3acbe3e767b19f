/*
 * Exercises the step from a stored v1 merge record and a transition to a prepared successor
 * record, for accepted and for refused input. Fixture records become snapshots, proof tokens are
 * issued against a snapshot, and `transition::prepare` checks lease, snapshot and transition
 * together. One table of transitions is run twice: with tokens of the same snapshot, where a valid
 * record must result, and with tokens of an earlier one, where the token-bearing cases must fail.
 * A second table holds transitions whose tokens belong to the right snapshot but which break some
 * other precondition. The closing test reaches `prepare` through the dispatcher and the resolver
 * instead of building the transition by hand.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "merge/authority/resolver.hpp"
#include "merge/lifecycle/reduce.hpp"
#include "support/merge_records.hpp"

namespace qvt::merge::lifecycle {
namespace {

using namespace authority;
using OS = v1::OperationState;
using PS = v1::ParticipantState;
using test::set_row_state;

// The lease that the table tests hold. `LeaseMustCoverTheSnapshot` shows that a sibling root and
// even the parent `/work` are refused for the same fixture snapshots, so changing this path breaks
// the accepting tests.
const test::RootLease kLease{"/work/ws"};

// Validates the shared fixtures on their own, so that a broken fixture shows up here by name and
// not just as a puzzling reducer failure. The helpers below derive their records from these.
TEST(RecordFixtures, EveryStateIsValid) {
    const std::pair<const char*, v1::MergeOperationRecordV1> records[] = {
        {"executing", test::executing_record()},
        {"awaiting", test::awaiting_record()},
        {"halted", test::halted_record()},
        {"finalizing", test::finalizing_record()},
        {"finalizing published", test::finalizing_published_record()},
        {"preserving", test::preserving_record()},
        {"rolling back", test::rolling_back_record()},
        {"completed", test::completed_record()},
        {"aborted", test::aborted_record()},
        {"recovery", test::recovery_record(test::executing_record(), v1::RecoveryOriginStateV1::Executing)},
    };
    for (const auto& [name, record] : records) {
        auto validated = v1::validate_v1_record(record);
        EXPECT_TRUE(validated.has_value()) << name << ": " << (validated ? "" : validated.error().message());
    }
}

// An action is recorded for `mem_a` but has no result yet. Recording an outcome, failing an owned
// retry and abandoning the action all start from here.
v1::MergeOperationRecordV1 executing_with_pending() { return test::with_pending_action(test::executing_record(), "mem_a"); }

// Takes a finished fixture and sets only the state back, so the rows are already those of a halted
// operation. `HaltExecution` then finds its cause in the rows, and the successor has the shape of
// the halted fixture. The next three helpers work the same way.
v1::MergeOperationRecordV1 executing_failed() {
    auto record = test::halted_record();
    record.state = OS::Executing;
    return record;
}

// Rows of a finalizing record under `Executing`, which is what `EnterFinalizing` has to find
// before it may leave execution.
v1::MergeOperationRecordV1 executing_integrated() {
    auto record = test::finalizing_record();
    record.state = OS::Executing;
    return record;
}

// Besides being the predecessor of `AwaitResolution`, this is the base of `executing_resolving`
// and of several refusals, so a change to its rows reaches all of them.
v1::MergeOperationRecordV1 executing_conflicted() {
    auto record = test::awaiting_record();
    record.state = OS::Executing;
    return record;
}

// Rows as an abort leaves them, with the state still `RollingBack`: the point at which
// `RollbackExhausted` applies.
v1::MergeOperationRecordV1 rolling_back_aborted() {
    auto record = test::aborted_record();
    record.state = OS::RollingBack;
    return record;
}

// A `Planned` root has had nothing done to it, so it can be aborted without undoing a change. The
// refusal table sets the same row to `Merged` and expects the same transition to fail.
v1::MergeOperationRecordV1 rolling_back_untouched_root() {
    auto record = rolling_back_aborted();
    set_row_state(record, "@root", PS::Planned);
    return record;
}

// Gives the record as it stands once the action is abandoned, which is what the entry token of an
// abandonment must be issued for. The parameter is a copy, so the snapshot's record keeps its
// action; `at` throws if `mem_a` is absent.
v1::MergeOperationRecordV1 without_pending(v1::MergeOperationRecordV1 record) {
    record.participants.at("mem_a").pending_action.reset();
    return record;
}

// Builds the row that a completed action leaves behind: no pending action, and the new state.
// `set_row_state` needs a whole record, so the work is done on a copy and just the row is
// returned; the transition, not this helper, puts it into a record.
v1::MergeParticipantRecord outcome_row(const v1::MergeOperationRecordV1& record, const std::string& member, PS state) {
    auto copy = record;
    copy.participants.at(member).pending_action.reset();
    set_row_state(copy, member, state);
    return copy.participants.at(member);
}

// `mem_a` keeps the failure that halted the operation and also carries an action, as when a retry
// is under way. A good outcome for this one row can therefore remove the cause of the halt.
v1::MergeOperationRecordV1 halted_with_pending() {
    auto record = test::halted_record();
    auto& row = record.participants.at("mem_a");
    row.pending_action = test::fast_forward_action(row);
    return record;
}

// A conflicted participant whose resolution is about to be committed. The fast-forward action
// supplies the common fields; kind, expected result and commit spec are then changed together so
// that the action consistently describes a commit.
v1::MergeOperationRecordV1 executing_resolving() {
    auto record = executing_conflicted();
    auto& row = record.participants.at("mem_a");
    row.pending_action = test::fast_forward_action(row);
    row.pending_action->kind = v1::PendingMergeActionKind::ResolveConflict;
    row.pending_action->expected_result = v1::PendingMergeExpectedResult::Commit;
    v1::PendingCommitSpec spec;
    // Forty hex digits, the length of a SHA-1 object id in Git. No such tree has to exist, since
    // these tests open no repository.
    spec.tree_oid = std::string(40, '3');
    spec.author = v1::PendingGitSignature{"Ada", "ada@example.org", 1765670400, 60, {}};
    spec.committer = spec.author;
    row.pending_action->commit_spec = spec;
    return record;
}

// Builds the failed row for a failure payload. `keep_pending` tells the two kinds of failure
// apart: true when an action already recorded has failed and stays owned by the row, false when
// preparing one failed and there is nothing to keep.
v1::MergeParticipantRecord failed_row(const v1::MergeOperationRecordV1& record, const std::string& member,
                                      bool keep_pending) {
    auto row = record.participants.at(member);
    // Saved before the state change, so the result doesn't depend on what `set_row_state` does to
    // the pending action.
    auto pending = row.pending_action;
    auto copy = record;
    set_row_state(copy, member, PS::Failed);
    // Replaces the whole row, so the error and the pending action must be set after this line or
    // they would be lost.
    row = copy.participants.at(member);
    row.error = v1::MergeRecordError{model::ErrorCode::GitCommandFailed, "merge refused", std::nullopt};
    row.pending_action = keep_pending ? pending : std::nullopt;
    return row;
}

// A transition built from tokens bound to `issued`; applied to `applied`.
using Build = std::function<V1Transition(const StoredV1Record& issued)>;

// One accepted transition. `build` is called later with a snapshot of the test's choosing, which
// lets the same case be run with matching and with outdated tokens. `state` is the state expected
// after the transition, not before it.
struct TransitionCase {
    const char* name;
    v1::MergeOperationRecordV1 predecessor;
    Build build;
    OS state;
};

// The accepted transitions, each with a predecessor that meets its preconditions. The results of
// `issue` are dereferenced unchecked, so a new case must use labels and a payload that `issue`
// accepts.
std::vector<TransitionCase> transition_cases() {
    using OT = OperationTransition;
    // Wraps a transition alternative in the two outer types. The builders capture this lambda by
    // value because they are returned in the table and run after this function has ended; a
    // capture by reference would dangle.
    const auto op = [](auto variant) { return V1Transition{OperationTransition{std::move(variant)}}; };
    return {
        {"resume execution", test::awaiting_record(), [=](const StoredV1Record&) { return op(OT::ResumeExecution{}); },
         OS::Executing},
        {"await resolution", executing_conflicted(), [=](const StoredV1Record&) { return op(OT::AwaitResolution{}); },
         OS::AwaitingResolution},
        {"halt execution", executing_failed(), [=](const StoredV1Record&) { return op(OT::HaltExecution{}); },
         OS::Halted},
        {"enter finalizing", executing_integrated(),
         [=](const StoredV1Record& s) {
             // The strings bind the token to a subject, a transition and a status word. They are
             // part of the check: a token issued under another transition's label is refused, as
             // the refusal table shows.
             return op(OT::EnterFinalizing{
                 *VerifiedParticipants::issue(AuthorityIssuer(s), "@operation", "enter_finalizing", "executing", Unit{})});
         },
         OS::Finalizing},
        {"begin preservation", test::awaiting_record(),
         [=](const StoredV1Record& s) {
             // An entry token is tied to the snapshot and also to the record from which
             // preservation starts. Nothing is applied beforehand here, so that record is the
             // snapshot's own.
             return op(OT::BeginPreservation{test::preservation_entry_token(s, s.record)});
         },
         OS::Preserving},
        {"begin rollback", test::halted_record(),
         [=](const StoredV1Record& s) {
             // `Direct` suits a rollback entered from a state other than `Preserving`. The refusal
             // table shows that the same halted record doesn't accept a `FromPreserving` entry.
             return op(OT::BeginRollback{test::rollback_entry_token(s, s.record, RollbackEntryOrigin::Direct)});
         },
         OS::RollingBack},
        {"begin rollback from preserving", test::preserving_record(),
         [=](const StoredV1Record& s) {
             // Leaving `Preserving` takes the other origin, together with a publication handoff
             // fact. A `Direct` entry from this same record is refused.
             return op(OT::BeginRollback{
                 test::rollback_entry_token(s, s.record, RollbackEntryOrigin::FromPreserving, PublicationHandoffFact{})});
         },
         OS::RollingBack},
        {"publication complete", test::finalizing_published_record(),
         [=](const StoredV1Record& s) {
             return op(OT::PublicationComplete{*OperationCompletionProof::issue(
                 AuthorityIssuer(s), "@operation", "publication_complete", "verified", Unit{})});
         },
         OS::Completed},
        {"rollback exhausted", rolling_back_aborted(),
         [=](const StoredV1Record& s) {
             return op(OT::RollbackExhausted{*VerifiedRollbackExhausted::issue(
                 AuthorityIssuer(s), "@operation", "rollback_exhausted", "cursor_verified", RollbackExhaustedPayload{})});
         },
         OS::Aborted},
        {"enter recovery", test::executing_record(),
         [](const StoredV1Record& s) {
             // The origin in the proof names the state the operation is in now, `Executing`, so
             // that a later resume knows where to return.
             return V1Transition{RecoveryTransition{RecoveryTransition::EnterRecovery{*RecoveryEntryProof::issue(
                 AuthorityIssuer(s), "@operation", "enter_recovery", "ambiguous", v1::RecoveryOriginStateV1::Executing)}}};
         },
         OS::RecoveryRequired},
        {"resume recovery", test::recovery_record(test::halted_record(), v1::RecoveryOriginStateV1::Halted),
         [](const StoredV1Record& s) {
             // The origin in the proof repeats the one stored in the recovery record, and it is
             // also the state reached. Naming `Executing` here would be refused.
             return V1Transition{RecoveryTransition{RecoveryTransition::ResumeRecovery{*VerifiedRecoveryOrigin::issue(
                 AuthorityIssuer(s), "@operation", "resume_recovery", "verified", v1::RecoveryOriginStateV1::Halted)}}};
         },
         OS::Halted},
        {"freeze acceptance", test::finalizing_record(),
         [](const StoredV1Record& s) {
             // The workspace is borrowed from the completed fixture. Reading it out of a temporary
             // is fine because the temporary lives until the end of the full expression, after
             // `issue` has returned. Freezing leaves the state at `Finalizing`; completion is a
             // separate transition.
             return V1Transition{AcceptanceTransition{*PreparedAcceptedWorkspace::issue(
                 AuthorityIssuer(s), "@operation", "freeze_acceptance", "prepared",
                 *test::completed_record().accepted_workspace)}};
         },
         OS::Finalizing},
        {"record operation drift", test::executing_record(),
         [](const StoredV1Record& s) {
             // Drift is noted on the record without moving the operation, so the expected state
             // equals the predecessor's.
             return V1Transition{DriftTransition{DriftTransition::RecordOperationDrift{*BoundOperationDrift::issue(
                 AuthorityIssuer(s), "@operation", "record_drift", "observed",
                 v1::OperationDrift{v1::OperationDriftKind::BaselineLockChanged, "lock moved"})}}};
         },
         OS::Executing},
        {"prepare participant", test::executing_record(),
         [](const StoredV1Record& s) {
             // The payload carries the whole intended row, so it is built from a copy of the
             // current one with just the action added.
             auto row = s.record.participants.at("mem_a");
             row.pending_action = test::fast_forward_action(row);
             return participant_transition(ParticipantTransition::PrepareParticipant{*PreparedParticipantAction::issue(
                 AuthorityIssuer(s), "mem_a", "prepare_participant", "prepared", ParticipantActionPayload{"mem_a", row})});
         },
         OS::Executing},
        {"record outcome", executing_with_pending(),
         [](const StoredV1Record& s) {
             // `FastForwarded` fits the fast-forward action that the predecessor holds. The
             // operation stays in `Executing`, as other participants may still have work to do.
             return participant_transition(ParticipantTransition::RecordOutcome{*VerifiedParticipantOutcome::issue(
                 AuthorityIssuer(s), "mem_a", "participant_outcome", "completed",
                 ParticipantActionPayload{"mem_a", outcome_row(s.record, "mem_a", PS::FastForwarded)})});
         },
         OS::Executing},
        {"resume with outcome", halted_with_pending(),
         [](const StoredV1Record& s) {
             // The proof has the same type and labels as for `RecordOutcome`; what differs is the
             // wrapper. It resumes the operation because the merged row replaces the failure that
             // had halted it.
             return participant_transition(ParticipantTransition::ResumeWithOutcome{*VerifiedParticipantOutcome::issue(
                 AuthorityIssuer(s), "mem_a", "participant_outcome", "completed",
                 ParticipantActionPayload{"mem_a", outcome_row(s.record, "mem_a", PS::Merged)})});
         },
         OS::Executing},
        {"rollback with outcome", halted_with_pending(),
         [](const StoredV1Record& s) {
             auto row = outcome_row(s.record, "mem_a", PS::Merged);
             // The outcome and the rollback entry happen in one transition, so the entry token
             // must describe the record with the outcome already in it. Both tokens are still
             // issued from `s`, the record that is really stored; issuing the entry for `s.record`
             // would describe a row that the outcome replaces.
             auto anticipated = s.record;
             anticipated.participants.at("mem_a") = row;
             return participant_transition(ParticipantTransition::RollbackWithOutcome{
                 *VerifiedParticipantOutcome::issue(AuthorityIssuer(s), "mem_a", "participant_outcome", "completed",
                                                    ParticipantActionPayload{"mem_a", row}),
                 test::rollback_entry_token(s, anticipated, RollbackEntryOrigin::Direct)});
         },
         OS::RollingBack},
        {"preserve with outcome", halted_with_pending(),
         [](const StoredV1Record& s) {
             auto row = outcome_row(s.record, "mem_a", PS::Merged);
             // As for the rollback with outcome: preservation starts from the record with the
             // merged row, so the entry token is issued for that one.
             auto anticipated = s.record;
             anticipated.participants.at("mem_a") = row;
             return participant_transition(ParticipantTransition::PreserveWithOutcome{
                 *VerifiedParticipantOutcome::issue(AuthorityIssuer(s), "mem_a", "participant_outcome", "completed",
                                                    ParticipantActionPayload{"mem_a", row}),
                 test::preservation_entry_token(s, anticipated)});
         },
         OS::Preserving},
        {"preparation failure", test::executing_record(),
         [](const StoredV1Record& s) {
             // A failure that halts the operation also names the members that come after the
             // failed one, here `mem_b` and `@root`. The list must be complete: the refusal table
             // drops `mem_b` and expects a refusal. No action had been recorded, so the row keeps
             // none.
             return participant_transition(ParticipantTransition::PreparationFailure{*PreparedFailureHaltBatch::issue(
                 AuthorityIssuer(s), "mem_a", "preparation_failure", "verified",
                 ParticipantFailurePayload{"mem_a", failed_row(s.record, "mem_a", false), {"mem_b", "@root"}})});
         },
         OS::Halted},
        {"owned retry failure", executing_with_pending(),
         [](const StoredV1Record& s) {
             // The action recorded earlier stays on the failed row, so it can still be retried or
             // given an outcome later. Apart from that and the label, this matches the preparation
             // failure.
             return participant_transition(ParticipantTransition::OwnedRetryFailure{*PreparedFailureHaltBatch::issue(
                 AuthorityIssuer(s), "mem_a", "owned_retry_failure", "verified",
                 ParticipantFailurePayload{"mem_a", failed_row(s.record, "mem_a", true), {"mem_b", "@root"}})});
         },
         OS::Halted},
        {"owned retry failing again while halted", [] {
             // Makes the stored error differ from the "merge refused" of the new row, so the case
             // covers a second failure replacing a first and not an identical row.
             auto record = halted_with_pending();
             record.participants.at("mem_a").error->message = "first failure";
             return record;
         }(),
         [](const StoredV1Record& s) {
             // The operation is already halted, so this failure names no later members, unlike the
             // same failure from `Executing`.
             return participant_transition(ParticipantTransition::OwnedRetryFailure{*PreparedFailureHaltBatch::issue(
                 AuthorityIssuer(s), "mem_a", "owned_retry_failure", "verified",
                 ParticipantFailurePayload{"mem_a", failed_row(s.record, "mem_a", true), {}})});
         },
         OS::Halted},
        {"owned resolution failure", executing_resolving(),
         [](const StoredV1Record& s) {
             // Only the error is added. The row keeps its state and its commit action and doesn't
             // go through `failed_row`, because a refused commit leaves the conflict as it was.
             auto row = s.record.participants.at("mem_a");
             row.error = v1::MergeRecordError{model::ErrorCode::GitCommandFailed, "commit refused", std::nullopt};
             return participant_transition(ParticipantTransition::OwnedResolutionFailure{*PreparedFailureHaltBatch::issue(
                 AuthorityIssuer(s), "mem_a", "owned_resolution_failure", "verified",
                 ParticipantFailurePayload{"mem_a", row, {}})});
         },
         OS::Halted},
        {"rollback with abandonment", executing_with_pending(),
         [](const StoredV1Record& s) {
             // Two proofs are needed: that the action never started, and that rollback may begin.
             // The second is issued for the record without the action, since the transition
             // removes it in the same step.
             return V1Transition{ParticipantTransition{ParticipantTransition::RollbackWithAbandonment{
                 *VerifiedParticipantNotStarted::issue(AuthorityIssuer(s), "mem_a"),
                 test::rollback_entry_token(s, without_pending(s.record), RollbackEntryOrigin::Direct)}}};
         },
         OS::RollingBack},
        {"preserve with abandonment", executing_with_pending(),
         [](const StoredV1Record& s) {
             // The counterpart for preservation, again with an entry token for the record after
             // the action is gone.
             return V1Transition{ParticipantTransition{ParticipantTransition::PreserveWithAbandonment{
                 *VerifiedParticipantNotStarted::issue(AuthorityIssuer(s), "mem_a"),
                 test::preservation_entry_token(s, without_pending(s.record))}}};
         },
         OS::Preserving},
        {"record no-mutation abort", rolling_back_untouched_root(),
         [](const StoredV1Record& s) {
             // Marks one participant as done within the rollback; the operation stays in
             // `RollingBack` until `RollbackExhausted` ends it.
             return V1Transition{ParticipantTransition{
                 ParticipantTransition::RecordNoMutationAbort{*VerifiedNoMutationAbort::issue(AuthorityIssuer(s), "@root")}}};
         },
         OS::RollingBack},
    };
}

// Runs each case with tokens of the very snapshot it is applied to, then checks what should hold
// for any successor: expected state, current writer version, validity and a link to its
// predecessor.
TEST(Reducer, EachTransitionGivesAValidRecord) {
    for (const TransitionCase& c : transition_cases()) {
        auto predecessor = c.predecessor;
        predecessor.writer_version = "1.0.9";  // an older writer's record is upgraded
        // Taken after the version is changed, so the snapshot's hash and the tokens issued from it
        // belong to the older-looking record.
        const StoredV1Record snapshot = test::snapshot_of(predecessor);
        auto prepared = transition::prepare(kLease, snapshot, c.build(snapshot));
        // The error is read without a check because GoogleTest evaluates the streamed message only
        // when the assertion has failed, and then there is an error to read.
        ASSERT_TRUE(prepared.has_value()) << c.name << ": " << prepared.error().message();
        EXPECT_EQ(prepared->record.state, c.state) << c.name;
        EXPECT_EQ(prepared->record.writer_version, current_writer_version()) << c.name;
        EXPECT_TRUE(v1::validate_v1_record(prepared->record).has_value()) << c.name;
        // The prepared result names the source it was computed from, which ties it to this one
        // stored version of the record.
        EXPECT_EQ(prepared->predecessor_sha256, snapshot.source_sha256) << c.name;
    }
}

// Tokens must not outlive the snapshot they were issued for, even if the later record would allow
// the same transition.
TEST(Reducer, TokensOfAnEarlierSnapshotAreRefused) {
    for (const TransitionCase& c : transition_cases()) {
        const StoredV1Record snapshot = test::snapshot_of(c.predecessor);
        auto earlier_record = c.predecessor;
        // The version is the one field that sets the two records apart. States and rows are the
        // same, so a refusal can come only from the token's binding to its snapshot.
        earlier_record.writer_version = "1.0.13";
        const StoredV1Record earlier = test::snapshot_of(earlier_record);
        const V1Transition transition = c.build(earlier);
        // `ResumeExecution`, `AwaitResolution` and `HaltExecution` are built without looking at
        // the snapshot they are given, so it makes no difference which one that was, and they must
        // still succeed.
        const bool authorised = transition.kind_number() > 2;  // the first three need no token
        auto prepared = transition::prepare(kLease, snapshot, transition);
        if (!authorised) {
            EXPECT_TRUE(prepared.has_value()) << c.name;
            continue;
        }
        // An `ASSERT` leaves the test at the first failing case, so cases after it in the table
        // are not run. It is needed here because the next lines read the error.
        ASSERT_FALSE(prepared.has_value()) << c.name;
        EXPECT_EQ(prepared.error().message(), "v1 transition predecessor or authority mismatch") << c.name;
        EXPECT_EQ(prepared.error().code(), model::ErrorCode::MergeRecoveryRequired) << c.name;
        // A refusal must leave the caller's snapshot as it was.
        EXPECT_EQ(snapshot.record, c.predecessor) << c.name;
    }
}

// Each case uses tokens of the right snapshot, so the binding is not what fails. The refusals
// share one message with outdated tokens, and the test can't tell which check fired; a new case
// should therefore break one precondition and satisfy the rest.
TEST(Reducer, PreconditionsRefuse) {
    using OT = OperationTransition;
    const auto op = [](auto variant) { return V1Transition{OperationTransition{std::move(variant)}}; };
    auto halted_with_row = test::halted_record();
    // With `mem_b` still planned there is work left to execute, so the operation may not yet wait
    // for a resolution.
    auto one_planned = executing_conflicted();
    set_row_state(one_planned, "mem_b", PS::Planned);
    // A conflict alone calls for resolution, not for a halt, so `HaltExecution` finds no cause in
    // these rows.
    auto conflicted_no_error = executing_conflicted();
    auto missing_selected = executing_integrated();
    missing_selected.selected_targets.push_back("mem_z");
    // Like `TransitionCase` but without an expected state, since a refusal yields no record.
    struct Refusal {
        const char* name;
        v1::MergeOperationRecordV1 predecessor;
        Build build;
    };
    const Refusal refusals[] = {
        {"await with a planned participant", one_planned, [=](const StoredV1Record&) { return op(OT::AwaitResolution{}); }},
        {"halt without a halt cause", conflicted_no_error, [=](const StoredV1Record&) { return op(OT::HaltExecution{}); }},
        {"finalize with a conflicted participant", executing_conflicted(),
         [=](const StoredV1Record& s) {
             // The same token call as in the accepted case. The rows decide: a valid proof doesn't
             // override what the record itself shows.
             return op(OT::EnterFinalizing{
                 *VerifiedParticipants::issue(AuthorityIssuer(s), "@operation", "enter_finalizing", "executing", Unit{})});
         }},
        {"rollback from preserving with a direct entry", test::preserving_record(),
         [=](const StoredV1Record& s) {
             // `Preserving` demands an entry that says it came from there.
             return op(OT::BeginRollback{test::rollback_entry_token(s, s.record, RollbackEntryOrigin::Direct)});
         }},
        {"rollback from halted with a preserving entry", test::halted_record(),
         [=](const StoredV1Record& s) {
             // The reverse mismatch: the entry claims to come from `Preserving` while the record
             // is halted.
             return op(OT::BeginRollback{test::rollback_entry_token(s, s.record, RollbackEntryOrigin::FromPreserving)});
         }},
        {"rollback anticipating another record", test::halted_record(),
         [=](const StoredV1Record& s) {
             // The token is bound to the halted snapshot but describes the awaiting record, so the
             // two disagree about what would be rolled back.
             return op(OT::BeginRollback{test::rollback_entry_token(s, test::awaiting_record(), RollbackEntryOrigin::Direct)});
         }},
        {"recovery from rolling back without a journal row", test::rolling_back_record(),
         [](const StoredV1Record& s) {
             // The origin agrees with the record's state, so the refusal doesn't rest on a wrong
             // origin.
             return V1Transition{RecoveryTransition{RecoveryTransition::EnterRecovery{*RecoveryEntryProof::issue(
                 AuthorityIssuer(s), "@operation", "enter_recovery", "ambiguous", v1::RecoveryOriginStateV1::RollingBack)}}};
         }},
        {"recovery from completed", test::completed_record(),
         [](const StoredV1Record& s) {
             return V1Transition{RecoveryTransition{RecoveryTransition::EnterRecovery{*RecoveryEntryProof::issue(
                 AuthorityIssuer(s), "@operation", "enter_recovery", "ambiguous", v1::RecoveryOriginStateV1::Finalizing)}}};
         }},
        {"resume recovery to another origin", test::recovery_record(test::halted_record(), v1::RecoveryOriginStateV1::Halted),
         [](const StoredV1Record& s) {
             // The record stores `Halted` as its origin, so a proof for `Executing` would resume
             // into a state the operation was not in.
             return V1Transition{RecoveryTransition{RecoveryTransition::ResumeRecovery{*VerifiedRecoveryOrigin::issue(
                 AuthorityIssuer(s), "@operation", "resume_recovery", "verified", v1::RecoveryOriginStateV1::Executing)}}};
         }},
        {"freeze with a publication already present", test::finalizing_published_record(),
         [](const StoredV1Record& s) {
             auto record = s.record;
             // The payload is the workspace that the record already holds. Even an identical value
             // is refused, so a caller can't simply repeat the freeze.
             return V1Transition{AcceptanceTransition{*PreparedAcceptedWorkspace::issue(
                 AuthorityIssuer(s), "@operation", "freeze_acceptance", "prepared", *record.accepted_workspace)}};
         }},
        {"clear an operation drift with another message", test::executing_record(),
         [](const StoredV1Record& s) {
             return V1Transition{DriftTransition{DriftTransition::ClearOperationDrift{*BoundOperationDrift::issue(
                 AuthorityIssuer(s), "@operation", "clear_drift", "verified",
                 v1::OperationDrift{v1::OperationDriftKind::BaselineLockChanged, "other"})}}};
         }},
        {"no-mutation abort of a conflicted participant", [] {
             auto record = test::rolling_back_record();
             return record;
         }(),
         [](const StoredV1Record& s) {
             return V1Transition{ParticipantTransition{
                 ParticipantTransition::RecordNoMutationAbort{*VerifiedNoMutationAbort::issue(AuthorityIssuer(s), "mem_a")}}};
         }},
        {"abandonment without a pending action", test::executing_record(),
         [](const StoredV1Record& s) {
             // The entry token is right for this record, because there is no action whose removal
             // it would have to anticipate. What is missing is the action to abandon.
             return V1Transition{ParticipantTransition{ParticipantTransition::RollbackWithAbandonment{
                 *VerifiedParticipantNotStarted::issue(AuthorityIssuer(s), "mem_a"),
                 test::rollback_entry_token(s, s.record, RollbackEntryOrigin::Direct)}}};
         }},
        {"outcome that clears the halt recorded without resuming", [] {
             auto record = halted_with_pending();
             return record;
         }(),
         [](const StoredV1Record& s) {
             // The same proof that `ResumeWithOutcome` accepts. Merely recording it would leave
             // the operation halted with nothing left to justify the halt, so the resuming form
             // has to be used.
             return participant_transition(ParticipantTransition::RecordOutcome{*VerifiedParticipantOutcome::issue(
                 AuthorityIssuer(s), "mem_a", "participant_outcome", "completed",
                 ParticipantActionPayload{"mem_a", outcome_row(s.record, "mem_a", PS::Merged)})});
         }},
        {"resume while another halt cause remains", [] {
             auto record = halted_with_pending();
             // The good outcome for `mem_a` clears one failure, but the failed root still stands,
             // so execution may not resume.
             set_row_state(record, "@root", PS::Failed);
             return record;
         }(),
         [](const StoredV1Record& s) {
             return participant_transition(ParticipantTransition::ResumeWithOutcome{*VerifiedParticipantOutcome::issue(
                 AuthorityIssuer(s), "mem_a", "participant_outcome", "completed",
                 ParticipantActionPayload{"mem_a", outcome_row(s.record, "mem_a", PS::Merged)})});
         }},
        {"abandonment with a from-preserving entry", executing_with_pending(),
         [](const StoredV1Record& s) {
             // The anticipated record is correct, with the action removed; only the origin is
             // wrong, as the operation is executing.
             return participant_transition(ParticipantTransition::RollbackWithAbandonment{
                 *VerifiedParticipantNotStarted::issue(AuthorityIssuer(s), "mem_a"),
                 test::rollback_entry_token(s, without_pending(s.record), RollbackEntryOrigin::FromPreserving)});
         }},
        {"failure naming the wrong later members", test::executing_record(),
         [](const StoredV1Record& s) {
             // `mem_b` is left out of the later members. The full list, `mem_b` and `@root`, is
             // accepted in the transition table.
             return participant_transition(ParticipantTransition::PreparationFailure{*PreparedFailureHaltBatch::issue(
                 AuthorityIssuer(s), "mem_a", "preparation_failure", "verified",
                 ParticipantFailurePayload{"mem_a", failed_row(s.record, "mem_a", false), {"@root"}})});
         }},
        {"failure under another failure's label", test::executing_record(),
         [](const StoredV1Record& s) {
             // The payload equals the accepted one; only the label belongs to another failure. The
             // C++ type of the batch is the same for both, so the label is what separates them.
             return participant_transition(ParticipantTransition::PreparationFailure{*PreparedFailureHaltBatch::issue(
                 AuthorityIssuer(s), "mem_a", "owned_retry_failure", "verified",
                 ParticipantFailurePayload{"mem_a", failed_row(s.record, "mem_a", false), {"mem_b", "@root"}})});
         }},
        {"no-mutation abort of a merged participant", [] {
             auto record = rolling_back_aborted();
             // A merged root has been changed, so its rollback can't be recorded as having had
             // nothing to undo.
             set_row_state(record, "@root", PS::Merged);
             return record;
         }(),
         [](const StoredV1Record& s) {
             return participant_transition(ParticipantTransition::RecordNoMutationAbort{
                 *VerifiedNoMutationAbort::issue(AuthorityIssuer(s), "@root")});
         }},
        // The no-mutation proof is not a not-started proof: labels tell them apart.
        {"abandonment carrying a no-mutation proof's binding", executing_with_pending(),
         [](const StoredV1Record& s) {
             // Bound by hand because `issue` takes no labels for this proof. Both proofs hold just
             // a member name, so the value compiles and looks right; the refusal has to come from
             // the labels.
             auto bound = BoundValue<std::string>::bind(s, "mem_a", "record_no_mutation_abort", "cursor_verified",
                                                        std::string("mem_a"));
             return V1Transition{ParticipantTransition{ParticipantTransition::RollbackWithAbandonment{
                 VerifiedParticipantNotStarted{std::move(*bound)},
                 test::rollback_entry_token(s, without_pending(s.record), RollbackEntryOrigin::Direct)}}};
         }},
    };
    for (const Refusal& c : refusals) {
        const StoredV1Record snapshot = test::snapshot_of(c.predecessor);
        auto prepared = transition::prepare(kLease, snapshot, c.build(snapshot));
        ASSERT_FALSE(prepared.has_value()) << c.name;
        EXPECT_EQ(prepared.error().message(), "v1 transition predecessor or authority mismatch") << c.name;
    }
}

// A participant's drift row is found by its identity and by its occurrence among rows of that
// identity. With one row stored, occurrence 0 replaces it, 1 appends a second, and 2 would leave a
// gap and is refused.
TEST(Reducer, DriftRowsByIdentityAndOccurrence) {
    auto record = test::executing_record();
    v1::ParticipantDrift row;
    row.kind = v1::ParticipantDriftKind::HeadAdvanced;
    row.message = "first";
    row.expected_head = std::string(40, 'a');
    row.live_head = std::string(40, 'b');
    record.participants.at("mem_a").drift = {row};
    const StoredV1Record snapshot = test::snapshot_of(record);
    const auto record_drift = [&](std::uint64_t occurrence, std::string message) {
        auto drift = row;
        drift.message = std::move(message);
        // The identity is taken after the message has changed. It must still match the stored row,
        // which shows that the message is not part of the identity.
        ParticipantDriftPayload payload{"mem_a", ParticipantDriftIdentity::of(drift, occurrence), drift};
        return V1Transition{DriftTransition{DriftTransition::RecordParticipantDrift{*BoundParticipantDrift::issue(
            AuthorityIssuer(snapshot), "mem_a", "record_drift", "observed", payload)}}};
    };
    auto replaced = transition::prepare(kLease, snapshot, record_drift(0, "again"));
    ASSERT_TRUE(replaced.has_value()) << replaced.error().message();
    ASSERT_EQ(replaced->record.participants.at("mem_a").drift.size(), 1U);
    EXPECT_EQ(replaced->record.participants.at("mem_a").drift[0].message, "again");
    // Applied to the original snapshot, not to the result above, because `prepare` returns a new
    // record. The count is thus one stored row plus one, which is 2.
    auto appended = transition::prepare(kLease, snapshot, record_drift(1, "second"));
    ASSERT_TRUE(appended.has_value());
    EXPECT_EQ(appended->record.participants.at("mem_a").drift.size(), 2U);
    EXPECT_FALSE(transition::prepare(kLease, snapshot, record_drift(2, "third")).has_value());
}

// Operation drift has no occurrence number: the kind alone is the key. A second
// `BaselineLockChanged` takes the place of the first, so one entry remains and "old" becomes
// "new".
TEST(Reducer, OperationDriftKeepsOneEntryPerKind) {
    auto record = test::executing_record();
    record.operation_drift = {{v1::OperationDriftKind::BaselineLockChanged, "old"}};
    const StoredV1Record snapshot = test::snapshot_of(record);
    auto prepared = transition::prepare(
        kLease, snapshot,
        V1Transition{DriftTransition{DriftTransition::RecordOperationDrift{*BoundOperationDrift::issue(
            AuthorityIssuer(snapshot), "@operation", "record_drift", "observed",
            v1::OperationDrift{v1::OperationDriftKind::BaselineLockChanged, "new"})}}});
    ASSERT_TRUE(prepared.has_value()) << prepared.error().message();
    ASSERT_EQ(prepared->record.operation_drift.size(), 1U);
    EXPECT_EQ(prepared->record.operation_drift[0].message, "new");
}

TEST(Prepare, LeaseMustCoverTheSnapshot) {
    const StoredV1Record snapshot = test::snapshot_of(test::awaiting_record());
    // A transition without a token, on a record that allows it, so that the lease is the only
    // thing left to refuse.
    const auto resume = [] { return V1Transition{OperationTransition{OperationTransition::ResumeExecution{}}}; };
    // One root beside the workspace and one above it. The parent encloses the record's path and is
    // refused all the same, so enclosing the path is not enough.
    for (const test::RootLease& lease : {test::RootLease{"/work/other"}, test::RootLease{"/work"}}) {
        auto prepared = transition::prepare(lease, snapshot, resume());
        ASSERT_FALSE(prepared.has_value());
        EXPECT_EQ(prepared.error().message(), "v1 transition rejected: mutation lease does not cover the checked record");
    }
    auto outside = snapshot;
    // The opposite mismatch: the lease stays right and the path from which the record was opened
    // lies outside its root.
    outside.open_path = "/work/elsewhere/merge-1.yaml";
    EXPECT_FALSE(transition::prepare(kLease, outside, resume()).has_value());
}

TEST(Reducer, ResumeChangesOnlyStateAndWriterVersion) {
    const auto record = test::awaiting_record();
    const StoredV1Record snapshot = test::snapshot_of(record);
    auto prepared = transition::prepare(kLease, snapshot, V1Transition{OperationTransition{OperationTransition::ResumeExecution{}}});
    ASSERT_TRUE(prepared.has_value());
    auto expected = record;
    expected.state = OS::Executing;
    // Compares the whole record, so a change to any other compared field fails the test.
    // `expected` keeps the fixture's writer version while `prepare` writes the current one, so the
    // two agree only if the fixture already carries the current version.
    EXPECT_EQ(prepared->record, expected);
}

}  // namespace
}  // namespace qvt::merge::lifecycle

namespace qvt::merge::lifecycle {
namespace {

using namespace authority;

// An abort that meets a participant action which never started: dispatch, observation, the
// resolver and the reducer, with the not-started proof as the abandonment's authority.
TEST(AbortPath, AbandonmentOfAnUnstartedActionReachesRollingBack) {
    auto record = test::executing_record();
    auto& row = record.participants.at("mem_a");
    row.pending_action = test::fast_forward_action(row);
    const StoredV1Record snapshot = test::snapshot_of(record);

    // The abort can't go straight to a transition while an action is pending, because its real
    // outcome is unknown. The dispatcher asks for an observation of that participant first.
    auto next = dispatcher::next_action(snapshot, V1LifecycleRequest::Abort);
    ASSERT_TRUE(next.has_value());
    // `get_if` gives null for another alternative, so the assertion on the next line must come
    // before `request` is used.
    auto* request = std::get_if<BoundObservationRequest>(&next->value);
    ASSERT_NE(request, nullptr);
    ASSERT_EQ(request->key().kind, (ObservationKind{ObservationKind::Kind::ParticipantAction, "mem_a"}));

    auto cleared = record;
    cleared.participants.at("mem_a").pending_action.reset();
    EntryFact entry;
    entry.kind = EntryFact::Kind::Rollback;
    // Issued for the record without the action, while still bound to the stored snapshot, just as
    // in the table's abandonment case.
    entry.rollback = test::rollback_entry_token(snapshot, cleared, RollbackEntryOrigin::Direct);
    auto not_started = VerifiedParticipantNotStarted::issue(AuthorityIssuer(snapshot), "mem_a");
    ASSERT_TRUE(not_started.has_value());
    // The observation is tied to the snapshot and to the dispatcher's request, so it answers that
    // question only. Rollback entry and not-started proof travel together because the transition
    // needs both.
    auto exact = BoundExactObservation::issue(
        snapshot, *request, ExactObservationFact{ExactObservationFact::Abandonment{entry, std::move(*not_started)}});
    ASSERT_TRUE(exact.has_value());

    auto outcome = resolver::resolve_observation(snapshot, V1LifecycleRequest::Abort, *request, std::move(*exact),
                                                 std::nullopt);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
    auto* transition = std::get_if<ResolverOutcome::Transition>(&outcome->value);
    ASSERT_NE(transition, nullptr);
    // Fixes which transition the resolver chose. The resulting state would not tell, as several
    // transitions lead to `RollingBack`.
    EXPECT_EQ(transition->transition.kind_number(), 13);

    auto prepared = transition::prepare(test::RootLease{"/work/ws"}, snapshot, std::move(transition->transition));
    ASSERT_TRUE(prepared.has_value()) << prepared.error().message();
    EXPECT_EQ(prepared->record.state, v1::OperationState::RollingBack);
    // The state and the removal of the action must arrive in the same record; a rollback that
    // still held the action would leave its fate open.
    EXPECT_FALSE(prepared->record.participants.at("mem_a").pending_action.has_value());
    EXPECT_EQ(prepared->effect.retired()->size(), 1U);
}

}  // namespace
}  // namespace qvt::merge::lifecycle
