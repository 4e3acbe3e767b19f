// What the user put in the way of a tracked path beyond the path's own entry: a link at a leading
// directory further up than the immediate parent, a link at a directory only the target of the write
// holds, and a link at the name of a file a stash gives back. No write lands outside the work tree.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "git/repository_support.hpp"
#include "git/worktree_guard.hpp"
#include "git_test_env.hpp"

namespace qvt::git::test {
namespace {

namespace fs = std::filesystem;
using model::ErrorCode;
using qvt::test::GitFixture;

std::string contents_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

// Every path below `dir` with its bytes (a directory as "/"), so that any write into it shows.
std::string listing(const fs::path& dir) {
    std::string out;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        out += fs::relative(entry.path(), dir).string() + "=" +
               (entry.is_directory() ? std::string("/") : contents_of(entry.path())) + ";";
    }
    return out;
}

template <typename T>
model::Result<void> done(const model::Result<T>& result) {
    if (!result) return std::unexpected(result.error());
    return {};
}

// The refusal every guarded write gives: DirtyMember naming the obstacle.
void expect_refused(const model::Result<void>& result, const WorktreeObstacle& obstacle) {
    ASSERT_FALSE(result.has_value()) << "the write went ahead";
    EXPECT_EQ(result.error().code(), ErrorCode::DirtyMember) << result.error().display();
    EXPECT_NE(result.error().message().find(obstacle_text(obstacle)), std::string::npos) << result.error().message();
}

// top/mid/z.txt tracked in two commits; the user moved `top` aside and put a link to a directory of
// their own in its place, one that holds no `mid`.
struct DeepMember {
    GitFixture repo;
    std::string head;
    fs::path outside = repo.dir().path() / "outside";

    DeepMember() {
        repo.write("top/mid/z.txt", "z one\n");
        repo.write("f.txt", "f\n");
        repo.commit_all("one");
        head = repo.commit_file("top/mid/z.txt", "z two\n", "two");
        fs::create_directory(outside);
        std::ofstream(outside / "mine.txt") << "my own file\n";
        fs::remove_all(repo.path() / "top");
        fs::create_directory_symlink(outside, repo.path() / "top");
    }
};

TEST(WorktreeGuardPaths, ALinkAtAnyLeadingDirectoryIsInTheWay) {
    const WorktreeObstacle obstacle{"top", ObstacleKind::LinkOnTheWay};
    {
        DeepMember member;
        auto repository = QVT_ASSERT_OK(open_repo(member.repo.str()));
        EXPECT_EQ(QVT_ASSERT_OK(worktree_obstacles(repository.get())), std::vector<WorktreeObstacle>{obstacle});
    }
    const struct {
        std::string name;
        std::function<model::Result<void>(const DeepMember&)> run;
    } writes[] = {
        {"hard reset",
         [](const DeepMember& m) { return done(backend().reset_hard(m.repo.str(), "main", m.head, signed_at_ms)); }},
        {"checkout of the commit before",
         [](const DeepMember& m) { return done(backend().checkout_commit(m.repo.str(), m.repo.rev("HEAD~1"))); }},
        {"stash of tracked changes",
         [](const DeepMember& m) {
             return done(backend().stash_push(m.repo.str(), "mine", {.signed_at_ms = signed_at_ms}));
         }},
    };
    for (const auto& write : writes) {
        SCOPED_TRACE(write.name);
        DeepMember member;
        const std::string before = listing(member.outside);
        const std::string status = member.repo.git({"status", "--porcelain", "--untracked-files=all"});
        expect_refused(write.run(member), obstacle);
        EXPECT_EQ(listing(member.outside), before);
        EXPECT_FALSE(fs::exists(member.outside / "mid"));
        EXPECT_TRUE(fs::is_symlink(member.repo.path() / "top"));
        EXPECT_EQ(member.repo.git({"status", "--porcelain", "--untracked-files=all"}), status);
        EXPECT_EQ(member.repo.rev("HEAD"), member.head);
    }
}

// A side commit adds new/y.txt, which neither HEAD nor the index holds; the user has a link `new`
// (ignored) to a directory of their own. A reset to the side commit, a checkout of it or a switch to
// its branch would write y.txt into it.
TEST(WorktreeGuardPaths, APathOnlyTheTargetHoldsIsCheckedToo) {
    GitFixture repo;
    repo.write("f.txt", "f\n");
    const std::string head = repo.commit_all("one");
    repo.git({"checkout", "-q", "-b", "side"});
    const std::string side = repo.commit_file("new/y.txt", "y from the side\n", "side adds new/");
    repo.git({"checkout", "-q", "main"});
    const fs::path mine = repo.dir().path() / "mine";
    fs::create_directory(mine);
    std::ofstream(mine / "notes.txt") << "my notes\n";
    fs::create_directory_symlink(mine, repo.path() / "new");
    // Ignored, the link leaves the work tree clean, and a switch to the side branch goes on to write.
    std::ofstream(repo.path() / ".git" / "info" / "exclude", std::ios::app) << "/new\n";
    const WorktreeObstacle obstacle{"new", ObstacleKind::LinkOnTheWay};

    auto repository = QVT_ASSERT_OK(open_repo(repo.str()));
    git_oid oid;
    ASSERT_EQ(git_oid_fromstr(&oid, side.c_str()), 0);
    git_commit* commit = nullptr;
    ASSERT_EQ(git_commit_lookup(&commit, repository.get(), &oid), 0);
    const CommitPtr owned(commit);
    git_tree* tree = nullptr;
    ASSERT_EQ(git_commit_tree(&tree, owned.get()), 0);
    const TreePtr target(tree);
    EXPECT_EQ(QVT_ASSERT_OK(worktree_obstacles(repository.get())), std::vector<WorktreeObstacle>{});
    EXPECT_EQ(QVT_ASSERT_OK(worktree_obstacles(repository.get(), target.get())),
              std::vector<WorktreeObstacle>{obstacle});

    const std::string before = listing(mine);
    const struct {
        std::string name;
        std::function<model::Result<void>()> run;
    } writes[] = {
        {"hard reset to the side commit",
         [&] { return done(backend().reset_hard(repo.str(), "main", side, signed_at_ms)); }},
        {"checkout of the side commit", [&] { return done(backend().checkout_commit(repo.str(), side)); }},
        {"switch to the side branch", [&] { return done(backend().switch_branch(repo.str(), "side", nullptr)); }},
    };
    for (const auto& write : writes) {
        SCOPED_TRACE(write.name);
        expect_refused(write.run(), obstacle);
        EXPECT_EQ(listing(mine), before);
        EXPECT_TRUE(fs::is_symlink(repo.path() / "new"));
        EXPECT_EQ(repo.rev("HEAD"), head);
    }
}

// An ignored file kept by a stash of everything; before the stash is given back the user made its
// name a link to a file of theirs outside the work tree. Giving it back must not write through it.
TEST(WorktreeGuardPaths, AStashGivenBackNeverWritesThroughALinkAtAKeptName) {
    const struct {
        std::string name;
        bool pop;
    } restores[] = {{"pop", true}, {"apply", false}};
    for (const auto& restore : restores) {
        SCOPED_TRACE(restore.name);
        GitFixture repo;
        repo.write(".gitignore", "build.log\n");
        repo.write("f.txt", "f\n");
        repo.commit_all("one");
        repo.write("build.log", "kept by the stash\n");
        repo.write("f.txt", "my edit\n");
        const auto pushed = QVT_ASSERT_OK(
            backend().stash_push(repo.str(), "everything", {.include_all = true, .signed_at_ms = signed_at_ms}));
        ASSERT_FALSE(fs::exists(repo.path() / "build.log"));
        const fs::path notes = repo.dir().path() / "notes.txt";
        std::ofstream(notes) << "my notes\n";
        fs::create_symlink(notes, repo.path() / "build.log");

        const GitStashTarget newest{.oid = pushed.oid, .message_prefix = std::nullopt};
        const auto given_back = restore.pop ? backend().stash_pop(repo.str(), newest, false)
                                            : backend().stash_apply(repo.str(), newest, false);
        EXPECT_EQ(contents_of(notes), "my notes\n");
        EXPECT_TRUE(fs::is_symlink(repo.path() / "build.log"));
        EXPECT_FALSE(given_back.has_value()) << "the stash was given back over the user's link";
        // What was not given back stays in the stash.
        EXPECT_EQ(repo.git({"stash", "list"}).empty(), false);
    }
}

// A merge stopped on its conflict in c.txt, with clean.txt merged from the other side, gone.txt and
// old/ deleted by it, other.txt and sub/deep.txt untouched by both. After the stop the user put a
// link at another path the member tracks, to their own file or directory outside the work tree: the
// abort's checkout must not go through it.
TEST(WorktreeGuardPaths, AnAbortOfAStoppedMergeNeverWritesThroughALinkAtAnotherTrackedPath) {
    const struct {
        std::string name;
        std::string path;
        bool directory;
    } links[] = {
        {"link at a file both sides left alone", "other.txt", false},
        {"link at a file merged from the other side", "clean.txt", false},
        {"link at a directory of tracked files", "sub", true},
        {"link at a file the other side deleted", "gone.txt", false},
        {"link at a directory the other side deleted", "old", true},
    };
    for (const auto& link : links) {
        SCOPED_TRACE(link.name);
        GitFixture repo;
        repo.write("c.txt", "base\n");
        repo.write("clean.txt", "base\n");
        repo.write("other.txt", "untouched\n");
        repo.write("sub/deep.txt", "deep\n");
        repo.write("gone.txt", "untouched\n");
        repo.write("old/deep.txt", "deep\n");
        repo.commit_all("base");
        repo.git({"checkout", "-q", "-b", "other"});
        repo.remove("gone.txt");
        repo.remove("old");
        repo.write("c.txt", "theirs\n");
        repo.write("clean.txt", "theirs\n");
        const std::string merge_head = repo.commit_all("theirs");
        repo.git({"checkout", "-q", "main"});
        const std::string head = repo.commit_file("c.txt", "ours\n", "ours");
        ASSERT_NE(repo.try_git({"merge", "--no-edit", "-q", "other"}).exit_code, 0);
        const GitMergeRecoveryInputs inputs{head, merge_head};
        const auto snapshot = QVT_ASSERT_OK(backend().merge_conflict_snapshot(repo.str(), inputs));

        // The user's own file and directory, the same bytes as what the link stands for.
        const fs::path mine = repo.dir().path() / "mine";
        fs::create_directory(mine);
        std::ofstream(mine / "deep.txt") << "deep\n";
        std::ofstream(mine / "notes.txt") << "untouched\n";
        fs::remove_all(repo.path() / link.path);
        if (link.directory) {
            fs::create_directory_symlink(mine, repo.path() / link.path);
        } else {
            fs::create_symlink(mine / "notes.txt", repo.path() / link.path);
        }
        const std::string before = listing(mine);
        const auto aborted = backend().abort_merge(repo.str(), inputs, snapshot);
        EXPECT_FALSE(aborted.has_value()) << "the abort went ahead";
        EXPECT_EQ(listing(mine), before);
        EXPECT_TRUE(fs::is_symlink(repo.path() / link.path));
        EXPECT_TRUE(fs::exists(repo.path() / ".git" / "MERGE_HEAD"));
    }
}

}  // namespace
}  // namespace qvt::git::test
