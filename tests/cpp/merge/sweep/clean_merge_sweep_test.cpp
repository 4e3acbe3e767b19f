// A merge with no conflict, which one start runs through every member, the root's publication and
// the archive, disturbed at each of its filesystem and Git mutations. Whatever the fault left, the
// user's next command in a fresh process converges: continue (or a new start, where nothing was
// written) reaches exactly the undisturbed merge's end, and abort gives back exactly the workspace
// before the start (or, once the merge is complete, finishes its archive).

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>

#include "merge_sweep_support.hpp"
#include "verdict_reuse.hpp"

namespace qvt::test::merge_sweep {
namespace {

using protocol::MergeOp;

bool archived_completed(const fs::path& root) {
    return fs::is_regular_file(root / ".qvt/merge/done" / (std::string(sweep_merge_id) + ".yaml"));
}

// What a fault left: one open record, whole and valid; or none, and then either nothing was
// written or the merge was whole before its archive. Returns whether a record is open.
bool expect_clean_fault_state(const fs::path& root, const WorkspaceSnapshot& before, const ResolvedEnd& completed,
                              const FaultPoint& point) {
    if (expect_at_most_one_valid_open_record(root)) return true;
    if (archived_completed(root)) {
        expect_resolved_end(root, completed, &point);
        expect_archived(root, merge_record::archive::ArchivedOutcome::Completed);
    } else {
        const WorkspaceSnapshot now = WorkspaceSnapshot::of(root);
        EXPECT_EQ(now, before) << describe_differences(before, now);
    }
    return false;
}

class MergeCleanStartCrashSweep : public ::testing::TestWithParam<SweepCase> {
protected:
    // The volume and the clean template in place; the workspace before the start and the
    // undisturbed start's end, seen once.
    [[nodiscard]] bool set_up(fs::path& root) {
        const auto [road, kind, part] = GetParam();
        std::string why;
        if (!volume_.make(road, why)) {
            skipped_why_ = why;
            return false;
        }
        root = volume_.root();
        workspace_.emplace(root, MergeWorkspace::Diverged::Clean);
        workspace_->restore();
        before_ = WorkspaceSnapshot::of(root);
        auto fault_free = FaultFileSystem::create();
        auto started = merge_over(fault_free, *fault_free, root, MergeOp::Start);
        EXPECT_TRUE(started) << started.error().display();
        EXPECT_TRUE(open_record_names(root).empty()) << "the clean merge stopped before its end";
        expect_archived(root, merge_record::archive::ArchivedOutcome::Completed);
        EXPECT_TRUE(std::ranges::any_of(fault_free->mutations(), [](const std::string& call) {
            return call.starts_with("git.commit_qvt_paths_checked");
        })) << "the sweep would not reach the publication";
        completed_ = ResolvedEnd::of(root);
        completed_files_ = merge_file_names(root);
        EXPECT_NE(completed_.workspace, before_) << "the start merged nothing";
        bootstrap_ = catalog_bootstrap_calls(fault_free->mutations());
        const std::vector<std::string> calls = fault_free->mutations();
        for (std::size_t i = 0; i < calls.size(); ++i) {
            if (calls[i].starts_with("git.execute_prepared_merge_upstream_checked")) last_member_action_ = i + 1;
        }
        EXPECT_GT(last_member_action_, 0u);
        return true;
    }

    // The calls up to the last member's action are those of the conflicting start, which its own
    // sweep disturbs one by one; here they are disturbed at the first and every tenth, and every
    // call after them (the finalization, the publication and the archive) as `command_visit` says; the
    // parts cut at equal estimated cost as `command_part` cuts them.
    // At the system calls, their own visit in the part.
    [[nodiscard]] SweepVisit visit(const SweepPart& part, const SweepFaults& faults) const {
        if (faults.system_calls) return command_part(part, bootstrap_, faults);
        const std::optional<SweepPart> split = part_at_chosen_depth(part);
        if (!split) return no_call;
        const SweepVisit command = command_visit(bootstrap_);
        const std::size_t members_end = last_member_action_;
        return balanced_part(
            *split,
            [command, members_end](FaultKind kind, std::size_t k, std::size_t total) {
                return command(kind, k, total) && (k > members_end || k == 1 || k % 10 == 0);
            },
            merge_point_fixed_cost);
    }

    SweepVolume volume_;
    std::optional<WorkspaceTemplate> workspace_;
    std::string skipped_why_;
    WorkspaceSnapshot before_;
    ResolvedEnd completed_;
    std::vector<std::string> completed_files_;
    std::optional<CallRange> bootstrap_;
    std::size_t last_member_action_ = 0;
};

TEST_P(MergeCleanStartCrashSweep, TheNextContinueOrStartReachesTheUndisturbedMergesEnd) {
    const auto [road, kind, part] = GetParam();
    if (sample_runs_in_first_part(part)) GTEST_SKIP() << sample_in_first_part;
    if (system_calls_run_elsewhere(kind, road)) return;
    fs::path root;
    if (!set_up(root)) GTEST_SKIP() << "no ext4 loop image: " << skipped_why_;
    ASSERT_FALSE(HasFailure());

    bool open_after_fault = false;
    const std::size_t total = sweep(
        // The user's next command: continue an open merge, start again where nothing was written;
        // a merge already archived as completed leaves nothing to do but ask its status.
        {.prepare = [&] { workspace_->restore(); },
         .configure = {},
         .run =
             [&](const FaultFileSystem& faults) {
                 const MergeOp op = !open_record_names(root).empty() ? MergeOp::Continue
                                    : archived_completed(root)       ? MergeOp::Status
                                                                     : MergeOp::Start;
                 auto answer = merge_over(faults.shared_from_this(), faults, root, op);
                 return continue_went_through(answer);
             },
         .kinds = kind.kinds(),
         .system_calls = kind.system_calls},
        {.after_fault =
             [&](const FaultPoint& point) {
                 open_after_fault = expect_clean_fault_state(root, before_, completed_, point);
             },
         .after_rerun =
             [&](const FaultPoint& point) {
                 if (way_took_the_merge_back(root, before_, point)) return;
                 EXPECT_TRUE(open_record_names(root).empty());
                 expect_resolved_end(root, completed_, &point);
                 expect_archived(root, merge_record::archive::ArchivedOutcome::Completed);
                 expect_merge_files(root, completed_files_, point);
             },
         .rerun_refuses = {},
         .left_state = left_state_on(volume_)},
        visit(part, kind));
    EXPECT_GT(total, 5u);
    RecordProperty("mutating_calls", static_cast<int>(total));
}

TEST_P(MergeCleanStartCrashSweep, TheNextAbortGivesBackTheWorkspaceBeforeTheStart) {
    const auto [road, kind, part] = GetParam();
    if (sample_runs_in_first_part(part)) GTEST_SKIP() << sample_in_first_part;
    if (system_calls_run_elsewhere(kind, road, false)) return;
    fs::path root;
    if (!set_up(root)) GTEST_SKIP() << "no ext4 loop image: " << skipped_why_;
    ASSERT_FALSE(HasFailure());

    bool aborting = false;
    bool open_after_fault = false;
    bool completed_after_fault = false;
    WorkspaceSnapshot faulted;
    std::string faulted_record;
    std::optional<model::ModelError> last_refusal;
    const fs::path record = root / ".qvt/merge" / (std::string(sweep_merge_id) + ".yaml");
    const std::size_t total = sweep(
        {.prepare =
             [&] {
                 workspace_->restore();
                 aborting = false;
             },
         .configure = {},
         .run =
             [&](const FaultFileSystem& faults) {
                 auto answer = merge_over(faults.shared_from_this(), faults, root,
                                          aborting ? MergeOp::Abort : MergeOp::Start);
                 last_refusal.reset();
                 if (!answer) last_refusal = answer.error();
                 return answer.has_value();
             },
         .kinds = kind.kinds(),
         .system_calls = kind.system_calls},
        {.after_fault =
             [&](const FaultPoint& point) {
                 open_after_fault = expect_clean_fault_state(root, before_, completed_, point);
                 faulted = WorkspaceSnapshot::of(root);
                 faulted_record = open_after_fault ? read_file(record) : "";
                 const std::optional<RecordProgress> progress = open_progress(root);
                 completed_after_fault = progress && progress->state == merge_record::v1::OperationState::Completed;
                 aborting = true;
             },
         .after_rerun =
             [&](const FaultPoint& point) {
                 const WorkspaceSnapshot now = WorkspaceSnapshot::of(root);
                 if (!open_after_fault) {
                     // Nothing to abort: nothing was written, or the merge is complete; either stays.
                     ASSERT_TRUE(last_refusal);
                     EXPECT_NE(last_refusal->message().find("no coordinated merge is open"), std::string::npos)
                         << last_refusal->display();
                     EXPECT_EQ(now, faulted) << describe_differences(faulted, now);
                     return;
                 }
                 if (!last_refusal && completed_after_fault) {
                     // The merge was complete, its record not yet archived: abort cannot take a
                     // completed merge back, and finishes its archive instead.
                     expect_resolved_end(root, completed_, &point);
                     EXPECT_TRUE(open_record_names(root).empty());
                     expect_archived(root, merge_record::archive::ArchivedOutcome::Completed);
                     return;
                 }
                 if (!last_refusal) {
                     const WorkspaceSnapshot seen = without_stopped_temporaries(now, &point);
                     EXPECT_EQ(seen, before_) << describe_differences(before_, seen);
                     EXPECT_TRUE(open_record_names(root).empty());
                     expect_archived_aborted(root);
                     return;
                 }
                 ADD_FAILURE() << "abort refused: " << last_refusal->display();
                 EXPECT_EQ(now, faulted) << describe_differences(faulted, now);
                 EXPECT_EQ(read_file(record), faulted_record);
                 auto continued = merge_fresh(root, MergeOp::Continue);
                 EXPECT_TRUE(continue_went_through(continued)) << continued.error().display();
                 expect_resolved_end(root, completed_, &point);
             },
         .rerun_refuses = [&](const FaultPoint&) { return !open_after_fault; },
         .left_state = left_state_on(volume_)},
        visit(part, kind));
    RecordProperty("mutating_calls", static_cast<int>(total));
}

INSTANTIATE_TEST_SUITE_P(CataloguedFaults, MergeCleanStartCrashSweep, stops_on(Road::Catalogued, 3), sweep_case_name);
INSTANTIATE_TEST_SUITE_P(WarningFaults, MergeCleanStartCrashSweep, stops_on(Road::Warning, 2), sweep_case_name);
INSTANTIATE_TEST_SUITE_P(TornWrites, MergeCleanStartCrashSweep, torn_writes_on_both_roads(), sweep_case_name);
INSTANTIATE_TEST_SUITE_P(SystemCalls, MergeCleanStartCrashSweep, system_calls_on_both_roads(4), sweep_case_name);

}  // namespace
}  // namespace qvt::test::merge_sweep
