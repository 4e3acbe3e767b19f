// Branch switching is judged before anything moves: the preflight refuses what a switch would
// lose, and a combined root and member switch keeps every member's identity.

#include <gtest/gtest.h>

#include <filesystem>

#include "git/git2_repository.hpp"
#include "commands/member_git/branch.hpp"
#include "support/git_fixture.hpp"

namespace qvt::commands::member_git {
namespace {

namespace fs = std::filesystem;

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
        const std::string first = repo.commit_file("a.txt", "one\n", "first");
        const std::string second = repo.commit_file("a.txt", "two\n", "second");
        if (c.merging) {
            // A conflicted merge leaves MERGE_HEAD behind: the repository state is not clean.
            repo.git({"checkout", "-q", "-b", "side", first});
            repo.commit_file("a.txt", "side\n", "side");
            ASSERT_NE(repo.try_git({"merge", "-q", "main"}).exit_code, 0);
        }
        if (c.dirty) {
            repo.write("untracked.txt", "x\n");
        }
        auto status = backend.status(repo.str());
        ASSERT_TRUE(status);
        ASSERT_EQ(status->dirty, c.dirty || c.merging);
        const std::string head = repo.rev("HEAD");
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

TEST(RollbackCreatedBranches, DeletesWhatItCanAndLeavesTheCurrentBranch) {
    const git::Git2Repository backend = git::Git2Repository::create();
    test::GitFixture on_it("on_it");
    test::GitFixture beside("beside");
    on_it.commit_file("a.txt", "a\n", "a");
    beside.commit_file("b.txt", "b\n", "b");
    on_it.git({"checkout", "-q", "-b", "topic"});
    beside.git({"branch", "topic"});
    rollback_created_branches(backend, {on_it.path(), beside.path()}, "topic");
    EXPECT_EQ(on_it.rev("refs/heads/topic"), on_it.rev("HEAD"));
    EXPECT_NE(beside.try_git({"rev-parse", "--verify", "-q", "refs/heads/topic"}).exit_code, 0);
}

}  // namespace
}  // namespace qvt::commands::member_git
