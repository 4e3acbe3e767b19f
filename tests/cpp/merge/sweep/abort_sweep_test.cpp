// The abort of a merge stopped in its conflict, disturbed at each of its filesystem and Git
// mutations (each member's abort or branch move, every rollback journal rewrite, the archive):
// afterwards at most one open record is left, whole and valid, and the next abort in a fresh
// process gives back exactly the workspace as it was before the start, its record archived as
// aborted; where the fault came after the archive, there is nothing left to abort and the
// workspace is already given back.

#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "merge_sweep_support.hpp"
#include "verdict_reuse.hpp"

namespace qvt::test::merge_sweep {
namespace {

using protocol::MergeOp;

class MergeAbortCrashSweep : public ::testing::TestWithParam<std::tuple<Road, FaultKind, SweepPart>> {};

TEST_P(MergeAbortCrashSweep, TheNextAbortGivesBackTheWorkspaceBeforeTheStart) {
    const auto [road, kind, part] = GetParam();
    if (sample_runs_in_first_part(part)) GTEST_SKIP() << sample_in_first_part;
    SweepVolume volume;
    std::string why;
    if (!volume.make(road, why)) {
        GTEST_SKIP() << "no ext4 loop image: " << why;
    }
    const fs::path root = volume.root();
    WorkspaceTemplate workspace(root);
    workspace.restore();
    const WorkspaceSnapshot before = WorkspaceSnapshot::of(root);
    // Every attempt starts from the same merge stopped in its conflict: reached once, then put back.
    start_to_conflict(root);
    ASSERT_NO_FATAL_FAILURE(volume.save_state());
    const auto stopped_in_conflict = [&] { volume.restore_state(); };

    std::vector<std::string> undisturbed_files;
    std::optional<CallRange> bootstrap;
    {
        auto fault_free = FaultFileSystem::create();
        auto aborted = merge_over(fault_free, *fault_free, root, MergeOp::Abort);
        ASSERT_TRUE(aborted) << aborted.error().display();
        const WorkspaceSnapshot now = WorkspaceSnapshot::of(root);
        EXPECT_EQ(now, before) << describe_differences(before, now);
        EXPECT_TRUE(open_record_names(root).empty());
        expect_archived_aborted(root);
        undisturbed_files = merge_file_names(root);
        bootstrap = catalog_bootstrap_calls(fault_free->mutations());
    }

    bool open_after_fault = true;
    std::optional<model::ModelError> last_refusal;
    std::size_t git_mutations = 0;
    bool visited = false;
    const std::size_t total = sweep(
        {.prepare = stopped_in_conflict,
         .configure = {},
         .run =
             [&](const FaultFileSystem& faults) {
                 auto answer = merge_over(faults.shared_from_this(), faults, root, MergeOp::Abort);
                 last_refusal.reset();
                 if (!answer) last_refusal = answer.error();
                 return answer.has_value();
             },
         .kinds = {kind}},
        {.after_fault =
             [&](const FaultPoint& point) {
                 visited = true;
                 git_mutations = 0;
                 for (const std::string& call : point.undisturbed) git_mutations += call.starts_with("git.");
                 open_after_fault = expect_abort_fault_state(root, before);
             },
         .after_rerun =
             [&](const FaultPoint& point) {
                 if (!open_after_fault) {
                     ASSERT_TRUE(last_refusal);
                     EXPECT_TRUE(nothing_to_abort(*last_refusal)) << last_refusal->display();
                 }
                 const WorkspaceSnapshot now = WorkspaceSnapshot::of(root);
                 EXPECT_EQ(now, before) << describe_differences(before, now);
                 EXPECT_TRUE(open_record_names(root).empty());
                 expect_archived_aborted(root);
                 expect_merge_files(root, undisturbed_files, point);
             },
         .rerun_refuses = [&](const FaultPoint&) { return !open_after_fault; },
         .left_state = left_state_on(volume)},
        command_part(part, bootstrap));
    // A part may hold none of the sampled calls; the every-call tier visits them all.
    if (visited) {
        EXPECT_GT(git_mutations, 0u);
    }
    RecordProperty("mutating_calls", static_cast<int>(total));
    RecordProperty("git_mutating_calls", static_cast<int>(git_mutations));
}

INSTANTIATE_TEST_SUITE_P(CataloguedFaults, MergeAbortCrashSweep, stops_on(Road::Catalogued, 2), sweep_case_name);
INSTANTIATE_TEST_SUITE_P(WarningFaults, MergeAbortCrashSweep, stops_on(Road::Warning, 1), sweep_case_name);
INSTANTIATE_TEST_SUITE_P(TornWrites, MergeAbortCrashSweep, torn_writes_on_both_roads(), sweep_case_name);

}  // namespace
}  // namespace qvt::test::merge_sweep
