// The durable start up to the hand-over: the first record it builds, the lock it gives up before
// the lifecycle takes its own, and what it refuses before planning.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>

#include "git/operation_services.hpp"
#include "commands/framework/frozen_manifest.hpp"
#include "commands/merge/start.hpp"
#include "filesystem/native.hpp"
#include "git/git2_repository.hpp"
#include "support/services.hpp"
#include "support/merge_workspace.hpp"
#include "checked/crash_recovery.hpp"
#include "merge/lifecycle/start_check.hpp"
#include "merge/lifecycle/start_entry.hpp"
#include "merge_record/response/status_response.hpp"
#include "merge_record/v1/validate.hpp"
#include "operation/events.hpp"
#include "support/collecting_sink.hpp"
#include "support/merge_context.hpp"

namespace qvt::commands::merge {
namespace {

namespace fs = std::filesystem;
namespace v1 = merge_record::v1;
using model::ErrorCode;
using test::MergeWorkspace;

// With no targets the request carries no selection, which the start answers with every member and
// the root: mem_up, mem_ff, mem_tm and @root. Passing names narrows the merge to those.
protocol::MergeRequest start_request(std::vector<std::string> targets = {}) {
    protocol::MergeRequest request;
    request.op = protocol::MergeOp::Start;
    request.source_ref = "feature";
    request.meta.request_id = "7";
    request.meta.schema_version = "schema-1";
    if (!targets.empty()) {
        // The selection is created only when there are names to put in it, so an empty argument
        // means "not selected by hand" rather than "select nothing".
        request.meta.selection = protocol::Selection{};
        request.meta.selection->targets = std::move(targets);
    }
    return request;
}

// Keeps what it was handed and answers a response whose rows stand in the states it is given.
class RecordingRouter final : public V1Router {
public:
    // Only a reference is kept, so the services must outlive the router. The tests declare the
    // harness before the router, which gives that order of destruction.
    explicit RecordingRouter(const git::OperationServices& services) : services_(services) {}

    // The fields are mutable because the overridden start is const. This one stays empty until
    // start runs, so a test that finds it empty has shown that the lifecycle was not reached.
    mutable std::optional<v1::MergeOperationRecordV1> record;
    mutable bool strict = false;
    // Three answers are possible: unset when start was not called, otherwise whether the lock
    // could be taken. Comparing it with true therefore also fails when the hand-over did not
    // happen.
    mutable std::optional<bool> lock_was_free;
    std::vector<protocol::MergeRepoSummary> rows;

    [[nodiscard]] model::Result<protocol::MergeResponse> start(const fs::path& root, v1::MergeOperationRecordV1 started,
                                                               bool filesystem_strict,
                                                               const operation::OperationContext&,
                                                               operation::EventEmitter&) const override {
        // The lifecycle takes the workspace mutator lock again: the start must have let it go.
        lock_was_free = runtime::WorkspaceMutatorLock::acquire_in(services_.file_system, services_.repository_locator(), root)
                            .has_value();
        // The lock probe above is a temporary that ends with its statement, so what it acquired is
        // not kept while the record is stored.
        record = std::move(started);
        strict = filesystem_strict;
        protocol::MergeResponse response;
        // The rows are returned as the test set them. Whatever else the final response shows on a
        // row, such as its live head or prediction, was added by handle_start_durable after this
        // call.
        response.participants = rows;
        return response;
    }

private:
    const git::OperationServices& services_;
};

// One workspace with everything a start needs. The members initialize in declaration order and
// later ones are built from earlier ones: services from native and backend, emitter from context
// and sink. Reordering them would use members that do not exist yet.
struct StartHarness {
    MergeWorkspace ws;
    filesystem::FileSystemPtr native = filesystem::NativeFileSystem::create();
    std::shared_ptr<git::Git2Repository> backend = std::make_shared<git::Git2Repository>(git::Git2Repository::create());
    git::OperationServices services = test::services_over(native, backend);
    // The merge id derives from this operation id: "op_7" gives "merge_op_7_0001", which is also
    // the stem of the record's file name.
    operation::OperationScopedIds ids{"op_7"};
    test::CollectingSink sink;
    operation::OperationContext context = test::merge_context("op_7");
    operation::EventEmitter emitter{context, sink, 0};

    // The clock is fixed, so the record's created_at can be compared exactly: 1700000000123 comes
    // back as the string "1700000000123". The view is built over objects the harness owns, so the
    // environment must not outlive it.
    StartEnvironment env() { return StartEnvironment{PlanningView{*native, *backend}, ids, [] { return 1700000000123; }}; }

    // Takes the workspace guard as a merge command would and moves it out to the caller. Passed on
    // as an argument, it belongs to handle_start_durable, which has to give it up before it calls
    // the router. Tests that pass std::nullopt enter the start without a guard.
    std::optional<framework::WorkspaceMutationGuard> guard() {
        auto access = framework::acquire_workspace_mutation_guard_at_root(services, ws.root(),
                                                                          framework::GatedCommand::Merge, false);
        EXPECT_TRUE(access) << access.error().display();
        return std::move(access->guard);
    }
};

TEST(MergeStart, BuildsTheFirstRecordAndReleasesTheLockBeforeTheHandOver) {
    StartHarness h;
    RecordingRouter router(h.services);
    protocol::MergeRequest request = start_request();
    // Set to true because the router's own field starts as false, so the later check can pass only
    // if the flag was really handed on.
    request.filesystem_strict = true;
    // The message ends in CRLF on purpose: the stored commit message must lose that line ending
    // before the trailers are appended.
    request.message = std::string("Bring in feature\r\n");
    auto response = handle_start_durable(h.env(), h.ws.root(), request, h.context, h.emitter, router, h.guard());
    ASSERT_TRUE(response) << response.error().display();
    // The router tried to take the lock from inside the hand-over, so true means the guard passed
    // in had been released by then and not merely when the start returned.
    EXPECT_EQ(router.lock_was_free, true);
    EXPECT_TRUE(router.strict);
    ASSERT_TRUE(router.record);
    const v1::MergeOperationRecordV1& record = *router.record;
    EXPECT_EQ(record.schema, "qvt.merge-operation/v1");
    EXPECT_EQ(record.record_schema_version, 1u);
    // The operation id "op_7" is embedded in the merge id, followed by a four-digit sequence
    // number.
    EXPECT_EQ(record.merge_id, "merge_op_7_0001");
    EXPECT_EQ(record.operation_id, "op_7");
    EXPECT_EQ(record.workspace_id, "ws_hand");
    // The operation is already Executing in its first record, while the participants in it are
    // still Planned.
    EXPECT_EQ(record.state, v1::OperationState::Executing);
    EXPECT_EQ(record.source_ref, "feature");
    EXPECT_EQ(record.created_at, "1700000000123");
    // The targets keep their order, members first and the root last. The participants map below is
    // sorted by key instead, and '@' sorts before 'm', so the two orders must not be used
    // interchangeably.
    EXPECT_EQ(record.selected_targets, (std::vector<std::string>{"mem_up", "mem_ff", "mem_tm", "@root"}));
    ASSERT_EQ(record.participants.size(), 4u);
    EXPECT_EQ(record.participants.begin()->first, "@root");  // the map sorts "@root" first
    const v1::MergeParticipantRecord& tm = record.participants.at("mem_tm");
    EXPECT_EQ(tm.path, "libs/tm");
    EXPECT_EQ(tm.target_kind, v1::MergeTargetKind::Member);
    EXPECT_EQ(tm.state, v1::ParticipantState::Planned);
    // Both commits are resolved in the member's own repository: before_commit is the tip of the
    // branch merged into, source_commit the tip of the requested source ref.
    EXPECT_EQ(tm.before_commit, MergeWorkspace::git(h.ws.dir("libs/tm"), {"rev-parse", "main"}));
    EXPECT_EQ(tm.source_commit, MergeWorkspace::git(h.ws.dir("libs/tm"), {"rev-parse", "feature"}));
    // "Bring in feature\r\n" becomes the subject line, then one blank line, then the two trailers
    // that tie the commit to its merge and operation. No newline follows the last trailer.
    EXPECT_EQ(tm.commit_message, "Bring in feature\n\nQVT-Merge-ID: merge_op_7_0001\nQVT-Operation-ID: op_7");
    EXPECT_EQ(record.participants.at("@root").target_kind, v1::MergeTargetKind::Root);
    EXPECT_EQ(record.participants.at("@root").path, ".");
    EXPECT_TRUE(record.baseline.lock_commit_sha256);
    // The record the lifecycle is handed passes the record validation as it stands.
    auto valid = v1::validate_v1_record(record);
    EXPECT_TRUE(valid) << valid.error().display();
    // Nothing was written for the merge.
    EXPECT_FALSE(fs::exists(h.ws.root() / ".qvt" / "merge"));
}

TEST(MergeStart, TheResponseShowsEachRowsPredictionAndWhereItsBranchStands) {
    StartHarness h;
    RecordingRouter router(h.services);
    // Fills in only the state and the resulting commit, so that the live heads and predictions
    // checked below cannot have come from the router.
    const auto row = [](protocol::MergeParticipantState state, std::optional<std::string> resulting) {
        protocol::MergeRepoSummary summary;
        summary.state = state;
        summary.resulting_commit = std::move(resulting);
        return summary;
    };
    // The rows stand in the order of the targets requested below: index 0 answers for mem_up, 1
    // for mem_ff and 2 for mem_tm. The last has no resulting commit, as a conflicted merge has not
    // produced one.
    router.rows = {row(protocol::MergeParticipantState::UpToDate, "r1"),
                   row(protocol::MergeParticipantState::FastForwarded, "r2"),
                   row(protocol::MergeParticipantState::Conflicted, std::nullopt)};
    auto response = handle_start_durable(h.env(), h.ws.root(), start_request({"mem_up", "mem_ff", "mem_tm"}),
                                         h.context, h.emitter, router, h.guard());
    ASSERT_TRUE(response) << response.error().display();
    ASSERT_EQ(response->participants.size(), 3u);
    // For a row that is up to date or fast-forwarded, the branch stands at the resulting commit,
    // so "r1" and "r2" are carried over as they are.
    EXPECT_EQ(response->participants[0].live_head, "r1");
    EXPECT_EQ(response->participants[1].live_head, "r2");
    EXPECT_EQ(response->participants[1].prediction, protocol::MergeIntegrationPrediction::FastForward);
    // Without a resulting commit the branch has not moved, so the live head falls back to the
    // before_commit that the record holds for this member.
    EXPECT_EQ(response->participants[2].live_head, router.record->participants.at("mem_tm").before_commit);
    // The prediction comes from planning and not from the row's state: the row says Conflicted,
    // yet the prediction still reads MergeCommit, marked as not complete.
    EXPECT_EQ(response->participants[2].prediction, protocol::MergeIntegrationPrediction::MergeCommit);
    EXPECT_EQ(response->participants[2].prediction_complete, false);
}

TEST(MergeStart, AnOpenRecordIsRefusedBeforePlanningAndTheLifecycleIsNotCalled) {
    StartHarness h;
    fs::create_directories(h.ws.root() / ".qvt" / "merge");
    // Three lines are enough here: the refusal has to recognize the open record and name it by its
    // merge_id, without the rest of a full record.
    test::write_file(h.ws.root() / ".qvt" / "merge" / "m1.yaml",
                     "schema: qvt.merge-operation/v1\nrecord_schema_version: 1\nmerge_id: m1\n");
    // A workspace planning would refuse: the open record must be what answers.
    test::write_file(h.ws.dir("libs/up") / "scratch.txt", "x\n");
    RecordingRouter router(h.services);
    auto response = handle_start_durable(h.env(), h.ws.root(), start_request(), h.context, h.emitter, router,
                                         std::nullopt);
    ASSERT_FALSE(response);
    // The stray file would give DirtyMember, as the refused plan test shows. Getting OpenOperation
    // instead proves that the open record is looked for first.
    EXPECT_EQ(response.error().code(), ErrorCode::OpenOperation);
    EXPECT_EQ(response.error().message(), "merge 'm1' is open; use merge status, merge continue, or merge abort");
    EXPECT_FALSE(router.record);
}

TEST(MergeStart, ARefusedPlanNeverReachesTheLifecycleAndFreesTheLock) {
    StartHarness h;
    // An untracked file is enough to make the member count as dirty, and no tracked file has to
    // change.
    test::write_file(h.ws.dir("libs/ff") / "scratch.txt", "x\n");
    RecordingRouter router(h.services);
    auto response =
        handle_start_durable(h.env(), h.ws.root(), start_request(), h.context, h.emitter, router, h.guard());
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().code(), ErrorCode::DirtyMember);
    EXPECT_FALSE(router.record);
    // The guard was moved into the call, so the test no longer holds it. Taking the lock again can
    // succeed only if the refused start released it on its error path.
    EXPECT_TRUE(runtime::WorkspaceMutatorLock::acquire_in(h.services.file_system, h.services.repository_locator(), h.ws.root()));
}

TEST(MergeStart, DryRunNeverReachesTheLifecycle) {
    StartHarness h;
    RecordingRouter router(h.services);
    protocol::MergeRequest request = start_request();
    // Everything else about the request is that of a normal start, so the router staying unused is
    // due to this flag alone.
    request.meta.dry_run = true;
    auto response = handle_start_durable(h.env(), h.ws.root(), request, h.context, h.emitter, router, std::nullopt);
    ASSERT_TRUE(response) << response.error().display();
    EXPECT_FALSE(router.record);
    // The full plan is still answered: three members and the root, all four counted as planned.
    EXPECT_EQ(response->participants.size(), 4u);
    EXPECT_EQ(response->counts.planned, 4);
}

}  // namespace
}  // namespace qvt::commands::merge

namespace qvt::commands::merge {
namespace {

// The record as the start hands it over, then the workspace as it may have moved since.
TEST(MergeStartHandover, AWorkspaceThatMovedAfterPlanningRefusesTheStart) {
    // A code of Ok means the start must still hold. Otherwise member is the id the error has to
    // name, and nullopt requires that it names none, as for a changed lock file or another open
    // merge.
    struct Case {
        std::string name;
        std::function<void(MergeWorkspace&)> change;
        ErrorCode code;
        std::optional<std::string> member;
    };
    const std::vector<Case> cases = {
        {"nothing moved", [](MergeWorkspace&) {}, ErrorCode::Ok, std::nullopt},
        {"a member committed",
         [](MergeWorkspace& ws) {
             // The commit moves the branch tip past the before_commit recorded for mem_ff.
             // Committing also leaves the worktree clean, so the refusal comes from the moved
             // commit and not from a dirty file.
             test::write_file(ws.dir("libs/ff") / "late.txt", "late\n");
             MergeWorkspace::commit_all(ws.dir("libs/ff"), "late");
         },
         ErrorCode::MergeDrift, "mem_ff"},
        {"a member switched branch",
         [](MergeWorkspace& ws) { MergeWorkspace::git(ws.dir("libs/up"), {"checkout", "-q", "-b", "side"}); },
         ErrorCode::MergeDrift, "mem_up"},
        {"a member's branch ref moved under a detached HEAD",
         [](MergeWorkspace& ws) { MergeWorkspace::git(ws.dir("libs/tm"), {"checkout", "-q", "--detach"}); },
         ErrorCode::MergeDrift, "mem_tm"},
        {"the lock was edited",
         [](MergeWorkspace& ws) {
             // Only a YAML comment is appended, so the parsed lock is unchanged. That this still
             // counts as drift shows that equal parsed content does not satisfy the check.
             test::write_file(ws.root() / "qvt.conf/qvt.lock.yml",
                              test::read_file(ws.root() / "qvt.conf/qvt.lock.yml") + "# edited\n");
         },
         ErrorCode::MergeDrift, std::nullopt},
        {"the root committed",
         [](MergeWorkspace& ws) {
             // The new file is outside the manifest and the lock, so the moved root commit is what
             // has to be noticed, and it is reported against "@root".
             test::write_file(ws.root() / "notes.txt", "x\n");
             MergeWorkspace::commit_all(ws.root(), "notes");
         },
         ErrorCode::MergeDrift, "@root"},
        {"another merge opened",
         [](MergeWorkspace& ws) {
             // This record appears after the start has passed its own look for open merges, so the
             // later check has to look again. It is reported as an open operation and not as
             // drift.
             fs::create_directories(ws.root() / ".qvt" / "merge");
             test::write_file(ws.root() / ".qvt" / "merge" / "m9.yaml",
                              "schema: qvt.merge-operation/v1\nrecord_schema_version: 1\nmerge_id: m9\n");
         },
         ErrorCode::OpenOperation, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh workspace for each case keeps one change from leaking into the next and hiding
        // which one caused the refusal.
        StartHarness h;
        RecordingRouter router(h.services);
        // The assertion also guards the dereference of router.record below, which is set only when
        // the start got as far as the hand-over.
        ASSERT_TRUE(handle_start_durable(h.env(), h.ws.root(), start_request(), h.context, h.emitter, router,
                                         std::nullopt));
        c.change(h.ws);
        // The check gets the recorded plan and the workspace as it is now, nothing else.
        // Everything it can notice must therefore be derivable from the record.
        auto held = qvt::merge::lifecycle::start::verify_start_still_holds(*h.native, *h.backend, h.ws.root(),
                                                                       *router.record);
        if (c.code == ErrorCode::Ok) {
            EXPECT_TRUE(held) << held.error().display();
            continue;
        }
        ASSERT_FALSE(held);
        EXPECT_EQ(held.error().code(), c.code);
        EXPECT_EQ(held.error().member_id(), c.member);
        // An open operation has its own message. The drift refusals share one ending, whatever
        // text precedes it.
        if (c.code == ErrorCode::MergeDrift) {
            EXPECT_TRUE(held.error().message().ends_with(qvt::merge::lifecycle::start::start_handover_changed))
                << held.error().message();
        }
    }
}

}  // namespace
}  // namespace qvt::commands::merge

namespace qvt::commands::merge {
namespace {

// Hands over to the real lifecycle start, after letting the workspace change first.
class LifecycleRouter final : public V1Router {
public:
    // The callback is kept for the router's lifetime. Tests that capture the harness by reference
    // must declare it before the router.
    LifecycleRouter(qvt::merge::store::LeaseServices services, std::function<void()> before)
        : services_(std::move(services)), before_(std::move(before)) {}

    [[nodiscard]] model::Result<protocol::MergeResponse> start(const fs::path& root, v1::MergeOperationRecordV1 record,
                                                               bool filesystem_strict,
                                                               const operation::OperationContext& context,
                                                               operation::EventEmitter& emitter) const override {
        // This runs after the start has planned and released its lock, but before the lifecycle
        // creates its record. It is the gap in which another process could change the workspace.
        before_();
        // The durable half alone: the record as written, answered without running it.
        const auto started = qvt::merge::lifecycle::start::create_durable_v1(services_, root, std::move(record),
                                                                             filesystem_strict, emitter);
        if (!started) {
            // The error is passed on unchanged, so the tests can check the lifecycle's own code
            // and member id through handle_start_durable.
            return std::unexpected(started.error());
        }
        auto response = merge_record::response::to_v1_response(started->created, context);
        if (response) {
            // The response is built from the record and the context alone, so the crash recovery
            // decision made while creating the record has to be added separately.
            response->crash_recovery = started->decision.crash_recovery_protocol();
        }
        return response;
    }

private:
    qvt::merge::store::LeaseServices services_;
    std::function<void()> before_;
};

// A missing merge directory gives an empty list and is not an error, because a start that wrote
// nothing need not have created it. Directory iteration has no fixed order, so an exact comparison
// suits at most one record.
std::vector<std::string> open_records(const fs::path& root) {
    std::vector<std::string> names;
    if (fs::exists(root / ".qvt" / "merge")) {
        for (const auto& entry : fs::directory_iterator(root / ".qvt" / "merge")) {
            // Other entries in the directory are not counted as records.
            if (entry.path().extension() == ".yaml") {
                names.push_back(entry.path().filename().string());
            }
        }
    }
    return names;
}

TEST(MergeStartHandover, TheLifecycleWritesTheOpenRecordOnlyWhenThePlanStillHolds) {
    {
        StartHarness h;
        // The late commit arrives through the callback and so after planning succeeded. Only the
        // lifecycle's second look at the workspace can refuse it.
        const LifecycleRouter router(h.services, [&] {
            test::write_file(h.ws.dir("libs/ff") / "late.txt", "late\n");
            MergeWorkspace::commit_all(h.ws.dir("libs/ff"), "late");
        });
        auto response =
            handle_start_durable(h.env(), h.ws.root(), start_request(), h.context, h.emitter, router, h.guard());
        ASSERT_FALSE(response);
        EXPECT_EQ(response.error().code(), ErrorCode::MergeDrift);
        EXPECT_EQ(response.error().member_id(), "mem_ff");
        // The refusal has to come before the write: a record left behind would block the next
        // start as an open merge.
        EXPECT_TRUE(open_records(h.ws.root()).empty());
    }
    {
        StartHarness h;
        // The same path with nothing changed in the gap, so that the refusal above can be put down
        // to the late commit.
        const LifecycleRouter router(h.services, [] {});
        auto response =
            handle_start_durable(h.env(), h.ws.root(), start_request(), h.context, h.emitter, router, h.guard());
        ASSERT_TRUE(response) << response.error().display();
        EXPECT_EQ(open_records(h.ws.root()), (std::vector<std::string>{"merge_op_7_0001.yaml"}));
        EXPECT_TRUE(response->open);
        EXPECT_EQ(response->merge_id, "merge_op_7_0001");
        ASSERT_TRUE(response->crash_recovery);
        // Without crash recovery on this volume the strict flag would have refused; the warning
        // event came before the record.
        const std::vector<protocol::OperationEvent> events = h.sink.events();
        const bool warned = std::any_of(events.begin(), events.end(), [](const auto& event) {
            return event.kind == protocol::OperationEventKind::RecoveryWarning;
        });
        // The two must be exact opposites: a volume without crash recovery warns, one with it
        // stays silent. The test thus holds on either kind of volume.
        EXPECT_EQ(warned, !response->crash_recovery->supported);
    }
}

TEST(MergeStartHandover, StrictStartOnAVolumeWithoutCrashRecoveryWritesNothing) {
    StartHarness h;
    // The volume is asked before the start runs, because the expected outcome depends on where the
    // test workspace happens to lie.
    auto decision = checked::crash_recovery_decision_in(h.services, h.ws.root());
    ASSERT_TRUE(decision) << decision.error().display();
    // With crash recovery available a strict start has nothing to refuse, so the test has no
    // subject on such a volume.
    if (decision->is_supported()) {
        GTEST_SKIP() << "this volume keeps durable identities";
    }
    const LifecycleRouter router(h.services, [] {});
    protocol::MergeRequest request = start_request();
    request.filesystem_strict = true;
    auto response = handle_start_durable(h.env(), h.ws.root(), request, h.context, h.emitter, router, h.guard());
    ASSERT_FALSE(response);
    // The whole displayed error is compared, so the start must return the decision's own refusal
    // and not another error that merely fails too.
    EXPECT_EQ(response.error().display(), decision->crash_recovery_strict_refusal().display());
    EXPECT_TRUE(open_records(h.ws.root()).empty());
}

}  // namespace
}  // namespace qvt::commands::merge

namespace qvt::commands::merge {
namespace {

using framework::frozen_manifest;
using framework::open_merge_stage_member_paths;

// The record a start hands over, for the open-merge readers.
v1::MergeOperationRecordV1 started_record(StartHarness& h, std::vector<std::string> targets) {
    RecordingRouter router(h.services);
    auto started = handle_start_durable(h.env(), h.ws.root(), start_request(std::move(targets)), h.context,
                                        h.emitter, router, std::nullopt);
    EXPECT_TRUE(started) << started.error().display();
    // Returns a copy, since the router ends here. The recording router writes no file, so the
    // workspace holds no open record afterwards and the record exists in memory only.
    return *router.record;
}

// The worktree manifest with mem_tm made inactive, as a later command would leave it.
void deactivate_in_worktree(MergeWorkspace& ws) {
    ws.hand().manifest().members.back().active = false;
    // The manifest is written but not committed, so the worktree and HEAD now disagree about
    // mem_tm. Which of the two a reader used shows in whether libs/tm is listed.
    ws.hand().write_manifest_only();
}

TEST(FrozenManifest, WithTheRootTheManifestIsTheCommittedOneAtItsBeforeCommit) {
    StartHarness h;
    // An empty target list includes the root, and the root's before_commit is what pins the
    // manifest to a commit.
    const v1::MergeOperationRecordV1 record = started_record(h, {});
    deactivate_in_worktree(h.ws);
    const auto view = merge_record::MergeStatusRecordView::of(record);
    auto paths = open_merge_stage_member_paths(*h.native, *h.backend, h.ws.root(), view);
    ASSERT_TRUE(paths) << paths.error().display();
    // libs/tm is still listed although the worktree has it inactive, so the manifest was read from
    // the commit.
    EXPECT_EQ(*paths, (std::vector<std::string>{"libs/up", "libs/ff", "libs/tm"}));

    // Each variant below starts from an untouched copy of the record and changes one field, so
    // each error has one cause. Here the recorded digest no longer matches the committed manifest.
    v1::MergeOperationRecordV1 tampered = record;
    tampered.baseline.manifest_commit_sha256 = std::string(64, '0');
    auto drift = frozen_manifest(*h.native, *h.backend, h.ws.root(), merge_record::MergeStatusRecordView::of(tampered));
    ASSERT_FALSE(drift);
    EXPECT_EQ(drift.error().code(), ErrorCode::MergeDrift);
    EXPECT_EQ(drift.error().message(), "frozen workspace manifest does not match the merge baseline");

    v1::MergeOperationRecordV1 member_root = record;
    // The key says root while the kind says member. This is a contradiction within the record
    // itself, so it is reported as an unreadable record and not as drift.
    member_root.participants.at("@root").target_kind = v1::MergeTargetKind::Member;
    auto inconsistent =
        frozen_manifest(*h.native, *h.backend, h.ws.root(), merge_record::MergeStatusRecordView::of(member_root));
    ASSERT_FALSE(inconsistent);
    EXPECT_EQ(inconsistent.error().code(), ErrorCode::MergeRecordUnreadable);
    EXPECT_EQ(inconsistent.error().message(), "root participant identity is inconsistent");

    v1::MergeOperationRecordV1 other = record;
    // The manifest still matches its digest, but it belongs to another workspace than the record
    // claims, which has an error code of its own.
    other.workspace_id = "ws_other";
    auto foreign = frozen_manifest(*h.native, *h.backend, h.ws.root(), merge_record::MergeStatusRecordView::of(other));
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().code(), ErrorCode::SourceIdentityMismatch);
}

TEST(FrozenManifest, WithoutTheRootTheWorktreeManifestIsReadUncompared) {
    StartHarness h;
    // Without "@root" among the targets the record has no root commit to read the manifest from,
    // so the worktree copy is used.
    const v1::MergeOperationRecordV1 record = started_record(h, {"mem_up", "mem_tm"});
    deactivate_in_worktree(h.ws);
    auto paths = open_merge_stage_member_paths(*h.native, *h.backend, h.ws.root(),
                                               merge_record::MergeStatusRecordView::of(record));
    ASSERT_TRUE(paths) << paths.error().display();
    // The paths come from the manifest's active members and not from the record's targets: libs/ff
    // is listed though it was not selected, and libs/tm is absent though it was. The edited
    // manifest raises no drift error, since it is not compared with the baseline.
    EXPECT_EQ(*paths, (std::vector<std::string>{"libs/up", "libs/ff"}));
}

}  // namespace
}  // namespace qvt::commands::merge
