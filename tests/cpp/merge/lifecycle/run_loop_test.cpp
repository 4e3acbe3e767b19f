// One run of an open record on disk: what it answers without the lease, the transitions it
// commits through the checked store under the lease, and what the runtime's fact becomes.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "git/operation_services.hpp"
#include "filesystem/native.hpp"
#include "git/git2_repository.hpp"
#include "merge/authority/tokens.hpp"
#include "merge/lifecycle/run_loop.hpp"
#include "support/services.hpp"
#include "support/git_fixture.hpp"
#include "support/merge_records.hpp"
#include "support/temp_dir.hpp"

namespace qvt::merge::lifecycle {
namespace {

namespace fs = std::filesystem;
namespace mv1 = merge_record::v1;
using authority::V1LifecycleRequest;
using model::ErrorCode;

// An observer a test scripts; a run that executes anything here is a fault of the test's record.
class ScriptedRuntime final : public V1Runtime {
public:
    // Tests that expect no observation leave this empty, and any call to observe then fails the
    // test.
    std::function<model::Result<authority::BoundExactObservation>(const authority::StoredV1Record&,
                                                                  const authority::BoundObservationRequest&)>
        fact;
    // Goes up before the check for a script, so an unexpected call is counted too.
    int observed = 0;

    [[nodiscard]] model::Result<authority::BoundExactObservation> observe(
        const authority::StoredV1Record& snapshot, const authority::BoundObservationRequest& request) override {
        ++observed;
        // ADD_FAILURE does not leave the function, and calling an empty std::function would throw
        // std::bad_function_call. The error return gives the run an ordinary refusal to end on.
        if (!fact) {
            ADD_FAILURE() << "unexpected observation";
            return model::fail(ErrorCode::InternalError, "unexpected observation");
        }
        return fact(snapshot, request);
    }
    // No test here scripts physical work, so this fails the test and still hands back a failed
    // diagnostic, because the run needs a value to carry on with.
    [[nodiscard]] authority::ExecutionDiagnostic execute(const store::V1MutationLease&, const authority::StoredV1Record&,
                                                         const authority::PhysicalActionKind&) override {
        ADD_FAILURE() << "unexpected physical action";
        return authority::ExecutionDiagnostic::failed(model::ModelError(ErrorCode::InternalError, "unexpected physical action"));
    }
};

// Members initialise in declaration order, and that order matters: root is derived from tmp,
// services from native and git, and records from native. Being first, tmp is also destroyed last,
// so the directory outlives everything that refers to it.
struct RunWorkspace {
    test::TempDir tmp;
    // fs::canonical needs an existing path, so it is applied to the temporary directory, and "ws"
    // is appended before the constructor creates it.
    fs::path root = fs::canonical(tmp.path()) / "ws";
    std::shared_ptr<git::GitRepository> git = std::make_shared<git::Git2Repository>(git::Git2Repository::create());
    filesystem::FileSystemPtr native = filesystem::NativeFileSystem::create();
    store::LeaseServices services = test::services_over(native, git);
    store::CheckedV1Store records{native};
    LifecycleEvents events{nullptr};
    ScriptedRuntime runtime;

    // Writes the record through the checked store, as real code would, instead of placing a file
    // by hand. The lease is a local, so the workspace is unlocked again when the constructor
    // returns and a test can take the lease itself.
    explicit RunWorkspace(const mv1::MergeOperationRecordV1& record) {
        fs::create_directories(root);
        test::git_output({"init", "-q", "-b", "main", root.string()});
        auto lease = store::V1MutationLease::acquire_for_merge_start_uncatalogued_in(services, root);
        EXPECT_TRUE(lease) << lease.error().display();
        auto created = records.create_open(*lease, root, record);
        EXPECT_TRUE(created) << created.error().display();
    }

    // The id is fixed here and in bytes and on_disk, so a record given to the constructor must
    // carry the id merge-1 to be found.
    model::Result<V1RunResult> run(V1LifecycleRequest request) {
        const checked::CrashRecoveryDecision unsupported{checked::CrashRecoveryDecision::Unsupported{}};
        return run_loop::run(services, records, root, "merge-1", request, &unsupported, runtime, events, nullptr);
    }
    // Raw text and not a parsed record, so a change in formatting alone also shows up in a before
    // and after comparison.
    [[nodiscard]] std::string bytes() const { return test::read_file(root / ".qvt" / "merge" / "merge-1.yaml"); }
    // Loads the file again on each call, so the value reflects what was committed and not what the
    // run still holds in memory.
    [[nodiscard]] mv1::MergeOperationRecordV1 on_disk() const { return records.load_open(root, "merge-1")->record; }
};

// Every row settled, one of them conflicted, the operation still executing.
mv1::MergeOperationRecordV1 settled_executing_record() {
    // Changing just the state leaves a single step to take, back to AwaitingResolution. The run
    // can decide it from the record, without asking the observer.
    mv1::MergeOperationRecordV1 record = test::awaiting_record();
    record.state = mv1::OperationState::Executing;
    return record;
}

// Each case pairs a record with a request that can be answered from the stored state alone, so the
// run must neither take the lease, nor observe, nor write.
TEST(RunLoop, AnswersWithoutWorkNeedNoLease) {
    struct Case {
        mv1::MergeOperationRecordV1 record;
        V1LifecycleRequest request;
        V1Disposition expected;
    };
    // The expected disposition joins the kind of answer to the state found on disk. ResumeStart on
    // a record that awaits resolution, for example, gives Stopped with AwaitingResolution, since
    // that state has nothing to resume.
    const Case cases[] = {
        {test::executing_record(), V1LifecycleRequest::Status, {DispositionKind::Status, mv1::OperationState::Executing}},
        {test::completed_record(), V1LifecycleRequest::Continue, {DispositionKind::Terminal, mv1::OperationState::Completed}},
        {test::awaiting_record(), V1LifecycleRequest::ResumeStart, {DispositionKind::Stopped, mv1::OperationState::AwaitingResolution}},
    };
    for (const Case& c : cases) {
        // Must come before the lease below, because the constructor takes and releases a lease of
        // its own.
        RunWorkspace ws(c.record);
        const std::string before = ws.bytes();
        // Another command holds the workspace: a run that needed the lease would fail.
        auto held = store::V1MutationLease::acquire_in(ws.services, ws.root);
        ASSERT_TRUE(held) << held.error().display();
        auto ran = ws.run(c.request);
        ASSERT_TRUE(ran) << ran.error().display();
        EXPECT_EQ(ran->disposition, c.expected);
        EXPECT_EQ(ws.bytes(), before);
        EXPECT_EQ(ws.runtime.observed, 0);
    }
}

// The record goes in as Executing with its rows settled. The run commits the move to
// AwaitingResolution, looks again, finds a state that waits, and answers Stopped.
TEST(RunLoop, ADispatcherTransitionIsCommittedUnderTheLeaseAndTheRunStopsWhereTheRecordWaits) {
    RunWorkspace ws(settled_executing_record());
    auto ran = ws.run(V1LifecycleRequest::ResumeStart);
    ASSERT_TRUE(ran) << ran.error().display();
    EXPECT_EQ(ran->disposition, (V1Disposition{DispositionKind::Stopped, mv1::OperationState::AwaitingResolution}));
    EXPECT_EQ(ws.on_disk().state, mv1::OperationState::AwaitingResolution);
    // The returned snapshot has to be the committed version and not the one loaded at the start,
    // which still said Executing.
    EXPECT_EQ(ran->record.record, ws.on_disk());
    EXPECT_EQ(ws.runtime.observed, 0);
}

// Uses the same record and request as the test before it, which succeed when the workspace is
// free, so the held lease is what causes the refusal.
TEST(RunLoop, WorkThatNeedsTheLeaseIsRefusedWhileAnotherCommandHoldsIt) {
    RunWorkspace ws(settled_executing_record());
    const std::string before = ws.bytes();
    // Has to stay in scope until the run has answered, because destroying it frees the lock.
    auto held = store::V1MutationLease::acquire_in(ws.services, ws.root);
    ASSERT_TRUE(held) << held.error().display();
    auto ran = ws.run(V1LifecycleRequest::ResumeStart);
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().code(), ErrorCode::UnsupportedOperation);
    EXPECT_EQ(ws.bytes(), before);
}

TEST(RunLoop, AnAmbiguousObservationPutsTheRecordIntoRecovery) {
    RunWorkspace ws(test::executing_record());
    // The expectations in this script run inside the run, at the moment it asks. They pin down
    // which step of the executing record it asks about first.
    ws.runtime.fact = [](const authority::StoredV1Record& snapshot, const authority::BoundObservationRequest& request)
        -> model::Result<authority::BoundExactObservation> {
        // The participant being prepared is found neither before nor after its step.
        EXPECT_EQ(request.key().kind.kind, authority::ObservationKind::Kind::ParticipantPreparation);
        EXPECT_EQ(request.key().kind.member_id, "mem_a");
        // The proof is issued from the snapshot the run passed in, the same one the observation
        // below is bound to. It names Executing as the state that recovery was entered from.
        auto origin = authority::RecoveryEntryProof::issue(authority::AuthorityIssuer(snapshot), "@operation",
                                                           "enter_recovery", "ambiguous",
                                                           mv1::RecoveryOriginStateV1::Executing);
        if (!origin) {
            return std::unexpected(origin.error());
        }
        return authority::BoundExactObservation::issue(
            snapshot, request, authority::ExactObservationFact{authority::ExactObservationFact::Ambiguous{*origin, {}}});
    };
    auto ran = ws.run(V1LifecycleRequest::ResumeStart);
    ASSERT_TRUE(ran) << ran.error().display();
    EXPECT_EQ(ran->disposition, (V1Disposition{DispositionKind::Stopped, mv1::OperationState::RecoveryRequired}));
    const mv1::MergeOperationRecordV1 after = ws.on_disk();
    EXPECT_EQ(after.state, mv1::OperationState::RecoveryRequired);
    ASSERT_TRUE(after.recovery_context);
    // One observation is enough: once RecoveryRequired is committed the run stops, without asking
    // about the step again.
    EXPECT_EQ(ws.runtime.observed, 1);
}

// An error from the observer is not a fact about the merge. The run passes it on with its message
// intact and commits nothing, unlike an ambiguous or drift observation, which changes the record.
TEST(RunLoop, AnObserverRefusalEndsTheRunWithTheRecordUntouched) {
    RunWorkspace ws(test::executing_record());
    const std::string before = ws.bytes();
    ws.runtime.fact = [](const authority::StoredV1Record&, const authority::BoundObservationRequest&)
        -> model::Result<authority::BoundExactObservation> {
        return model::fail(ErrorCode::MergeRecordUnreadable, "observer refused");
    };
    auto ran = ws.run(V1LifecycleRequest::ResumeStart);
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().message(), "observer refused");
    EXPECT_EQ(ws.bytes(), before);
}

// A drift the observer saw ends the run with its cause, and the record says so on disk before the
// command answers: the next command finds the drift without seeing it again.
TEST(RunLoop, AFailureTransitionIsOnDiskBeforeTheRunAnswersWithItsCause) {
    RunWorkspace ws(test::finalizing_record());
    // Declared before the script that captures it by reference, and compared with the stored
    // record at the end.
    const mv1::OperationDrift moved{mv1::OperationDriftKind::BaselineLockChanged, "moved"};
    ws.runtime.fact = [&](const authority::StoredV1Record& snapshot, const authority::BoundObservationRequest& request)
        -> model::Result<authority::BoundExactObservation> {
        auto drift = authority::BoundOperationDrift::issue(authority::AuthorityIssuer(snapshot), "@operation",
                                                           "record_drift", "observed", moved);
        if (!drift) {
            return std::unexpected(drift.error());
        }
        // The fact has two parts with different destinations: the bound drift ends up in the
        // record's operation_drift, and the error becomes the answer of the run.
        return authority::BoundExactObservation::issue(
            snapshot, request,
            authority::ExactObservationFact{authority::ExactObservationFact::Drift{
                std::move(*drift), model::ModelError(ErrorCode::MergeDrift, "the lock moved")}});
    };
    auto ran = ws.run(V1LifecycleRequest::Continue);
    // A failed run does not mean an unchanged record here: the drift is already committed when the
    // error comes back.
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().code(), ErrorCode::MergeDrift);
    EXPECT_EQ(ran.error().message(), "the lock moved");
    // Comparing with a one-element list also catches a drift that was recorded twice.
    EXPECT_EQ(ws.on_disk().operation_drift, std::vector<mv1::OperationDrift>{moved});
}

}  // namespace
}  // namespace qvt::merge::lifecycle

namespace qvt::merge::lifecycle {
namespace {

// A run whose commits go round: a step that brings the record back to bytes the run already wrote
// made no progress, and so does a run past the number of versions a merge of its size can need.
TEST(RunLoopProgress, AStepThatMakesNoProgressEndsTheRunNamingIt) {
    const authority::StoredV1Record start = test::snapshot_of(test::awaiting_record());
    // Spreads the low 24 bits of n over three digest bytes, so 300 (0x12c) gives 0x2c, 0x01, 0x00.
    // The record itself stays the same, so the guard can tell these versions apart by their digest
    // alone.
    const auto version = [&](std::uint32_t n) {
        authority::StoredV1Record next = start;
        next.source_sha256[0] = static_cast<std::uint8_t>(n);
        next.source_sha256[1] = static_cast<std::uint8_t>(n >> 8);
        next.source_sha256[2] = static_cast<std::uint8_t>(n >> 16);
        next.source_sha256[31] ^= 0x5a;  // never the start's digest
        return next;
    };
    const authority::V1Transition resume{
        authority::OperationTransition{authority::OperationTransition::ResumeExecution{}}};
    const std::string step = run_loop::step_name(resume);
    EXPECT_EQ(step, "operation transition " + std::to_string(resume.kind_number()));

    // In the first case version 1 is accepted and the start is then refused, so the guard must
    // count the version it was built with as already written. In the second, version 2 is refused
    // the second time it arrives.
    const struct {
        const char* name;
        std::vector<authority::StoredV1Record> commits;  // the last one is refused
        std::string why;
    } cases[] = {
        {"back to the start", {version(1), start}, "the record went back to a state this run already wrote"},
        {"the same version twice", {version(1), version(2), version(2)},
         "the record went back to a state this run already wrote"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The guard remembers what it has seen, so each case needs a fresh one.
        run_loop::ProgressGuard guard(start);
        // Commits all but the last entry. Writing i + 1 < size instead of subtracting keeps the
        // unsigned arithmetic from wrapping on an empty list.
        for (std::size_t i = 0; i + 1 < c.commits.size(); ++i) {
            ASSERT_TRUE(guard.committed(step, c.commits[i]).has_value());
        }
        auto refused = guard.committed(step, c.commits.back());
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().code(), model::ErrorCode::MergeRecoveryRequired);
        EXPECT_EQ(refused.error().message(), "merge step '" + step + "' made no progress: " + c.why);
    }

    // Every version new, but more of them than the record's size allows.
    const std::size_t limit =
        256 + 64 * (start.record.participants.size() + start.record.selected_targets.size());
    // With one participant and one selected target the limit would be 256 + 64 * 2 = 384. Commits
    // 1 to 383 then pass and commit 384 is refused, which fits a count that includes the starting
    // version.
    run_loop::ProgressGuard guard(start);
    for (std::uint32_t n = 1; n < limit; ++n) {
        ASSERT_TRUE(guard.committed(step, version(n)).has_value()) << n;
    }
    auto past = guard.committed(step, version(static_cast<std::uint32_t>(limit)));
    ASSERT_FALSE(past.has_value());
    EXPECT_EQ(past.error().message(), "merge step '" + step + "' made no progress: the run wrote more than " +
                                          std::to_string(limit) + " record versions");
}

}  // namespace
}  // namespace qvt::merge::lifecycle
