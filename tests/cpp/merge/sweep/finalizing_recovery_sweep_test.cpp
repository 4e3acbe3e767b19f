// A merge sent to recovery from its publication, disturbed at each filesystem and Git mutation of
// the command that takes it out. The entry: a clean merge stopped once its evidence commit is
// recorded on the root's branch; the user commits on that branch, and the next continue finds the
// root matching neither side of the publication's step and sends the merge to recovery; the user
// then moves the commit to a branch of its own, which puts the root back where the publication
// stood. From there an abort (or a continue) is stopped right before and right after each of its
// calls. The stopped process leaves at most one open record, whole and valid; after each stop an
// abort in a fresh process gives back exactly the workspace as it was before the start (the
// user's branch aside), and a continue on the same left state finishes the merge, finishes the
// abort, or refuses without changing anything, after which an abort still gives everything back.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <tuple>

#include "entry_state_sweep.hpp"

namespace qvt::test::merge_sweep {
namespace {

using protocol::MergeOp;
using merge_record::archive::ArchivedOutcome;
using merge_record::v1::OperationState;
using merge_record::v1::RecoveryOriginStateV1;

const char* const user_branch = "refs/heads/mine";

std::string op_name(MergeOp op) { return op == MergeOp::Abort ? "Abort" : "Continue"; }

// The open record's state and recovery origin, if a record is open.
std::optional<std::pair<OperationState, std::optional<RecoveryOriginStateV1>>> open_state(const fs::path& root) {
    const merge::store::CheckedV1Store store(filesystem::NativeFileSystem::create());
    auto loaded = store.load_open(root, sweep_merge_id);
    if (!loaded) return std::nullopt;
    const auto& context = loaded->record.recovery_context;
    return std::pair(loaded->record.state, context ? std::optional(context->origin_state) : std::nullopt);
}

class FinalizingRecoveryCrashSweep : public ::testing::TestWithParam<std::tuple<Road, MergeOp, SweepPart>> {
protected:
    // The entry made as the user meets it, saved as "entry"; then an undisturbed abort and an
    // undisturbed continue from it, for the ends every attempt must reach.
    [[nodiscard]] bool set_up(std::string& why) {
        const auto [road, op, part] = GetParam();
        if (!volume_.make(road, why)) return false;
        root_ = volume_.root();
        workspace_.emplace(root_, MergeWorkspace::Diverged::Clean);
        workspace_->restore();
        before_ = WorkspaceSnapshot::of(root_);
        const protocol::MergeRequest start = entry_request(root_, MergeOp::Start);
        const std::vector<std::string> calls = counted_calls(start);
        EXPECT_TRUE(archived_as(root_, ArchivedOutcome::Completed)) << "the clean merge did not run to its end";
        const bool stopped = stop_start_in_publication(
            start, calls, [&] { workspace_->restore(); },
            [](const auto& publication) {
                return publication && publication->step == merge_record::v1::PublicationStep::PublishingCandidate &&
                       publication->root_merge_commit.has_value();
            });
        EXPECT_TRUE(stopped) << "no stop of the start left its evidence commit recorded";
        if (!stopped) return true;

        // The user's commit on the root's branch, on top of the evidence commit.
        write_file(root_ / "user.txt", "the user's work\n");
        MergeWorkspace::git(root_, {"add", "user.txt"});
        MergeWorkspace::git(root_, {"commit", "-q", "-m", "user work"});
        user_commit_ = MergeWorkspace::git(root_, {"rev-parse", "HEAD"});
        while (!user_commit_.empty() && user_commit_.back() == '\n') user_commit_.pop_back();
        auto continued = request_fresh(entry_request(root_, MergeOp::Continue));
        EXPECT_TRUE(continued) << continued.error().display();
        const auto sent = open_state(root_);
        EXPECT_TRUE(sent && sent->first == OperationState::RecoveryRequired &&
                    sent->second == RecoveryOriginStateV1::Finalizing)
            << "the user's commit did not send the merge to recovery from its finalization";
        // Taken off the branch onto one of the user's own: the root as the publication left it.
        MergeWorkspace::git(root_, {"branch", "mine"});
        MergeWorkspace::git(root_, {"reset", "-q", "--soft", "HEAD~1"});
        MergeWorkspace::git(root_, {"rm", "-q", "--cached", "user.txt"});
        fs::remove(root_ / "user.txt");
        volume_.save_state("entry");

        given_back_ = before_;
        given_back_.repositories.at(".").refs[user_branch] = user_commit_;
        auto aborted = request_fresh(entry_request(root_, MergeOp::Abort));
        EXPECT_TRUE(aborted) << aborted.error().display();
        const WorkspaceSnapshot now = WorkspaceSnapshot::of(root_);
        EXPECT_EQ(now, given_back_) << describe_differences(given_back_, now);
        EXPECT_TRUE(open_record_names(root_).empty());
        expect_archived_aborted(root_);
        aborted_files_ = merge_file_names(root_);

        volume_.restore_state("entry");
        auto finished = request_fresh(entry_request(root_, MergeOp::Continue));
        EXPECT_TRUE(finished) << finished.error().display();
        EXPECT_TRUE(archived_as(root_, ArchivedOutcome::Completed));
        completed_ = ResolvedEnd::of(root_);
        EXPECT_EQ(completed_.workspace.repositories.at(".").refs.at(user_branch), user_commit_);
        return true;
    }

    void expect_aborted_end(const FaultPoint& point) {
        const WorkspaceSnapshot now = without_stopped_temporaries(WorkspaceSnapshot::of(root_), &point);
        EXPECT_EQ(now, given_back_) << describe_differences(given_back_, now);
        EXPECT_TRUE(open_record_names(root_).empty());
        expect_archived_aborted(root_);
        expect_merge_files(root_, aborted_files_, point);
    }

    // An open record, whole and valid; or none, and then the command was whole.
    void expect_left(const FaultPoint& point) {
        if (expect_valid_left_record(root_)) return;
        if (std::get<1>(GetParam()) == MergeOp::Abort) {
            expect_aborted_end(point);
        } else {
            expect_resolved_end(root_, completed_, &point);
        }
    }

    // The user's next commands on the left state: an abort; and, on the same state put back, a
    // continue, followed by an abort where it leaves the merge open.
    void judge(const FaultPoint& point) {
        const bool open = !open_record_names(root_).empty();
        if (!open) return;  // the stopped command ended the merge, as `expect_left` checked
        const LeftState left = LeftState::of(volume_.base(), root_, point.pid);
        if (const auto state = open_state(root_); state && state->first == OperationState::Completed) {
            // The merge completed and only its archive is left: whichever command comes next
            // archives it.
            ++outcomes_["completed_then_archived"];
            auto next = request_fresh(entry_request(root_, MergeOp::Abort));
            EXPECT_TRUE(next) << next.error().display();
            expect_resolved_end(root_, completed_, &point);
            return;
        }
        if (abort_begun(root_)) {
            // Once the abort has begun only an abort may move the merge: a continue refuses and
            // leaves the very state the abort then runs on.
            auto continued = request_fresh(entry_request(root_, MergeOp::Continue));
            EXPECT_FALSE(continued.has_value()) << "a continue went on with a merge being aborted";
            const LeftState after = without_stopped_writes(LeftState::of(volume_.base(), root_, point.pid));
            EXPECT_TRUE(after == without_stopped_writes(left)) << left_differences(left, after)
                                                               << "\na continue changed a merge being aborted";
            ++outcomes_["continue_refused"];
            auto aborted = request_fresh(entry_request(root_, MergeOp::Abort));
            EXPECT_TRUE(aborted) << aborted.error().display();
            expect_aborted_end(point);
            return;
        }
        volume_.save_state("left");
        auto aborted = request_fresh(entry_request(root_, MergeOp::Abort));
        EXPECT_TRUE(aborted) << aborted.error().display();
        expect_aborted_end(point);

        volume_.restore_state("left");
        auto continued = request_fresh(entry_request(root_, MergeOp::Continue));
        if (!open_record_names(root_).empty()) {
            if (LeftState::of(volume_.base(), root_, point.pid) == left) {
                ++outcomes_[continued ? "continue_changed_nothing" : "continue_refused"];
                return;  // the abort above ran on this very state
            }
            ++outcomes_["continue_left_open"];
            auto then = request_fresh(entry_request(root_, MergeOp::Abort));
            EXPECT_TRUE(then) << then.error().display();
            expect_aborted_end(point);
            return;
        }
        if (archived_as(root_, ArchivedOutcome::Completed)) {
            ++outcomes_["continue_completed"];
            EXPECT_TRUE(continued) << continued.error().display();
            expect_resolved_end(root_, completed_, &point);
            return;
        }
        ++outcomes_["continue_aborted"];
        expect_aborted_end(point);
    }

    SweepVolume volume_;
    fs::path root_;
    std::optional<WorkspaceTemplate> workspace_;
    WorkspaceSnapshot before_;
    WorkspaceSnapshot given_back_;  // before the start, and the user's branch
    std::string user_commit_;
    ResolvedEnd completed_;
    std::vector<std::string> aborted_files_;
    std::map<std::string, int> outcomes_;
};

TEST_P(FinalizingRecoveryCrashSweep, TheNextCommandGivesBackTheWorkspaceOrFinishesTheMerge) {
    const auto [road, op, part] = GetParam();
    if (sample_runs_in_first_part(part)) GTEST_SKIP() << sample_in_first_part;
    std::string why;
    if (!set_up(why)) GTEST_SKIP() << "no ext4 loop image: " << why;
    ASSERT_FALSE(HasFailure());

    const EntrySweep sweep{
        .volume = volume_,
        .entry = "entry",
        .command = entry_request(root_, op),
        .left = [&](const FaultPoint& point) { expect_left(point); },
        .judge = [&](const FaultPoint& point) { judge(point); },
        .visit = entry_part(part),
    };
    const EntrySweepFigures figures = sweep.run();
    record_figures(figures, outcomes_);
}

std::string finalizing_case_name(const ::testing::TestParamInfo<std::tuple<Road, MergeOp, SweepPart>>& info) {
    const auto& [road, op, part] = info.param;
    return road_name(road) + "_" + op_name(op) + "_" + part_name(part);
}

INSTANTIATE_TEST_SUITE_P(Stops, FinalizingRecoveryCrashSweep,
                         ::testing::Combine(::testing::Values(Road::Catalogued, Road::Warning),
                                            ::testing::Values(MergeOp::Abort, MergeOp::Continue),
                                            ::testing::ValuesIn(sweep_parts(3))),
                         finalizing_case_name);

}  // namespace
}  // namespace qvt::test::merge_sweep
