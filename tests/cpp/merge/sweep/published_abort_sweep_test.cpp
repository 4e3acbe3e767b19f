// The abort of a clean merge stopped in its publication, disturbed at each of its filesystem and Git
// mutations: once the evidence commit is recorded on the root's branch, and once the candidate is
// published and being verified. The stopped process leaves at most one open record, whole and
// valid; the next abort in a fresh process gives back exactly the workspace as it was before the
// start, its record archived as aborted; and a continue on the same left state either finishes
// the merge, finishes the abort, or refuses without changing anything, after which an abort still
// gives everything back.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <tuple>

#include "entry_state_sweep.hpp"

namespace qvt::test::merge_sweep {
namespace {

using protocol::MergeOp;
using merge_record::v1::OperationState;
using merge_record::v1::PublicationStep;

enum class Entry { EvidenceRecorded, CandidatePublished };

std::string entry_name(Entry entry) {
    return entry == Entry::EvidenceRecorded ? "EvidenceRecorded" : "CandidatePublished";
}

// Whether the journal stands where the sweep's entry does: the evidence commit made and recorded,
// nothing of the candidate published yet; or the candidate published and under verification.
bool at_entry(const std::optional<merge_record::v1::PublicationProgress>& publication, Entry entry) {
    if (!publication) return false;
    if (entry == Entry::EvidenceRecorded) {
        return publication->step == PublicationStep::PublishingCandidate && publication->root_merge_commit.has_value();
    }
    return publication->step == PublicationStep::VerifyingPublication;
}

class PublishedAbortCrashSweep : public ::testing::TestWithParam<std::tuple<Road, Entry, SweepPart>> {
protected:
    // The clean merge run once undisturbed for its end; then the same start stopped right after the
    // record write that reaches the entry's journal state, which is saved as "entry"; then an
    // undisturbed abort and an undisturbed continue from it, for the ends every attempt must reach.
    [[nodiscard]] bool set_up(std::string& why) {
        const auto [road, entry, part] = GetParam();
        if (!volume_.make(road, why)) return false;
        root_ = volume_.root();
        workspace_.emplace(root_, MergeWorkspace::Diverged::Clean);
        workspace_->restore();
        before_ = WorkspaceSnapshot::of(root_);
        const protocol::MergeRequest start = entry_request(root_, MergeOp::Start);
        std::optional<model::Result<protocol::MergeResponse>> started;
        const std::vector<std::string> calls = counted_calls(start, &started);
        EXPECT_TRUE(*started) << started->error().display();
        EXPECT_TRUE(archived_as(root_, merge_record::archive::ArchivedOutcome::Completed))
            << "the clean merge did not run to its end";
        completed_ = ResolvedEnd::of(root_);

        const bool found = stop_start_in_publication(
            start, calls, [&] { workspace_->restore(); },
            [entry](const auto& publication) { return at_entry(publication, entry); });
        EXPECT_TRUE(found) << "no stop of the start left the journal at " << entry_name(entry);
        if (!found) return true;
        entry_workspace_ = WorkspaceSnapshot::of(root_);
        volume_.save_state("entry");

        auto aborted = request_fresh(entry_request(root_, MergeOp::Abort));
        EXPECT_TRUE(aborted) << aborted.error().display();
        const WorkspaceSnapshot now = WorkspaceSnapshot::of(root_);
        EXPECT_EQ(now, before_) << describe_differences(before_, now);
        EXPECT_TRUE(open_record_names(root_).empty());
        expect_archived_aborted(root_);
        aborted_files_ = merge_file_names(root_);

        volume_.restore_state("entry");
        auto continued = request_fresh(entry_request(root_, MergeOp::Continue));
        EXPECT_TRUE(continued) << continued.error().display();
        expect_resolved_end(root_, completed_);
        EXPECT_TRUE(archived_as(root_, merge_record::archive::ArchivedOutcome::Completed));
        return true;
    }

    // The workspace given back as before the start, the record archived as aborted and nothing else
    // in `.qvt/merge` but what the undisturbed abort leaves.
    void expect_aborted_end(const FaultPoint& point) {
        const WorkspaceSnapshot now = without_stopped_temporaries(WorkspaceSnapshot::of(root_), &point);
        EXPECT_EQ(now, before_) << describe_differences(before_, now);
        EXPECT_TRUE(open_record_names(root_).empty());
        expect_archived_aborted(root_);
        expect_merge_files(root_, aborted_files_, point);
    }

    // What the stopped abort left: an open record, whole and valid; or none, and then the abort was
    // whole.
    void expect_left(const FaultPoint& point) {
        if (expect_valid_left_record(root_)) return;
        expect_aborted_end(point);
    }

    // The user's next commands on the left state: an abort; and, on the same state put back, a
    // continue, followed by an abort where it leaves the merge open.
    void judge(const FaultPoint& point) {
        const bool open = !open_record_names(root_).empty();
        const LeftState left = LeftState::of(volume_.base(), root_, point.pid);
        if (open && abort_begun(root_)) {
            // Once the abort has begun only an abort may move the merge: a continue refuses and
            // leaves the very state the abort then runs on, so no copy is needed.
            auto continued = request_fresh(entry_request(root_, MergeOp::Continue));
            EXPECT_FALSE(continued.has_value()) << "a continue went on with a merge being aborted";
            const LeftState after_continue = without_stopped_writes(LeftState::of(volume_.base(), root_, point.pid));
            EXPECT_TRUE(after_continue == without_stopped_writes(left)) << left_differences(left, after_continue) << "\na continue changed a merge being aborted";
            ++continue_outcomes_["refused"];
            auto aborted = request_fresh(entry_request(root_, MergeOp::Abort));
            EXPECT_TRUE(aborted) << aborted.error().display();
            expect_aborted_end(point);
            return;
        }
        volume_.save_state("left");
        auto aborted = request_fresh(entry_request(root_, MergeOp::Abort));
        if (open) {
            EXPECT_TRUE(aborted) << aborted.error().display();
        } else {
            EXPECT_TRUE(!aborted && nothing_to_abort(aborted.error()));
        }
        expect_aborted_end(point);

        if (!open) return;  // an archived abort leaves nothing to continue
        volume_.restore_state("left");
        auto continued = request_fresh(entry_request(root_, MergeOp::Continue));
        if (!open_record_names(root_).empty()) {
            if (LeftState::of(volume_.base(), root_, point.pid) == left) {
                ++continue_outcomes_[continued ? "changed_nothing" : "refused"];
                return;  // the abort above ran on this very state
            }
            ++continue_outcomes_["left_open"];
            auto then = request_fresh(entry_request(root_, MergeOp::Abort));
            EXPECT_TRUE(then) << then.error().display();
            expect_aborted_end(point);
            return;
        }
        if (archived_as(root_, merge_record::archive::ArchivedOutcome::Completed)) {
            ++continue_outcomes_["completed"];
            EXPECT_TRUE(continued) << continued.error().display();
            expect_resolved_end(root_, completed_, &point);
            return;
        }
        ++continue_outcomes_["aborted"];
        expect_aborted_end(point);
    }

    // The sweep from the entry state: at the services' calls, or at the process's system calls.
    void sweep_from_entry(bool system_calls) {
        const auto [road, entry, part] = GetParam();
        if (sample_runs_in_first_part(part)) GTEST_SKIP() << sample_in_first_part;
        if (system_calls_run_elsewhere(SweepFaults{FaultKind::Crash, system_calls}, road, entry == Entry::CandidatePublished)) return;
        std::string why;
        if (!set_up(why)) GTEST_SKIP() << "no ext4 loop image: " << why;
        ASSERT_FALSE(HasFailure());

        const EntrySweep sweep{
            .volume = volume_,
            .entry = "entry",
            .command = entry_request(root_, MergeOp::Abort),
            .left = [&](const FaultPoint& point) { expect_left(point); },
            .judge = [&](const FaultPoint& point) { judge(point); },
            .visit = entry_part(part),
            .system_calls = system_calls,
            .faults = sampled_part(part, system_call_visit_in_view),
        };
        const EntrySweepFigures figures = sweep.run();
        EXPECT_FALSE(entry_workspace_ == before_) << "the entry published nothing to take back";
        record_figures(figures, continue_outcomes_, "continue_");
    }

    SweepVolume volume_;
    fs::path root_;
    std::optional<WorkspaceTemplate> workspace_;
    WorkspaceSnapshot before_;
    WorkspaceSnapshot entry_workspace_;
    ResolvedEnd completed_;
    std::vector<std::string> aborted_files_;
    std::map<std::string, int> continue_outcomes_;
};

TEST_P(PublishedAbortCrashSweep, TheNextCommandGivesBackTheWorkspaceOrFinishesTheMerge) { sweep_from_entry(false); }

// The same at each system call of the abort: libgit2's own writes of each branch, index and work
// tree taken back, and the root's.
TEST_P(PublishedAbortCrashSweep, TheNextCommandGivesBackTheWorkspaceOrFinishesTheMergeAfterAFaultAtASystemCall) {
    sweep_from_entry(true);
}

std::string published_case_name(const ::testing::TestParamInfo<std::tuple<Road, Entry, SweepPart>>& info) {
    const auto& [road, entry, part] = info.param;
    return road_name(road) + "_" + entry_name(entry) + "_" + part_name(part);
}

INSTANTIATE_TEST_SUITE_P(Stops, PublishedAbortCrashSweep,
                         ::testing::Combine(::testing::Values(Road::Catalogued, Road::Warning),
                                            ::testing::Values(Entry::EvidenceRecorded, Entry::CandidatePublished),
                                            ::testing::ValuesIn(sweep_parts(3))),
                         published_case_name);

}  // namespace
}  // namespace qvt::test::merge_sweep
