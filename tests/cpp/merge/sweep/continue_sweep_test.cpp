// The continue that follows the user's resolution, disturbed at each of its filesystem and Git
// mutations (the resolution commit, the half-step's finish, every journal rewrite): afterwards one
// open record is left, whole and valid, and the next continue in a fresh process reaches exactly
// the state of the undisturbed continue.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <tuple>
#include <vector>

#include "merge_sweep_support.hpp"
#include "verdict_reuse.hpp"

namespace qvt::test::merge_sweep {
namespace {

using protocol::MergeOp;

class MergeContinueCrashSweep : public ::testing::TestWithParam<SweepCase> {};

TEST_P(MergeContinueCrashSweep, TheNextContinueReachesTheUndisturbedContinuesEnd) {
    const auto [road, kind, part] = GetParam();
    if (sample_runs_in_first_part(part)) GTEST_SKIP() << sample_in_first_part;
    if (system_calls_run_elsewhere(kind, road)) return;
    SweepVolume volume;
    std::string why;
    if (!volume.make(road, why)) {
        GTEST_SKIP() << "no ext4 loop image: " << why;
    }
    const fs::path root = volume.root();
    WorkspaceTemplate workspace(root);
    // Every attempt starts from the same stopped merge, the conflict resolved and staged: reached
    // once, then put back.
    workspace.restore();
    const WorkspaceSnapshot before = WorkspaceSnapshot::of(root);
    start_to_conflict(root);
    resolve_conflict(root);
    ASSERT_NO_FATAL_FAILURE(volume.save_state());
    const auto resolved_and_staged = [&] { volume.restore_state(); };
    const WorkspaceSnapshot staged = WorkspaceSnapshot::of(root);

    ResolvedEnd undisturbed;
    std::vector<std::string> undisturbed_files;
    bool undisturbed_open = true;  // a build that stops at the finalization keeps the record open
    bool open_after_fault = true;
    std::optional<CallRange> bootstrap;
    {
        auto fault_free = FaultFileSystem::create();
        auto continued = merge_over(fault_free, *fault_free, root, MergeOp::Continue);
        ASSERT_TRUE(continue_went_through(continued)) << continued.error().display();
        undisturbed = ResolvedEnd::of(root);
        undisturbed_files = merge_file_names(root);
        undisturbed_open = !open_record_names(root).empty();
        if (!undisturbed_open) expect_archived(root, merge_record::archive::ArchivedOutcome::Completed);
        EXPECT_NE(undisturbed.workspace, staged) << "the continue committed nothing";
        EXPECT_TRUE(std::ranges::any_of(fault_free->mutations(), [](const std::string& call) {
            return call.starts_with("git.commit_prepared_merge_resolution_checked");
        })) << "the sweep would not reach the resolution commit";
        bootstrap = catalog_bootstrap_calls(fault_free->mutations());
    }

    std::size_t git_mutations = 0;
    bool visited = false;
    const std::size_t total = sweep(
        {.prepare = resolved_and_staged,
         .configure = {},
         .run =
             [&](const FaultFileSystem& faults) {
                 return continue_went_through(merge_over(faults.shared_from_this(), faults, root, MergeOp::Continue));
             },
         .kinds = kind.kinds(),
         .system_calls = kind.system_calls},
        {.after_fault =
             [&](const FaultPoint& point) {
                 visited = true;
                 git_mutations = 0;
                 for (const std::string& call : point.undisturbed) git_mutations += call.starts_with("git.");
                 open_after_fault = expect_at_most_one_valid_open_record(root);
                 if (!open_after_fault) {
                     // Only the archive takes the record away: the merge was whole before it.
                     ASSERT_FALSE(undisturbed_open) << "the fault took away a record the undisturbed run keeps";
                     expect_resolved_end(root, undisturbed, &point);
                     expect_archived(root, merge_record::archive::ArchivedOutcome::Completed);
                 }
             },
         .after_rerun =
             [&](const FaultPoint& point) {
                 if (way_took_the_merge_back(root, before, point)) return;
                 expect_resolved_end(root, undisturbed, &point);
                 EXPECT_EQ(open_record_names(root).empty(), !undisturbed_open);
                 expect_merge_files(root, undisturbed_files, point);
             },
         .rerun_refuses = [&](const FaultPoint&) { return !open_after_fault; },
         .left_state = left_state_on(volume)},
        command_part(part, bootstrap, kind));
    // A part may hold none of the sampled calls; the every-call tier visits them all.
    if (visited && !kind.system_calls) {
        EXPECT_GT(git_mutations, 0u);
    }
    RecordProperty("mutating_calls", static_cast<int>(total));
    RecordProperty("git_mutating_calls", static_cast<int>(git_mutations));
}

// The refusal an abort gives in a state a disturbed continue left, writing nothing: the user's
// resolution is in the conflicted file and staged, or committed by the continue, and abort never
// discards it (preserve would keep the commit). Continue, the other recovery, finishes it.
bool abort_keeps_the_resolution(const model::ModelError& error) {
    const bool resolution_kept =
        error.code() == model::ErrorCode::DirtyMember &&
        (error.message().find("conflicted file 'README.md' changed since the merge stopped") != std::string::npos ||
         error.message().find("merge conflict index no longer matches its original unresolved state") !=
             std::string::npos ||
         error.message().find("member 'mem_tm' at 'libs/tm': the conflict resolution committed as ") !=
             std::string::npos);
    return resolution_kept;
}

// The other recovery command after the same faults: abort. It gives back the workspace as it was
// before the start, its record archived as aborted; or, where the fault came after the archive,
// finds nothing to abort and leaves the completed merge; or refuses as above with nothing written,
// after which continue reaches the undisturbed continue's end.
TEST_P(MergeContinueCrashSweep, TheNextAbortGivesBackTheWorkspaceOrKeepsTheUsersWork) {
    const auto [road, kind, part] = GetParam();
    if (sample_runs_in_first_part(part)) GTEST_SKIP() << sample_in_first_part;
    if (system_calls_run_elsewhere(kind, road, false)) return;
    SweepVolume volume;
    std::string why;
    if (!volume.make(road, why)) {
        GTEST_SKIP() << "no ext4 loop image: " << why;
    }
    const fs::path root = volume.root();
    WorkspaceTemplate workspace(root);
    workspace.restore();
    const WorkspaceSnapshot before = WorkspaceSnapshot::of(root);
    bool aborting = false;
    start_to_conflict(root);
    resolve_conflict(root);
    ASSERT_NO_FATAL_FAILURE(volume.save_state());
    const auto resolved_and_staged = [&] {
        volume.restore_state();
        aborting = false;
    };

    ResolvedEnd undisturbed;
    std::optional<CallRange> bootstrap;
    {
        auto fault_free = FaultFileSystem::create();
        auto continued = merge_over(fault_free, *fault_free, root, MergeOp::Continue);
        ASSERT_TRUE(continue_went_through(continued)) << continued.error().display();
        undisturbed = ResolvedEnd::of(root);
        bootstrap = catalog_bootstrap_calls(fault_free->mutations());
    }

    bool open_after_fault = true;
    bool completed_after_fault = false;
    WorkspaceSnapshot faulted;
    std::string faulted_record;
    std::optional<model::ModelError> last_refusal;
    const fs::path record = root / ".qvt/merge" / (std::string(sweep_merge_id) + ".yaml");
    const std::size_t total = sweep(
        {.prepare = resolved_and_staged,
         .configure = {},
         .run =
             [&](const FaultFileSystem& faults) {
                 auto answer = merge_over(faults.shared_from_this(), faults, root,
                                          aborting ? MergeOp::Abort : MergeOp::Continue);
                 last_refusal.reset();
                 if (!answer) last_refusal = answer.error();
                 if (!aborting) return continue_went_through(answer);
                 const bool through = answer.has_value() || abort_keeps_the_resolution(*last_refusal);
                 // With no open record left the refusal is the expected answer (`after_rerun` checks it).
                 if (!through && open_after_fault) ADD_FAILURE() << "abort refused: " << last_refusal->display();
                 return through;
             },
         .kinds = kind.kinds(),
         .system_calls = kind.system_calls},
        {.after_fault =
             [&](const FaultPoint& point) {
                 open_after_fault = expect_at_most_one_valid_open_record(root);
                 if (!open_after_fault) expect_resolved_end(root, undisturbed, &point);
                 faulted = WorkspaceSnapshot::of(root);
                 faulted_record = open_after_fault ? read_file(record) : "";
                 const std::optional<RecordProgress> progress = open_progress(root);
                 completed_after_fault = progress && progress->state == merge_record::v1::OperationState::Completed;
                 aborting = true;
             },
         .after_rerun =
             [&](const FaultPoint& point) {
                 if (!open_after_fault) {
                     ASSERT_TRUE(last_refusal);
                     EXPECT_NE(last_refusal->message().find("no coordinated merge is open"), std::string::npos)
                         << last_refusal->display();
                     expect_resolved_end(root, undisturbed, &point);
                     return;
                 }
                 const WorkspaceSnapshot now = WorkspaceSnapshot::of(root);
                 if (!last_refusal && completed_after_fault) {
                     // The merge was complete, its record not yet archived: abort cannot take a
                     // completed merge back, and finishes its archive instead.
                     expect_resolved_end(root, undisturbed, &point);
                     EXPECT_TRUE(open_record_names(root).empty());
                     expect_archived(root, merge_record::archive::ArchivedOutcome::Completed);
                     return;
                 }
                 if (!last_refusal) {
                     const WorkspaceSnapshot seen = without_stopped_temporaries(now, &point);
                     EXPECT_EQ(seen, before) << describe_differences(before, seen);
                     EXPECT_TRUE(open_record_names(root).empty());
                     expect_archived_aborted(root);
                     return;
                 }
                 EXPECT_TRUE(abort_keeps_the_resolution(*last_refusal)) << last_refusal->display();
                 // Refused, the abort changed nothing but for the temporary of the stopped process's
                 // publication write, which it takes away as it takes the workspace.
                 const WorkspaceSnapshot kept = without_stopped_temporaries(now, &point);
                 const WorkspaceSnapshot stopped = without_stopped_temporaries(faulted, &point);
                 EXPECT_EQ(kept, stopped) << describe_differences(stopped, kept);
                 EXPECT_EQ(read_file(record), faulted_record);
                 auto continued = merge_fresh(root, MergeOp::Continue);
                 EXPECT_TRUE(continue_went_through(continued)) << continued.error().display();
                 expect_resolved_end(root, undisturbed, &point);
             },
         .rerun_refuses = [&](const FaultPoint&) { return !open_after_fault; },
         .left_state = left_state_on(volume)},
        command_part(part, bootstrap, kind));
    RecordProperty("mutating_calls", static_cast<int>(total));
}

// A continue cut short once Git holds the resolution commit and before the record says so (any
// failing mutation between the two): the status row of the member shows its resolution as done,
// and in its own text, not only by its flag, that a plain abort would discard it and which
// commands go on.
TEST(MergeContinueCutShort, TheStatusRowOfAResolutionCommittedButNotRecordedNamesTheWayOn) {
    WarningRoadWorkspace ground;
    ASSERT_NO_FATAL_FAILURE(ground.make());
    const fs::path& root = ground.root;
    start_to_conflict(root);
    resolve_conflict(root);
    ASSERT_NO_FATAL_FAILURE(ground.volume.save_state());

    std::vector<std::string> calls;
    {
        auto fault_free = FaultFileSystem::create();
        auto continued = merge_over(fault_free, *fault_free, root, MergeOp::Continue);
        ASSERT_TRUE(continue_went_through(continued)) << continued.error().display();
        calls = fault_free->mutations();
    }
    const auto committed = std::ranges::find_if(calls, [](const std::string& call) {
        return call.starts_with("git.commit_prepared_merge_resolution_checked");
    });
    ASSERT_NE(committed, calls.end());

    const std::string expected_text =
        "pending action completed exactly and can be adopted durably; a plain abort would discard the committed "
        "resolution: `qvt merge --abort --preserve` keeps it under a backup ref, `qvt merge --continue` finishes the "
        "merge";
    std::size_t seen = 0;
    for (auto k = static_cast<std::size_t>(committed - calls.begin()) + 1; k < calls.size(); ++k) {
        SCOPED_TRACE("failed at " + calls[k]);
        ground.volume.restore_state();
        auto faults = FaultFileSystem::create();
        faults->fail_mutation(k + 1, filesystem::IoError::from_os(EIO));
        static_cast<void>(merge_over(faults, *faults, root, MergeOp::Continue));
        auto status = merge_fresh(root, MergeOp::Status, "op_status");
        ASSERT_TRUE(status) << status.error().display();
        const auto row =
            std::ranges::find(status->participants, std::string("mem_tm"), &protocol::MergeRepoSummary::target_id);
        ASSERT_NE(row, status->participants.end());
        if (!row->pending_action) {
            break;  // the record says the member continued: past the window
        }
        ASSERT_EQ(row->pending_action->kind, protocol::MergePendingActionKind::ResolveConflict);
        if (row->pending_action->status != protocol::MergePendingActionStatus::Completed) {
            continue;  // a fault before the commit's own steps were all made: its retry point
        }
        ++seen;
        EXPECT_EQ(row->pending_action->detail, expected_text);
        ASSERT_TRUE(row->live_head && *row->live_head != row->before_commit);
        EXPECT_EQ(status->envelope.meta.message,
                  "member 'mem_tm' at 'libs/tm': the conflict resolution committed as " + *row->live_head +
                      " would be discarded; `qvt merge --abort --preserve` keeps it under a backup ref, `qvt merge "
                      "--continue` finishes the merge");
    }
    EXPECT_GT(seen, 0u) << "no fault left the resolution committed and the record not yet saying so";
}

INSTANTIATE_TEST_SUITE_P(Faults, MergeContinueCrashSweep,
                         ::testing::Combine(::testing::Values(Road::Catalogued, Road::Warning),
                                            ::testing::Values(SweepFaults{FaultKind::IoError},
                                                              SweepFaults{FaultKind::Crash},
                                                              SweepFaults{FaultKind::CrashAfter},
                                                              SweepFaults{FaultKind::HalfWrite}),
                                            ::testing::ValuesIn(sweep_parts(4))),
                         sweep_case_name);
INSTANTIATE_TEST_SUITE_P(SystemCalls, MergeContinueCrashSweep, system_calls_on_both_roads(3), sweep_case_name);

}  // namespace
}  // namespace qvt::test::merge_sweep
