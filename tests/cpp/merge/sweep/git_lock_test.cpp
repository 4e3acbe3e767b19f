// A Git lock file left in a repository the merge is about to write: what a process stopped inside
// one libgit2 call leaves (`<ref>.lock` during a ref move, `index.lock` during a checkout or an
// index write), which no stop between two calls can leave, so it is made with a file after a
// process stopped right before that call. The next command refuses with the file named and what to
// do, changing nothing in the record or the repositories; once the user has removed the file, the
// same command converges.

#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "merge_sweep_support.hpp"

namespace qvt::test::merge_sweep {
namespace {

using protocol::MergeOp;

enum class From { Template, Stopped, Resolved };
enum class Lock { Branch, Index };

struct GitLockCase {
    std::string name;
    From from;  // where the stopped command ran from
    MergeOp stopped;  // the command that stopped
    std::string operation;  // right before this Git call
    std::string repository;  // on this repository ("." for the root)
    Lock lock;  // the lock file the stop left there
    MergeOp next;
    // Whether the next command needs the locked repository; where it does not, it goes through and
    // leaves the file alone.
    bool refused = true;
};

void PrintTo(const GitLockCase& c, std::ostream* out) { *out << c.name; }

std::vector<GitLockCase> git_lock_cases() {
    return {
        // A member's fast-forward: its branch ref, then its index (the checkout writes it).
        {"FastForwardBranchThenContinue", From::Template, MergeOp::Start, "execute_prepared_merge_upstream_checked",
         "libs/ff", Lock::Branch, MergeOp::Continue},
        {"FastForwardIndexThenContinue", From::Template, MergeOp::Start, "execute_prepared_merge_upstream_checked",
         "libs/ff", Lock::Index, MergeOp::Continue},
        // A member's merge that stops in its conflict: the merge writes the work tree and the index.
        {"ConflictingMergeIndexThenContinue", From::Template, MergeOp::Start,
         "execute_prepared_merge_upstream_checked", "libs/tm", Lock::Index, MergeOp::Continue},
        // The member's action never began and abort abandons it: nothing of that member is written.
        {"FastForwardBranchThenAbort", From::Template, MergeOp::Start, "execute_prepared_merge_upstream_checked",
         "libs/ff", Lock::Branch, MergeOp::Abort, false},
        // The resolution commit moves the conflicting member's branch.
        {"ResolutionCommitBranchThenContinue", From::Resolved, MergeOp::Continue,
         "commit_prepared_merge_resolution_checked", "libs/tm", Lock::Branch, MergeOp::Continue},
        // The publication in the root: the evidence commit's branch move, the staged index.
        {"EvidenceCommitBranchThenContinue", From::Resolved, MergeOp::Continue, "commit_qvt_paths_checked", ".",
         Lock::Branch, MergeOp::Continue},
        {"StagedIndexThenContinue", From::Resolved, MergeOp::Continue, "stage_paths", ".", Lock::Index,
         MergeOp::Continue},
        // An abort's rollback: the fast-forwarded member's branch and checkout, the conflict's abort.
        {"RollbackBranchThenAbort", From::Stopped, MergeOp::Abort, "set_branch_target_checked", "libs/ff",
         Lock::Branch, MergeOp::Abort},
        {"RollbackIndexThenAbort", From::Stopped, MergeOp::Abort, "set_branch_target_checked", "libs/ff", Lock::Index,
         MergeOp::Abort},
        {"ConflictAbortIndexThenAbort", From::Stopped, MergeOp::Abort, "abort_merge", "libs/tm", Lock::Index,
         MergeOp::Abort},
    };
}

class MergeGitLockLeft : public ::testing::TestWithParam<std::tuple<Road, GitLockCase>> {};

TEST_P(MergeGitLockLeft, TheNextCommandNamesTheFileChangesNothingAndConvergesOnceItIsGone) {
    const auto& [road, c] = GetParam();
    SweepVolume volume;
    std::string why;
    if (!volume.make(road, why)) {
        GTEST_SKIP() << "no ext4 loop image: " << why;
    }
    const fs::path root = volume.root();
    WorkspaceTemplate workspace(root);
    workspace.restore();
    const WorkspaceSnapshot before = WorkspaceSnapshot::of(root);
    start_to_conflict(root);
    const WorkspaceSnapshot stopped = WorkspaceSnapshot::of(root);
    resolve_and_continue(root);
    const ResolvedEnd resolved = ResolvedEnd::of(root);

    const auto prepare = [&] {
        workspace.restore();
        if (c.from == From::Template) return;
        start_to_conflict(root);
        if (c.from == From::Resolved) resolve_conflict(root);
    };
    const fs::path repo = c.repository == "." ? root : root / c.repository;
    ASSERT_NO_FATAL_FAILURE(stop_before(prepare, root, c.stopped, c.operation, repo));
    const fs::path lock = repo / ".git" / (c.lock == Lock::Branch ? "refs/heads/main.lock" : "index.lock");
    write_file(lock, "");
    const WorkspaceSnapshot locked = WorkspaceSnapshot::of(root);
    const fs::path record = root / ".qvt/merge" / (std::string(sweep_merge_id) + ".yaml");
    ASSERT_TRUE(fs::is_regular_file(record));
    const std::string record_bytes = read_file(record);

    auto answer = merge_fresh(root, c.next);
    if (c.refused) {
        ASSERT_FALSE(answer) << "the command went through the lock file " << lock;
        EXPECT_EQ(answer.error().code(), model::ErrorCode::GitCommandFailed) << answer.error().display();
        const std::string& message = answer.error().message();
        EXPECT_NE(message.find("'" + lock.string() + "'"), std::string::npos) << message;
        // The command that removes the file, then the merge command that goes on: a start's own
        // command cannot run again over its open record.
        EXPECT_NE(message.find("when no Git process runs in this repository, run `rm -f -- '" + lock.string() +
                               "'`, then "),
                  std::string::npos)
            << message;
        const std::string way_on = c.next == MergeOp::Abort ? "`qvt merge --abort` goes on taking the merge back"
                                                            : "`qvt merge --continue` goes on with the merge";
        EXPECT_TRUE(message.find(way_on) != std::string::npos) << message;
        if (c.repository != "." && c.next == MergeOp::Continue) {
            EXPECT_TRUE(message.starts_with("member '")) << message;
            EXPECT_NE(message.find("'" + c.repository + "'"), std::string::npos) << message;
        }
        // Nothing recorded, nothing moved: the lock is the user's to clear, not the merge's end.
        ASSERT_TRUE(fs::is_regular_file(record));
        EXPECT_EQ(read_file(record), record_bytes);
        const WorkspaceSnapshot now = WorkspaceSnapshot::of(root);
        EXPECT_EQ(now, locked) << describe_differences(locked, now);
    } else {
        EXPECT_TRUE(answer) << answer.error().display();
    }
    // The file is never the command's to remove: a live Git process may hold it.
    ASSERT_TRUE(fs::exists(lock));
    if (c.refused) {
        ASSERT_EQ(run_program({"sh", "-c", "rm -f -- '" + lock.string() + "'"}), 0);
        ASSERT_FALSE(fs::exists(lock));
    } else {
        fs::remove(lock);
    }

    if (c.refused) {
        answer = merge_fresh(root, c.next);
    }
    const WorkspaceSnapshot now = WorkspaceSnapshot::of(root);
    if (c.next == MergeOp::Abort) {
        EXPECT_TRUE(answer) << answer.error().display();
        EXPECT_EQ(now, before) << describe_differences(before, now);
        EXPECT_TRUE(open_record_names(root).empty());
        expect_archived_aborted(root);
    } else if (c.from == From::Template) {
        EXPECT_TRUE(answer || asks_for_resolution(answer.error())) << answer.error().display();
        EXPECT_EQ(now, stopped) << describe_differences(stopped, now);
        resolve_and_continue(root);
        expect_resolved_end(root, resolved);
    } else {
        EXPECT_TRUE(continue_went_through(answer)) << answer.error().display();
        expect_resolved_end(root, resolved);
    }
}

std::string git_lock_case_name(const ::testing::TestParamInfo<std::tuple<Road, GitLockCase>>& info) {
    return road_name(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Locks, MergeGitLockLeft,
                         ::testing::Combine(::testing::Values(Road::Catalogued, Road::Warning),
                                            ::testing::ValuesIn(git_lock_cases())),
                         git_lock_case_name);

}  // namespace
}  // namespace qvt::test::merge_sweep
