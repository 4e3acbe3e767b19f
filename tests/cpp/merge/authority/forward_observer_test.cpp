/*
 * Runs the forward observer against real git repositories and checks what it reports for a merge
 * record and what the resolver then decides. A test builds a workspace, writes its commits into a
 * record, takes a snapshot and a bound request from it, observes, and in most cases passes the
 * result on to the resolver. The record says what should be the case and the repository what is,
 * so the tests move one while holding the other still. Observing does not carry out an action:
 * where a step has to have happened, the test runs the git command itself.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "filesystem/native.hpp"
#include "git/git2_repository.hpp"
#include "merge/authority/forward_observer.hpp"
#include "merge/authority/resolver.hpp"
#include "member_repos.hpp"
#include "support/merge_records.hpp"
#include "support/quoted_commands.hpp"

namespace qvt::merge::authority::forward {
namespace {

using namespace qvt::test::member_repos;
using model::ErrorCode;
using OK = ObservationKind::Kind;
using PS = mv1::ParticipantState;
using PT = ParticipantTransition;
using Kind = mv1::PendingMergeActionKind;

const std::string kA = "apps/a";

// Real libgit2 and native file access, not fakes. Neither is tied to a workspace, so one instance
// can serve several workspaces in a test.
struct Live {
    git::Git2Repository git = git::Git2Repository::create();
    filesystem::FileSystemPtr files = filesystem::NativeFileSystem::create();
};

// The executing record of the test data with mem_a at a real repository merging `source` into
// main at `before`; mem_b and @root stay planned.
mv1::MergeOperationRecordV1 record_for(const std::string& before, const std::string& source,
                                       mv1::MergeExecutionMode mode = mv1::MergeExecutionMode::Normal) {
    // The commits are copied into the row unchecked, which lets a test record a commit that the
    // repository does not have. The target branch is fixed to main, so the workspace must have its
    // work there.
    mv1::MergeOperationRecordV1 record = test::executing_record();
    record.mode = mode;
    mv1::MergeParticipantRecord& row = record.participants.at("mem_a");
    row.target_branch = "main";
    row.before_commit = before;
    row.source_commit = source;
    return record;
}

// Keeps the snapshot and the request next to the result, because the resolver has to be given the
// same ones the observation was made with.
struct Observed {
    StoredV1Record snapshot;
    std::optional<BoundObservationRequest> request;
    // Starts as an error, so an observation that was not made reads as a failure and not as an
    // empty success.
    model::Result<BoundExactObservation> exact = model::fail(ErrorCode::InternalError, "not observed");
};

Observed observe(const Live& live, const Workspace& ws, const mv1::MergeOperationRecordV1& record, OK kind,
                 bool keep_conflict_evidence = false, V1LifecycleRequest request = V1LifecycleRequest::ResumeStart) {
    Observed out{test::snapshot_of(record, ws.root()), std::nullopt, model::fail(ErrorCode::InternalError, "")};
    // Only the two participant kinds concern a member, and here that is mem_a. The other kinds get
    // an empty member id.
    ObservationKind observation{kind, kind == OK::ParticipantPreparation || kind == OK::ParticipantAction ? "mem_a" : ""};
    auto bound = BoundObservationRequest::issue(out.snapshot, request, observation);
    EXPECT_TRUE(bound.has_value());
    out.request = *bound;
    // The snapshot carries the workspace root, which is how the observer finds the member's
    // repository. The last flag but one decides whether file evidence of a conflict is kept.
    out.exact = observe_forward(live.git, *live.files, std::nullopt, out.snapshot, *out.request, keep_conflict_evidence,
                                operation::wall_clock_ms());
    return out;
}

// What the resolver makes of the observation, the run's request being ResumeStart.
ResolverOutcome resolve(Observed& observed) {
    // The observation is moved out below, so resolve can be called once per Observed. Tests that
    // look at the raw fact do so before this call.
    EXPECT_TRUE(observed.exact.has_value()) << (observed.exact ? "" : observed.exact.error().message());
    auto outcome = resolver::resolve_observation(observed.snapshot, V1LifecycleRequest::ResumeStart,
                                                 *observed.request, std::move(*observed.exact), std::nullopt);
    EXPECT_TRUE(outcome.has_value()) << (outcome ? "" : outcome.error().message());
    // A failed resolution is wrapped as a rejection. The lookups below then find no transition,
    // and the calling test fails at its own check instead of reading a missing value.
    return outcome ? std::move(*outcome) : ResolverOutcome{ResolverOutcome::Rejected{outcome.error()}, std::nullopt};
}

// Gives null both when the outcome is no transition and when it is one of another kind. The
// pointer leads into the outcome, which therefore has to outlive it.
const PT* participant_transition(const ResolverOutcome& outcome) {
    const auto* transition = std::get_if<ResolverOutcome::Transition>(&outcome.value);
    return transition ? std::get_if<PT>(&transition->transition.value) : nullptr;
}

// Two layers must match: the transition has to be a recovery transition, and that in turn has to
// be the one that enters recovery.
bool enters_recovery(const ResolverOutcome& outcome) {
    const auto* transition = std::get_if<ResolverOutcome::Transition>(&outcome.value);
    const auto* recovery = transition ? std::get_if<RecoveryTransition>(&transition->transition.value) : nullptr;
    return recovery && std::holds_alternative<RecoveryTransition::EnterRecovery>(recovery->value);
}

// The outcome row a resolver transition records for mem_a.
std::optional<mv1::MergeParticipantRecord> recorded_outcome(const ResolverOutcome& outcome) {
    // The row is returned as a copy, so this helper may be called directly on the temporary that
    // resolve returns. It is empty when the transition records no outcome.
    const PT* transition = participant_transition(outcome);
    const auto* record = transition ? std::get_if<PT::RecordOutcome>(&transition->value) : nullptr;
    if (record == nullptr) {
        return std::nullopt;
    }
    EXPECT_EQ(record->outcome.payload().member_id, "mem_a");
    return record->outcome.payload().row;
}

// ---------------------------------------------------------------------------------------------
// Preparation

TEST(ForwardObserver, PreparationFollowsTheLiveClassAndTheMode) {
    using Mode = mv1::MergeExecutionMode;
    // diverged selects the shape of the history and mode the policy applied to it. An empty
    // prepared means the observer must refuse, in which case commit_spec is not looked at.
    struct Case {
        const char* name;
        bool diverged;
        Mode mode;
        std::optional<Kind> prepared;  // none: a preparation failure
        bool commit_spec;
    };
    // The same history can give different actions. Without divergence, Normal and FfOnly prepare a
    // fast-forward and NoFf a true merge; with divergence, Normal prepares a true merge and FfOnly
    // fails.
    const std::vector<Case> cases = {
        {"fast-forward", false, Mode::Normal, Kind::FastForward, false},
        {"true merge", true, Mode::Normal, Kind::TrueMerge, true},
        {"no_ff turns a fast-forward into a true merge", false, Mode::NoFf, Kind::TrueMerge, true},
        {"ff_only refuses a true merge", true, Mode::FfOnly, std::nullopt, false},
        {"ff_only takes a fast-forward", false, Mode::FfOnly, Kind::FastForward, false},
    };
    const Live live;
    for (const Case& c : cases) {
        // A new workspace for each case keeps the branches and commits of one history out of the
        // next.
        Workspace ws;
        const std::string base = ws.init(kA);
        // The feature commit sits directly on base. If main stays at base, it can be
        // fast-forwarded to feature.
        const std::string source = ws.side_commit(kA, "feature", base, "b.txt", "feature\n");
        // The extra commit on main makes the histories diverge. It touches c.txt while feature
        // touches b.txt, so the true merge has no conflict.
        const std::string before = c.diverged ? ws.commit(kA, "c.txt", "main\n", "main work") : base;
        Observed observed = observe(live, ws, record_for(before, source, c.mode), OK::ParticipantPreparation);
        ASSERT_TRUE(observed.exact.has_value()) << c.name << ": " << observed.exact.error().message();
        const ResolverOutcome outcome = resolve(observed);
        const PT* transition = participant_transition(outcome);
        ASSERT_NE(transition, nullptr) << c.name;
        if (c.prepared) {
            const auto* prepare = std::get_if<PT::PrepareParticipant>(&transition->value);
            ASSERT_NE(prepare, nullptr) << c.name;
            const mv1::MergeParticipantRecord& row = prepare->proof.payload().row;
            ASSERT_TRUE(row.pending_action.has_value()) << c.name;
            EXPECT_EQ(row.pending_action->kind, *c.prepared) << c.name;
            // A fast-forward only moves the branch, while a true merge creates a commit, so only
            // the latter has to fix in advance what that commit will be.
            EXPECT_EQ(row.pending_action->commit_spec.has_value(), c.commit_spec) << c.name;
            // Preparing stores the action but leaves the row planned. The state changes when the
            // outcome is recorded.
            EXPECT_EQ(row.state, PS::Planned) << c.name;
        } else {
            // The refusal is a transition too: it is written into the row as Failed, so the record
            // keeps it. An unready conflict, tested below, instead fails the observation and
            // records nothing.
            const auto* failure = std::get_if<PT::PreparationFailure>(&transition->value);
            ASSERT_NE(failure, nullptr) << c.name;
            const ParticipantFailurePayload& payload = failure->failure.payload();
            EXPECT_EQ(payload.row.state, PS::Failed);
            ASSERT_TRUE(payload.row.error.has_value());
            EXPECT_EQ(payload.row.error->code, ErrorCode::MergeValidationFailed);
            EXPECT_EQ(payload.row.error->message, "member 'mem_a' at 'apps/a': ff_only cannot prepare a true merge");
            EXPECT_FALSE(payload.row.pending_action.has_value());
            // The targets after mem_a in the selection are listed as not attempted, so the failure
            // of one member also accounts for the ones it held up.
            EXPECT_EQ(payload.later_unattempted, (std::vector<std::string>{"mem_b", "@root"}));
        }
    }
}

// Two ways a preparation can go wrong. If the live state no longer fits the record, the record
// enters recovery; if the user simply has not finished a conflict, the request is refused and can
// be repeated.
TEST(ForwardObserver, PreparationWhoseLiveStateMovedEntersRecovery) {
    const Live live;
    Workspace ws;
    const std::string before = ws.init(kA);
    const std::string missing(40, '1');  // a source commit the repository never had
    // The observation itself succeeds. The mismatch is reported as an Ambiguous fact, which the
    // resolver can turn into a transition; an error would leave nothing to record.
    Observed observed = observe(live, ws, record_for(before, missing), OK::ParticipantPreparation);
    ASSERT_TRUE(observed.exact.has_value()) << observed.exact.error().message();
    const auto* ambiguous = std::get_if<ExactObservationFact::Ambiguous>(&observed.exact->fact().value);
    ASSERT_NE(ambiguous, nullptr);
    // The origin is the state the record was in when the doubt arose, here Executing. A later
    // recovery needs it to know which state to check against.
    EXPECT_EQ(ambiguous->origin.payload(), mv1::RecoveryOriginStateV1::Executing);
    EXPECT_TRUE(enters_recovery(resolve(observed)));

    // A conflicted participant whose resolution is not staged is refused, nothing recorded.
    const std::string source = ws.side_commit(kA, "feature", before, "a.txt", "feature\n");
    // Both sides now change a.txt from the same starting point, so the merge below must conflict.
    const std::string main_work = ws.commit(kA, "a.txt", "main\n", "main work");
    // The nonzero exit is the wanted result: git leaves the merge open and a.txt unmerged in the
    // index.
    EXPECT_NE(ws.try_git(kA, {"merge", "-q", source}).exit_code, 0);
    mv1::MergeOperationRecordV1 record = record_for(main_work, source);
    // Together with the conflicted row this gives the stopped merge in which Continue takes up
    // mem_a. The request below is therefore Continue, not the default ResumeStart.
    record.state = mv1::OperationState::AwaitingResolution;
    test::set_row_state(record, "mem_a", PS::Conflicted);
    const Observed refused = observe(live, ws, record, OK::ParticipantPreparation, false, V1LifecycleRequest::Continue);
    ASSERT_FALSE(refused.exact.has_value());
    EXPECT_EQ(refused.exact.error().code(), ErrorCode::MergeValidationFailed);
    // Only the beginning and the end of the message are compared, which leaves the text between
    // them free. The end matters most, as it tells the user what to do.
    EXPECT_TRUE(refused.exact.error().message().starts_with(
        "member 'mem_a' at 'apps/a': conflict resolution is not ready; "))
        << refused.exact.error().message();
    EXPECT_TRUE(refused.exact.error().message().ends_with(
        "resolve the conflict in 'a.txt' in 'apps/a' and stage it, then `qvt merge --continue` goes on"))
        << refused.exact.error().message();
}

// ---------------------------------------------------------------------------------------------
// A persisted action

TEST(ForwardObserver, ActionAtItsRetryPointIsExecutedUnlessThereIsNothingToDo) {
    const Live live;
    Workspace ws;
    // Three commits in a line: base, then before on main, then feature. Against before, base is
    // already contained, so it is up to date, and feature is a plain fast-forward.
    const std::string base = ws.init(kA);
    const std::string before = ws.commit(kA, "c.txt", "main\n", "main work");
    const std::string feature = ws.side_commit(kA, "feature", before, "b.txt", "feature\n");

    // Up to date: completes at once, at the before commit.
    mv1::MergeOperationRecordV1 record = record_for(before, base);
    mv1::MergeParticipantRecord& up_to_date = record.participants.at("mem_a");
    // The action is worked out from the row and the repository, so the row's commits must be in
    // place first.
    up_to_date.pending_action = prepared_action(live.git, ws.root() / kA, up_to_date);
    ASSERT_EQ(up_to_date.pending_action->kind, Kind::VerifyUpToDate);
    // There is nothing to execute for this kind, so one observation leads straight to the recorded
    // outcome.
    Observed verified = observe(live, ws, record, OK::ParticipantAction);
    const auto row = recorded_outcome(resolve(verified));
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->state, PS::UpToDate);
    EXPECT_EQ(row->resulting_commit, before);
    EXPECT_FALSE(row->pending_action.has_value());

    // A fast-forward at its retry point is authorised; done, it is recorded.
    record = record_for(before, feature);
    mv1::MergeParticipantRecord& ff = record.participants.at("mem_a");
    ff.pending_action = prepared_action(live.git, ws.root() / kA, ff);
    Observed ready = observe(live, ws, record, OK::ParticipantAction);
    ASSERT_TRUE(ready.exact.has_value()) << ready.exact.error().message();
    // The fact is checked before resolve, which moves the observation away.
    EXPECT_TRUE(std::holds_alternative<NotStartedObservation>(ready.exact->fact().value));
    EXPECT_TRUE(std::holds_alternative<ResolverOutcome::PhysicalAction>(resolve(ready).value));
    const StoredV1Record snapshot = test::snapshot_of(record, ws.root());
    // There are two layers here: the call succeeds, and the optional inside is empty, meaning the
    // action is to be run from its start with no half-done work to finish.
    EXPECT_EQ(*verify_participant_action(live.git, *live.files, snapshot, "mem_a", *ff.pending_action), std::nullopt);
    // Only the message differs from the stored action, and that is enough for a refusal. What is
    // about to run has to be the persisted action as a whole, not one that is merely similar.
    auto other = *ff.pending_action;
    other.commit_message += " again";
    const auto stale = verify_participant_action(live.git, *live.files, snapshot, "mem_a", other);
    ASSERT_FALSE(stale.has_value());
    EXPECT_EQ(stale.error().code(), ErrorCode::MergeRecoveryRequired);
    EXPECT_EQ(stale.error().message(),
              "member 'mem_a' at 'apps/a': persisted participant action no longer matches its execution authority");

    // Checked out but the branch not moved: still authorised, and the executor is told to finish.
    ws.git(kA, {"read-tree", "-m", "-u", "HEAD", feature});
    Observed half = observe(live, ws, record, OK::ParticipantAction);
    ASSERT_TRUE(half.exact.has_value());
    EXPECT_TRUE(std::holds_alternative<NotStartedObservation>(half.exact->fact().value));
    const auto finish = verify_participant_action(live.git, *live.files, snapshot, "mem_a", *ff.pending_action);
    // The first check is for success, the second for a step that is left over. In the untouched
    // repository above the second was empty.
    ASSERT_TRUE(finish.has_value() && finish->has_value());
    // Only the ref is left to move, from before to feature. The old value is part of the step, so
    // it is tied to the branch position it was worked out for.
    EXPECT_EQ(**finish, (ParticipantActionFinish{ParticipantActionFinish::Kind::MoveRef, "main", before, feature}));

    // Does by hand what the finishing step describes. Given the old value as its last argument,
    // git moves main only if it is still at before.
    ws.git(kA, {"update-ref", "refs/heads/main", feature, before});
    // The record still holds the pending action, as after a crash just before the outcome was
    // saved. The observer sees that the work is done and the result is recorded without a second
    // run.
    Observed done = observe(live, ws, record, OK::ParticipantAction);
    const auto done_row = recorded_outcome(resolve(done));
    ASSERT_TRUE(done_row.has_value());
    EXPECT_EQ(done_row->state, PS::FastForwarded);
    EXPECT_EQ(done_row->resulting_commit, feature);
    // The snapshot is the one from before the work, yet the answer differs from the earlier ones:
    // the check looks at the live repository and refuses to run a finished action again.
    const auto again = verify_participant_action(live.git, *live.files, snapshot, "mem_a", *ff.pending_action);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().message(),
              "member 'mem_a' at 'apps/a': participant action already has an observable result and must be reconciled");
}

// A conflict found in the repository is recorded either way, but the file hashes are kept only if
// the caller says that the action was its own.
TEST(ForwardObserver, ConflictKeepsFileEvidenceOnlyForThisRunsOwnAction) {
    const Live live;
    Workspace ws;
    const std::string base = ws.init(kA);
    // Both branches rewrite a.txt with different text, which makes the conflict certain.
    const std::string source = ws.side_commit(kA, "feature", base, "a.txt", "feature\n");
    const std::string before = ws.commit(kA, "a.txt", "main\n", "main work");
    mv1::MergeOperationRecordV1 record = record_for(before, source);
    mv1::MergeParticipantRecord& row = record.participants.at("mem_a");
    // The action is prepared while main is at before with no merge open, in the same order as in a
    // real run: first the action is stored, then it is carried out.
    row.pending_action = prepared_action(live.git, ws.root() / kA, row);
    // Plays the part of the executed action. It is expected to fail and to leave the merge open
    // for the observer to find.
    EXPECT_NE(ws.try_git(kA, {"merge", "-q", source}).exit_code, 0);

    // Repository and record stay the same in both rounds, so the flag alone accounts for the
    // difference in evidence.
    for (const bool keep : {false, true}) {
        Observed observed = observe(live, ws, record, OK::ParticipantAction, keep);
        const auto conflicted = recorded_outcome(resolve(observed));
        ASSERT_TRUE(conflicted.has_value()) << keep;
        EXPECT_EQ(conflicted->state, PS::Conflicted);
        EXPECT_EQ(conflicted->conflict_paths, std::vector<std::string>{"a.txt"});
        // The open merge has to be the one the record planned, so its head must be the source
        // commit. No resulting commit exists while the conflict is open.
        EXPECT_EQ(conflicted->expected_merge_head, source);
        EXPECT_FALSE(conflicted->resulting_commit.has_value());
        if (keep) {
            ASSERT_EQ(conflicted->conflict_snapshot.size(), 1U);
            EXPECT_EQ(conflicted->conflict_snapshot[0].path, "a.txt");
            // A SHA-256 digest written in hexadecimal has 64 characters.
            EXPECT_EQ(conflicted->conflict_snapshot[0].sha256.size(), 64U);
        } else {
            EXPECT_TRUE(conflicted->conflict_snapshot.empty());  // found after a restart: no evidence
        }
    }

    // The action without its pending row is a record fault.
    row.pending_action.reset();
    const Observed missing = observe(live, ws, record, OK::ParticipantAction);
    ASSERT_FALSE(missing.exact.has_value());
    EXPECT_EQ(missing.exact.error().code(), ErrorCode::MergeRecordUnreadable);
}

// ---------------------------------------------------------------------------------------------
// Recovery, refusals and the continue preflight

TEST(ForwardObserver, RecoveryOriginsThatDoNotMatchAreRefused) {
    // Nothing is set up in the workspace, so the refusals here come from the record alone: its
    // state, rows and recovery context have to agree with each other.
    const Live live;
    Workspace ws;
    struct Case {
        const char* name;
        mv1::MergeOperationRecordV1 record;
        std::optional<mv1::RecoveryOriginStateV1> origin;
        ErrorCode code;
        std::string message;
    };
    // Marked as merged, mem_a no longer explains why the merge halted, so the rows contradict a
    // Halted origin.
    auto halted_without_cause = test::halted_record();
    test::set_row_state(halted_without_cause, "mem_a", PS::Merged);
    // A merge that awaits a resolution is held by its conflicted row. A pending action on mem_b
    // adds an owner that does not belong to that state.
    auto awaiting_with_owner = test::with_pending_action(test::awaiting_record(), "mem_b");
    std::vector<Case> cases;
    cases.push_back({"no origin", test::halted_record(), std::nullopt, ErrorCode::RecoveryEvidenceMismatch,
                     "recovery-required record has no exact origin context"});
    cases.push_back({"halted without a halt cause", halted_without_cause, mv1::RecoveryOriginStateV1::Halted,
                     ErrorCode::RecoveryEvidenceMismatch,
                     "durable participant state does not match the recorded recovery origin"});
    cases.push_back({"awaiting resolution with a pending owner", awaiting_with_owner,
                     mv1::RecoveryOriginStateV1::AwaitingResolution, ErrorCode::RecoveryEvidenceMismatch,
                     "durable participant owner does not match the recorded recovery origin"});
    // This origin is refused for another reason and with another code: the forward observer does
    // not handle recovery of a rollback at all, whatever the rows say.
    cases.push_back({"reverse origin", test::halted_record(), mv1::RecoveryOriginStateV1::RollingBack,
                     ErrorCode::MergePhaseUnsupported,
                     "reverse-lifecycle recovery verification is owned by the preservation/rollback phase"});
    for (Case& c : cases) {
        // The state is overwritten only now, so the rows keep the shape of the state the merge was
        // in before recovery.
        c.record.state = mv1::OperationState::RecoveryRequired;
        // Without an origin the context stays as the test data has it, which is what the first
        // case relies on.
        if (c.origin) {
            c.record.recovery_context = mv1::RecoveryContextV1{*c.origin};
        }
        const Observed observed = observe(live, ws, c.record, OK::Recovery);
        ASSERT_FALSE(observed.exact.has_value()) << c.name;
        EXPECT_EQ(observed.exact.error().code(), c.code) << c.name;
        EXPECT_EQ(observed.exact.error().message(), c.message) << c.name;
    }

    // Archive is not a forward step. The observer refuses the kind itself, even though the request
    // was properly bound to the snapshot.
    const Observed archive = observe(live, ws, test::executing_record(), OK::Archive);
    ASSERT_FALSE(archive.exact.has_value());
    EXPECT_EQ(archive.exact.error().code(), ErrorCode::MergePhaseUnsupported);
    EXPECT_EQ(archive.exact.error().message(), "v1 forward runtime received a non-forward observation");
}

// Ambiguity can only be opened from a state that recovery could return to. A finished merge has
// none, and one already in recovery must keep the origin it has.
TEST(ForwardObserver, AmbiguityNeedsAStateToRecoverTo) {
    auto halted = test::halted_record();
    const auto entered = ambiguity(test::snapshot_of(halted));
    ASSERT_TRUE(entered.has_value()) << entered.error().message();
    EXPECT_EQ(entered->payload(), mv1::RecoveryOriginStateV1::Halted);
    // The loop works on copies, so halted itself stays unchanged. The first round passes a
    // completed record as it is; the second turns the halted one into a record in recovery.
    for (auto record : {test::completed_record(), halted}) {
        if (record.state == mv1::OperationState::Halted) {
            record.state = mv1::OperationState::RecoveryRequired;
            // The record has a valid origin, and ambiguity is still refused: a second doubt does
            // not replace the first origin.
            record.recovery_context = mv1::RecoveryContextV1{mv1::RecoveryOriginStateV1::Halted};
        }
        const auto refused = ambiguity(test::snapshot_of(record));
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().code(), ErrorCode::MergeRecoveryRequired);
        EXPECT_EQ(refused.error().message(),
                  "v1 transition authority rejected: terminal/recovery state has no new ambiguity origin");
    }
}

// Before continuing with one member, the others in the selection are checked, so that a problem
// elsewhere shows up before any work is done.
TEST(ForwardObserver, ContinuePreflightNamesTheFirstSiblingNotReady) {
    const Live live;
    Workspace ws;
    const std::string before = ws.init(kA);
    const std::string source = ws.side_commit(kA, "feature", before, "b.txt", "feature\n");
    // Only mem_a has a repository in this workspace. The row of mem_b points to libs/b, which was
    // not created.
    const StoredV1Record snapshot = test::snapshot_of(record_for(before, source), ws.root());
    // mem_a itself is left out; mem_b, next in selection order, has no repository.
    const auto refused = preflight_continue_siblings(live.git, *live.files, snapshot, "mem_a");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code(), ErrorCode::MergeDrift);
    EXPECT_EQ(refused.error().message(),
              "member 'mem_b' at 'libs/b': participant is not ready to continue; blockers: [RepositoryMissing]; the "
              "repository at 'libs/b' is gone: put it back, then `qvt merge --continue` goes on");
    // The member id is also set on the error itself, and it names the blocked sibling, not mem_a,
    // for which the check was asked.
    EXPECT_EQ(refused.error().member_id(), "mem_b");
}

// A member the merge has not reached yet, with the user's commit on top of its before commit: the
// plan was made for the before commit, so continue refuses it, naming the commands that keep the
// commit on a branch of its own and put the member back there; run as written, continue goes on.
TEST(ForwardObserver, ContinueRefusesAMemberNotYetReachedWithTheUsersCommitOnTop) {
    const Live live;
    Workspace ws;
    const std::string before = ws.init(kA);
    const std::string source = ws.side_commit(kA, "feature", before, "b.txt", "feature\n");
    mv1::MergeOperationRecordV1 record = record_for(before, source);
    // The check leaves out the member it is called for, mem_b here, and @root is not selected.
    record.selected_targets = {"mem_a", "mem_b"};  // the sibling checked is mem_a alone
    const StoredV1Record snapshot = test::snapshot_of(record, ws.root());
    ASSERT_EQ(snapshot.record.participants.at("mem_a").state, PS::Planned);
    // The check passes before the user's commit exists, so the refusal further down can only come
    // from that commit.
    ASSERT_TRUE(preflight_continue_siblings(live.git, *live.files, snapshot, "mem_b").has_value());

    // Committing on main moves both the branch and HEAD away from the recorded commit, which is
    // why two blockers are reported for one act.
    const std::string user = ws.commit(kA, "mine.txt", "mine\n", "user work");
    // The snapshot is reused on purpose: the record has not changed, only the repository has, and
    // the check has to notice that.
    const auto refused = preflight_continue_siblings(live.git, *live.files, snapshot, "mem_b");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code(), ErrorCode::MergeDrift);
    // The advice is in a fixed order. The branch is made first because the hard reset takes main
    // off the user's commit, and without another ref nothing would name it. The branch name ends
    // in the first 12 characters of that commit.
    EXPECT_EQ(refused.error().message(),
              "member 'mem_a' at 'apps/a': participant is not ready to continue; blockers: [TargetRefChanged, "
              "HeadAdvanced]; recorded branch 'main' at " + before + ", live branch 'main' at " + user +
                  "; `git branch merge-kept-" + user.substr(0, 12) + " " + user +
                  "` in 'apps/a' keeps the commits up to " + user + " on a branch of their own, then `git reset --hard " +
                  before + "` in 'apps/a' puts it back at its before commit, then `qvt merge --continue` goes on");
    // The git commands quoted in the message are really run in the workspace, so a command that
    // does not work as printed fails the test. The qvt command is returned instead.
    EXPECT_EQ(test::run_quoted_git_commands(refused.error().message(), ws.root()), "qvt merge --continue");
    // After the reset the user's commit is still reachable through the new branch, so following
    // the advice loses no committed work.
    EXPECT_EQ(ws.git(kA, {"rev-parse", "merge-kept-" + user.substr(0, 12)}), user);
    // main is back at the recorded commit, and the unchanged snapshot passes again. This shows
    // that the advice leads out of the refusal.
    EXPECT_TRUE(preflight_continue_siblings(live.git, *live.files, snapshot, "mem_b").has_value());
}

}  // namespace
}  // namespace qvt::merge::authority::forward
