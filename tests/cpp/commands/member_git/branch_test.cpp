// Branch switching is judged before anything moves: the preflight refuses what a switch would
// lose, and a combined root and member switch keeps every member's identity. A delete across
// members stopped part-way is finished by the same delete run again.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "git/git2_repository.hpp"
#include "commands/member_git/branch.hpp"
#include "runtime/workspace_mutator_lock.hpp"
#include "support/git_fault.hpp"
#include "support/git_fixture.hpp"
#include "support/git_libgit2_isolation.hpp"
#include "support/hand_workspace.hpp"
#include "support/services.hpp"

namespace qvt::commands::member_git {
namespace {

namespace fs = std::filesystem;

// Each case gets a fresh repository, as an unfinished merge or a stray file would spoil the next
// one. The table's rule: a dirty tree is fine when the target is the commit already checked out,
// and an unfinished merge is refused even then.
TEST(PreflightBranchSwitch, RefusesOnlyWhatASwitchWouldLose) {
    const git::Git2Repository backend = git::Git2Repository::create();
    struct Case {
        const char* name;
        bool dirty;
        bool target_is_head;
        bool merging;
        std::optional<model::ErrorCode> code;
        std::string message;
    };
    const Case cases[] = {
        {"clean elsewhere", false, false, false, std::nullopt, ""},
        {"dirty at target", true, true, false, std::nullopt, ""},
        {"dirty elsewhere", true, false, false, model::ErrorCode::DirtyMember,
         "member 'mem_x' at 'libs/x': has uncommitted changes in 'untracked.txt'"},
        {"merge in progress", false, true, true, model::ErrorCode::GitCommandFailed,
         "member 'mem_x' at 'libs/x': has an in-progress Git operation"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::GitFixture repo;
        // Both commits change the same file. That gives two distinct targets, and it makes the
        // side branch, which starts at first, conflict with main.
        const std::string first = repo.commit_file("a.txt", "one\n", "first");
        const std::string second = repo.commit_file("a.txt", "two\n", "second");
        if (c.merging) {
            // A conflicted merge leaves MERGE_HEAD behind: the repository state is not clean.
            repo.git({"checkout", "-q", "-b", "side", first});
            repo.commit_file("a.txt", "side\n", "side");
            // The merge has to fail: a.txt went from "one" to "side" here and to "two" on main. If
            // it succeeded there would be no operation in progress to detect.
            ASSERT_NE(repo.try_git({"merge", "-q", "main"}).exit_code, 0);
        }
        if (c.dirty) {
            repo.write("untracked.txt", "x\n");
        }
        auto status = backend.status(repo.str());
        ASSERT_TRUE(status);
        // The conflicted file makes the tree dirty as well, so the merging case is dirty although
        // its own flag says otherwise. Its expected message shows that the unfinished operation is
        // reported rather than the changes.
        ASSERT_EQ(status->dirty, c.dirty || c.merging);
        const std::string head = repo.rev("HEAD");
        // Picks a target that is surely not HEAD when the case asks for one. On main HEAD is
        // second, so "dirty elsewhere" aims at first.
        const std::string target = c.target_is_head ? head : (head == first ? second : first);
        auto judged = preflight_branch_switch(backend, repo.path(), "mem_x", "libs/x", target, *status);
        if (!c.code) {
            EXPECT_TRUE(judged) << judged.error().display();
            continue;
        }
        ASSERT_FALSE(judged);
        EXPECT_EQ(judged.error().code(), *c.code);
        EXPECT_EQ(judged.error().message(), c.message);
        EXPECT_EQ(judged.error().member_id(), "mem_x");
        EXPECT_EQ(judged.error().member_path(), "libs/x");
    }
}

// The id "@root" changes the wording from "member" to "workspace root". The edit is to a tracked
// file this time, and the target is the older commit, so the switch would really have to move.
TEST(PreflightBranchSwitch, RootIsNamedAsTheWorkspaceRoot) {
    const git::Git2Repository backend = git::Git2Repository::create();
    test::GitFixture repo;
    const std::string first = repo.commit_file("a.txt", "one\n", "first");
    repo.commit_file("a.txt", "two\n", "second");
    repo.write("a.txt", "edited\n");
    auto status = backend.status(repo.str());
    ASSERT_TRUE(status);
    auto judged = preflight_branch_switch(backend, repo.path(), "@root", ".", first, *status);
    ASSERT_FALSE(judged);
    EXPECT_EQ(judged.error().message(), "workspace root '@root' at '.': has uncommitted changes in 'a.txt'");
}

// The two repositories differ in one thing: on_it has topic checked out, beside merely has it. The
// one that cannot be cleaned up is passed first, so the test also shows that it does not stop the
// work on the second.
TEST(RollbackCreatedBranches, DeletesWhatItCanAndLeavesTheCurrentBranch) {
    const git::Git2Repository backend = git::Git2Repository::create();
    test::GitFixture on_it("on_it");
    test::GitFixture beside("beside");
    on_it.commit_file("a.txt", "a\n", "a");
    beside.commit_file("b.txt", "b\n", "b");
    on_it.git({"checkout", "-q", "-b", "topic"});
    beside.git({"branch", "topic"});
    rollback_created_branches(backend, {on_it.path(), beside.path()}, "topic");
    // git does not delete the branch that is checked out, so topic must still be there and still
    // name the current commit.
    EXPECT_EQ(on_it.rev("refs/heads/topic"), on_it.rev("HEAD"));
    // With --verify -q a missing ref gives a non-zero exit and no output, which here means the
    // branch is gone.
    EXPECT_NE(beside.try_git({"rev-parse", "--verify", "-q", "refs/heads/topic"}).exit_code, 0);
}

// Two members, each on `main` with a branch `topic` beside it.
class BranchDeleteStopped : public ::testing::Test {
protected:
    void SetUp() override {
        test::isolate_libgit2_configuration();
        for (const auto& [id, path] : members_) {
            ws_.declare(id, path);
            ws_.make_member_repo(path);
            ws_.lock_from_checkout(id);
        }
        ws_.write();
        // Written before "add -A" to keep the member repositories and the .qvt directory out of
        // the root's commit.
        test::write_file(ws_.root() / ".git" / "info" / "exclude", "/libs/\n/.qvt/\n");
        test::HandWorkspace::git(ws_.root(), {"add", "-A"});
        test::HandWorkspace::git(ws_.root(), {"commit", "-q", "-m", "workspace"});
    }

    // Puts back the state before a delete, whatever the last run left. It is called again before
    // each kill, so that mutation k is the same step each time.
    void prepare() const {
        for (const auto& [id, path] : members_) {
            // With -f the command works both when topic was deleted and when it is still there.
            // HEAD stays on main, so topic is never the current branch, which git would refuse to
            // move.
            test::HandWorkspace::git(ws_.member_dir(path), {"branch", "-f", "topic", "HEAD"});
        }
        // Drops the in-progress record along with the rest of .qvt; otherwise the next run would
        // take up the delete of the run before. The guard lies in .git and has to be removed
        // separately.
        fs::remove_all(ws_.root() / ".qvt");
        fs::remove(ws_.root() / ".git" / runtime::runtime_bootstrap_guard_name);
    }

    // With an empty member list the selection is left unset, and the delete then covers both
    // members, as the two rows checked below show.
    [[nodiscard]] static protocol::BranchRequest request(const std::string& name,
                                                         const std::vector<std::string>& members) {
        protocol::BranchRequest request;
        request.meta.request_id = "r1";
        request.meta.schema_version = "v0";
        if (!members.empty()) {
            request.meta.selection = protocol::Selection{};
            request.meta.selection->members = members;
        }
        request.op = protocol::BranchOp::Delete;
        request.name = name;
        return request;
    }

    // Unlike a bare success flag, the full result is returned, since the tests look at messages
    // and rows.
    model::Result<protocol::BranchResponse> run(const test::FaultFileSystem& faults, const std::string& name,
                                                const std::vector<std::string>& members = {}) const {
        // The pointer does not own faults. Callers that pass a temporary are still fine, as it
        // lives until the end of the full expression and so through the whole call.
        const filesystem::FileSystemPtr fs_service(filesystem::FileSystemPtr(), &faults);
        const auto git = std::make_shared<git::test_support::FaultGitRepository>(backend_, faults);
        return handle_branch(test::services_over(fs_service, git), ws_.root(), request(name, members), "op_r1");
    }

    [[nodiscard]] bool has_topic(const std::string& path) const {
        // git prints nothing for a branch that does not exist, so empty output means no topic.
        return !test::HandWorkspace::git(ws_.member_dir(path), {"branch", "--list", "topic"}).empty();
    }

    const std::vector<std::pair<std::string, std::string>> members_{{"mem_a", "libs/a"}, {"mem_b", "libs/b"}};
    test::HandWorkspace ws_;
    const std::shared_ptr<const git::GitRepository> backend_ =
        std::make_shared<git::Git2Repository>(git::Git2Repository::create());
};

// First a run without faults lists the mutations, then a child process is killed at each of them
// and the parent finishes the delete. Each round checks three things in order: an unknown name is
// refused, the same delete completes, and one more delete is refused.
TEST_F(BranchDeleteStopped, TheSameDeleteRunAgainFinishesWhereverAKillStoppedIt) {
    prepare();
    std::vector<std::string> calls;
    {
        const auto faults = test::FaultFileSystem::create();
        ASSERT_TRUE(run(*faults, "topic"));
        calls = faults->mutations();
    }
    // Makes sure the list contains the Git deletes. Without them the loop below would pass without
    // having stopped between the two members.
    ASSERT_NE(std::find(calls.begin(), calls.end(), "git.branch_delete " + ws_.member_dir("libs/b").string()),
              calls.end());
    // The first pass dies at mutation k, the second just after it has taken effect.
    for (const bool after : {false, true}) {
        for (std::size_t k = 1; k <= calls.size(); ++k) {
            if (after && !calls[k - 1].starts_with("git.")) {
                continue;  // right after a filesystem call is right before the next one
            }
            SCOPED_TRACE((after ? "killed after " : "killed at ") + calls[k - 1]);
            prepare();
            // The crash ends the process it happens in, so the command runs in a child. What it
            // did to the disk remains, and the parent looks at it and carries on.
            const pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                const auto faults = test::FaultFileSystem::create();
                after ? faults->crash_after_mutation(k) : faults->crash_at_mutation(k);
                static_cast<void>(run(*faults, "topic"));
                // Reached only if no crash came, and the parent refuses exit status 0 below. _exit
                // skips the exit handlers, so the child does not run the test program's own
                // cleanup.
                _exit(0);
            }
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            // The special status proves that the planned crash ended the child, and not an
            // ordinary return or a signal.
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == test::FaultFileSystem::crash_exit_status);

            // A name no member ever had is still the user's error.
            const auto never = run(*test::FaultFileSystem::create(), "never");
            ASSERT_FALSE(never);
            EXPECT_EQ(never.error().message(), "branch 'never' not found for member 'mem_a'");

            // All three conditions are needed. A kill before the record was written leaves no
            // record but both branches, and a kill after the last delete leaves a record but no
            // branch; both still need another run.
            const bool done = !fs::exists(ws_.root() / ".qvt" / "branch-delete-in-progress.yml") &&
                              !has_topic("libs/a") && !has_topic("libs/b");
            if (!done) {
                const auto again = run(*test::FaultFileSystem::create(), "topic");
                ASSERT_TRUE(again) << again.error().display();
                EXPECT_EQ(again->envelope.meta.aggregate_status, protocol::AggregateStatus::Ok);
                // Both members are reported as Deleted even when the stopped run had already
                // removed the branch in one of them, so the user sees the result of the whole
                // delete and no "not found".
                ASSERT_TRUE(again->repos && again->repos->size() == 2U);
                for (const protocol::BranchRepoSummary& row : *again->repos) {
                    EXPECT_EQ(row.action, protocol::BranchAction::Deleted) << row.member_id;
                }
                for (const auto& [id, path] : members_) {
                    EXPECT_FALSE(has_topic(path)) << id;
                }
                // The record must go once the delete is complete, or a later delete of a missing
                // topic would look like one to be finished.
                EXPECT_FALSE(fs::exists(ws_.root() / ".qvt" / "branch-delete-in-progress.yml"));
            }
            // Done (killed after its record went, or finished just now): a delete once more is
            // refused as any delete of a missing branch is.
            const auto once_more = run(*test::FaultFileSystem::create(), "topic");
            ASSERT_FALSE(once_more);
            EXPECT_EQ(once_more.error().message(), "branch 'topic' not found for member 'mem_a'");
        }
    }
}

TEST_F(BranchDeleteStopped, AMemberTheStoppedDeleteWasNotAskedToReachStillRefuses) {
    prepare();
    // A mutation number counted from 1; zero means the step was not found.
    std::size_t record_written = 0;
    {
        const auto faults = test::FaultFileSystem::create();
        // A run without faults, to learn at which mutation the record is put in place. It names
        // mem_a alone because the child below does, and the number holds only for the same
        // request.
        ASSERT_TRUE(run(*faults, "topic", {"mem_a"}));
        const std::vector<std::string> calls = faults->mutations();
        for (std::size_t k = 1; k <= calls.size() && record_written == 0; ++k) {
            // The record appears under its name through a rename, so the first rename that
            // mentions it is the moment it exists on disk. The loop stops there, as record_written
            // is then no longer zero.
            if (calls[k - 1].starts_with("rename") && calls[k - 1].find("branch-delete-in-progress") != std::string::npos) {
                record_written = k;
            }
        }
        ASSERT_NE(record_written, 0U) << ::testing::PrintToString(calls);
    }
    // The learning run has deleted topic in mem_a, so the start is restored before the child
    // repeats the same steps.
    prepare();
    // A delete of `topic` in the first member alone, killed once its record is written.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const auto faults = test::FaultFileSystem::create();
        // Dying after the rename, not at it, leaves the record on disk while topic still exists in
        // mem_a.
        faults->crash_after_mutation(record_written);
        static_cast<void>(run(*faults, "topic", {"mem_a"}));
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == test::FaultFileSystem::crash_exit_status);
    ASSERT_TRUE(fs::exists(ws_.root() / ".qvt" / "branch-delete-in-progress.yml"));
    // The second member has no `topic` of the workspace's making: a delete over both refuses it.
    test::HandWorkspace::git(ws_.member_dir("libs/b"), {"branch", "-D", "topic"});
    // The record speaks for mem_a alone, so a missing topic in mem_b is an ordinary error and not
    // a sign of work already done.
    const auto both = run(*test::FaultFileSystem::create(), "topic");
    ASSERT_FALSE(both);
    EXPECT_EQ(both.error().message(), "branch 'topic' not found for member 'mem_b'");
    // The refusal comes before any delete: mem_a could have been finished, yet its branch is
    // untouched.
    EXPECT_TRUE(has_topic("libs/a"));
    // Asking for just the member the stopped delete was about completes it and removes the record,
    // so the refusal in between did no harm.
    const auto first = run(*test::FaultFileSystem::create(), "topic", {"mem_a"});
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_FALSE(has_topic("libs/a"));
    EXPECT_FALSE(fs::exists(ws_.root() / ".qvt" / "branch-delete-in-progress.yml"));
}

}  // namespace
}  // namespace qvt::commands::member_git
