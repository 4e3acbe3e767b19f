// Links and directories a user put at a tracked path: no write of the work tree goes through a link
// or removes what the user put there; each write refuses before it moves anything.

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

std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

// A member with h.txt, f.txt and sub/x.txt committed twice, and beside it, outside its work tree,
// the user's notes and a directory of theirs.
struct Member {
    GitFixture repo;
    std::string head;
    fs::path notes = repo.dir().path() / "notes.txt";
    fs::path outside = repo.dir().path() / "outside";

    Member() {
        repo.write("f.txt", "f\n");
        repo.write("sub/x.txt", "x\n");
        repo.write("h.txt", "one\n");
        repo.commit_all("one");
        head = repo.commit_file("h.txt", "two\n", "two");
        std::ofstream(notes) << "my notes\n";
        fs::create_directory(outside);
        std::ofstream(outside / "x.txt") << "my outside x\n";
    }
    // Every file the user has, where a write through a link would land.
    [[nodiscard]] std::string users_bytes() const {
        return read(notes) + "|" + read(outside / "x.txt") + "|" + read(repo.path() / "f.txt");
    }
};

struct Shape {
    std::string name;
    std::function<void(Member&)> make;
    std::vector<WorktreeObstacle> obstacles;
};

std::vector<Shape> shapes() {
    return {
        {"link to a file outside the work tree",
         [](Member& m) {
             fs::remove(m.repo.path() / "h.txt");
             fs::create_symlink(m.notes, m.repo.path() / "h.txt");
         },
         {{"h.txt", ObstacleKind::LinkAtFile}}},
        {"link to another file of the member",
         [](Member& m) {
             fs::remove(m.repo.path() / "h.txt");
             fs::create_symlink("f.txt", m.repo.path() / "h.txt");
         },
         {{"h.txt", ObstacleKind::LinkAtFile}}},
        {"directory at a tracked file",
         [](Member& m) {
             fs::remove(m.repo.path() / "h.txt");
             m.repo.write("h.txt/note.txt", "in my directory\n");
         },
         {{"h.txt", ObstacleKind::DirectoryAtFile}}},
        {"link at a directory of tracked files",
         [](Member& m) {
             fs::remove_all(m.repo.path() / "sub");
             fs::create_directory_symlink(m.outside, m.repo.path() / "sub");
         },
         {{"sub", ObstacleKind::LinkOnTheWay}}},
        {"file at a directory of tracked files",
         [](Member& m) {
             fs::remove_all(m.repo.path() / "sub");
             m.repo.write("sub", "my file\n");
         },
         {{"sub", ObstacleKind::FileOnTheWay}}},
    };
}

TEST(WorktreeGuard, FindsWhatTheUserPutAtATrackedPath) {
    for (const Shape& shape : shapes()) {
        SCOPED_TRACE(shape.name);
        Member member;
        shape.make(member);
        auto repository = QVT_ASSERT_OK(open_repo(member.repo.str()));
        EXPECT_EQ(QVT_ASSERT_OK(worktree_obstacles(repository.get())), shape.obstacles);
    }
}

// A member of thousands of files is read on several threads: each shape is still found where it
// stands, one of them among the many files the helpers read.
TEST(WorktreeGuard, FindsEveryShapeAmongThousandsOfFiles) {
    Member member;
    for (int i = 0; i < 2100; ++i) {
        member.repo.write("many/f" + std::to_string(1000 + i) + ".txt", std::to_string(i) + "\n");
    }
    member.repo.write("deep/x.txt", "x\n");
    member.repo.commit_all("many");
    const fs::path root = member.repo.path();
    fs::remove(root / "many/f2345.txt");
    fs::create_symlink(member.notes, root / "many/f2345.txt");
    fs::remove(root / "h.txt");
    fs::create_symlink(member.notes, root / "h.txt");
    fs::remove(root / "f.txt");
    member.repo.write("f.txt/note.txt", "in my directory\n");
    fs::remove_all(root / "deep");
    member.repo.write("deep", "my file\n");
    fs::remove_all(root / "sub");
    fs::create_directory_symlink(member.outside, root / "sub");
    auto repository = QVT_ASSERT_OK(open_repo(member.repo.str()));
    const std::vector<WorktreeObstacle> expected{{"deep", ObstacleKind::FileOnTheWay},
                                                 {"f.txt", ObstacleKind::DirectoryAtFile},
                                                 {"h.txt", ObstacleKind::LinkAtFile},
                                                 {"many/f2345.txt", ObstacleKind::LinkAtFile},
                                                 {"sub", ObstacleKind::LinkOnTheWay}};
    EXPECT_EQ(QVT_ASSERT_OK(worktree_obstacles(repository.get())), expected);
}

// What Git replaces itself is no obstacle: a tracked link, a tracked file that the target makes a
// directory, a link to a directory inside the member tracked as such.
TEST(WorktreeGuard, WhatGitTracksIsNoObstacle) {
    GitFixture repo;
    repo.write("sub", "a file\n");
    repo.commit_file("f.txt", "f\n", "one");
    fs::create_symlink("f.txt", repo.path() / "tracked-link");
    const std::string link = repo.commit_all("a tracked link");
    repo.remove("sub");
    repo.write("sub/x.txt", "x\n");
    const std::string directory = repo.commit_all("sub a directory");
    repo.git({"checkout", "-q", link});
    auto repository = QVT_ASSERT_OK(open_repo(repo.str()));
    git_oid oid;
    ASSERT_EQ(git_oid_fromstr(&oid, directory.c_str()), 0);
    git_commit* commit = nullptr;
    ASSERT_EQ(git_commit_lookup(&commit, repository.get(), &oid), 0);
    const CommitPtr owned(commit);
    git_tree* tree = nullptr;
    ASSERT_EQ(git_commit_tree(&tree, owned.get()), 0);
    const TreePtr target(tree);
    EXPECT_EQ(QVT_ASSERT_OK(worktree_obstacles(repository.get(), target.get())), std::vector<WorktreeObstacle>{});
    QVT_ASSERT_OK(backend().checkout_commit(repo.str(), directory));
    EXPECT_EQ(read(repo.path() / "sub" / "x.txt"), "x\n");
}

// A write of some paths alone reads the work tree, the index and the target there alone: what
// stands where it lands is found as the whole scan finds it, what stands elsewhere is not its own.
TEST(WorktreeGuard, AWriteOfSomePathsFindsWhatStandsThereAndNothingElsewhere) {
    const auto tree_of = [](git_repository* repository, const std::string& commit) {
        git_object* raw = nullptr;
        EXPECT_EQ(git_revparse_single(&raw, repository, (commit + "^{tree}").c_str()), 0);
        return TreePtr(reinterpret_cast<git_tree*>(raw));
    };
    for (const Shape& shape : shapes()) {
        SCOPED_TRACE(shape.name);
        Member member;
        shape.make(member);
        auto repository = QVT_ASSERT_OK(open_repo(member.repo.str()));
        const TreePtr head = tree_of(repository.get(), member.head);
        const std::string landing = shape.obstacles.front().path == "sub" ? "sub/x.txt" : shape.obstacles.front().path;
        EXPECT_EQ(QVT_ASSERT_OK(worktree_obstacles_on(repository.get(), head.get(), {landing, "f.txt"})),
                  shape.obstacles);
        EXPECT_EQ(QVT_ASSERT_OK(worktree_obstacles_on(repository.get(), head.get(), {"f.txt"})),
                  std::vector<WorktreeObstacle>{});
    }
    // A path only the target has, and a tracked file the target makes a directory (Git's to replace).
    Member member;
    member.repo.commit_file("n.txt", "n\n", "n");
    member.repo.remove("f.txt");
    member.repo.write("f.txt/y.txt", "y\n");
    const std::string moved = member.repo.commit_all("f.txt a directory");
    member.repo.git({"checkout", "-q", member.head});
    fs::create_symlink(member.notes, member.repo.path() / "n.txt");
    auto repository = QVT_ASSERT_OK(open_repo(member.repo.str()));
    const TreePtr target = tree_of(repository.get(), moved);
    EXPECT_EQ(QVT_ASSERT_OK(worktree_obstacles_on(repository.get(), target.get(), {"n.txt", "f.txt", "f.txt/y.txt"})),
              (std::vector<WorktreeObstacle>{{"n.txt", ObstacleKind::LinkAtFile}}));
    EXPECT_EQ(QVT_ASSERT_OK(worktree_obstacles_on(repository.get(), target.get(), {"f.txt", "f.txt/y.txt", "h.txt"})),
              std::vector<WorktreeObstacle>{});
}

struct Write {
    std::string name;
    std::function<model::Result<void>(const Member&)> run;
    // Whether the write keeps the untracked files first, and so takes a directory or file in the way with them.
    bool keeps_untracked = false;
};

std::vector<Write> writes() {
    const auto done = [](auto result) -> model::Result<void> {
        if (!result) return std::unexpected(result.error());
        return {};
    };
    return {
        {"hard reset", [=](const Member& m) { return done(backend().reset_hard(m.repo.str(), "main", m.head, signed_at_ms)); }},
        {"checkout of the commit before",
         [=](const Member& m) { return done(backend().checkout_commit(m.repo.str(), m.repo.rev("HEAD~1"))); }},
        {"stash of tracked changes",
         [=](const Member& m) { return done(backend().stash_push(m.repo.str(), "mine", {.signed_at_ms = signed_at_ms})); }},
        {"preservation stash with the untracked files",
         [=](const Member& m) {
             const auto image = backend().preservation_image(m.repo.str(), true);
             if (!image) return model::Result<void>(std::unexpected(image.error()));
             return done(backend().stash_for_merge_preservation_checked(
                 m.repo.str(), {"main", m.head, image->preimage_sha256, "p1", true, signed_at_ms}));
         },
         true},
    };
}

TEST(WorktreeGuard, NoWriteGoesThroughALinkOrRemovesWhatTheUserPutThere) {
    for (const Shape& shape : shapes()) {
        for (const Write& write : writes()) {
            SCOPED_TRACE(shape.name + ", " + write.name);
            Member member;
            shape.make(member);
            const std::string before = member.users_bytes();
            const std::string status = member.repo.git({"status", "--porcelain", "--untracked-files=all"});
            const auto done = write.run(member);
            EXPECT_EQ(member.users_bytes(), before);
            const bool kept = write.keeps_untracked && (shape.obstacles.front().kind == ObstacleKind::DirectoryAtFile ||
                                                        shape.obstacles.front().kind == ObstacleKind::FileOnTheWay);
            if (kept) {
                // The untracked files went into the stash with the rest: the checkout is HEAD's again.
                QVT_ASSERT_OK(done);
                EXPECT_EQ(member.repo.git({"status", "--porcelain", "--untracked-files=all"}), "");
                continue;
            }
            ASSERT_FALSE(done.has_value());
            EXPECT_EQ(done.error().code(), ErrorCode::DirtyMember) << done.error().display();
            EXPECT_NE(done.error().message().find(obstacle_text(shape.obstacles.front())), std::string::npos)
                << done.error().message();
            EXPECT_EQ(member.repo.git({"status", "--porcelain", "--untracked-files=all"}), status);
            EXPECT_EQ(member.repo.git({"rev-parse", "HEAD"}), member.head);
        }
    }
}

}  // namespace
}  // namespace qvt::git::test
