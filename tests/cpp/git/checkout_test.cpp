/*
 * Drives the backend calls that move HEAD, stage paths and make commits, then checks what they
 * left behind, mostly with git itself. The checkout tests pair each accepted move with refusals
 * that must leave branch, HEAD and local edits as they were. The staging tests separate three ways
 * of treating a path: ordinary staging obeys ignore rules and wants an index free of conflicts,
 * forced staging overrides the rules, and the conflict-tolerant form settles only the paths it is
 * given. The commit tests cover time, message and environment. Each test builds its own
 * repositories, so the order of tests does not matter, but the steps within one build on each
 * other.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>

#include "git/repository_support.hpp"
#include "git/stage_check.hpp"
#include "git_test_env.hpp"
#include "support/cost_growth.hpp"

namespace qvt::git::test {
namespace {

// The clock the calls below sign and log at.

using model::ErrorCode;
using qvt::test::GitArgvLog;
using qvt::test::GitFixture;

// The reset discards local work by design: both the unstaged edit and the staged new file must be
// gone for the status to come back empty.
TEST(GitResetHard, MovesCurrentBranchIndexAndWorkTree) {
    GitFixture repo;
    const std::string base = repo.commit_file("a.txt", "a\n", "one");
    repo.commit_file("a.txt", "b\n", "two");
    repo.write("a.txt", "dirty\n");
    repo.write("staged.txt", "s\n");
    // The new file is staged because a hard reset leaves untracked files alone; without this step
    // it would still show in the status.
    repo.git({"add", "staged.txt"});
    EXPECT_EQ(QVT_ASSERT_OK(backend().reset_hard(repo.str(), "main", base, signed_at_ms)), (GitHeadUpdate{base, true}));
    EXPECT_EQ(repo.rev("refs/heads/main"), base);
    EXPECT_EQ(repo.git({"status", "--porcelain"}), "");
    EXPECT_EQ(qvt::test::read_file(repo.path() / "a.txt"), "a\n");
}

// The branch argument states where HEAD has to be; it is not a request to switch. On any other
// branch, or with HEAD detached, the call must fail before it touches a file.
TEST(GitResetHard, HeadOnAnotherBranchChangesNothing) {
    GitFixture repo;
    const std::string base = repo.commit_file("a.txt", "a\n", "one");
    repo.git({"checkout", "-q", "-b", "other"});
    const std::string other_tip = repo.commit_file("a.txt", "other\n", "other");
    repo.write("a.txt", "precious edit\n");
    // The target is given once as a branch name and once as an id, and both get the same refusal
    // about HEAD.
    for (const std::string& target : {std::string("main"), base}) {
        const auto refused = backend().reset_hard(repo.str(), "main", target, signed_at_ms);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code(), ErrorCode::GitCommandFailed);
        EXPECT_EQ(refused.error().message(), "HEAD is not on branch 'main'; nothing was reset");
    }
    EXPECT_EQ(repo.rev("refs/heads/other"), other_tip);
    EXPECT_EQ(qvt::test::read_file(repo.path() / "a.txt"), "precious edit\n");

    // The edit has to be dropped first: a.txt differs between "other" and "main", so git would
    // refuse to detach over it.
    repo.git({"checkout", "-q", "--", "a.txt"});
    repo.git({"checkout", "-q", "--detach", "main"});
    // HEAD is at the very commit "main" points to, but it is detached, and being at the same
    // commit is not the same as being on the branch.
    EXPECT_FALSE(backend().reset_hard(repo.str(), "main", other_tip, signed_at_ms));
    EXPECT_EQ(repo.rev("HEAD"), base);
}

TEST(GitCheckout, CommitDetachesAndRefusesBadIdsBeforeChanging) {
    GitFixture repo;
    const std::string base = repo.commit_file("a.txt", "a\n", "one");
    const std::string tip = repo.commit_file("a.txt", "b\n", "two");
    EXPECT_EQ(QVT_ASSERT_OK(backend().checkout_commit(repo.str(), base)), (GitHeadUpdate{base, true}));
    // A detached HEAD is reported with no branch name, just the commit.
    EXPECT_EQ(QVT_ASSERT_OK(backend().head(repo.str())), (GitHeadState{std::nullopt, base, true}));
    EXPECT_EQ(qvt::test::read_file(repo.path() / "a.txt"), "a\n");
    // One text is not an id at all; the other has the form of an id but names no object in this
    // repository. Each must fail with HEAD still at base.
    for (const std::string& bad : {std::string("not-an-id"), std::string(40, 'e')}) {
        const auto refused = backend().checkout_commit(repo.str(), bad);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code(), ErrorCode::GitCommandFailed);
        EXPECT_EQ(repo.rev("HEAD"), base);
    }
    static_cast<void>(tip);
}

// The outcome depends on the branch: one that does not exist is created at the target, one already
// at the target is switched to, and one that is elsewhere is refused, because moving it could drop
// commits from it.
TEST(GitCheckout, BranchIsCreatedFoundOrRefused) {
    GitFixture repo;
    const std::string base = repo.commit_file("a.txt", "a\n", "one");
    const std::string tip = repo.commit_file("a.txt", "b\n", "two");
    EXPECT_EQ(QVT_ASSERT_OK(backend().checkout_branch(repo.str(), "fresh", base)), (GitHeadUpdate{base, true}));
    EXPECT_EQ(repo.git({"symbolic-ref", "--short", "HEAD"}), "fresh");
    EXPECT_EQ(repo.rev("refs/heads/fresh"), base);

    EXPECT_EQ(QVT_ASSERT_OK(backend().checkout_branch(repo.str(), "main", tip)), (GitHeadUpdate{tip, true}));
    EXPECT_EQ(repo.git({"symbolic-ref", "--short", "HEAD"}), "main");
    EXPECT_EQ(qvt::test::read_file(repo.path() / "a.txt"), "b\n");

    // "fresh" was created at base above, so asking for it at tip would mean moving it.
    const auto refused = backend().checkout_branch(repo.str(), "fresh", tip);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), ErrorCode::DivergedMember);
    EXPECT_EQ(refused.error().message(),
              "branch 'fresh' is at " + base + ", not the target " + tip + "; refusing to move it");
    EXPECT_EQ(repo.git({"symbolic-ref", "--short", "HEAD"}), "main");
}

// Going back to base has to rewrite a.txt, which holds an uncommitted edit, so the checkout must
// give way. This is the opposite of reset_hard, which throws such an edit away.
TEST(GitCheckout, SafeCheckoutNeverOverwritesLocalChanges) {
    GitFixture repo;
    const std::string base = repo.commit_file("a.txt", "a\n", "one");
    repo.commit_file("a.txt", "b\n", "two");
    repo.write("a.txt", "local work\n");
    const auto refused = backend().checkout_commit(repo.str(), base);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), ErrorCode::GitCommandFailed);
    EXPECT_EQ(qvt::test::read_file(repo.path() / "a.txt"), "local work\n");
    EXPECT_EQ(repo.git({"symbolic-ref", "--short", "HEAD"}), "main");
}

// The check compares HEAD with the target first and foremost, then the tracked files, and has a
// separate message for each mismatch.
TEST(GitCheckoutState, VerificationChecksHeadAndTrackedContent) {
    GitFixture repo;
    const auto unborn = verify_checkout_state(repo.str(), std::string(40, '0'));
    ASSERT_FALSE(unborn);
    EXPECT_EQ(unborn.error().code(), ErrorCode::GitCommandFailed);
    // With no commit yet there is no HEAD to compare, so the failure must not be worded as a
    // mismatch found after an update.
    EXPECT_EQ(unborn.error().message().find("post-update"), std::string::npos);

    const std::string base = repo.commit_file("a.txt", "a\n", "one");
    // This file stays in place for the checks that follow; the one against base must pass in spite
    // of it, as untracked files are not part of the comparison.
    repo.write("untracked.txt", "u\n");
    QVT_ASSERT_OK(verify_checkout_state(repo.str(), base));
    const auto other = verify_checkout_state(repo.str(), std::string(40, 'f'));
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().message(), "post-update HEAD " + base + " does not match target " + std::string(40, 'f'));
    repo.write("a.txt", "changed\n");
    const auto dirty = verify_checkout_state(repo.str(), base);
    ASSERT_FALSE(dirty);
    EXPECT_EQ(dirty.error().message(), "post-update worktree does not match the target tree");
}

TEST(GitStagePaths, StagesNamedFilesAndChecksTheIndex) {
    GitFixture repo;
    repo.write(".gitignore", "*.log\n");
    repo.write("gone.txt", "g\n");
    repo.commit_file("a.txt", "a\n", "one");
    // Brings .gitignore and gone.txt into the second commit. gone.txt has to be tracked, or
    // removing it later would leave no deletion to stage.
    repo.git({"add", "-A"});
    repo.git({"commit", "-q", "-m", "two"});
    repo.write("a.txt", "changed\n");
    repo.remove("gone.txt");
    repo.write("dir/new.txt", "n\n");
    // The result counts files, not changes: of the three names only a.txt is an existing file, as
    // gone.txt has been removed and dir is a directory. So the count is 1 although three changes
    // are staged.
    EXPECT_EQ(QVT_ASSERT_OK(backend().stage_paths(repo.str(), {"a.txt", "gone.txt", "dir"})), 1U);
    // libgit2's add-all also stages the deletion; only existing files are checked and counted.
    EXPECT_EQ(repo.git({"diff", "--cached", "--name-status"}), "M\ta.txt\nA\tdir/new.txt\nD\tgone.txt");

    // The file exists, so the call expects to find it in the index afterwards; the ignore rule
    // kept it out, and that is reported rather than passed over.
    repo.write("debug.log", "ignored\n");
    const auto ignored = backend().stage_paths(repo.str(), {"debug.log"});
    ASSERT_FALSE(ignored);
    EXPECT_EQ(ignored.error().message(), "staged path missing from index after write: debug.log");
}

// What an ignore rule matches is staged when named, as `git add -f` stages it: compared with git on
// a twin of the same repository.
TEST(GitStagePaths, ForcedStagingAddsWhatTheRulesIgnoreAsGitAddForceDoes) {
    // Builds the same history and the same pending changes each time, so that any difference
    // between the two indexes comes from how they were staged.
    const auto make = [](const std::string& name) {
        auto repo = std::make_unique<GitFixture>(name);
        // The rules cover every path named below, and also other.yml, which is not named.
        repo->write(".gitignore", "AGENTS*.md\nconf/\n*.yml\n.claude\n");
        repo->write("conf/kept.yml", "k\n");
        repo->write("conf/gone.yml", "g\n");
        // The directory is itself ignored, so -f is needed to get its files tracked. That sets up
        // tracked files below an ignored directory, one to be modified and one to be deleted.
        repo->git({"add", "-f", ".gitignore", "conf"});
        repo->git({"commit", "-q", "-m", "base"});
        repo->write("AGENTS_QVT.md", "m\n");
        repo->write("conf/kept.yml", "changed\n");
        repo->remove("conf/gone.yml");
        repo->write("conf/sub/new.yml", "n\n");
        repo->write(".claude/settings.json", "{}\n");
        // Force applies to the named paths only, so this ignored file must stay out of the index.
        repo->write("other.yml", "not named\n");
        return repo;
    };
    const auto ours = make("ours");
    const auto theirs = make("theirs");
    const std::vector<std::string> names = {"AGENTS_QVT.md", "conf", ".claude/settings.json"};
    // The count is 2 for AGENTS_QVT.md and .claude/settings.json. conf is a directory and adds
    // nothing, though its changes are staged.
    EXPECT_EQ(QVT_ASSERT_OK(backend().stage_paths_forced(ours->str(), names)), 2U);
    std::vector<std::string> add = {"add", "-f", "--"};
    add.insert(add.end(), names.begin(), names.end());
    theirs->git(add);
    // This listing gives mode, blob id, stage and path of each entry, so equal output means equal
    // index content.
    EXPECT_EQ(ours->git({"ls-files", "-s"}), theirs->git({"ls-files", "-s"}));
    EXPECT_EQ(ours->git({"diff", "--cached", "--name-status"}),
              "A\t.claude/settings.json\nA\tAGENTS_QVT.md\nD\tconf/gone.yml\nM\tconf/kept.yml\nA\tconf/sub/new.yml");
    // Without force the rules apply, as `git add` without -f has them.
    const auto refused = backend().stage_paths(theirs->str(), {"other.yml"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "staged path missing from index after write: other.yml");
    // other.yml is on disk for such a pattern to match, yet the call fails: a wildcard is not
    // expanded into files.
    EXPECT_FALSE(backend().stage_paths_forced(ours->str(), {"*.yml"}));
}

// Pathspecs that all lie in one directory stage what git stages there, and nothing outside it.
TEST(GitStagePaths, PathspecsWithinOneDirectoryStageOnlyThere) {
    GitFixture repo;
    repo.write(".gitignore", "*.log\n");
    repo.write("dir/mod.txt", "m\n");
    repo.write("dir/gone.txt", "g\n");
    repo.write("dir/sub/kept.txt", "k\n");
    repo.write("other.txt", "o\n");
    repo.commit_all("base");
    repo.write("dir/mod.txt", "changed\n");
    repo.remove("dir/gone.txt");
    repo.write("dir/new.txt", "n\n");
    repo.write("dir/sub/deep.txt", "d\n");
    repo.write("dir/debug.log", "ignored\n");
    repo.write("other.txt", "changed\n");
    repo.write("dirt.txt", "a sibling sharing the directory's name as a prefix\n");

    // Naming one file leaves its neighbours alone, so the deletion of gone.txt and the new files
    // in the same directory stay unstaged.
    EXPECT_EQ(QVT_ASSERT_OK(backend().stage_paths(repo.str(), {"dir/mod.txt"})), 1U);
    EXPECT_EQ(repo.git({"diff", "--cached", "--name-status"}), "M\tdir/mod.txt");

    // The count is 0 because the only name is a directory. debug.log inside it is skipped without
    // an error, whereas naming an ignored file directly fails.
    EXPECT_EQ(QVT_ASSERT_OK(backend().stage_paths(repo.str(), {"dir"})), 0U);
    EXPECT_EQ(repo.git({"diff", "--cached", "--name-status"}),
              "D\tdir/gone.txt\nM\tdir/mod.txt\nA\tdir/new.txt\nA\tdir/sub/deep.txt");
    // The second status column shows other.txt as changed in the worktree alone, and dirt.txt is
    // still untracked, so nothing beside the directory was staged.
    EXPECT_EQ(repo.git({"status", "--porcelain"}),
              "D  dir/gone.txt\nM  dir/mod.txt\nA  dir/new.txt\nA  dir/sub/deep.txt\n M other.txt\n?? dirt.txt");
}

// A workspace root holds one directory per member, each excluded by a rule of its own; staging
// the root's own files must not cost a match of every member's directory against every rule.
TEST(GitStagePaths, StagingOneDirectoryDoesNotReadTheRestOfTheWorkTree) {
    const auto root_with = [](std::size_t members) {
        auto repo = std::make_unique<GitFixture>("root" + std::to_string(members));
        repo->commit_file("qvt.conf/qvt.yml", "0\n", "root");
        // Opening the file this way empties it, so it holds one rule per member and nothing else.
        // The stream is closed when the lambda returns, before anything is staged.
        std::ofstream exclude(repo->path() / ".git" / "info" / "exclude");
        for (std::size_t n = 0; n < members; ++n) {
            const std::string name = "m" + std::to_string(n);
            // Creating the nested .git also creates the member's directory, which then looks like
            // the top of a repository of its own.
            std::filesystem::create_directories(repo->path() / name / ".git");
            std::ofstream(repo->path() / name / "f") << n;
            exclude << "/" << name << "/\n";
        }
        return repo;
    };
    // Both roots are built before the measurement, so the cost of creating thousands of files is
    // not part of it. The keys are the two sizes measured: 500, and 500 times 4.
    std::map<std::size_t, std::unique_ptr<GitFixture>> roots;
    roots.emplace(500, root_with(500));
    roots.emplace(2000, root_with(2000));
    int edit = 0;
    const double growth = qvt::test::cost_growth(
        [&](std::size_t members) {
            const GitFixture& repo = *roots.at(members);
            // The counter is shared by all runs, so each one writes content this file has not held
            // before and there is always a change to stage. It starts at 1 because "0" is what was
            // committed.
            repo.write("qvt.conf/qvt.yml", std::to_string(++edit) + "\n");
            EXPECT_EQ(QVT_ASSERT_OK(backend().stage_paths(repo.str(), {"qvt.conf"})), 0U);
        },
        500, 4);
    // Work proportional to the number of members would grow about 4 times, and matching each
    // directory against each rule about 16 times (4 times the directories by 4 times the rules).
    // Staying below 4 rules out both.
    EXPECT_LT(growth, 4.0) << "staging one directory beside four times the excluded directories grew the cost "
                           << growth << " times";
    // The work is also checked for its result: the last edit is fully staged, and the member
    // directories do not show up as untracked.
    const GitFixture& repo = *roots.at(2000);
    EXPECT_EQ(repo.git({"diff", "--cached", "--name-only"}), "qvt.conf/qvt.yml");
    EXPECT_EQ(repo.git({"diff", "--name-only"}), "");
    EXPECT_EQ(repo.git({"status", "--porcelain"}), "M  qvt.conf/qvt.yml");
}

// A repository with two conflicted files, "a.txt" and "b.txt", in the middle of a merge.
void make_conflict(const GitFixture& repo) {
    repo.write("a.txt", "base a\n");
    repo.write("b.txt", "base b\n");
    repo.commit_all("base");
    // "side" branches off at the base commit, and each file is then changed differently on both
    // branches, which is what makes both of them conflict.
    repo.git({"checkout", "-q", "-b", "side"});
    repo.write("a.txt", "side a\n");
    repo.write("b.txt", "side b\n");
    repo.commit_all("side");
    repo.git({"checkout", "-q", "main"});
    repo.write("a.txt", "main a\n");
    repo.write("b.txt", "main b\n");
    repo.commit_all("main");
    // The merge has to fail here. It leaves HEAD on "main", with unmerged entries for both files
    // in the index.
    EXPECT_NE(repo.try_git({"merge", "side"}).exit_code, 0);
}

// Ordinary staging looks at the whole index afterwards, so conflicts in a.txt and b.txt make the
// call fail even though c.txt has nothing to do with them.
TEST(GitStagePaths, ConflictAnywhereIsReported) {
    GitFixture repo;
    make_conflict(repo);
    repo.write("c.txt", "c\n");
    const auto refused = backend().stage_paths(repo.str(), {"c.txt"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "index has conflicts after staging");
    // The index was written before the check.
    EXPECT_EQ(repo.git({"ls-files", "-s", "c.txt"}).substr(0, 6), "100644");
}

TEST(GitStagePathsAllowingOtherConflicts, ResolvesOnlyNamedPaths) {
    GitFixture repo;
    make_conflict(repo);
    repo.write("a.txt", "resolved\n");
    // nowhere.txt is neither on disk nor tracked. It is passed over without an error and not
    // counted, which leaves 1 for a.txt.
    EXPECT_EQ(QVT_ASSERT_OK(backend().stage_paths_allowing_other_conflicts(repo.str(), {"a.txt", "nowhere.txt"})), 1U);
    EXPECT_EQ(repo.git({"diff", "--name-only", "--diff-filter=U"}), "b.txt");
    const std::string stages = repo.git({"ls-files", "-s", "a.txt"});
    // A conflicted path has an entry for each side that has the file, at stages 1 to 3. A single
    // entry at stage 0 is what a resolved path looks like.
    EXPECT_EQ(lines_of(stages).size(), 1U);
    EXPECT_NE(stages.find(" 0\ta.txt"), std::string::npos);

    repo.remove("b.txt");
    // Deleting the file is a way to resolve it, and the removal counts as 1 here, whereas
    // stage_paths does not count deletions.
    EXPECT_EQ(QVT_ASSERT_OK(backend().stage_paths_allowing_other_conflicts(repo.str(), {"b.txt"})), 1U);
    EXPECT_EQ(repo.git({"ls-files", "-s", "b.txt"}), "");
    EXPECT_EQ(repo.git({"diff", "--name-only", "--diff-filter=U"}), "");
}

TEST(GitStageCheck, AConflictedPathIsStageableWhenDeletedOrIgnored) {
    GitFixture repo;
    make_conflict(repo);
    // A conflict has no stage 0 entry; resolving it by deleting the file, or under an ignore
    // rule, is still staging a path Git tracks.
    repo.remove("b.txt");
    // The rule is put in the exclude file so that no extra .gitignore appears in the worktree.
    repo.write(".git/info/exclude", "a.txt\n");
    EXPECT_TRUE(check_stage_pathspecs(repo.str(), {"a.txt", "b.txt"}));
    // c.txt is neither on disk nor in the index. One such name fails the whole check, and the
    // message names it rather than a.txt, which is fine.
    const auto unknown = check_stage_pathspecs(repo.str(), {"a.txt", "c.txt"});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message(), "pathspec 'c.txt' did not match any files");
}

// A test for existence that follows links would take a dangling link for a deleted file and drop
// it from the index. The link itself has to be looked at.
TEST(GitStagePathsAllowingOtherConflicts, DanglingTrackedSymlinkStaysInIndex) {
    GitFixture repo;
    repo.write("target.txt", "t\n");
    std::filesystem::create_symlink("target.txt", repo.path() / "link");
    repo.commit_all("base");
    repo.remove("target.txt");
    std::filesystem::remove(repo.path() / "link");
    std::filesystem::create_symlink("elsewhere.txt", repo.path() / "link");
    // Both names count: the link is staged with its new target, and the file that was removed is
    // taken out of the index.
    EXPECT_EQ(QVT_ASSERT_OK(backend().stage_paths_allowing_other_conflicts(repo.str(), {"link", "target.txt"})), 2U);
    EXPECT_EQ(repo.git({"ls-files", "-s", "link"}).substr(0, 6), "120000");
    // ":link" reads the staged blob, whose content is the text of the link and not that of any
    // file it points to.
    EXPECT_EQ(repo.git({"cat-file", "-p", ":link"}), "elsewhere.txt");
    EXPECT_EQ(repo.git({"ls-files", "target.txt"}), "");
}

// Author and committer are both signed at the caller's time, in whole seconds (rounded down).
TEST(GitCommit, CommitsThroughGitAtTheCallersTimeAndReadsHeadBack) {
    GitFixture repo;
    repo.write("a.txt", "a\n");
    repo.git({"add", "a.txt"});
    // The time is in milliseconds: 1'600'000'000'999 becomes 1600000000 seconds, and the remaining
    // 999 are dropped rather than rounded up. The flag before it says whether changes to tracked
    // files are to be included.
    const std::string first = QVT_ASSERT_OK(backend().commit(repo.str(), "first", false, 1'600'000'000'999));
    EXPECT_EQ(first, repo.rev("HEAD"));
    EXPECT_EQ(repo.git({"log", "-1", "--format=%s %at %ct"}), "first 1600000000 1600000000");

    // Nothing has changed since the first commit, so git itself refuses, and its failure comes
    // back behind a fixed prefix.
    const auto nothing = backend().commit(repo.str(), "empty", false, 1'600'000'001'000);
    ASSERT_FALSE(nothing);
    EXPECT_EQ(nothing.error().code(), ErrorCode::GitCommandFailed);
    EXPECT_TRUE(nothing.error().message().starts_with("git commit failed: ")) << nothing.error().message();

    repo.write("a.txt", "changed\n");
    // The edit is in the worktree only and the flag is false, so there is still nothing to commit.
    const auto unstaged = backend().commit(repo.str(), "not staged", false, 1'600'000'001'000);
    ASSERT_FALSE(unstaged);
    // With the flag set the same edit is taken in. The time of 1'000 ms becomes second 1, far
    // earlier than the parent's, and is used as given.
    const std::string all = QVT_ASSERT_OK(backend().commit(repo.str(), "all tracked", true, 1'000));
    // The parent is the first commit, so the two refused calls left no commit behind.
    EXPECT_EQ(repo.rev("HEAD~1"), first);
    EXPECT_EQ(all, repo.rev("HEAD"));
    EXPECT_EQ(repo.git({"log", "-1", "--format=%at %ct"}), "1 1");
}

// Git obeys GIT_DIR even when it is told to start in another directory with -C, so variables
// inherited from the caller could send a commit to the wrong repository. They are set to point at
// a decoy, which must not change.
TEST(GitCommit, ArgumentVectorAndIsolationFromCallerRepositoryVariables) {
    GitFixture repo;
    GitFixture decoy("decoy");
    repo.commit_file("a.txt", "a\n", "one");
    const std::string decoy_head = decoy.commit_file("d.txt", "d\n", "decoy");
    repo.write("a.txt", "changed\n");

    // The log starts after the setup commits, so the first call it holds is the commit under test.
    GitArgvLog log;
    ::setenv("GIT_DIR", (decoy.path() / ".git").c_str(), 1);
    ::setenv("GIT_WORK_TREE", decoy.str().c_str(), 1);
    // The caller's own dates give way to the time passed in.
    ::setenv("GIT_AUTHOR_DATE", "@1234567890 +0000", 1);
    ::setenv("GIT_COMMITTER_DATE", "@1234567890 +0000", 1);
    // The result is kept unchecked until the variables are unset, so that the checks below run
    // without them. The message starts like an option to show that it is not parsed as one.
    const auto committed = backend().commit(repo.str(), "-m looks like an option", true, 1'700'000'000'000);
    ::unsetenv("GIT_DIR");
    ::unsetenv("GIT_WORK_TREE");
    ::unsetenv("GIT_AUTHOR_DATE");
    ::unsetenv("GIT_COMMITTER_DATE");
    const std::string commit = QVT_ASSERT_OK(committed);
    EXPECT_EQ(commit, repo.rev("HEAD"));
    EXPECT_EQ(repo.git({"log", "-1", "--format=%s|%at|%ct"}), "-m looks like an option|1700000000|1700000000");
    EXPECT_EQ(decoy.rev("HEAD"), decoy_head);

    const auto calls = log.calls();
    // Stops the test on an empty log, before calls[0] is read.
    ASSERT_GE(calls.size(), 1U);
    // The message never reaches the command line: Git reads it whole, verbatim, from its standard input.
    EXPECT_EQ(calls[0].arguments,
              (std::vector<std::string>{"-C", repo.str(), "commit", "-a", "--cleanup=verbatim", "-F", "-"}));
    // Besides the unset repository variables, an editor that exits at once and the disabled prompt
    // keep the commit from waiting for someone at a terminal.
    for (const std::string fact : {"GIT_DIR unset", "GIT_WORK_TREE unset", "GIT_INDEX_FILE unset", "GIT_EDITOR=true",
                                   "GIT_TERMINAL_PROMPT=0"}) {
        EXPECT_NE(std::find(calls[0].facts.begin(), calls[0].facts.end(), fact), calls[0].facts.end()) << fact;
    }
    // Standard input is an in-memory file. Only the start of its name is compared, since Linux
    // adds a suffix to the name of such a file.
    EXPECT_NE(std::find_if(calls[0].facts.begin(), calls[0].facts.end(),
                           [](const std::string& fact) { return fact.starts_with("stdin=/memfd:qvt-git-input"); }),
              calls[0].facts.end());
}

}  // namespace
}  // namespace qvt::git::test
