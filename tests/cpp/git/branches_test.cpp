/*
 * Checks branch listing, creation, deletion, switching and fast-forwarding, and the ref and
 * ancestry queries beneath them, mostly against git's own behaviour. Tests build a small history
 * in a GitFixture, make one backend() call, and compare the outcome with an equivalent git
 * command, with a copy of the repository on which git did the same work, or with an exact refusal.
 * After a refusal they commonly look at refs, HEAD or files again, because a refused call must
 * leave these as they were. Lock files and the `shallow` file are written by hand to produce
 * states another process or a shallow clone would leave.
 */
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <fstream>
#include <iterator>
#include <sstream>

#include <gtest/gtest.h>

#include "git/lock_failure.hpp"
#include "git/repository_support.hpp"
#include "git/shallow.hpp"
#include "git_test_env.hpp"
#include "support/temp_dir.hpp"
#include "support/workspace_snapshot.hpp"

namespace qvt::git::test {
namespace {

// The clock the calls below sign and log at.

using model::ErrorCode;
using qvt::test::GitFixture;

// Builds the expected list from git. Sorting by refname gives the order branch_list is held to.
std::vector<GitBranch> for_each_ref_branches(const GitFixture& repo) {
    std::vector<GitBranch> branches;
    for (const std::string& line : lines_of(repo.git(
             {"for-each-ref", "--sort=refname", "--format=%(refname:short) %(objectname) %(HEAD)", "refs/heads/"}))) {
        // A branch name cannot contain a space, so the first space ends the name and the second
        // ends the id. For "main", a 40-digit id and "*", the spaces are at 4 and 45, and the rest
        // is "*". Were the blank mark of a branch that is not HEAD missing, second would be npos:
        // the id would run to the end and the comparison would see the whole line, which is not
        // "*".
        const std::size_t first = line.find(' ');
        const std::size_t second = line.find(' ', first + 1);
        branches.push_back(GitBranch{line.substr(0, first), line.substr(first + 1, second - first - 1),
                                     line.substr(second + 1) == "*"});
    }
    return branches;
}

TEST(GitBranches, ListMatchesForEachRefInByteOrder) {
    GitFixture repo;
    // Before the first commit main exists in HEAD alone and has no ref, so the list is empty and
    // no error is raised.
    EXPECT_TRUE(QVT_ASSERT_OK(backend().branch_list(repo.str())).empty());
    const std::string first = repo.commit_file("a.txt", "a\n", "one");
    // The names tell byte order from other orders: "B" (0x42) sorts before "a" (0x61), and "a"
    // before "a-1" because it is a prefix.
    for (const std::string name : {"b", "a", "a-1", "B", "c/x"}) {
        repo.git({"branch", name});
    }
    // Moves main alone, so the listed ids are not all the same and a mix-up between branches would
    // show.
    repo.commit_file("a.txt", "b\n", "two");
    const auto listed = QVT_ASSERT_OK(backend().branch_list(repo.str()));
    EXPECT_EQ(listed, for_each_ref_branches(repo));
    // Five created branches and main.
    ASSERT_EQ(listed.size(), 6U);
    EXPECT_EQ(listed[0].name, "B");
    EXPECT_EQ(listed[1].name, "a");
    EXPECT_EQ(listed[2].name, "a-1");

    // HEAD now holds the commit that five branches point to, but it names none of them, so sharing
    // a commit must not mark a branch as HEAD.
    repo.git({"checkout", "-q", "--detach", first});
    for (const GitBranch& branch : QVT_ASSERT_OK(backend().branch_list(repo.str()))) {
        EXPECT_FALSE(branch.is_head) << branch.name;
    }
}

TEST(GitBranches, CreateAcceptsSameCommitAndRefusesAnother) {
    GitFixture repo;
    const std::string first = repo.commit_file("a.txt", "a\n", "one");
    // An annotated tag is an object of its own. Creating a branch from v1 must therefore peel it,
    // and the branch is expected at the commit first.
    repo.git({"tag", "-a", "-m", "t", "v1"});
    const std::string second = repo.commit_file("a.txt", "b\n", "two");

    const GitBranchCreate created = QVT_ASSERT_OK(backend().branch_create(repo.str(), "topic", "v1"));
    EXPECT_TRUE(created.created);
    EXPECT_EQ(created.branch, (GitBranch{"topic", first, false}));
    EXPECT_EQ(repo.rev("refs/heads/topic"), first);

    // The target is spelled as an id this time. What counts is the commit it names, so the
    // existing branch is accepted and created is false.
    const GitBranchCreate again = QVT_ASSERT_OK(backend().branch_create(repo.str(), "topic", first));
    EXPECT_FALSE(again.created);

    const GitBranchCreate head_branch = QVT_ASSERT_OK(backend().branch_create(repo.str(), "main", "HEAD"));
    EXPECT_FALSE(head_branch.created);
    // An existing branch is reported with its true state, including that HEAD is on it.
    EXPECT_TRUE(head_branch.branch.is_head);

    const auto refused = backend().branch_create(repo.str(), "topic", second);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), ErrorCode::DivergedMember);
    EXPECT_EQ(refused.error().message(),
              "branch 'topic' is at " + first + ", not the target " + second + "; refusing to move it");
    // The refusal must not have moved the branch.
    EXPECT_EQ(repo.rev("refs/heads/topic"), first);
}

TEST(GitBranches, DeleteRefusesCurrentAndReportsMissing) {
    GitFixture repo;
    repo.commit_file("a.txt", "a\n", "one");
    repo.git({"branch", "topic"});
    QVT_ASSERT_OK(backend().branch_delete(repo.str(), "topic"));
    // try_git is needed because rev-parse is expected to fail once the ref is gone.
    EXPECT_TRUE(repo.try_git({"rev-parse", "-q", "--verify", "refs/heads/topic"}).exit_code != 0);

    const auto current = backend().branch_delete(repo.str(), "main");
    ASSERT_FALSE(current);
    EXPECT_EQ(current.error().code(), ErrorCode::InvalidRequest);
    EXPECT_EQ(current.error().message(), "cannot delete current branch 'main'");

    // A missing branch gets GitCommandFailed, while deleting the current one is InvalidRequest, so
    // callers can tell the two apart by code.
    const auto missing = backend().branch_delete(repo.str(), "nope");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code(), ErrorCode::GitCommandFailed);

    // In a repository without commits main has no ref to delete. It is still the current branch,
    // and that check has to win over the missing ref.
    GitFixture unborn;
    const auto unborn_current = backend().branch_delete(unborn.str(), "main");
    ASSERT_FALSE(unborn_current);
    EXPECT_EQ(unborn_current.error().code(), ErrorCode::InvalidRequest);
}

// A deleted branch takes its configuration section with it, as `git branch -D` does on a copy:
// a value given twice, and sections of other branches whose names differ only in case or length,
// are left as git leaves them.
TEST(GitBranches, DeleteRemovesTheBranchsSectionAsGitDoes) {
    GitFixture repo;
    repo.commit_file("a.txt", "a\n", "one");
    // Names in branch sections are case-sensitive in git's configuration, so the section of
    // "Topic" must survive. "topic2" would catch a removal that matches by prefix.
    for (const std::string name : {"topic", "Topic", "topic2"}) {
        repo.git({"branch", name});
        repo.git({"config", "branch." + name + ".remote", "origin"});
    }
    // Two values under one key: removing the section has to take both, where deleting a key that
    // is expected to be single would fail.
    repo.git({"config", "--add", "branch.topic.merge", "refs/heads/one"});
    repo.git({"config", "--add", "branch.topic.merge", "refs/heads/two"});
    repo.git({"config", "branch.topic.description", "work in progress"});
    repo.git({"reflog", "expire", "--all"});
    // The copy is taken before either deletion, so git and the backend start from the same
    // configuration and refs.
    const std::filesystem::path twin = repo.dir().path() / "twin";
    ASSERT_TRUE(qvt::test::copy_tree(repo.path(), twin));
    qvt::test::git_output({"-C", twin.string(), "branch", "-q", "-D", "topic"});
    QVT_ASSERT_OK(backend().branch_delete(repo.str(), "topic"));
    EXPECT_EQ(repo.git({"config", "--local", "--list"}),
              qvt::test::git_output({"-C", twin.string(), "config", "--local", "--list"}));
    EXPECT_EQ(repo.git({"for-each-ref", "--format=%(refname)"}),
              qvt::test::git_output({"-C", twin.string(), "for-each-ref", "--format=%(refname)"}));
    // The reflog goes with the branch. If it stayed, a later branch of that name would seem to
    // have this one's history.
    EXPECT_FALSE(std::filesystem::exists(repo.path() / ".git" / "logs" / "refs" / "heads" / "topic"));
}

TEST(GitBranches, SwitchKeepsChangesOnSameCommitAndRefusesDirtyMove) {
    GitFixture repo;
    repo.commit_file(".gitignore", "*.log\n", "ignore");
    const std::string base = repo.commit_file("a.txt", "a\n", "one");
    // "same" and "other" both begin at main's commit. The commit made below moves "other" away,
    // which gives one target that shares HEAD's commit and one that does not.
    repo.git({"branch", "same"});
    repo.git({"branch", "other"});
    repo.git({"checkout", "-q", "other"});
    const std::string other = repo.commit_file("a.txt", "other\n", "other");
    repo.git({"checkout", "-q", "main"});

    repo.write("a.txt", "local edit\n");
    repo.write("untracked.txt", "u\n");
    // No file has to change when both branches name one commit, so the local edit and the
    // untracked file are no obstacle. The update still reports true because HEAD moved to another
    // branch.
    EXPECT_EQ(QVT_ASSERT_OK(backend().switch_branch(repo.str(), "same", nullptr)), (GitHeadUpdate{base, true}));
    EXPECT_EQ(qvt::test::read_file(repo.path() / "a.txt"), "local edit\n");
    EXPECT_EQ(repo.git({"symbolic-ref", "--short", "HEAD"}), "same");

    // Now the target's tree differs and the edit to a.txt would be at risk. HEAD must stay on
    // "same", where the previous switch left it.
    const auto dirty = backend().switch_branch(repo.str(), "other", nullptr);
    ASSERT_FALSE(dirty);
    EXPECT_EQ(dirty.error().message(), "cannot switch a dirty worktree to a different commit");
    EXPECT_EQ(repo.git({"symbolic-ref", "--short", "HEAD"}), "same");

    repo.git({"checkout", "-q", "--", "a.txt"});
    repo.remove("untracked.txt");
    // After the edit and the untracked file are gone, a file matched by .gitignore must not count
    // as a change.
    repo.write("build.log", "ignored files do not block\n");
    EXPECT_EQ(QVT_ASSERT_OK(backend().switch_branch(repo.str(), "other", nullptr)), (GitHeadUpdate{other, true}));
    EXPECT_EQ(qvt::test::read_file(repo.path() / "a.txt"), "other\n");
    EXPECT_EQ(repo.git({"status", "--porcelain"}), "");
}

// A switch between branches that differ in every way a tree can (a file changed, one added in new
// folders, one removed with its folder, a file that becomes a folder, a mode, a link's target)
// writes what `git checkout` writes on a copy of the same repository, and leaves the index as
// valid to git as git's own; the paths both branches hold alike are neither written nor lost.
TEST(GitBranches, SwitchLeavesTheWorkTreeAndIndexGitsCheckoutLeaves) {
    namespace fs = std::filesystem;
    // The same switch is run twice: once with no status passed, and once with a status read
    // beforehand. Both have to end in the same work tree.
    const struct {
        std::string name;
        bool judged_by_a_reading;
    } routes[] = {{"switch reading the work tree itself", false}, {"switch judged by the caller's status", true}};
    for (const auto& route : routes) {
        SCOPED_TRACE(route.name);
        GitFixture repo;
        repo.write(".gitignore", "*.log\n");
        repo.write("keep.txt", "kept\n");
        repo.write("deep/keep/k.txt", "kept deep\n");
        repo.write("mod.txt", "main\n");
        repo.write("gone/only.txt", "goes with its folder\n");
        repo.write("shape", "a file first\n");
        repo.write("run.sh", "echo run\n");
        fs::create_symlink("keep.txt", repo.path() / "lnk");
        repo.commit_all("main");
        repo.git({"checkout", "-q", "-b", "side"});
        repo.write("mod.txt", "side\n");
        repo.remove("gone/only.txt");
        // The file has to go first, since a folder cannot be made under a name a file still holds.
        repo.remove("shape");
        repo.write("shape/inner.txt", "a folder now\n");
        repo.write("new/deeper/n.txt", "added\n");
        repo.git({"update-index", "--chmod=+x", "run.sh"});
        // A link is replaced by removing and creating it again, because create_symlink fails on an
        // existing name.
        fs::remove(repo.path() / "lnk");
        fs::create_symlink("mod.txt", repo.path() / "lnk");
        repo.commit_all("side");
        const std::string side = repo.rev("HEAD");
        repo.git({"checkout", "-q", "main"});
        repo.write("build.log", "ignored, stays\n");

        const fs::path twin = repo.dir().path() / "twin";
        // Without copy_symlinks the copy would hold the content of keep.txt in place of the link,
        // and the two trees would differ from the start.
        fs::copy(repo.path(), twin, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        // The copied files have inodes and times of their own, which the copied index does not
        // record.
        qvt::test::refresh_index(twin);
        qvt::test::git_output({"-C", twin.string(), "checkout", "-q", "side"});

        struct stat before {};
        // lstat data of a file both branches hold alike, kept to show after the switch that it was
        // not written.
        ASSERT_EQ(::lstat((repo.path() / "deep/keep/k.txt").c_str(), &before), 0);
        std::optional<GitStatus> read;
        if (route.judged_by_a_reading) read = QVT_ASSERT_OK(backend().status(repo.str()));
        // The pointer leads into the local optional, so read must live through the call. The third
        // field of the expected update is true just when a status was handed in.
        EXPECT_EQ(QVT_ASSERT_OK(backend().switch_branch(repo.str(), "side", read ? &*read : nullptr)),
                  (GitHeadUpdate{side, true, route.judged_by_a_reading}));

        const auto switched = qvt::test::WorkspaceSnapshot::of(repo.path());
        const auto by_git = qvt::test::WorkspaceSnapshot::of(twin);
        EXPECT_EQ(switched, by_git) << qvt::test::describe_differences(by_git, switched);
        // With --ignored the one remaining line is build.log, so nothing else is changed,
        // untracked or left over from main.
        EXPECT_EQ(repo.git({"status", "--porcelain", "--ignored"}), "!! build.log");
        // An empty answer means the index git reads agrees with the files on disk, without a
        // refresh by git status being relied on for the content.
        EXPECT_EQ(repo.git({"diff-files", "--name-status"}), "");
        struct stat after {};
        ASSERT_EQ(::lstat((repo.path() / "deep/keep/k.txt").c_str(), &after), 0);
        // A rewrite through a new file would change the inode, and a rewrite in place would change
        // the time compared next.
        EXPECT_EQ(after.st_ino, before.st_ino) << "a file both branches hold alike was written";
        EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
        EXPECT_EQ(repo.git({"symbolic-ref", "--short", "HEAD"}), "side");
    }
}

TEST(GitBranches, SwitchRefusedDuringMerge) {
    GitFixture repo;
    repo.commit_file("a.txt", "a\n", "one");
    repo.git({"branch", "same"});
    repo.git({"checkout", "-q", "-b", "side"});
    repo.commit_file("a.txt", "side\n", "side");
    repo.git({"checkout", "-q", "main"});
    repo.commit_file("a.txt", "main\n", "main");
    // Puts "same" on HEAD's own commit. A move to a different commit is thereby ruled out as the
    // reason, and the merge in progress is what must refuse the switch.
    repo.git({"branch", "-f", "same", "main"});
    // Both sides changed a.txt, so the merge stops with a conflict and stays unfinished.
    EXPECT_NE(repo.try_git({"merge", "side"}).exit_code, 0);
    const auto refused = backend().switch_branch(repo.str(), "same", nullptr);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "cannot switch branches during an in-progress Git operation");
}

TEST(GitFastForward, MovesCurrentBranchWithProductReflog) {
    GitFixture repo;
    const std::string base = repo.commit_file("a.txt", "a\n", "one");
    const std::string ahead = repo.commit_file("a.txt", "b\n", "two");
    // main goes back to base while the commit ahead stays in the object store, which makes it a
    // target main can be fast-forwarded to.
    repo.git({"reset", "-q", "--hard", base});

    EXPECT_EQ(QVT_ASSERT_OK(backend().fast_forward(repo.str(), "main", ahead, signed_at_ms)), (GitHeadUpdate{ahead, true}));
    EXPECT_EQ(repo.rev("refs/heads/main"), ahead);
    EXPECT_EQ(qvt::test::read_file(repo.path() / "a.txt"), "b\n");
    // Reads the newest entry alone, since the commits and the reset above also left entries.
    EXPECT_EQ(repo.git({"reflog", "show", "-1", "--format=%gs", "refs/heads/main"}), "qvt fast-forward");

    // main already contains base, so there is nothing to do. The update carries the requested
    // target and false, not the branch's tip: main stays at ahead.
    EXPECT_EQ(QVT_ASSERT_OK(backend().fast_forward(repo.str(), "main", base, signed_at_ms)), (GitHeadUpdate{base, false}));
    EXPECT_EQ(repo.rev("refs/heads/main"), ahead);
}

TEST(GitFastForward, RefusesDivergedTarget) {
    GitFixture repo;
    const std::string base = repo.commit_file("a.txt", "a\n", "one");
    // side and main each get a commit of their own on top of base, so neither contains the other.
    repo.git({"checkout", "-q", "-b", "side"});
    const std::string side = repo.commit_file("b.txt", "b\n", "side");
    repo.git({"checkout", "-q", "main"});
    const std::string main_tip = repo.commit_file("c.txt", "c\n", "main");
    const auto refused = backend().fast_forward(repo.str(), "main", side, signed_at_ms);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), ErrorCode::DivergedMember);
    EXPECT_EQ(refused.error().message(), "branch cannot be fast-forwarded");
    EXPECT_EQ(repo.rev("refs/heads/main"), main_tip);
    // Marks the variable as used, since nothing else reads it.
    static_cast<void>(base);
}

TEST(GitFastForward, ALockLeftByAStoppedProcessIsNamedWithWhatToDo) {
    GitFixture repo;
    const std::string base = repo.commit_file("a.txt", "a\n", "one");
    const std::string ahead = repo.commit_file("a.txt", "b\n", "two");
    repo.git({"reset", "-q", "--hard", base});
    const std::filesystem::path lock = repo.path() / ".git" / "refs" / "heads" / "main.lock";
    // An empty file is enough: its existence is the lock, whatever it holds.
    qvt::test::write_file(lock, "");

    const auto refused = backend().fast_forward(repo.str(), "main", ahead, signed_at_ms);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), ErrorCode::GitCommandFailed);
    // The full path has to be in the message, since that is the file the user is told to remove.
    EXPECT_NE(refused.error().message().find(lock.string()), std::string::npos) << refused.error().message();
    EXPECT_NE(refused.error().message().find("when no Git process runs in this repository, remove that file"),
              std::string::npos)
        << refused.error().message();
    // The failure is recognised from its text, so a change to the wording must be matched in
    // is_held_lock_failure.
    EXPECT_TRUE(qvt::git::is_held_lock_failure(refused.error().message())) << refused.error().message();
    EXPECT_EQ(repo.rev("refs/heads/main"), base);

    std::filesystem::remove(lock);
    // The same call succeeds once the lock is gone, which shows that the refused attempt left
    // nothing in its way.
    EXPECT_EQ(QVT_ASSERT_OK(backend().fast_forward(repo.str(), "main", ahead, signed_at_ms)), (GitHeadUpdate{ahead, true}));
}

// A path may hold any text, the closing of the refusal's "failed to lock file '…' for writing"
// among it: the file a held lock is named by is the one its error carries, from libgit2's refusal
// (the branch's lock) as from the core's own (the index's), and the instruction removes that file.
TEST(GitHeldLock, TheFileIsCarriedOnTheErrorWhateverItsPathHolds) {
    // The first lock stops the update of the branch and the second the update of the index.
    for (const std::string relative : {"refs/heads/main.lock", "index.lock"}) {
        SCOPED_TRACE(relative);
        // The fixture's name puts the refusal's own closing words into the path. A search of the
        // message for that closing would end inside the path and name a file that does not exist.
        GitFixture repo("held' for writing");
        const std::string base = repo.commit_file("a.txt", "a\n", "one");
        const std::string ahead = repo.commit_file("a.txt", "b\n", "two");
        repo.git({"reset", "-q", "--hard", base});
        const std::filesystem::path lock = repo.path() / ".git" / relative;
        qvt::test::write_file(lock, "");

        const auto refused = backend().fast_forward(repo.str(), "main", ahead, signed_at_ms);
        ASSERT_FALSE(refused);
        const std::string& message = refused.error().message();
        ASSERT_TRUE(is_held_lock_failure(message)) << message;
        EXPECT_EQ(held_lock_path(refused.error()), std::optional<std::string>(lock.string())) << message;

        const std::string then = "`qvt go-on` goes on";
        const std::string instruction = held_lock_instruction(message, held_lock_path(refused.error()), then);
        // The expected end of the instruction: the command that removes this lock, followed by
        // what the caller says happens next.
        const std::string removal = "run `" + lock_removal_command({lock}) + "`, then " + then;
        EXPECT_TRUE(instruction.ends_with(removal)) << instruction;
        // Whatever precedes the removal must be the original message up to its general advice. A
        // message "A, remove that file and run the command again" thus becomes "A, run `...`, then
        // ...", with A unchanged.
        EXPECT_EQ(instruction.substr(0, instruction.size() - removal.size()),
                  message.substr(0, message.find("remove that file and run the command again")));
        // Without the file carried there is nothing to remove: the message stands as it is.
        EXPECT_EQ(held_lock_instruction(message, std::nullopt, then), message);
    }
    // The text looks like a lock failure, but this error was built without a path. The answer is
    // empty because the path is not read out of the message.
    EXPECT_EQ(held_lock_path(model::ModelError(ErrorCode::GitCommandFailed, "failed to lock file '/x' for writing")),
              std::nullopt);
}

// libgit2's checkout writes the work tree before it finds the index locked; the lock is checked
// first, so a refused fast-forward leaves the work tree, the index and the branch as they were.
TEST(GitFastForward, AnIndexLockRefusesBeforeTheWorkTreeMoves) {
    GitFixture repo;
    const std::string base = repo.commit_file("a.txt", "a\n", "one");
    const std::string ahead = repo.commit_file("a.txt", "b\n", "two");
    repo.git({"reset", "-q", "--hard", base});
    const std::filesystem::path lock = repo.path() / ".git" / "index.lock";
    qvt::test::write_file(lock, "");

    const auto refused = backend().fast_forward(repo.str(), "main", ahead, signed_at_ms);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), ErrorCode::GitCommandFailed);
    EXPECT_NE(refused.error().message().find("'" + lock.string() + "'"), std::string::npos)
        << refused.error().message();
    EXPECT_TRUE(qvt::git::is_held_lock_failure(refused.error().message())) << refused.error().message();
    // The old content shows that the refusal came before any file was written.
    EXPECT_EQ(qvt::test::read_file(repo.path() / "a.txt"), "a\n");
    EXPECT_EQ(repo.rev("refs/heads/main"), base);
    // The lock stands for another process's claim, so the refused call must not remove it.
    EXPECT_TRUE(std::filesystem::exists(lock));

    std::filesystem::remove(lock);
    EXPECT_EQ(QVT_ASSERT_OK(backend().fast_forward(repo.str(), "main", ahead, signed_at_ms)), (GitHeadUpdate{ahead, true}));
    EXPECT_EQ(qvt::test::read_file(repo.path() / "a.txt"), "b\n");
}

TEST(GitFastForward, NeverMovesAnotherBranchOffItsHistory) {
    GitFixture repo;
    const std::string base = repo.commit_file("a.txt", "a\n", "one");
    // "other" has a commit of its own that the target does not contain.
    repo.git({"checkout", "-q", "-b", "other"});
    const std::string other_tip = repo.commit_file("o.txt", "o\n", "other work");
    repo.git({"checkout", "-q", "main"});
    const std::string ahead = repo.commit_file("a.txt", "b\n", "two");
    // main returns to base, so ahead is a valid target for main but not for "other", which has a
    // commit ahead does not contain.
    repo.git({"reset", "-q", "--hard", base});

    // HEAD is on main here and the call names another branch. Judging the target against HEAD
    // instead of "other" would allow the move and lose the commit in other_tip.
    const auto refused = backend().fast_forward(repo.str(), "other", ahead, signed_at_ms);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), ErrorCode::DivergedMember);
    EXPECT_EQ(repo.rev("refs/heads/other"), other_tip);
    // Commit and branch are checked separately, since HEAD could change branch without changing
    // commit.
    EXPECT_EQ(repo.rev("HEAD"), base);
    EXPECT_EQ(repo.git({"symbolic-ref", "--short", "HEAD"}), "main");

    // A branch the target descends from may move even when HEAD is elsewhere.
    repo.git({"branch", "behind", base});
    EXPECT_EQ(QVT_ASSERT_OK(backend().fast_forward(repo.str(), "behind", ahead, signed_at_ms)), (GitHeadUpdate{ahead, true}));
    EXPECT_EQ(repo.rev("refs/heads/behind"), ahead);
    // Fast-forwarding a branch that is not checked out also switches to it: HEAD was on main
    // before the call.
    EXPECT_EQ(repo.git({"symbolic-ref", "--short", "HEAD"}), "behind");
}

TEST(GitRefs, ReadRefAgreesWithRevParse) {
    GitFixture repo;
    // An unborn HEAD is an answer without a value, not an error.
    EXPECT_EQ(QVT_ASSERT_OK(backend().read_ref(repo.str(), "HEAD")), std::nullopt);
    repo.commit_file("a.txt", "a\n", "one");
    repo.git({"tag", "light"});
    repo.git({"tag", "-a", "-m", "annotated", "heavy"});
    // Covers symbolic names, short and full refs, both kinds of tag, a peeled tag, a file's blob,
    // and two names that resolve to nothing.
    for (const std::string spec : {"HEAD", "main", "refs/heads/main", "refs/tags/light", "refs/tags/heavy",
                                   "refs/tags/heavy^{commit}", "HEAD:a.txt", "refs/heads/missing", "nothing"}) {
        const auto expected = repo.try_git({"rev-parse", "-q", "--verify", spec});
        std::optional<std::string> oracle;
        if (expected.exit_code == 0) {
            // Keeps the 40 hexadecimal digits of a SHA-1 id. When git finds nothing, oracle stays
            // empty and read_ref must be empty too.
            oracle = expected.output.substr(0, 40);
        }
        EXPECT_EQ(QVT_ASSERT_OK(backend().read_ref(repo.str(), spec)), oracle) << spec;
    }
    // The annotated tag must give the tag object's own id. Equal values would mean that read_ref
    // peels tags unasked.
    EXPECT_NE(QVT_ASSERT_OK(backend().read_ref(repo.str(), "refs/tags/heavy")),
              QVT_ASSERT_OK(backend().read_ref(repo.str(), "refs/tags/heavy^{commit}")));
}

TEST(GitRefs, IsAncestorIsStrict) {
    GitFixture repo;
    const std::string parent = repo.commit_file("a.txt", "a\n", "one");
    const std::string child = repo.commit_file("a.txt", "b\n", "two");
    EXPECT_TRUE(QVT_ASSERT_OK(backend().is_ancestor(repo.str(), parent, child)));
    EXPECT_FALSE(QVT_ASSERT_OK(backend().is_ancestor(repo.str(), child, parent)));
    // A commit is not its own ancestor here, whereas `git merge-base --is-ancestor` says yes for
    // two equal ids. Callers for whom equal commits are fine have to compare the ids themselves.
    EXPECT_FALSE(QVT_ASSERT_OK(backend().is_ancestor(repo.str(), child, child)));
    // A malformed id and a well-formed id of no object are both errors. Neither may be taken for a
    // plain "no".
    EXPECT_FALSE(backend().is_ancestor(repo.str(), "zz", child));
    EXPECT_FALSE(backend().is_ancestor(repo.str(), std::string(40, '1'), child));
}

// A shallow history ends, as git has it, at the commits its `shallow` file lists: what lies behind
// one is no ancestor of what lies after it, even where the objects are still there.
TEST(GitRefs, IsAncestorStopsWhereAShallowHistoryIsCut) {
    GitFixture repo;
    const std::string first = repo.commit_file("a.txt", "a\n", "one");
    const std::string cut = repo.commit_file("a.txt", "b\n", "two");
    const std::string tip = repo.commit_file("a.txt", "c\n", "three");
    // Without a `shallow` file the history is complete and the list is empty.
    EXPECT_EQ(QVT_ASSERT_OK(backend().shallow_commits(repo.str())), std::vector<std::string>{});
    // Replaces the whole file, so the lists written below do not add up.
    const auto write_shallow = [&](const std::string& text) {
        std::ofstream(repo.path() / ".git" / "shallow", std::ios::binary | std::ios::trunc) << text;
    };
    write_shallow(cut + "\n");
    EXPECT_EQ(QVT_ASSERT_OK(backend().shallow_commits(repo.str())), std::vector<std::string>{cut});
    // With the cut at the second commit, cut is still an ancestor of tip, but first is an ancestor
    // of neither. The last pair asks in the wrong direction. No pair holds equal ids, where git
    // and is_ancestor differ.
    for (const auto& [ancestor, descendant] : {std::pair{cut, tip}, std::pair{first, tip}, std::pair{first, cut},
                                               std::pair{tip, cut}}) {
        const bool oracle = repo.try_git({"merge-base", "--is-ancestor", ancestor, descendant}).exit_code == 0;
        EXPECT_EQ(QVT_ASSERT_OK(backend().is_ancestor(repo.str(), ancestor, descendant)), oracle)
            << ancestor << " " << descendant;
    }
    // Stated without git as well: the object of first is still present, and a walk that ignored
    // the cut would reach it and say true.
    EXPECT_FALSE(QVT_ASSERT_OK(backend().is_ancestor(repo.str(), first, tip)));
    // An unknown id stays an error in a shallow repository too.
    EXPECT_FALSE(backend().is_ancestor(repo.str(), std::string(40, '1'), tip));
    // tip is written twice and the order is arbitrary, while the answer is expected sorted and
    // without the repeat.
    write_shallow(tip + "\n" + cut + "\n" + tip + "\n");
    EXPECT_EQ(QVT_ASSERT_OK(backend().shallow_commits(repo.str())), (std::vector<std::string>{std::min(cut, tip),
                                                                                            std::max(cut, tip)}));
    // A line that is no id makes the call fail. Skipping it would pass a cut history off as
    // complete.
    write_shallow("not an id\n");
    EXPECT_FALSE(backend().shallow_commits(repo.str()));
}

// The merge bases of a history cut short are git's: of a criss-cross, both sides' commits, and
// never a common ancestor another one descends from.
TEST(GitRefs, MergeBasesOfAShallowHistoryAreGits) {
    GitFixture repo;
    repo.commit_file("a.txt", "a\n", "one");
    const std::string cut = repo.commit_file("a.txt", "b\n", "two");
    repo.commit_file("a.txt", "c\n", "base");
    repo.git({"checkout", "-q", "-b", "x"});
    const std::string x1 = repo.commit_file("x.txt", "x\n", "x1");
    // HEAD is at x1, so HEAD~1 is the commit "base", and y1 becomes a sibling of x1.
    repo.git({"checkout", "-q", "-b", "y", "HEAD~1"});
    const std::string y1 = repo.commit_file("y.txt", "y\n", "y1");
    // The two merges cross: y2 has the parents y1 and x1, and x2 has x1 and y1. Neither x1 nor y1
    // contains the other, so both are merge bases of x2 and y2.
    repo.git({"merge", "-q", "--no-ff", "-m", "y2", x1});
    const std::string y2 = repo.git({"rev-parse", "HEAD"}).substr(0, 40);
    repo.git({"checkout", "-q", "x"});
    repo.git({"merge", "-q", "--no-ff", "-m", "x2", y1});
    const std::string x2 = repo.git({"rev-parse", "HEAD"}).substr(0, 40);
    // Written after the history is made, so git builds the commits and merges on a complete
    // repository.
    std::ofstream(repo.path() / ".git" / "shallow", std::ios::binary | std::ios::trunc) << cut << "\n";
    const RepositoryPtr opened = QVT_ASSERT_OK(open_repo(repo.str()));
    const std::vector<std::string> shallow = QVT_ASSERT_OK(backend().shallow_commits(repo.str()));
    // The expected bases are x1 and y1 for the first pair, the commit "base" for the second, x1
    // for the third, where one side contains the other, and the cut itself for the last.
    for (const auto& [a, b] : {std::pair{x2, y2}, std::pair{x1, y1}, std::pair{x2, x1}, std::pair{cut, y2}}) {
        std::istringstream listed(repo.git({"merge-base", "--all", a, b}));
        std::vector<std::string> oracle{std::istream_iterator<std::string>(listed), {}};
        // The order git prints is not by id, while the function's answer is compared in ascending
        // order.
        std::sort(oracle.begin(), oracle.end());
        git_oid left{};
        git_oid right{};
        // Zero means the text was parsed. The function under test takes binary ids, unlike the
        // calls on backend().
        ASSERT_EQ(git_oid_fromstr(&left, a.c_str()), 0);
        ASSERT_EQ(git_oid_fromstr(&right, b.c_str()), 0);
        EXPECT_EQ(QVT_ASSERT_OK(merge_bases_within_cut(opened.get(), left, right, shallow)), oracle) << a << " " << b;
    }
}

TEST(GitRefs, ParseExistingCommitWantsCompleteLowercaseIds) {
    GitFixture repo;
    const std::string commit = repo.commit_file("a.txt", "a\n", "one");
    auto repository = QVT_ASSERT_OK(open_repo(repo.str()));
    // Turning the parsed id back into text must give the same 40 digits.
    EXPECT_EQ(oid_hex(QVT_ASSERT_OK(parse_existing_commit(repository.get(), commit))), commit);
    std::string upper = commit;
    for (char& c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    // One digit short, the right length in upper case, and one digit too long. Abbreviations git
    // itself would accept are refused, so a stored id names one commit for good.
    for (const std::string& bad : {commit.substr(0, 39), upper, commit + "0"}) {
        const auto refused = parse_existing_commit(repository.get(), bad);
        ASSERT_FALSE(refused) << bad;
        EXPECT_EQ(refused.error().message(), "commit id is not a complete lowercase id in the repository object format");
    }
    // The form is right but no such commit exists, and parsing must fail then too.
    EXPECT_FALSE(parse_existing_commit(repository.get(), std::string(40, 'a')));
}

}  // namespace
}  // namespace qvt::git::test
