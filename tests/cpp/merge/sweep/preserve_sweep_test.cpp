// The abort with `preserve` of a merge stopped in its conflict with the user's work on top of it (a
// commit, uncommitted edits and an untracked file on a fast-forwarded member; uncommitted edits and
// an untracked file in the fast-forwarded root), disturbed at each of its filesystem and Git mutations. The stopped process leaves
// at most one open record, whole and valid; the next preserving abort in a fresh process reaches
// exactly the end of the undisturbed one: the user's commit kept by one backup ref, one stash per
// owner with the bundle naming them, every branch back where it was, no second stash or ref. A
// continue on the same left state finishes nothing it may not: it refuses without a change, or
// leaves a merge that the next preserving abort still ends the same way.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <tuple>

#include "entry_state_sweep.hpp"

namespace qvt::test::merge_sweep {
namespace {

using protocol::MergeOp;

const char* const user_commit_member = "libs/ff";
const char* const edited_member = "libs/ff";

// The files the preservation writes outside `.qvt/merge`: the stash bundle.
std::map<std::string, std::string> stash_files(const fs::path& root) { return files_under(root / ".qvt" / "stash"); }

// Where a preserving abort ends: the workspace (refs, stashes and all), the stash bundle and the
// engine's merge files by name; each stash named by what it holds (see `with_stash_contents`).
struct PreservedEnd {
    WorkspaceSnapshot workspace;
    std::map<std::string, std::string> bundle;
    std::vector<std::string> merge_files;
    friend bool operator==(const PreservedEnd&, const PreservedEnd&) = default;

    [[nodiscard]] static PreservedEnd of(const fs::path& root, const FaultPoint* point = nullptr) {
        std::map<std::string, std::string> stashes;
        PreservedEnd end{with_stash_contents(without_stopped_temporaries(WorkspaceSnapshot::of(root), point), root,
                                             stashes),
                         stash_files(root), merge_file_names(root)};
        for (auto& [name, entry] : end.bundle) {
            for (const auto& [stash, content] : stashes) entry = replace_all(std::move(entry), stash, content);
        }
        return end;
    }
};

class PreserveCrashSweep : public ::testing::TestWithParam<std::tuple<Road, SweepPart>> {
protected:
    // The conflicting merge started, the user's work made on top of it and saved as "entry"; then an
    // undisturbed preserving abort from it, checked against what `git` says preservation must leave.
    [[nodiscard]] bool set_up(std::string& why) {
        const auto [road, part] = GetParam();
        if (!volume_.make(road, why)) return false;
        root_ = volume_.root();
        workspace_.emplace(root_, MergeWorkspace::Diverged::Conflicting);
        // The root moves too: a file of the user's on its main, and a feature commit ahead of it.
        const fs::path source = workspace_->source().root();
        write_file(source / "notes.txt", "notes\n");
        MergeWorkspace::git(source, {"add", "notes.txt"});
        MergeWorkspace::git(source, {"commit", "-q", "-m", "notes"});
        MergeWorkspace::git(source, {"checkout", "-q", "feature"});
        MergeWorkspace::git(source, {"merge", "-q", "--ff-only", "main"});
        write_file(source / "feature.txt", "root feature\n");
        MergeWorkspace::git(source, {"add", "feature.txt"});
        MergeWorkspace::git(source, {"commit", "-q", "-m", "root feature"});
        MergeWorkspace::git(source, {"checkout", "-q", "main"});
        workspace_->restore();
        before_ = WorkspaceSnapshot::of(root_);
        start_to_conflict(root_);
        if (HasFatalFailure()) return true;

        const fs::path committed = root_ / user_commit_member;
        write_file(committed / "mine.txt", "user commit\n");
        MergeWorkspace::git(committed, {"add", "mine.txt"});
        MergeWorkspace::git(committed, {"commit", "-q", "-m", "user work"});
        user_commit_ = MergeWorkspace::git(committed, {"rev-parse", "HEAD"});
        while (!user_commit_.empty() && user_commit_.back() == '\n') user_commit_.pop_back();
        write_file(root_ / edited_member / "new.txt", "edited on top\n");
        write_file(root_ / edited_member / "scratch.txt", "untracked in a member\n");
        write_file(root_ / "notes.txt", "root edit\n");
        write_file(root_ / "todo.txt", "untracked in the root\n");
        volume_.save_state("entry");

        auto preserved = request_fresh(entry_request(root_, MergeOp::Abort, true));
        EXPECT_TRUE(preserved) << preserved.error().display();
        raw_end_ = WorkspaceSnapshot::of(root_);
        raw_bundle_ = stash_files(root_);
        end_ = PreservedEnd::of(root_);
        expect_preserved_by_git();
        return true;
    }

    // The undisturbed end as preservation must leave it, by `git` and the snapshot: each repository
    // at its HEAD, index and work tree of before the start; the user's commit kept by one backup
    // ref; one stash in each owner of uncommitted work holding exactly it; a bundle naming them.
    void expect_preserved_by_git() {
        EXPECT_TRUE(open_record_names(root_).empty());
        expect_archived_aborted(root_);
        for (const auto& [path, was] : before_.repositories) {
            ASSERT_TRUE(raw_end_.repositories.contains(path)) << path;
            const RepositoryState& now = raw_end_.repositories.at(path);
            EXPECT_EQ(now.head, was.head) << path;
            EXPECT_EQ(now.index, was.index) << path;
            EXPECT_EQ(now.worktree, was.worktree) << path;
            EXPECT_FALSE(now.merge_head) << path;
            std::map<std::string, std::string> refs = now.refs;
            std::erase_if(refs, [](const auto& ref) { return ref.first.starts_with("refs/qvt/") || ref.first == "refs/stash"; });
            EXPECT_EQ(refs, was.refs) << path;
        }
        const std::string backup = std::string("refs/qvt/merge/") + sweep_merge_id + "/mem_ff/head";
        const auto& kept = raw_end_.repositories.at(user_commit_member).refs;
        ASSERT_TRUE(kept.contains(backup)) << "no backup ref of the user's commit";
        EXPECT_EQ(kept.at(backup), user_commit_);
        for (const auto& [path, state] : raw_end_.repositories) {
            if (path == user_commit_member) continue;
            for (const auto& [ref, target] : state.refs) EXPECT_FALSE(ref.starts_with("refs/qvt/")) << path << " " << ref;
        }
        const auto stash_holds = [&](const std::string& repository, const std::vector<std::string>& paths) {
            SCOPED_TRACE(repository);
            const fs::path at = root_ / repository;
            ASSERT_EQ(raw_end_.repositories.at(repository).stash.size(), 1u);
            const std::string tracked = MergeWorkspace::git(at, {"stash", "show", "--name-only", "stash@{0}"});
            const std::string untracked = MergeWorkspace::git(at, {"ls-tree", "-r", "--name-only", "stash@{0}^3"});
            EXPECT_EQ(tracked, paths.at(0));
            EXPECT_EQ(untracked, paths.at(1));
        };
        stash_holds(edited_member, {"new.txt", "scratch.txt"});
        stash_holds(".", {"notes.txt", "todo.txt"});
        EXPECT_TRUE(raw_end_.repositories.at("libs/up").stash.empty());
        EXPECT_TRUE(raw_end_.repositories.at("libs/tm").stash.empty());
        ASSERT_EQ(raw_bundle_.size(), 1u + 1u) << "the bundles directory and its one bundle";
        for (const auto& [name, entry] : raw_bundle_) {
            if (!entry.starts_with("file ")) continue;
            for (const std::string& repository : {std::string(edited_member), std::string(".")}) {
                const std::string stash = raw_end_.repositories.at(repository).stash.front();
                EXPECT_NE(entry.find(stash), std::string::npos) << "the bundle does not name " << repository << "'s stash";
            }
        }
    }

    // The end a recovery reached is the undisturbed preserve's, but for the temporary of a write
    // the stopped process was making.
    void expect_preserved_end(const FaultPoint& point) {
        const PreservedEnd now = PreservedEnd::of(root_, &point);
        EXPECT_EQ(now.workspace, end_.workspace) << describe_differences(end_.workspace, now.workspace);
        EXPECT_EQ(now.bundle, end_.bundle);
        EXPECT_TRUE(open_record_names(root_).empty());
        expect_archived_aborted(root_);
        expect_merge_files(root_, end_.merge_files, point);
    }

    void judge(const FaultPoint& point) {
        judge_preserving_abort(volume_, root_, point, [&](const FaultPoint& at) { expect_preserved_end(at); },
                               continue_outcomes_);
    }

    // The sweep from the entry state: at the services' calls, or at the process's system calls.
    void sweep_from_entry(bool system_calls) {
        const auto [road, part] = GetParam();
        if (sample_runs_in_first_part(part)) GTEST_SKIP() << sample_in_first_part;
        if (system_calls_run_elsewhere(SweepFaults{FaultKind::Crash, system_calls}, road)) return;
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
            .system_calls = system_calls,
            .faults = sampled_part(part, system_call_visit_in_view),
        };
        const EntrySweepFigures figures = sweep.run();
        record_figures(figures, continue_outcomes_, "continue_");
    }

    SweepVolume volume_;
    fs::path root_;
    std::optional<WorkspaceTemplate> workspace_;
    WorkspaceSnapshot before_;
    std::string user_commit_;
    WorkspaceSnapshot raw_end_;  // the undisturbed end with the stash ids it made
    std::map<std::string, std::string> raw_bundle_;
    PreservedEnd end_;
    std::map<std::string, int> continue_outcomes_;
};

TEST_P(PreserveCrashSweep, TheNextPreserveReachesTheUndisturbedEnd) { sweep_from_entry(false); }

// The same at each system call of the preserving abort: libgit2's own writes of the stashes, the
// backup ref, each index and work tree rolled back.
TEST_P(PreserveCrashSweep, TheNextPreserveReachesTheUndisturbedEndAfterAFaultAtASystemCall) { sweep_from_entry(true); }

std::string preserve_case_name(const ::testing::TestParamInfo<std::tuple<Road, SweepPart>>& info) {
    const auto& [road, part] = info.param;
    return road_name(road) + "_" + part_name(part);
}

INSTANTIATE_TEST_SUITE_P(Stops, PreserveCrashSweep,
                         ::testing::Combine(::testing::Values(Road::Catalogued, Road::Warning),
                                            ::testing::ValuesIn(sweep_parts(4))),
                         preserve_case_name);

}  // namespace
}  // namespace qvt::test::merge_sweep
