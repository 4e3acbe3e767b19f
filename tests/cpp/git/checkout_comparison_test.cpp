// Whether a checkout is exactly a commit, and whether the root's index holds exactly the
// publication's managed files: each answer checked on states made with `git`.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "git_test_env.hpp"

namespace qvt::git::test {
namespace {

namespace fs = std::filesystem;
using model::ErrorCode;
using qvt::test::GitFixture;

// A commit with a nested directory, an executable, a symbolic link and an ignore rule.
std::string base_commit(const GitFixture& repo) {
    // The ignore rule is part of the commit, so a later debug.log counts as ignored rather than as
    // an untracked file.
    repo.write(".gitignore", "*.log\n");
    repo.write("a.txt", "a\n");
    repo.write("dir/b.txt", "b\n");
    repo.write("dir/sub/c.txt", "c\n");
    repo.write("tool.sh", "#!/bin/sh\n");
    // The executable bit is set before the commit so that it is recorded with tool.sh, while a.txt
    // is committed without it and can be made executable later as a change of mode alone.
    make_executable(repo.path() / "tool.sh");
    // Git stores a link as the text of its target, here "a.txt", so pointing it elsewhere is a
    // change of content even though no regular file is edited.
    fs::create_symlink("a.txt", repo.path() / "link");
    return repo.commit_all("base");
}

// Each case commits the same base, arranges one departure from it and compares the result with
// that commit. Neighbouring cases differ in one respect, so a wrong answer points at the index,
// the worktree or the overlay.
TEST(CheckoutComparison, StatesAgainstACommit) {
    using Arrange = std::function<void(const GitFixture&)>;
    struct Case {
        std::string name;
        Arrange arrange;
        // Filled in as worktree-ignored paths, then index-ignored paths, then a member left empty
        // in these cases. The two lists work apart: {{"a.txt"}, {}, std::nullopt} forgives an edit
        // of a.txt in the worktree but still reports a staged change to it.
        GitCheckoutOverlay overlay;
        bool expected;
    };
    // The returned function captures by copy because it runs in the loop below, long after the
    // parameters of this call are gone.
    const auto edit = [](const std::string& path, const std::string& contents) {
        return [=](const GitFixture& r) { r.write(path, contents); };
    };
    // Leaves the index different from the commit while the file on disk has its committed bytes
    // again, so only a comparison that reads the index can notice.
    const auto stage_then_restore = [](const std::string& path) {
        return [=](const GitFixture& r) {
            const std::string old = qvt::test::read_file(r.path() / path);
            r.write(path, "staged\n");
            r.git({"add", path});
            // There is no second "git add" after this write; one would put the committed bytes
            // back in the index and undo the case.
            r.write(path, old);
        };
    };
    const GitCheckoutOverlay none;
    const std::vector<Case> cases = {
        {"fresh checkout", [](const GitFixture&) {}, none, true},
        {"times touched only",
         [](const GitFixture& r) {
             // The bytes stay the same while the time moves back five hours, so the time recorded
             // in the index no longer fits. The expected answer is still true, which means a stale
             // time must lead to a comparison of content and not to a verdict.
             fs::last_write_time(r.path() / "a.txt", fs::last_write_time(r.path() / "a.txt") - std::chrono::hours(5));
         },
         none, true},
        {"ignored file", edit("debug.log", "noise\n"), none, true},
        {"private trees", edit(".qvt/checked-artifacts/evidence", "e\n"), none, true},
        {"catalog tree", edit(".qvt/catalog-final/row", "r\n"), none, true},
        {"untracked file", edit("dir/new.txt", "n\n"), none, false},
        {"modified file", edit("dir/sub/c.txt", "changed\n"), none, false},
        {"staged change, worktree restored", stage_then_restore("a.txt"), none, false},
        {"made executable", [](const GitFixture& r) { make_executable(r.path() / "a.txt"); }, none, false},
        {"link retargeted",
         [](const GitFixture& r) {
             // The old link has to go first, since create_symlink fails when the path already
             // exists.
             fs::remove(r.path() / "link");
             fs::create_symlink("dir/b.txt", r.path() / "link");
         },
         none, false},
        {"deleted file", [](const GitFixture& r) { fs::remove(r.path() / "a.txt"); }, none, false},
        {"worktree-ignored path modified", edit("a.txt", "x\n"), {{"a.txt"}, {}, std::nullopt}, true},
        {"worktree-ignored path with a staged change", stage_then_restore("a.txt"), {{"a.txt"}, {}, std::nullopt}, false},
        {"index-ignored path with a staged change", stage_then_restore("a.txt"), {{}, {"a.txt"}, std::nullopt}, true},
        {"index-ignored path modified in the worktree", edit("a.txt", "x\n"), {{}, {"a.txt"}, std::nullopt}, false},
        {"untracked file listed in both lists", edit("extra.txt", "e\n"), {{"extra.txt"}, {"extra.txt"}, std::nullopt}, true},
        {"untracked file listed for the index only", edit("extra.txt", "e\n"), {{}, {"extra.txt"}, std::nullopt}, false},
        {"directory with a trailing slash", edit("dir/sub/c.txt", "x\n"), {{"dir/"}, {"dir/"}, std::nullopt}, true},
        {"sibling sharing the prefix", edit("dir2.txt", "x\n"), {{"dir/"}, {"dir/"}, std::nullopt}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new repository for each case keeps one arrangement from leaking into the next.
        GitFixture repo;
        const std::string commit = base_commit(repo);
        c.arrange(repo);
        EXPECT_EQ(QVT_ASSERT_OK(backend().checkout_matches_commit_with_overlay(repo.str(), commit, c.overlay)),
                  c.expected);
    }
}

// An excepted directory is left out on both sides at once, unlike the overlay, which has a list
// for each side. The path is given without a trailing slash.
TEST(CheckoutComparison, ExceptingADirectoryIgnoresItsIndexAndWorktree) {
    GitFixture repo;
    const std::string commit = base_commit(repo);
    // One change of each kind is made: c.txt is staged, b.txt is modified but not staged, and a
    // new file is untracked. All three lie below dir.
    repo.write("dir/sub/c.txt", "staged\n");
    repo.git({"add", "dir/sub/c.txt"});
    repo.write("dir/b.txt", "modified\n");
    repo.write("dir/untracked", "u\n");
    EXPECT_TRUE(QVT_ASSERT_OK(backend().checkout_matches_commit_except(repo.str(), commit, {"dir"})));
    // Excepting dir/sub covers only the staged c.txt; dir/b.txt and dir/untracked lie beside it
    // and still count.
    EXPECT_FALSE(QVT_ASSERT_OK(backend().checkout_matches_commit_except(repo.str(), commit, {"dir/sub"})));
    EXPECT_FALSE(QVT_ASSERT_OK(backend().checkout_matches_commit_except(repo.str(), commit, {})));
}

// A question that cannot be answered must come back as an error, because false would read as "the
// checkout differs".
TEST(CheckoutComparison, UnreadableCommitsAndCheckoutsAreErrors) {
    GitFixture repo;
    const std::string commit = base_commit(repo);
    std::string upper = commit;
    for (char& ch : upper) {
        // The cast to unsigned char is needed because toupper is undefined for negative values
        // other than EOF.
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
    // The three texts break the rule in different ways: upper case, an abbreviation of 12 digits,
    // and 40 + 24 = 64 digits, which are too many for sha1. The same message is expected for each.
    for (const std::string& text : {upper, commit.substr(0, 12), commit + std::string(24, '0')}) {
        const auto refused = backend().checkout_matches_commit_except(repo.str(), text, {});
        ASSERT_FALSE(refused.has_value()) << text;
        EXPECT_EQ(refused.error().code(), ErrorCode::PreservationEvidenceMismatch);
        EXPECT_EQ(refused.error().message(), "checkout commit id is not complete lowercase sha1");
    }
    repo.git({"checkout", "-q", "-b", "side"});
    // Both branches change the same line of a.txt from the same base, so the merge below must stop
    // with unmerged entries.
    repo.commit_file("a.txt", "side\n", "side");
    repo.git({"checkout", "-q", "main"});
    repo.commit_file("a.txt", "main\n", "main");
    EXPECT_NE(repo.try_git({"merge", "-q", "side"}).exit_code, 0);
    // The stopped merge made no commit, so HEAD is still a complete, readable id and the error can
    // only come from the index.
    const auto conflicted = backend().checkout_matches_commit_except(repo.str(), repo.rev("HEAD"), {});
    ASSERT_FALSE(conflicted.has_value());
    EXPECT_EQ(conflicted.error().message(), "unresolved index entries are not preservable");
}

TEST(CheckoutComparison, AnEntryGitItselfDoesNotLookAtIsNamedAsSuchNotAsPreservation) {
    for (const char* mark : {"--skip-worktree", "--assume-unchanged"}) {
        SCOPED_TRACE(mark);
        GitFixture repo;
        const std::string commit = base_commit(repo);
        // The content of a.txt is left as committed, so the refusal comes from the mark alone.
        // With either mark Git takes the file as unchanged without looking at it.
        repo.git({"update-index", mark, "a.txt"});
        const auto refused = backend().checkout_matches_commit_except(repo.str(), commit, {});
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().code(), ErrorCode::DirtyMember);
        EXPECT_EQ(refused.error().message(),
                  "index entry 'a.txt' is marked assume-valid, skip-worktree or intent-to-add, so the checkout "
                  "cannot be compared with a commit; clear the mark (git update-index --no-assume-unchanged "
                  "--no-skip-worktree, or stage the file) and run the command again");
    }
}

// The named branch must be checked out and stand at the commit, no operation may be in progress,
// and the files must match. The cases vary the first two; the steps after the loop vary the rest.
TEST(CheckoutMatchesCommit, BranchHeadAndNativeState) {
    struct Case {
        std::string name;
        // Arguments of a single git command, or empty when the repository is used as committed.
        std::vector<std::string> arrange;
        std::string branch;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"on its branch", {}, "main", true},
        {"detached at the commit", {"checkout", "-q", "--detach"}, "main", false},
        {"HEAD on another branch at the commit", {"checkout", "-q", "-b", "other"}, "main", false},
        {"asked for a branch that is elsewhere", {"branch", "old", "HEAD~1"}, "old", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GitFixture repo;
        repo.commit_file("a.txt", "a\n", "one");
        // The second commit gives the "old" case its HEAD~1, a branch position that differs from
        // the commit asked about.
        const std::string commit = repo.commit_file("a.txt", "b\n", "two");
        if (!c.arrange.empty()) {
            repo.git(c.arrange);
        }
        EXPECT_EQ(QVT_ASSERT_OK(backend().checkout_matches_commit(repo.str(), c.branch, commit)), c.expected);
    }
    GitFixture rebasing;
    const std::string commit = rebasing.commit_file("a.txt", "a\n", "one");
    // An empty rebase-merge directory is enough to count as a rebase in progress. Branch, HEAD and
    // files are untouched, and the answer turns true again once the directory is removed.
    fs::create_directories(rebasing.path() / ".git/rebase-merge");
    EXPECT_FALSE(QVT_ASSERT_OK(backend().checkout_matches_commit(rebasing.str(), "main", commit)));
    fs::remove_all(rebasing.path() / ".git/rebase-merge");
    EXPECT_TRUE(QVT_ASSERT_OK(backend().checkout_matches_commit(rebasing.str(), "main", commit)));
    // Unlike an ignored file, a plain untracked file is a difference here too.
    rebasing.write("new.txt", "n\n");
    EXPECT_FALSE(QVT_ASSERT_OK(backend().checkout_matches_commit(rebasing.str(), "main", commit)));
}

// Each arrangement is put to both queries, since one also looks at the worktree and the other
// stops at the index. Changes on disk alone should turn only the first false; different staged
// bytes or modes turn both false.
TEST(CandidateFiles, IndexAndWorktreeAgainstTheIndexAlone) {
    const std::string lock = "qvt.conf/qvt.lock.yml";
    const std::string marker = "qvt.conf/markers/merge.yml";
    const std::vector<GitCandidateFile> candidates = {{lock, "lock: 1\n"}};
    struct Case {
        std::string name;
        std::function<void(const GitFixture&)> arrange;
        std::vector<GitCandidateFile> candidates;
        std::vector<std::string> absent;
        bool with_worktree;
        bool index_only;
    };
    // The skip-worktree case is the only one where the index-only query is the stricter: it
    // answers false for the marked entry, while the query that also reads the worktree still
    // answers true. With both lists empty there is nothing to compare, so even an edited lock file
    // gives true.
    const std::vector<Case> cases = {
        {"exact", [](const GitFixture&) {}, candidates, {marker}, true, true},
        {"both lists empty", [&](const GitFixture& r) { r.write(lock, "other\n"); }, {}, {}, true, true},
        {"executable in the index",
         [&](const GitFixture& r) { r.git({"update-index", "--chmod=+x", lock}); }, candidates, {}, false, false},
        {"executable in the worktree", [&](const GitFixture& r) { make_executable(r.path() / lock); }, candidates,
         {}, false, true},
        {"symbolic link in the worktree",
         [&](const GitFixture& r) {
             // The path still exists but is now a link, which cannot stand for a candidate that is
             // a regular file.
             fs::remove(r.path() / lock);
             fs::create_symlink("qvt.yml", r.path() / lock);
         },
         candidates, {}, false, true},
        {"one byte differs in the worktree", [&](const GitFixture& r) { r.write(lock, "lock: 2\n"); }, candidates,
         {}, false, true},
        {"missing from the worktree", [&](const GitFixture& r) { fs::remove(r.path() / lock); }, candidates, {},
         false, true},
        {"different bytes staged", [&](const GitFixture& r) {
             r.write(lock, "lock: 2\n");
             r.git({"add", lock});
             // Putting the candidate's bytes back on disk leaves "lock: 2" in the index, so both
             // queries must find the staged copy.
             r.write(lock, "lock: 1\n");
         },
         candidates, {}, false, false},
        {"skip-worktree", [&](const GitFixture& r) { r.git({"update-index", "--skip-worktree", lock}); },
         candidates, {}, true, false},
        {"absent path untracked in the worktree", [&](const GitFixture& r) { r.write(marker, "m\n"); }, candidates,
         {marker}, false, true},
        {"absent path in the index", [&](const GitFixture& r) {
             r.write(marker, "m\n");
             r.git({"add", marker});
         },
         candidates, {marker}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GitFixture repo;
        // This file is in the index but in neither list, and the "exact" case still expects true:
        // entries that were not asked about do not count against the match.
        repo.write("qvt.conf/qvt.yml", "manifest\n");
        repo.write(lock, "lock: 1\n");
        repo.commit_all("base");
        c.arrange(repo);
        EXPECT_EQ(QVT_ASSERT_OK(backend().index_matches_candidate_files(repo.str(), c.candidates, c.absent)),
                  c.with_worktree);
        EXPECT_EQ(QVT_ASSERT_OK(backend().index_entries_match_candidate_files(repo.str(), c.candidates, c.absent)),
                  c.index_only);
    }
    GitFixture conflicted;
    conflicted.commit_file(lock, "base\n", "base");
    conflicted.git({"checkout", "-q", "-b", "side"});
    conflicted.commit_file(lock, "side\n", "side");
    conflicted.git({"checkout", "-q", "main"});
    conflicted.commit_file(lock, "lock: 1\n", "main");
    EXPECT_NE(conflicted.try_git({"merge", "-q", "side"}).exit_code, 0);
    // Overwrites the conflict markers with the candidate's bytes, so the worktree agrees and only
    // the unmerged index entries remain. Here a conflict gives false, where the comparison with a
    // commit returns an error.
    conflicted.write(lock, "lock: 1\n");
    EXPECT_FALSE(QVT_ASSERT_OK(backend().index_matches_candidate_files(conflicted.str(), candidates, {})));
    EXPECT_FALSE(QVT_ASSERT_OK(backend().index_entries_match_candidate_files(conflicted.str(), candidates, {})));
}

}  // namespace
}  // namespace qvt::git::test
