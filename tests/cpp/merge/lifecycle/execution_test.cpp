// The step every physical action of a merge goes through, with an executor that records what it
// was asked to do: authority, the refusal of a repeat, the archive, the announcement of the
// owning member and the attempt handed back.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "filesystem/native.hpp"
#include "git/git2_repository.hpp"
#include "merge/lifecycle/execution.hpp"
#include "support/collecting_sink.hpp"
#include "support/git_fixture.hpp"
#include "support/merge_records.hpp"
#include "support/services.hpp"
#include "support/temp_dir.hpp"

namespace qvt::merge::lifecycle {
namespace {

namespace fs = std::filesystem;
namespace mv1 = merge_record::v1;
using authority::PhysicalActionKind;
using model::ErrorCode;

// Stands in for a real executor: it appends each kind it is given to `executed` and hands back
// `answer`. It touches neither the repository nor the record, so a change a test finds on disk was
// made by the execution step around it.
class RecordingExecutor final : public PhysicalExecutor {
public:
    authority::ExecutionDiagnostic answer = authority::ExecutionDiagnostic::ok();
    std::vector<PhysicalActionKind> executed;

    [[nodiscard]] authority::ExecutionDiagnostic execute(const store::V1MutationLease& lease,
                                                         const authority::StoredV1Record& snapshot,
                                                         const PhysicalActionKind& action) override {
        // Every test that reaches the executor also checks here that the lease it was given covers
        // the snapshot. EXPECT is used because the ASSERT macros return from the function without
        // a value, and this one has to return a diagnostic.
        EXPECT_TRUE(lease.covers(snapshot));
        executed.push_back(action);
        return answer;
    }
};

// Member order matters, since members are initialised in the order they are declared: `root` reads
// `tmp`, `services` reads `native` and `git`, `emitter` reads `context` and `sink`, and `events`
// keeps the address of `emitter`. On destruction the order is reversed, so the lease goes before
// the services and the temporary directory.
struct ExecutionWorkspace {
    test::TempDir tmp;
    // canonical() fails on a path that does not exist, so it is applied to the temporary directory
    // and "ws" is appended afterwards; the constructor creates that directory later.
    fs::path root = fs::canonical(tmp.path()) / "ws";
    std::shared_ptr<git::GitRepository> git = std::make_shared<git::Git2Repository>(git::Git2Repository::create());
    filesystem::FileSystemPtr native = filesystem::NativeFileSystem::create();
    store::LeaseServices services = test::services_over(native, git);
    store::CheckedV1Store records{native};
    // Empty until the constructor body runs, because the lease is taken on a workspace whose
    // directory and repository must exist first.
    std::optional<store::V1MutationLease> lease;
    authority::StoredV1Record snapshot;
    // The same invocation goes into every execute() of a workspace, which makes those calls one
    // run. The repeat test depends on this, and a test that needs a fresh run builds a new
    // workspace.
    authority::V1Invocation invocation;
    RecordingExecutor executor;
    test::CollectingSink sink;
    operation::OperationContext context = [] {
        operation::OperationContext c;
        c.operation_id = "op_merge";
        c.request_id = "r1";
        c.schema_version = "v0";
        return c;
    }();
    operation::EventEmitter emitter{context, sink, 0};
    LifecycleEvents events{&emitter};

    // Each step needs the one before it: directory, repository, lease, then the record created
    // under that lease. The stored result becomes `snapshot`, against which action() issues
    // authority.
    explicit ExecutionWorkspace(const mv1::MergeOperationRecordV1& record) {
        fs::create_directories(root);
        test::git_output({"init", "-q", "-b", "main", root.string()});
        auto taken = store::V1MutationLease::acquire_for_merge_start_uncatalogued_in(services, root);
        EXPECT_TRUE(taken) << taken.error().display();
        lease.emplace(std::move(*taken));
        auto created = records.create_open(*lease, root, record);
        EXPECT_TRUE(created) << created.error().display();
        snapshot = *created;
    }

    // Issues authority for `kind` against the current snapshot. The observation is a
    // ParticipantAction on a Continue request for every kind, archive and publication included.
    // `observed` copies the member id first, because `kind` is moved into the key afterwards.
    [[nodiscard]] authority::BoundPhysicalAction action(PhysicalActionKind kind) const {
        const authority::ObservationKind observed{authority::ObservationKind::Kind::ParticipantAction, kind.member_id};
        authority::PhysicalActionKey key{
            authority::ObservationKey{authority::V1LifecycleRequest::Continue, observed, observed.owner()},
            std::move(kind)};
        auto issued = authority::BoundPhysicalAction::issue(snapshot, std::move(key));
        EXPECT_TRUE(issued) << issued.error().display();
        return *issued;
    }

    // Every call issues a new bound action, so two calls with an equal kind present equal keys in
    // separate authorities. A refused repeat is therefore refused for what it asks, not for
    // reusing a spent object.
    model::Result<V1ActionResult> execute(PhysicalActionKind kind) {
        return execution::execute_owned(*lease, records, snapshot, action(std::move(kind)), invocation, executor, events);
    }

    // Keeps one entry per event in the order of the sink, so a member announced twice would show
    // up twice. An event without a member id becomes "?" and fails the comparison instead of
    // vanishing.
    [[nodiscard]] std::vector<std::string> started_members() const {
        std::vector<std::string> members;
        for (const protocol::OperationEvent& event : sink.events()) {
            if (event.kind == protocol::OperationEventKind::MemberStarted) {
                members.push_back(event.member_id.value_or("?"));
            }
        }
        return members;
    }
    // Raw bytes of the open record, so a rewrite that keeps the meaning but changes the layout is
    // noticed too.
    [[nodiscard]] std::string bytes() const { return test::read_file(root / ".qvt" / "merge" / "merge-1.yaml"); }
};

// The member must be in the record and have a pending action, since the optional is dereferenced
// unchecked; callers prepare the record with with_pending_action first.
PhysicalActionKind participant_action(const mv1::MergeOperationRecordV1& record, const std::string& member) {
    return PhysicalActionKind::participant(member, *record.participants.at(member).pending_action);
}

TEST(PhysicalExecution, AnAuthorisedActionRunsOnceAndComesBackAsItsBoundAttempt) {
    const mv1::MergeOperationRecordV1 record = test::with_pending_action(test::executing_record(), "mem_a");
    ExecutionWorkspace ws(record);
    const std::string before = ws.bytes();
    const PhysicalActionKind kind = participant_action(record, "mem_a");

    auto result = ws.execute(kind);
    ASSERT_TRUE(result) << result.error().display();
    ASSERT_TRUE(result->attempt);
    EXPECT_EQ(result->attempt->attempt().key.action, kind);
    EXPECT_EQ(result->attempt->attempt().diagnostic, authority::ExecutionDiagnostic::ok());
    EXPECT_TRUE(result->attempt->bound.matches(ws.snapshot, "mem_a", "execute", "attempted"));
    ASSERT_EQ(ws.executor.executed.size(), 1U);
    EXPECT_EQ(ws.executor.executed[0], kind);
    EXPECT_EQ(ws.started_members(), std::vector<std::string>{"mem_a"});
    // Execution never writes the record: the outcome is judged by the next observation.
    EXPECT_EQ(ws.bytes(), before);
}

TEST(PhysicalExecution, AnActionAuthorisedAgainstAnotherSnapshotIsStaleAndNeverRuns) {
    const mv1::MergeOperationRecordV1 record = test::with_pending_action(test::executing_record(), "mem_a");
    ExecutionWorkspace ws(record);
    authority::BoundPhysicalAction issued = ws.action(participant_action(record, "mem_a"));
    // The same record read from another place is another snapshot.
    const authority::StoredV1Record elsewhere = test::snapshot_of(record, ws.root.parent_path() / "other");

    // execute_owned is called directly because ws.execute() would pair the action with the
    // snapshot it was issued from. The empty executor list and event list below show that the
    // refusal comes before both the announcement and the run.
    auto result = execution::execute_owned(*ws.lease, ws.records, elsewhere, std::move(issued), ws.invocation,
                                           ws.executor, ws.events);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), ErrorCode::MergeRecoveryRequired);
    EXPECT_EQ(result.error().message(), "v1 lifecycle dispatch rejected: physical action authority is stale");
    EXPECT_TRUE(ws.executor.executed.empty());
    EXPECT_TRUE(ws.started_members().empty());
}

TEST(PhysicalExecution, ASecondExecutionOfTheSameActionInOneRunIsRefusedWithoutRunningIt) {
    struct Case {
        const char* name;
        authority::ExecutionDiagnostic first;
        ErrorCode code;
        std::string message;
    };
    const Case cases[] = {
        {"after success", authority::ExecutionDiagnostic::ok(), ErrorCode::MergeRecoveryRequired,
         "v1 lifecycle dispatch rejected: owned action made no observable progress; refusing a second execution"},
        // The recorded failure is replayed with its code and words.
        {"after failure",
         authority::ExecutionDiagnostic::failed(model::ModelError(ErrorCode::MergeDrift, "member 'mem_a' moved")),
         ErrorCode::MergeDrift, "member 'mem_a' moved"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const mv1::MergeOperationRecordV1 record = test::with_pending_action(test::executing_record(), "mem_a");
        ExecutionWorkspace ws(record);
        ws.executor.answer = c.first;
        auto first = ws.execute(participant_action(record, "mem_a"));
        // An executor that fails still gives a successful result here: the failure travels in the
        // attempt's diagnostic. Only the second call turns it into an error.
        ASSERT_TRUE(first) << first.error().display();
        ASSERT_TRUE(first->attempt);
        EXPECT_EQ(first->attempt->attempt().diagnostic, c.first);

        auto again = ws.execute(participant_action(record, "mem_a"));
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().code(), c.code);
        EXPECT_EQ(again.error().message(), c.message);
        EXPECT_FALSE(again.error().member_id().has_value());
        EXPECT_EQ(ws.executor.executed.size(), 1U);

        // Another member's action is not a repeat.
        auto other = ws.execute(PhysicalActionKind::participant("mem_b", *record.participants.at("mem_a").pending_action));
        ASSERT_TRUE(other) << other.error().display();
        EXPECT_EQ(ws.executor.executed.size(), 2U);
    }
}

TEST(PhysicalExecution, ArchiveMovesTheTerminalRecordAwayWithoutTheExecutor) {
    ExecutionWorkspace ws(test::completed_record());
    auto result = ws.execute(PhysicalActionKind::archive());
    ASSERT_TRUE(result) << result.error().display();
    // There is no attempt to hand back because no executor was asked; the file checks below show
    // that the move happened all the same.
    EXPECT_FALSE(result->attempt);
    EXPECT_TRUE(ws.executor.executed.empty());
    EXPECT_FALSE(fs::exists(ws.root / ".qvt" / "merge" / "merge-1.yaml"));
    EXPECT_TRUE(fs::exists(ws.root / ".qvt" / "merge" / "done" / "merge-1.yaml"));
    bool reported = false;
    for (const protocol::OperationEvent& event : ws.sink.events()) {
        // The reported path is relative to the workspace root, unlike the absolute paths checked
        // above. One matching event is enough, whatever its kind.
        reported = reported || event.artifact_path == std::optional<std::string>(".qvt/merge/done/merge-1.yaml");
    }
    EXPECT_TRUE(reported);
}

TEST(PhysicalExecution, ArchiveOfARecordStillRunningIsRefusedAndTheRecordStays) {
    ExecutionWorkspace ws(test::executing_record());
    const std::string before = ws.bytes();
    auto result = ws.execute(PhysicalActionKind::archive());
    ASSERT_FALSE(result);
    EXPECT_TRUE(ws.executor.executed.empty());
    EXPECT_EQ(ws.bytes(), before);
    // Together with the unchanged bytes this rules out a copy as well as a move.
    EXPECT_FALSE(fs::exists(ws.root / ".qvt" / "merge" / "done" / "merge-1.yaml"));
}

TEST(PhysicalExecution, OnlyAnActionAMemberOwnsAnnouncesThatMember) {
    using Owner = mv1::PreservationOwnerV1;
    const auto backup_ref = [](Owner owner) {
        mv1::PendingPreservationActionV1 row;
        row.value = mv1::PendingPreservationActionV1::BackupRef{std::move(owner), "refs/qvt/backup", std::string(40, 'a')};
        return PhysicalActionKind::of_preservation(std::move(row));
    };
    const auto rollback = [](mv1::PendingRollbackActionV1 row) { return PhysicalActionKind::of_rollback(std::move(row)); };
    struct Case {
        const char* name;
        PhysicalActionKind action;
        std::vector<std::string> started;
    };
    // The owner decides, not the family of the action: the same backup-ref action announces mem_b
    // when that member owns it and nobody when the publication root does. Rollbacks split the same
    // way.
    const Case cases[] = {
        {"member's preservation", backup_ref(Owner{Owner::Participant{"mem_b"}}), {"mem_b"}},
        {"root's preservation", backup_ref(Owner{Owner::PublicationRoot{}}), {}},
        {"member's rollback",
         rollback({mv1::PendingRollbackActionV1::Participant{"mem_a", mv1::ParticipantRollbackKindV1::AbortConflict,
                                                             mv1::ParticipantState::Aborted}}),
         {"mem_a"}},
        {"evidence rollback", rollback({mv1::PendingRollbackActionV1::PublicationEvidence{}}), {}},
        {"publication", PhysicalActionKind::of_publication(authority::PublicationPhysicalAction::WriteLock), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new workspace for each case keeps the event list and the executor count from carrying
        // over, so exactly one execution is expected every time.
        ExecutionWorkspace ws(test::executing_record());
        auto result = ws.execute(c.action);
        ASSERT_TRUE(result) << result.error().display();
        ASSERT_EQ(ws.executor.executed.size(), 1U);
        EXPECT_EQ(ws.started_members(), c.started);
    }
}

}  // namespace
}  // namespace qvt::merge::lifecycle
