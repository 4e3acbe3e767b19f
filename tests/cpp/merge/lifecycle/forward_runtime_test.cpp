// The forward lane's runtime: which observations it takes and which it refuses, what it does with
// an action outside its lane or its lease, and a participant's merge run against a real
// repository exactly as the record froze it, or refused when the repository moved.

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>

#include "filesystem/native.hpp"
#include "git/git2_repository.hpp"
#include "merge/lifecycle/forward_runtime.hpp"
#include "support/fs_fault.hpp"
#include "support/git_fixture.hpp"
#include "support/git_libgit2_isolation.hpp"
#include "support/merge_records.hpp"
#include "support/services.hpp"
#include "support/temp_dir.hpp"

namespace qvt::merge::lifecycle {
namespace {

namespace fs = std::filesystem;
namespace mv1 = merge_record::v1;
using authority::ExecutionDiagnostic;
using authority::ObservationKind;
using authority::PhysicalActionKind;
using authority::V1LifecycleRequest;
using merge_record::integration::PreparedIntegration;
using model::ErrorCode;

// A workspace whose member mem_a (apps/a) is a real repository: `develop` at `before`, `feature`
// one commit ahead at `source`; the open record journals the fast-forward of mem_a.
struct ForwardWorkspace {
    test::TempDir tmp;
    fs::path root = fs::canonical(tmp.path()) / "ws";
    // Has to agree with the path the record gives mem_a, because the runtime gets only the
    // snapshot and finds the repository through it.
    fs::path member = root / "apps" / "a";
    // The Git environment is isolated before the backend exists.
    std::shared_ptr<git::GitRepository> git = [] {
        test::isolate_git_environment();
        test::isolate_libgit2_configuration();
        return std::make_shared<git::Git2Repository>(git::Git2Repository::create());
    }();
    filesystem::FileSystemPtr native = filesystem::NativeFileSystem::create();
    store::LeaseServices services = test::services_over(native, git);
    store::CheckedV1Store records{native};
    operation::OperationContext context;
    std::optional<store::V1MutationLease> lease;
    authority::StoredV1Record snapshot;
    std::string before;
    std::string source;

    // Leaves the member on `develop` with f.txt reading "one" and no g.txt. The fast-forward to
    // `feature` then has to rewrite one file and add another, so a half-done update shows in the
    // working tree. The record is created last, once both commit ids are known.
    ForwardWorkspace() {
        fs::create_directories(member);
        test::git_output({"init", "-q", "-b", "main", root.string()});
        test::git_output({"init", "-q", "-b", "develop", member.string()});
        write("f.txt", "one\n");
        run({"add", "-A"});
        run({"commit", "-q", "-m", "base"});
        before = run({"rev-parse", "HEAD"});
        run({"checkout", "-q", "-b", "feature"});
        write("f.txt", "two\n");
        write("g.txt", "new\n");
        run({"add", "-A"});
        run({"commit", "-q", "-m", "feature work"});
        source = run({"rev-parse", "HEAD"});
        run({"checkout", "-q", "develop"});

        mv1::MergeOperationRecordV1 record = test::executing_record();
        mv1::MergeParticipantRecord& row = record.participants.at("mem_a");
        // The real commit ids must be in the row before fast_forward_action reads it; otherwise
        // the journalled action would be built from the ids of the fixture record, which this
        // repository does not have.
        row.before_commit = before;
        row.source_commit = source;
        row.pending_action = test::fast_forward_action(row);
        // The record can only be created under a lease, and the stored result is kept because
        // every request and action below is derived from it.
        auto taken = store::V1MutationLease::acquire_for_merge_start_uncatalogued_in(services, root);
        EXPECT_TRUE(taken) << taken.error().display();
        lease.emplace(std::move(*taken));
        auto created = records.create_open(*lease, root, record);
        EXPECT_TRUE(created) << created.error().display();
        snapshot = *created;
    }

    void write(const std::string& name, const std::string& text) const {
        // Binary mode keeps "\n" as written on every platform. The stream is a temporary, so the
        // file is closed at the end of the statement and complete before the next Git command
        // reads it.
        std::ofstream(member / name, std::ios::binary) << text;
    }

    // Runs Git in the member repository whatever the current directory is. The dates matter only
    // to commands that write commits; the others ignore them. Callers compare the output with bare
    // names and ids such as "develop", so they rely on git_output leaving no trailing newline.
    std::string run(const std::vector<std::string>& arguments) const {
        std::vector<std::string> full{"-C", member.string()};
        full.insert(full.end(), arguments.begin(), arguments.end());
        return test::git_output(full, {"GIT_AUTHOR_DATE=" + test::next_git_date(),
                                       "GIT_COMMITTER_DATE=" + test::next_git_date()});
    }

    [[nodiscard]] PhysicalActionKind fast_forward() const {
        // Taken from the stored snapshot, so it is the action as journalled, whatever has happened
        // in the repository since. The constructor guarantees that the optional holds a value.
        return PhysicalActionKind::participant("mem_a", *snapshot.record.participants.at("mem_a").pending_action);
    }

    // Binds the request to the snapshot as it stands at the call, so tests that edit the snapshot
    // do so first. The lane is Continue unless a caller names another.
    [[nodiscard]] authority::BoundObservationRequest request(ObservationKind kind,
                                                             V1LifecycleRequest lane = V1LifecycleRequest::Continue) const {
        auto issued = authority::BoundObservationRequest::issue(snapshot, lane, std::move(kind));
        EXPECT_TRUE(issued) << issued.error().display();
        return *issued;
    }
};

TEST(ForwardRuntime, ReverseLaneObservationsAreRefusedWithTheRecordOpen) {
    ForwardWorkspace ws;
    // One backend object fills all four Git parameters. The clock is passed as a function, so the
    // runtime can ask for the time whenever it needs it.
    ForwardRuntime runtime(*ws.git, *ws.git, *ws.git, *ws.git, *ws.native, ws.context, &operation::wall_clock_ms);
    struct Case {
        ObservationKind::Kind kind;
        ErrorCode code;
        std::string message;
    };
    // All three expect the bare sentence with nothing after it, because the record is executing
    // and no abort was under way. The next test covers the endings.
    const Case cases[] = {
        {ObservationKind::Kind::PreservationEntry, ErrorCode::MergePhaseUnsupported,
         "v1 forward runtime received an unsupported reverse-lifecycle observation"},
        {ObservationKind::Kind::RollbackCursor, ErrorCode::MergePhaseUnsupported,
         "v1 forward runtime received an unsupported reverse-lifecycle observation"},
        {ObservationKind::Kind::Archive, ErrorCode::MergePhaseUnsupported,
         "v1 forward runtime received an unsupported reverse-lifecycle observation"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.kind));
        auto observed = runtime.observe(ws.snapshot, ws.request(ObservationKind{c.kind, {}}));
        ASSERT_FALSE(observed);
        EXPECT_EQ(observed.error().code(), c.code);
        EXPECT_EQ(observed.error().message(), c.message);
    }
}

// A continue that meets an abort cut short after it recorded its state change says which abort
// finishes it.
TEST(ForwardRuntime, AReverseLaneRecordNamesTheAbortThatFinishesIt) {
    using State = mv1::OperationState;
    using Origin = mv1::RecoveryOriginStateV1;
    struct Case {
        State state;
        std::optional<Origin> origin;
        std::string said;
    };
    const std::string abort = "; an abort of this merge was cut short: `qvt merge --abort` finishes it";
    const std::string preserve =
        "; an abort with preserve of this merge was cut short: `qvt merge --abort --preserve` finishes it";
    // The state picks the command: RollingBack and Aborted need a plain abort, Preserving needs
    // one with preserve. RecoveryRequired does not tell by itself, so the origin in the recovery
    // context decides. Executing is the control and adds nothing to the message.
    const Case cases[] = {
        {State::RollingBack, std::nullopt, abort},
        {State::Aborted, std::nullopt, abort},
        {State::RecoveryRequired, Origin::RollingBack, abort},
        {State::Preserving, std::nullopt, preserve},
        {State::RecoveryRequired, Origin::Preserving, preserve},
        {State::Executing, std::nullopt, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.state));
        ForwardWorkspace ws;
        // Only the snapshot in memory is edited; the record on disk stays executing. The edit
        // comes before request(), which issues its authority from this snapshot.
        ws.snapshot.record.state = c.state;
        ws.snapshot.record.recovery_context.reset();
        // The context was cleared just before, so it is present only for the cases that give an
        // origin.
        if (c.origin) ws.snapshot.record.recovery_context = mv1::RecoveryContextV1{*c.origin};
        ForwardRuntime runtime(*ws.git, *ws.git, *ws.git, *ws.git, *ws.native, ws.context, &operation::wall_clock_ms);
        auto observed = runtime.observe(ws.snapshot, ws.request(ObservationKind{ObservationKind::Kind::RollbackCursor, {}}));
        ASSERT_FALSE(observed);
        EXPECT_EQ(observed.error().code(), ErrorCode::MergePhaseUnsupported);
        EXPECT_EQ(observed.error().message(),
                  "v1 forward runtime received an unsupported reverse-lifecycle observation" + c.said);
    }
    // Cut short at a member's step: the member is named with the way.
    ForwardWorkspace ws;
    // Guards the dereference of begin() on the next line, which would be undefined for an empty
    // map.
    ASSERT_FALSE(ws.snapshot.record.participants.empty());
    // Takes whichever member comes first, so the test depends on no particular name. Both names
    // refer into the snapshot's map and stay valid below, because only other fields of the record
    // are changed.
    const auto& [member, row] = *ws.snapshot.record.participants.begin();
    ws.snapshot.record.state = State::RollingBack;
    ws.snapshot.record.recovery_context.reset();
    // The pending rollback is where the member in the message comes from; the path is looked up in
    // that member's row. Without it the same state gives the shorter ending tested above.
    ws.snapshot.record.pending_rollback = mv1::PendingRollbackActionV1{
        mv1::PendingRollbackActionV1::Participant{member, mv1::ParticipantRollbackKindV1::ResetIntegrated,
                                                  mv1::ParticipantState::RolledBack}};
    ForwardRuntime runtime(*ws.git, *ws.git, *ws.git, *ws.git, *ws.native, ws.context, &operation::wall_clock_ms);
    auto observed = runtime.observe(ws.snapshot, ws.request(ObservationKind{ObservationKind::Kind::RollbackCursor, {}}));
    ASSERT_FALSE(observed);
    EXPECT_EQ(observed.error().message(),
              "v1 forward runtime received an unsupported reverse-lifecycle observation; an abort of this merge was "
              "cut short at member '" + member + "' at '" + row.path + "': `qvt merge --abort` finishes it");

    // On a volume without persistent file handles (an overlay mount) an abort runs only in a copy of
    // the workspace on one that has them: the abort that finishes it is named there.
    const auto overlay = test::FaultFileSystem::create();
    // EOPNOTSUPP from this one operation is how the volume shows that it has no persistent
    // handles.
    overlay->fail("legacy_directory_identity", filesystem::IoError::from_os(EOPNOTSUPP), 0, 1000);
    // std::pair deduces `const char*` for both texts despite their different lengths, so the list
    // has a single element type. The text is turned into a std::string below before it is joined.
    for (const auto& [state, said] : {std::pair{State::Aborted, "an abort of this merge was cut short: `qvt merge --abort`"},
                                      std::pair{State::Preserving, "an abort with preserve of this merge was cut short: "
                                                                   "`qvt merge --abort --preserve`"}}) {
        SCOPED_TRACE(said);
        ForwardWorkspace there;
        there.snapshot.record.state = state;
        there.snapshot.record.recovery_context.reset();
        // Only the runtime gets the faulty file system. The workspace, its lease and its record
        // were set up through the native one, so the injected error cannot disturb the setup.
        ForwardRuntime elsewhere(*there.git, *there.git, *there.git, *there.git, *overlay, there.context,
                                 &operation::wall_clock_ms);
        auto refused =
            elsewhere.observe(there.snapshot, there.request(ObservationKind{ObservationKind::Kind::RollbackCursor, {}}));
        ASSERT_FALSE(refused);
        // The advice keeps the same abort command but puts the place to run it before "finishes
        // it". The copy command quotes the snapshot's canonical root, so the expected text has to
        // be assembled at run time.
        EXPECT_EQ(refused.error().message(),
                  "v1 forward runtime received an unsupported reverse-lifecycle observation; " + std::string(said) +
                      " run in a copy of the whole workspace on a volume with persistent file handles (ext4, xfs or "
                      "f2fs; this one has none), made with `cp -a -- '" + there.snapshot.canonical_root.string() +
                      "' <new path there>`, finishes it");
    }
}

TEST(ForwardRuntime, ActionsOutsideItsLaneOrLeaseAreFailedDiagnosticsThatChangeNothing) {
    ForwardWorkspace ws;
    ForwardRuntime runtime(*ws.git, *ws.git, *ws.git, *ws.git, *ws.native, ws.context, &operation::wall_clock_ms);
    const mv1::PendingRollbackActionV1 rollback{mv1::PendingRollbackActionV1::PublicationEvidence{}};
    for (const PhysicalActionKind& action : {PhysicalActionKind::archive(), PhysicalActionKind::of_rollback(rollback)}) {
        // execute() returns a diagnostic and not a result, so a refusal has to be read from its
        // fields: success is false, and code and message tell why.
        const ExecutionDiagnostic diagnostic = runtime.execute(*ws.lease, ws.snapshot, action);
        EXPECT_FALSE(diagnostic.success);
        EXPECT_EQ(diagnostic.code, ErrorCode::MergePhaseUnsupported);
        EXPECT_EQ(diagnostic.message, "v1 forward runtime received a reverse or archive physical action");
    }
    // The same record read under another root is not covered by this workspace's lease.
    const authority::StoredV1Record elsewhere = test::snapshot_of(ws.snapshot.record, ws.root.parent_path() / "other");
    // The action itself is the valid one that succeeds in a later test. Only the snapshot is
    // wrong, so the refusal comes from the lease check.
    const ExecutionDiagnostic outside = runtime.execute(*ws.lease, elsewhere, ws.fast_forward());
    EXPECT_FALSE(outside.success);
    EXPECT_EQ(outside.code, ErrorCode::MergeRecoveryRequired);
    EXPECT_EQ(outside.message, "v1 forward action is outside the retained mutation lease");
    // Neither kind of refusal counts as an attempt on a member. That differs from a participant
    // that moved, which is listed although its action failed.
    EXPECT_TRUE(runtime.executed_members().empty());
    EXPECT_EQ(ws.run({"rev-parse", "develop"}), ws.before);
}

// A record without the frozen publication a write needs is refused before anything is written:
// the conf-integrity marker above all, which staging would publish first.
TEST(ForwardRuntime, APublicationWriteWithoutItsFrozenInputsWritesNothing) {
    using Action = authority::PublicationPhysicalAction;
    ForwardWorkspace ws;
    // This fixture has no publication progress at all. The next two start from a published record
    // and each drop a single optional, so each case reaches a different missing input.
    auto without_progress = test::finalizing_record();
    auto without_candidate = test::finalizing_published_record();
    without_candidate.publication->candidate.reset();
    auto without_marker_path = test::finalizing_published_record();
    without_marker_path.publication->candidate_marker_path.reset();
    struct Case {
        const char* name;
        mv1::MergeOperationRecordV1 record;
        Action action;
        std::string message;
    };
    const Case cases[] = {
        {"no progress", without_progress, Action::EvidenceCommit, "publication progress is missing"},
        {"no candidate", without_candidate, Action::WriteLock, "publication candidate is missing"},
        {"marker without its path", without_marker_path, Action::WriteMarker, "candidate marker path is missing"},
        {"staging without the marker path", without_marker_path, Action::StageIndex, "candidate marker path is missing"},
    };
    // The root repository already holds untracked content, the nested member repository among it,
    // so the status is not empty to begin with. It is recorded once and compared after each case,
    // and listing all untracked files makes a single new file visible.
    const std::string head = test::git_output({"-C", ws.root.string(), "status", "--porcelain", "--untracked-files=all"});
    for (const Case& c : cases) {
        // The publication step is called directly, without a runtime or a lease. The records exist
        // only in memory as snapshots of this root, so the one workspace serves every case as long
        // as nothing is written.
        auto ran = forward::execute::publication(*ws.git, *ws.git, *ws.native, std::nullopt,
                                                 test::snapshot_of(c.record, ws.root), c.action,
                                                 operation::wall_clock_ms());
        ASSERT_FALSE(ran) << c.name;
        EXPECT_EQ(ran.error().code(), ErrorCode::MergeRecordUnreadable) << c.name;
        EXPECT_EQ(ran.error().message(), c.message) << c.name;
        EXPECT_FALSE(fs::exists(ws.root / "qvt.conf")) << c.name;
        EXPECT_EQ(test::git_output({"-C", ws.root.string(), "status", "--porcelain", "--untracked-files=all"}), head)
            << c.name;
    }
}

TEST(ForwardRuntime, AParticipantActionRunsTheFrozenIntegrationOnItsRepository) {
    ForwardWorkspace ws;
    ForwardRuntime runtime(*ws.git, *ws.git, *ws.git, *ws.git, *ws.native, ws.context, &operation::wall_clock_ms);
    const ExecutionDiagnostic diagnostic = runtime.execute(*ws.lease, ws.snapshot, ws.fast_forward());
    EXPECT_TRUE(diagnostic.success) << diagnostic.message;
    // The branch ends on the source commit itself, so no merge commit was made. The next two
    // checks show that HEAD is still attached to develop and that index and files followed: f.txt
    // now reads "two" and g.txt exists.
    EXPECT_EQ(ws.run({"rev-parse", "develop"}), ws.source);
    EXPECT_EQ(ws.run({"symbolic-ref", "--short", "HEAD"}), "develop");
    EXPECT_EQ(ws.run({"status", "--porcelain"}), "");
    EXPECT_TRUE(runtime.executed_members().contains("mem_a"));
}

TEST(ForwardRuntime, AParticipantThatMovedSinceItsActionWasJournalledIsNotTouched) {
    ForwardWorkspace ws;
    // An empty commit moves develop while files and index stay the same, so only the commit id can
    // give the change away. The journalled action still expects `before`.
    ws.run({"commit", "-q", "--allow-empty", "-m", "someone else"});
    const std::string moved = ws.run({"rev-parse", "develop"});
    ForwardRuntime runtime(*ws.git, *ws.git, *ws.git, *ws.git, *ws.native, ws.context, &operation::wall_clock_ms);
    const ExecutionDiagnostic diagnostic = runtime.execute(*ws.lease, ws.snapshot, ws.fast_forward());
    EXPECT_FALSE(diagnostic.success);
    EXPECT_EQ(diagnostic.code, ErrorCode::MergeRecoveryRequired) << diagnostic.message;
    // The other commit is still the tip: it was neither overwritten by the source nor merged with
    // it.
    EXPECT_EQ(ws.run({"rev-parse", "develop"}), moved);
    // A failed attempt is this run's own too: its next observation keeps conflict evidence.
    EXPECT_TRUE(runtime.executed_members().contains("mem_a"));
}

TEST(ForwardRuntime, AFastForwardCutShortAfterItsCheckoutIsFinishedByMovingTheBranch) {
    ForwardWorkspace ws;
    // The checkout of the fast-forward happened, the branch move did not.
    ws.run({"read-tree", "-u", "-m", ws.source});
    // Confirms the starting point; if the branch had moved already, the test would prove nothing
    // about finishing the work.
    ASSERT_EQ(ws.run({"rev-parse", "develop"}), ws.before);
    ForwardRuntime runtime(*ws.git, *ws.git, *ws.git, *ws.git, *ws.native, ws.context, &operation::wall_clock_ms);
    // The tree looks changed, yet the action goes through because the branch is still at `before`
    // and the changes are exactly those of the source. In the moved-participant test it is the
    // branch that differs, and the action is refused.
    const ExecutionDiagnostic diagnostic = runtime.execute(*ws.lease, ws.snapshot, ws.fast_forward());
    EXPECT_TRUE(diagnostic.success) << diagnostic.message;
    EXPECT_EQ(ws.run({"rev-parse", "develop"}), ws.source);
    EXPECT_EQ(ws.run({"status", "--porcelain", "--untracked-files=all"}), "");
}

TEST(ForwardRuntime, ABackendResultOutsideTheFrozenContractIsRefused) {
    mv1::MergeParticipantRecord row = test::executing_record().participants.at("mem_a");
    // Must differ from both the before and the source commit of the row, since it plays the commit
    // that was not agreed on.
    const std::string other(40, '9');
    // The type of the value selects the kind of integration; the first field stays empty because
    // these cases turn on the kind alone.
    const auto integration = [](auto value) { return PreparedIntegration{{}, value}; };
    const PreparedIntegration merge_commit = integration(PreparedIntegration::MergeCommit{});
    struct Case {
        const char* name;
        PreparedIntegration expected;
        git::GitIntegrateResult result;
        bool accepted;
    };
    // Each result holds the conflicting paths and then the commit. Up to date requires the before
    // commit, and a fast-forward the source commit without conflicts. A conflict requires at least
    // one path and no commit. A merge commit may have any id, because it is not known in advance,
    // but it must exist and come without conflicts.
    const Case cases[] = {
        {"up to date at before", integration(PreparedIntegration::UpToDate{}), {{}, row.before_commit}, true},
        {"up to date elsewhere", integration(PreparedIntegration::UpToDate{}), {{}, other}, false},
        {"fast-forward at source", integration(PreparedIntegration::FastForward{}), {{}, row.source_commit}, true},
        {"fast-forward elsewhere", integration(PreparedIntegration::FastForward{}), {{}, other}, false},
        {"fast-forward with conflicts", integration(PreparedIntegration::FastForward{}), {{"f.txt"}, row.source_commit},
         false},
        {"conflict stopped", integration(PreparedIntegration::Conflict{}), {{"f.txt"}, std::nullopt}, true},
        {"conflict with a commit", integration(PreparedIntegration::Conflict{}), {{"f.txt"}, other}, false},
        {"conflict that merged cleanly", integration(PreparedIntegration::Conflict{}), {{}, std::nullopt}, false},
        {"merge commit made", merge_commit, {{}, other}, true},
        {"merge commit missing", merge_commit, {{}, std::nullopt}, false},
        {"merge commit with conflicts", merge_commit, {{"f.txt"}, std::nullopt}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto checked = forward::execute::validate_result(row, c.expected, c.result);
        // Compares acceptance in both directions, so a check that became too strict fails as well
        // as one that became too loose.
        EXPECT_EQ(checked.has_value(), c.accepted);
        if (!checked) {
            EXPECT_EQ(checked.error().code(), ErrorCode::MergeRecoveryRequired);
            // Every refusal has the same words, so the scoped trace with the case name is what
            // tells failures apart.
            EXPECT_EQ(checked.error().message(),
                      "participant backend returned a result outside the frozen action contract");
        }
    }
}

}  // namespace
}  // namespace qvt::merge::lifecycle
