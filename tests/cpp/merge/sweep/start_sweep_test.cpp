// A merge start disturbed at each of its filesystem and Git mutations (an I/O error, a stop before
// or after the call, a torn write), on a volume with durable identities and on one without:
// afterwards, seen by fresh services, the workspace is either exactly as before with no record,
// or holds exactly one open record that validates and that merge status answers; the user's next
// command (a start, or continue once a record is open) arrives at the undisturbed start's
// workspace, and once the user has resolved the conflict and continued, at the undisturbed
// merge's.

#include <gtest/gtest.h>

#include <string>

#include "merge_sweep_support.hpp"
#include "verdict_reuse.hpp"

namespace qvt::test::merge_sweep {
namespace {

using protocol::MergeOp;

struct StartEndState {
    WorkspaceSnapshot workspace;
    RecordProgress progress;
};

class MergeStartCrashSweep : public ::testing::TestWithParam<SweepCase> {};

TEST_P(MergeStartCrashSweep, LeavesTheWorkspaceAsBeforeOrOneOpenRecordThatTheNextCommandSees) {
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
    workspace.restore();
    const WorkspaceSnapshot before = WorkspaceSnapshot::of(root);

    // The undisturbed start, seen once: the state every attempt must end in. The template's
    // conflicting member stops it awaiting resolution, its other members integrated.
    StartEndState undisturbed;
    ResolvedEnd resolved;  // the same after the user resolved the conflict and continued
    std::optional<CallRange> bootstrap;
    {
        auto fault_free = FaultFileSystem::create();
        auto started = merge_over(fault_free, *fault_free, root, MergeOp::Start);
        ASSERT_TRUE(started) << started.error().display();
        ASSERT_TRUE(started->crash_recovery);
        EXPECT_EQ(started->crash_recovery->supported, road == Road::Catalogued);
        ASSERT_EQ(open_record_names(root), std::vector<std::string>{std::string(sweep_merge_id) + ".yaml"});
        const std::optional<RecordProgress> progress = open_progress(root);
        ASSERT_TRUE(progress);
        EXPECT_EQ(progress->state, merge_record::v1::OperationState::AwaitingResolution);
        undisturbed = {WorkspaceSnapshot::of(root), *progress};
        EXPECT_NE(undisturbed.workspace, before) << "the start merged nothing";
        bootstrap = catalog_bootstrap_calls(fault_free->mutations());
        EXPECT_EQ(bootstrap.has_value(), road == Road::Catalogued);
        resolve_and_continue(root);
        resolved = ResolvedEnd::of(root);
    }

    bool left_open = false;
    std::optional<model::ModelError> last_refusal;
    std::size_t git_mutations = 0;
    const std::size_t total = sweep(
        // The next command is the one a user runs: `continue` once a record is open, else a start.
        // Every run before the user's resolution ends at the conflicting member.
        {.prepare = [&] { workspace.restore(); },
         .configure = {},
         .run =
             [&](const FaultFileSystem& faults) {
                 const MergeOp op = open_record_names(root).empty() ? MergeOp::Start : MergeOp::Continue;
                 auto answer = merge_over(faults.shared_from_this(), faults, root, op);
                 last_refusal.reset();
                 if (!answer) last_refusal = answer.error();
                 return answer.has_value() || asks_for_resolution(*last_refusal);
             },
         .kinds = kind.kinds(),
         .system_calls = kind.system_calls},
        {.after_fault =
             [&](const FaultPoint& point) {
                 git_mutations = 0;
                 for (const std::string& call : point.undisturbed) git_mutations += call.starts_with("git.");
                 const std::vector<std::string> records = open_record_names(root);
                 ASSERT_LE(records.size(), 1u);
                 auto status = merge_fresh(root, MergeOp::Status);
                 left_open = !records.empty();
                 if (records.empty()) {
                     // No record: nothing moved, and status answers as in a workspace that never merged.
                     const WorkspaceSnapshot now = WorkspaceSnapshot::of(root);
                     EXPECT_EQ(now, before) << describe_differences(before, now);
                     ASSERT_TRUE(status) << status.error().display();
                     EXPECT_FALSE(status->open);
                     return;
                 }
                 // One open record, whole and live, whatever the repositories went through.
                 EXPECT_EQ(records.front(), std::string(sweep_merge_id) + ".yaml");
                 expect_valid_open_record(root, sweep_merge_id);
                 ASSERT_TRUE(status) << status.error().display();
                 EXPECT_TRUE(status->open);
                 EXPECT_EQ(status->merge_id, sweep_merge_id);
                 EXPECT_EQ(status->participants.size(), 4u);
             },
         .after_rerun =
             [&](const FaultPoint& point) {
                 if (way_took_the_merge_back(root, before, point)) return;
                 // Continue either stops awaiting the resolution, as the undisturbed start does, or,
                 // when the fault came after the conflicting member's action, finds that conflict
                 // in place and asks for its resolution at once; a start never asks.
                 if (last_refusal) {
                     EXPECT_TRUE(left_open) << last_refusal->display();
                 }
                 const WorkspaceSnapshot now = WorkspaceSnapshot::of(root);
                 EXPECT_EQ(now, undisturbed.workspace) << describe_differences(undisturbed.workspace, now);
                 EXPECT_EQ(open_record_names(root), std::vector<std::string>{std::string(sweep_merge_id) + ".yaml"});
                 expect_valid_open_record(root, sweep_merge_id);
                 const std::optional<RecordProgress> progress = open_progress(root);
                 ASSERT_TRUE(progress);
                 // A continue that asks for the resolution stops before the targets after the
                 // conflicting one (the root's check among them); the resolution below reaches them.
                 for (const auto& [id, row] : undisturbed.progress.rows) {
                     if (last_refusal) break;
                     ASSERT_TRUE(progress->rows.contains(id)) << id;
                     const auto& [state, resulting, pending] = progress->rows.at(id);
                     EXPECT_EQ(state, std::get<0>(row)) << id;
                     EXPECT_EQ(resulting, std::get<1>(row)) << id;
                     EXPECT_EQ(pending, std::get<2>(row)) << id;
                 }
                 resolve_and_continue(root);
                 expect_resolved_end(root, resolved);
             },
         .rerun_refuses = {},
         .left_state = left_state_on(volume)},
        command_part(part, bootstrap, kind));
    // The catalogued road bootstraps the merge-start parents through the catalog: dozens of calls.
    EXPECT_GT(total, road == Road::Catalogued ? 60u : 5u);
    RecordProperty("mutating_calls", static_cast<int>(total));
    RecordProperty("git_mutating_calls", static_cast<int>(git_mutations));
}

// The other answer a user can give a disturbed start: abort it. Whatever the fault left, the next
// abort in a fresh process gives back the workspace as it was before the start, its record archived
// as aborted; where the fault left no record, there is nothing to abort and nothing changed.
TEST_P(MergeStartCrashSweep, TheNextAbortGivesBackTheWorkspaceBeforeTheStart) {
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
    std::optional<CallRange> bootstrap;
    {
        auto fault_free = FaultFileSystem::create();
        auto started = merge_over(fault_free, *fault_free, root, MergeOp::Start);
        ASSERT_TRUE(started) << started.error().display();
        bootstrap = catalog_bootstrap_calls(fault_free->mutations());
    }

    // The sweep's first run of an attempt is the start, disturbed; its re-run is the user's abort.
    bool aborting = false;
    bool open_after_fault = false;
    WorkspaceSnapshot faulted;
    std::string faulted_record;
    std::optional<model::ModelError> last_refusal;
    const std::size_t total = sweep(
        {.prepare =
             [&] {
                 workspace.restore();
                 aborting = false;
             },
         .configure = {},
         .run =
             [&](const FaultFileSystem& faults) {
                 auto answer = merge_over(faults.shared_from_this(), faults, root,
                                          aborting ? MergeOp::Abort : MergeOp::Start);
                 last_refusal.reset();
                 if (!answer) last_refusal = answer.error();
                 return answer.has_value() || (aborting && refuses_action_in_flight(*last_refusal));
             },
         .kinds = kind.kinds(),
         .system_calls = kind.system_calls},
        {.after_fault =
             [&](const FaultPoint&) {
                 open_after_fault = expect_at_most_one_valid_open_record(root);
                 faulted = WorkspaceSnapshot::of(root);
                 faulted_record = open_after_fault ? read_file(root / ".qvt/merge" / (std::string(sweep_merge_id) + ".yaml")) : "";
                 aborting = true;
             },
         .after_rerun =
             [&](const FaultPoint&) {
                 if (last_refusal && refuses_action_in_flight(*last_refusal)) {
                     // This build's abort does not yet take back a member whose action was under
                     // way; it says so and writes nothing.
                     const WorkspaceSnapshot now = WorkspaceSnapshot::of(root);
                     EXPECT_EQ(now, faulted) << describe_differences(faulted, now);
                     EXPECT_EQ(read_file(root / ".qvt/merge" / (std::string(sweep_merge_id) + ".yaml")), faulted_record);
                     return;
                 }
                 if (!open_after_fault) {
                     ASSERT_TRUE(last_refusal);
                     EXPECT_NE(last_refusal->message().find("no coordinated merge is open"), std::string::npos)
                         << last_refusal->display();
                 }
                 const WorkspaceSnapshot now = WorkspaceSnapshot::of(root);
                 EXPECT_EQ(now, before) << describe_differences(before, now);
                 EXPECT_TRUE(open_record_names(root).empty());
                 if (open_after_fault) expect_archived_aborted(root);
             },
         .rerun_refuses = [&](const FaultPoint&) { return !open_after_fault; },
         .left_state = left_state_on(volume)},
        command_part(part, bootstrap, kind));
    RecordProperty("mutating_calls", static_cast<int>(total));
}

INSTANTIATE_TEST_SUITE_P(CataloguedFaults, MergeStartCrashSweep, stops_on(Road::Catalogued, 2), sweep_case_name);
INSTANTIATE_TEST_SUITE_P(WarningFaults, MergeStartCrashSweep, stops_on(Road::Warning, 1), sweep_case_name);
INSTANTIATE_TEST_SUITE_P(TornWrites, MergeStartCrashSweep, torn_writes_on_both_roads(), sweep_case_name);
INSTANTIATE_TEST_SUITE_P(SystemCalls, MergeStartCrashSweep, system_calls_on_both_roads(3), sweep_case_name);

}  // namespace
}  // namespace qvt::test::merge_sweep
