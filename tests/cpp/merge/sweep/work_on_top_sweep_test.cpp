// A clean merge whose start the user met with a commit of their own: the start stopped right after
// it entered its finalization, and the user committed on top of a member's merge result. A plain
// abort would leave that commit reachable from no ref: it refuses, writing nothing, and names the
// member and `preserve`. The abort with `preserve`, disturbed at each of its filesystem and Git
// mutations, leaves at most one open record, whole and valid; the next preserving abort in a fresh
// process reaches exactly the end of the undisturbed one: every repository as before the start,
// the user's commit kept by one backup ref. A continue on the same left state refuses without a
// change, or leaves a merge that the next preserving abort still ends the same way.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <tuple>

#include "entry_state_sweep.hpp"

namespace qvt::test::merge_sweep {
namespace {

using protocol::MergeOp;

const char* const work_member = "libs/tm";

class WorkOnTopCrashSweep : public ::testing::TestWithParam<std::tuple<Road, SweepPart>> {
protected:
    // The clean start stopped right after the record write that enters the finalization, the
    // user's commit made on top of the member's result and saved as "entry"; a plain abort's
    // refusal; then an undisturbed preserving abort from it, checked with `git`.
    [[nodiscard]] bool set_up(std::string& why) {
        const auto [road, part] = GetParam();
        if (!volume_.make(road, why)) return false;
        root_ = volume_.root();
        workspace_.emplace(root_, MergeWorkspace::Diverged::Clean);
        workspace_->restore();
        before_ = WorkspaceSnapshot::of(root_);
        const protocol::MergeRequest start = entry_request(root_, MergeOp::Start);
        const bool found = stop_start_where([&] { workspace_->restore(); }, start, counted_calls(start), 1, [&] {
            const std::optional<RecordProgress> progress = open_progress(root_);
            return progress && progress->state == merge_record::v1::OperationState::Finalizing;
        });
        EXPECT_TRUE(found) << "no stop of the start left the merge finalizing";
        if (!found) return true;

        const fs::path member = root_ / work_member;
        write_file(member / "mine.txt", "user commit\n");
        MergeWorkspace::git(member, {"add", "mine.txt"});
        MergeWorkspace::git(member, {"commit", "-q", "-m", "user work"});
        user_commit_ = MergeWorkspace::git(member, {"rev-parse", "HEAD"});
        while (!user_commit_.empty() && user_commit_.back() == '\n') user_commit_.pop_back();
        volume_.save_state("entry");

        const LeftState entry = LeftState::of(volume_.base(), root_, 0);
        auto aborted = request_fresh(entry_request(root_, MergeOp::Abort));
        EXPECT_FALSE(aborted.has_value()) << "a plain abort went on over the user's commit";
        if (!aborted) {
            EXPECT_EQ(aborted.error().code(), model::ErrorCode::DirtyMember) << aborted.error().display();
            EXPECT_NE(aborted.error().message().find("member 'mem_tm' at 'libs/tm': work made on top of the merge "
                                                     "result would be discarded; `qvt merge --abort --preserve`"),
                      std::string::npos)
                << aborted.error().display();
        }
        const LeftState refused = LeftState::of(volume_.base(), root_, 0);
        EXPECT_TRUE(refused == entry) << left_differences(entry, refused) << "\nthe refused abort changed the merge";

        auto preserved = request_fresh(entry_request(root_, MergeOp::Abort, true));
        EXPECT_TRUE(preserved) << preserved.error().display();
        end_ = WorkspaceSnapshot::of(root_);
        end_files_ = merge_file_names(root_);
        expect_preserved_by_git();
        return true;
    }

    // Every repository as before the start; the user's commit kept by one backup ref, the one ref
    // the preservation adds; nothing stashed.
    void expect_preserved_by_git() {
        EXPECT_TRUE(open_record_names(root_).empty());
        expect_archived_aborted(root_);
        const std::string backup = std::string("refs/qvt/merge/") + sweep_merge_id + "/mem_tm/head";
        for (const auto& [path, was] : before_.repositories) {
            ASSERT_TRUE(end_.repositories.contains(path)) << path;
            RepositoryState now = end_.repositories.at(path);
            if (path == work_member) {
                ASSERT_TRUE(now.refs.contains(backup)) << "no backup ref of the user's commit";
                EXPECT_EQ(now.refs.at(backup), user_commit_);
                now.refs.erase(backup);
            }
            EXPECT_TRUE(now == was) << path << describe_differences(before_, end_);
        }
    }

    // The end a recovery reached is the undisturbed preserve's, but for the temporary of a write
    // the stopped process was making.
    void expect_preserved_end(const FaultPoint& point) {
        const WorkspaceSnapshot now = without_stopped_temporaries(WorkspaceSnapshot::of(root_), &point);
        EXPECT_EQ(now, end_) << describe_differences(end_, now);
        EXPECT_TRUE(open_record_names(root_).empty());
        expect_archived_aborted(root_);
        expect_merge_files(root_, end_files_, point);
    }

    void judge(const FaultPoint& point) {
        judge_preserving_abort(volume_, root_, point, [&](const FaultPoint& at) { expect_preserved_end(at); },
                               continue_outcomes_);
    }

    SweepVolume volume_;
    fs::path root_;
    std::optional<WorkspaceTemplate> workspace_;
    WorkspaceSnapshot before_;
    std::string user_commit_;
    WorkspaceSnapshot end_;
    std::vector<std::string> end_files_;
    std::map<std::string, int> continue_outcomes_;
};

TEST_P(WorkOnTopCrashSweep, TheNextPreserveKeepsTheUsersCommitAndGivesTheRestBack) {
    const auto [road, part] = GetParam();
    if (sample_runs_in_first_part(part)) GTEST_SKIP() << sample_in_first_part;
    std::string why;
    if (!set_up(why)) GTEST_SKIP() << "no ext4 loop image: " << why;
    ASSERT_FALSE(HasFailure());

    const EntrySweep sweep{
        .volume = volume_,
        .entry = "entry",
        .command = entry_request(root_, MergeOp::Abort, true),
        .left =
            [&](const FaultPoint& point) {
                if (!expect_valid_left_record(root_)) expect_preserved_end(point);
            },
        .judge = [&](const FaultPoint& point) { judge(point); },
        .visit = entry_part(part),
    };
    record_figures(sweep.run(), continue_outcomes_, "continue_");
}

std::string work_on_top_case_name(const ::testing::TestParamInfo<std::tuple<Road, SweepPart>>& info) {
    const auto& [road, part] = info.param;
    return road_name(road) + "_" + part_name(part);
}

INSTANTIATE_TEST_SUITE_P(Stops, WorkOnTopCrashSweep,
                         ::testing::Combine(::testing::Values(Road::Catalogued, Road::Warning),
                                            ::testing::ValuesIn(sweep_parts(2))),
                         work_on_top_case_name);

}  // namespace
}  // namespace qvt::test::merge_sweep
