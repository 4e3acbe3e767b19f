// Finishing an integration a crash cut in two: the branch moved onto a tree already checked out,
// or a committed resolution's leftover merge state removed; anything but that exact half-step is
// refused with the repository left as it was.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "git_test_env.hpp"

namespace qvt::git::test {
namespace {

// The clock the calls below sign and log at.

using model::ErrorCode;
using qvt::test::GitFixture;

// `main` at `before`; `feature` one commit ahead at `after`, changing f.txt and adding g.txt.
struct HalfStepRepo {
    GitFixture repo;
    std::string before;
    std::string after;

    HalfStepRepo() {
        repo.write("f.txt", "one\n");
        before = repo.commit_all("base");
        repo.git({"checkout", "-q", "-b", "feature"});
        repo.write("f.txt", "two\n");
        repo.write("g.txt", "new\n");
        after = repo.commit_all("feature");
        repo.git({"checkout", "-q", "main"});
    }
    // A fast-forward's checkout done, its branch move not: index and worktree at `after`.
    void check_out_without_moving() const {
        repo.git({"read-tree", "-u", "-m", after});
    }
    [[nodiscard]] std::string status() const { return repo.git({"status", "--porcelain", "--untracked-files=all"}); }
};

TEST(MergeHalfStep, MovesTheBranchOntoTheTreeAlreadyCheckedOut) {
    HalfStepRepo h;
    h.check_out_without_moving();
    ASSERT_EQ(h.repo.rev("main"), h.before);
    const Git2Repository git = backend();
    QVT_ASSERT_OK(git.finish_merge_half_step_checked(
        h.repo.str(), {GitHalfStepFinish::Kind::MoveBranch, "main", h.before, h.after}, signed_at_ms));
    EXPECT_EQ(h.repo.rev("main"), h.after);
    EXPECT_EQ(h.repo.git({"symbolic-ref", "--short", "HEAD"}), "main");
    EXPECT_EQ(h.status(), "");
}

TEST(MergeHalfStep, RefusesAnythingButThatExactHalfStepAndChangesNothing) {
    struct Case {
        const char* name;
        void (*arrange)(const HalfStepRepo&);
    };
    const Case cases[] = {
        // The checkout never happened: moving the branch would leave the tree behind.
        {"nothing checked out", [](const HalfStepRepo&) {}},
        {"a file edited after the checkout",
         [](const HalfStepRepo& h) {
             h.check_out_without_moving();
             h.repo.write("g.txt", "edited\n");
         }},
        {"an untracked file beside it",
         [](const HalfStepRepo& h) {
             h.check_out_without_moving();
             h.repo.write("stray.txt", "x\n");
         }},
        {"the branch moved elsewhere",
         [](const HalfStepRepo& h) {
             h.repo.commit_file("h.txt", "h\n", "someone else");
             h.check_out_without_moving();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HalfStepRepo h;
        c.arrange(h);
        const std::string main = h.repo.rev("main");
        const std::string status = h.status();
        const Git2Repository git = backend();
        auto finished = git.finish_merge_half_step_checked(
            h.repo.str(), {GitHalfStepFinish::Kind::MoveBranch, "main", h.before, h.after}, signed_at_ms);
        ASSERT_FALSE(finished);
        EXPECT_EQ(finished.error().code(), ErrorCode::MergeDrift) << finished.error().display();
        EXPECT_EQ(h.repo.rev("main"), main);
        EXPECT_EQ(h.status(), status);
    }
}

TEST(MergeHalfStep, ClearsTheMergeStateACommittedResolutionLeftBehind) {
    HalfStepRepo h;
    h.repo.git({"checkout", "-q", "feature"});
    h.repo.commit_file("f.txt", "three\n", "feature again");
    h.repo.git({"checkout", "-q", "main"});
    h.repo.commit_file("f.txt", "main side\n", "main edit");
    ASSERT_NE(h.repo.try_git({"merge", "-q", "--no-edit", "feature"}).exit_code, 0);
    h.repo.write("f.txt", "resolved\n");
    h.repo.git({"add", "f.txt"});
    // The resolution commit is made and the branch moved, but MERGE_HEAD was never removed.
    const std::string merge_head = h.repo.rev("MERGE_HEAD");
    const std::string tree = h.repo.git({"write-tree"});
    const std::string resolution =
        h.repo.git({"commit-tree", tree, "-p", h.repo.rev("main"), "-p", merge_head, "-m", "resolved"});
    h.repo.git({"update-ref", "refs/heads/main", resolution});
    ASSERT_TRUE(std::filesystem::exists(h.repo.path() / ".git" / "MERGE_HEAD"));

    const Git2Repository git = backend();
    // A branch move is not what this state needs.
    auto wrong = git.finish_merge_half_step_checked(
        h.repo.str(), {GitHalfStepFinish::Kind::MoveBranch, "main", resolution, resolution}, signed_at_ms);
    ASSERT_FALSE(wrong);
    EXPECT_TRUE(std::filesystem::exists(h.repo.path() / ".git" / "MERGE_HEAD"));

    QVT_ASSERT_OK(git.finish_merge_half_step_checked(
        h.repo.str(), {GitHalfStepFinish::Kind::ClearMergeState, "main", resolution, resolution}, signed_at_ms));
    EXPECT_FALSE(std::filesystem::exists(h.repo.path() / ".git" / "MERGE_HEAD"));
    EXPECT_EQ(h.repo.rev("main"), resolution);
    EXPECT_EQ(h.status(), "");
}

// An abort's checkout of the commit before a conflicted merge done, the merge's state not yet
// removed: only that state goes, and only from exactly there.
TEST(MergeHalfStep, ClearsTheMergeStateAnAbortsCheckoutLeftBehindAndNothingElse) {
    struct Case {
        const char* name;
        void (*arrange)(const HalfStepRepo&, const std::string& before);
        bool finishes;
    };
    const Case cases[] = {
        {"the checkout done", [](const HalfStepRepo& h, const std::string& before) {
             h.repo.git({"read-tree", "-u", "--reset", before});
         }, true},
        // The stopped conflict itself: the abort's checkout has still to run.
        {"nothing checked out", [](const HalfStepRepo&, const std::string&) {}, false},
        {"the conflicted file edited after the checkout", [](const HalfStepRepo& h, const std::string& before) {
             h.repo.git({"read-tree", "-u", "--reset", before});
             h.repo.write("f.txt", "the user's\n");
         }, false},
        {"the index back, the file not", [](const HalfStepRepo& h, const std::string& before) {
             h.repo.git({"read-tree", "--reset", before});
         }, false},
        // Another merge begun since: its state is not the aborted one's.
        {"another merge head", [](const HalfStepRepo& h, const std::string& before) {
             h.repo.git({"read-tree", "-u", "--reset", before});
             h.repo.write(".git/MERGE_HEAD", h.after + "\n");
         }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HalfStepRepo h;
        h.repo.git({"checkout", "-q", "feature"});
        h.repo.commit_file("f.txt", "three\n", "feature again");
        h.repo.git({"checkout", "-q", "main"});
        const std::string before = h.repo.commit_file("f.txt", "main side\n", "main edit");
        ASSERT_NE(h.repo.try_git({"merge", "-q", "--no-edit", "feature"}).exit_code, 0);
        const std::string merge_head = h.repo.rev("MERGE_HEAD");
        c.arrange(h, before);
        const std::string status = h.status();
        const std::string merge_head_file = h.repo.git({"rev-parse", "MERGE_HEAD"});
        const Git2Repository git = backend();
        GitHalfStepFinish finish{GitHalfStepFinish::Kind::ClearAbortedMergeState, "main", before, before};
        finish.merge_head = merge_head;
        auto finished = git.finish_merge_half_step_checked(h.repo.str(), finish, signed_at_ms);
        EXPECT_EQ(h.repo.rev("main"), before);
        if (c.finishes) {
            EXPECT_TRUE(finished) << finished.error().display();
            EXPECT_FALSE(std::filesystem::exists(h.repo.path() / ".git" / "MERGE_HEAD"));
            EXPECT_EQ(h.status(), "");
            continue;
        }
        ASSERT_FALSE(finished);
        EXPECT_EQ(finished.error().code(), ErrorCode::MergeDrift) << finished.error().display();
        EXPECT_EQ(h.repo.git({"rev-parse", "MERGE_HEAD"}), merge_head_file);
        EXPECT_EQ(h.status(), status);
    }
}

}  // namespace
}  // namespace qvt::git::test
