// The abort of a merge stopped in its conflict, disturbed at each of its filesystem and Git
// mutations (each member's abort or branch move, every rollback journal rewrite, the archive):
// afterwards at most one open record is left, whole and valid, and the next abort in a fresh
// process gives back exactly the workspace as it was before the start, its record archived as
// aborted; where the fault came after the archive, there is nothing left to abort and the
// workspace is already given back.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <tuple>

#include "merge_sweep_support.hpp"
#include "verdict_reuse.hpp"

namespace qvt::test::merge_sweep {
namespace {

using protocol::MergeOp;

using Diverged = MergeWorkspace::Diverged;

// The lock file a process stopped inside a Git call of the conflicted member left, if any.
std::optional<fs::path> git_lock_left(const fs::path& root) {
    for (const char* lock : {".git/refs/heads/main.lock", ".git/index.lock"}) {
        if (fs::exists(root / "libs/tm" / lock)) return root / "libs/tm" / lock;
    }
    return std::nullopt;
}

// The sweep of the abort of the template's merge stopped in the conflict `diverged` makes; with
// `inside_git`, the steps inside each Git call are fault points too. A stop inside a call that holds
// a Git lock leaves the lock: the next abort refuses naming the command that removes it, and once it
// ran, the abort after it gives everything back.
void sweep_abort(Road road, const SweepFaults& kind, SweepPart part, Diverged diverged, bool inside_git) {
    if (sample_runs_in_first_part(part)) GTEST_SKIP() << sample_in_first_part;
    if (system_calls_run_elsewhere(kind, road, diverged == Diverged::Conflicting)) return;
    SweepVolume volume;
    std::string why;
    if (!volume.make(road, why)) {
        GTEST_SKIP() << "no ext4 loop image: " << why;
    }
    const fs::path root = volume.root();
    WorkspaceTemplate workspace(root, diverged);
    workspace.restore();
    const WorkspaceSnapshot before = WorkspaceSnapshot::of(root);
    // Every attempt starts from the same merge stopped in its conflict: reached once, then put back.
    start_to_conflict(root);
    if (diverged == Diverged::FileAndDirectory) {
        // The side the sweep must reach: main's file, set aside beside the conflict.
        const auto beside = [&] {
            for (const auto& entry : fs::directory_iterator(root / "libs/tm")) {
                if (entry.path().filename().string().starts_with("x~")) return true;
            }
            return false;
        };
        ASSERT_TRUE(beside()) << "no side set aside beside 'x'";
    }
    if (diverged == Diverged::FileAgainstLink) {
        // The step the sweep must reach: the link the merge left where HEAD holds a file.
        ASSERT_TRUE(fs::is_symlink(root / "libs/tm/l")) << "no link left at 'l'";
    }
    ASSERT_NO_FATAL_FAILURE(volume.save_state());
    const auto stopped_in_conflict = [&] { volume.restore_state(); };

    std::vector<std::string> undisturbed_files;
    std::optional<CallRange> bootstrap;
    {
        auto fault_free = FaultFileSystem::create();
        auto aborted = merge_over(fault_free, *fault_free, root, MergeOp::Abort, inside_git);
        ASSERT_TRUE(aborted) << aborted.error().display();
        const WorkspaceSnapshot now = WorkspaceSnapshot::of(root);
        EXPECT_EQ(now, before) << describe_differences(before, now);
        EXPECT_TRUE(open_record_names(root).empty());
        expect_archived_aborted(root);
        undisturbed_files = merge_file_names(root);
        bootstrap = catalog_bootstrap_calls(fault_free->mutations());
        if (diverged == Diverged::FileAgainstLink) {
            // The link's replacement is one of the calls the sweep disturbs.
            const std::vector<std::string> calls = fault_free->mutations();
            const std::string link = (root / "libs/tm/l").string();
            EXPECT_TRUE(std::ranges::any_of(calls, [&](const std::string& call) {
                return call.find(link) != std::string::npos;
            })) << "no call of the abort acts on '" << link << "'";
        }
    }

    bool open_after_fault = true;
    std::optional<fs::path> lock_left;
    std::optional<model::ModelError> last_refusal;
    std::size_t git_mutations = 0;
    bool visited = false;
    const std::size_t total = sweep(
        {.prepare = stopped_in_conflict,
         .configure = {},
         .run =
             [&](const FaultFileSystem& faults) {
                 auto answer = merge_over(faults.shared_from_this(), faults, root, MergeOp::Abort, inside_git);
                 last_refusal.reset();
                 if (!answer) last_refusal = answer.error();
                 return answer.has_value();
             },
         .kinds = kind.kinds(),
         .system_calls = kind.system_calls},
        {.after_fault =
             [&](const FaultPoint& point) {
                 visited = true;
                 git_mutations = 0;
                 for (const std::string& call : point.undisturbed) git_mutations += call.starts_with("git.");
                 open_after_fault = expect_abort_fault_state(root, before);
                 // A sweep of system calls follows the way the refusal names (`following_lock_ways`).
                 lock_left = kind.system_calls ? std::nullopt : git_lock_left(root);
             },
         .after_rerun =
             [&](const FaultPoint& point) {
                 if (!open_after_fault) {
                     ASSERT_TRUE(last_refusal);
                     EXPECT_TRUE(nothing_to_abort(*last_refusal)) << last_refusal->display();
                 }
                 if (lock_left) {
                     ASSERT_TRUE(last_refusal);
                     EXPECT_NE(last_refusal->message().find("`rm -f -- '" + lock_left->string() + "'`"),
                               std::string::npos)
                         << last_refusal->display();
                     fs::remove(*lock_left);
                     auto aborted = merge_fresh(root, MergeOp::Abort);
                     ASSERT_TRUE(aborted) << aborted.error().display();
                 }
                 const WorkspaceSnapshot now = WorkspaceSnapshot::of(root);
                 EXPECT_EQ(now, before) << describe_differences(before, now)
                                        << (last_refusal ? "\nthe re-run: " + last_refusal->display() : "");
                 EXPECT_TRUE(open_record_names(root).empty());
                 expect_archived_aborted(root);
                 expect_merge_files(root, undisturbed_files, point);
             },
         .rerun_refuses = [&](const FaultPoint&) { return !open_after_fault || lock_left.has_value(); },
         .left_state = left_state_on(volume)},
        command_part(part, bootstrap, kind));
    // A part may hold none of the sampled calls; the every-call tier visits them all.
    if (visited && !kind.system_calls) {
        EXPECT_GT(git_mutations, 0u);
    }
    ::testing::Test::RecordProperty("mutating_calls", static_cast<int>(total));
    ::testing::Test::RecordProperty("git_mutating_calls", static_cast<int>(git_mutations));
}

class MergeAbortCrashSweep : public ::testing::TestWithParam<SweepCase> {};

TEST_P(MergeAbortCrashSweep, TheNextAbortGivesBackTheWorkspaceBeforeTheStart) {
    const auto [road, kind, part] = GetParam();
    sweep_abort(road, kind, part, Diverged::Conflicting, false);
}

INSTANTIATE_TEST_SUITE_P(CataloguedFaults, MergeAbortCrashSweep, stops_on(Road::Catalogued, 2), sweep_case_name);
INSTANTIATE_TEST_SUITE_P(WarningFaults, MergeAbortCrashSweep, stops_on(Road::Warning, 1), sweep_case_name);
INSTANTIATE_TEST_SUITE_P(TornWrites, MergeAbortCrashSweep, torn_writes_on_both_roads(), sweep_case_name);
INSTANTIATE_TEST_SUITE_P(SystemCalls, MergeAbortCrashSweep, system_calls_on_both_roads(2), sweep_case_name);

// A file/directory conflict, each step inside the Git calls a fault point too: the abort also
// removes the side the merge set aside beside the conflict, under the branch's lock; a stop there
// leaves the lock, and a stop after it the conflict as the merge made it, that file gone.
class MergeAbortOfASetAsideSideCrashSweep : public ::testing::TestWithParam<SweepCase> {};

TEST_P(MergeAbortOfASetAsideSideCrashSweep, TheNextAbortGivesBackTheWorkspaceBeforeTheStart) {
    const auto [road, kind, part] = GetParam();
    sweep_abort(road, kind, part, Diverged::FileAndDirectory, true);
}

INSTANTIATE_TEST_SUITE_P(CataloguedFaults, MergeAbortOfASetAsideSideCrashSweep, stops_on(Road::Catalogued, 2),
                         sweep_case_name);
INSTANTIATE_TEST_SUITE_P(WarningFaults, MergeAbortOfASetAsideSideCrashSweep, stops_on(Road::Warning, 1),
                         sweep_case_name);
INSTANTIATE_TEST_SUITE_P(TornWrites, MergeAbortOfASetAsideSideCrashSweep, torn_writes_on_both_roads(),
                         sweep_case_name);
INSTANTIATE_TEST_SUITE_P(SystemCalls, MergeAbortOfASetAsideSideCrashSweep, system_calls_on_both_roads(2),
                         sweep_case_name);

// Our file against their link, each step inside the Git calls a fault point too: the merge leaves
// their link at the path, and the abort replaces it with HEAD's file through the work-tree writer
// before its checkout (which would write through the link); a stop there leaves the link, or HEAD's
// file whole, and the next abort takes either for the conflict as the merge left it.
class MergeAbortOfTheirLinkOverOurFileCrashSweep : public ::testing::TestWithParam<SweepCase> {};

TEST_P(MergeAbortOfTheirLinkOverOurFileCrashSweep, TheNextAbortGivesBackTheWorkspaceBeforeTheStart) {
    // Its sample would repeat the plain conflict's at the price of a whole merge's set-up a case.
    if (sweeps_sampled()) GTEST_SKIP() << "this sweep runs at every call (QVT_SWEEP=every)";
    const auto [road, kind, part] = GetParam();
    sweep_abort(road, kind, part, Diverged::FileAgainstLink, true);
}

INSTANTIATE_TEST_SUITE_P(CataloguedFaults, MergeAbortOfTheirLinkOverOurFileCrashSweep, stops_on(Road::Catalogued, 1),
                         sweep_case_name);
INSTANTIATE_TEST_SUITE_P(TornWrites, MergeAbortOfTheirLinkOverOurFileCrashSweep, torn_writes_on_both_roads(),
                         sweep_case_name);
INSTANTIATE_TEST_SUITE_P(SystemCalls, MergeAbortOfTheirLinkOverOurFileCrashSweep, system_calls_on_both_roads(1),
                         sweep_case_name);

}  // namespace
}  // namespace qvt::test::merge_sweep
