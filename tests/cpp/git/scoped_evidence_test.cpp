/*
 * Exercises commits that record a given set of files on the workspace root's branch while the
 * user's own index and work tree stay as they were. The scoped tests pass an expected parent and
 * candidate bytes to the commit call, then hand the same inputs to verification and rollback,
 * which have to agree with what was committed. BusyRoot supplies a root with unfinished user work.
 * The last test covers the bootstrap variant, which takes its content from the index instead of
 * from supplied bytes. Results are checked through the git command line, and refusals by their
 * code or exact message.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "git/merge/scoped_support.hpp"
#include "git_test_env.hpp"

namespace qvt::git::test {
namespace {

// The clock the commits below are signed at.

using model::ErrorCode;
using qvt::test::GitFixture;

// The final newline is part of the message: verification further down refuses the same text with
// one newline more.
const std::string composition_message = "qvt: merge composition\n";

// The lock comes first although it sorts last, so a result in path order differs from the input
// order. The third file has no final newline, which covers content that does not end a line.
std::vector<GitCandidateFile> managed_candidates() {
    return {{"qvt.conf/qvt.lock.yml", "lock: 2\n"},
            {"qvt.conf/markers/merge-m1.yml", "marker: m1\n"},
            {"qvt.conf/markers/conf-integrity.yml", "abc"}};
}

// Byte order of the full paths is also the order in which git lists a tree recursively, so the
// result can be compared with diff-tree and ls-tree output directly.
std::vector<std::string> sorted_paths(const std::vector<GitCandidateFile>& files) {
    std::vector<std::string> paths;
    for (const auto& file : files) {
        paths.push_back(file.path);
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

// `git status --porcelain=v2` without the lines naming a path below qvt.conf/.
std::vector<std::string> status_outside_conf(const GitFixture& repo) {
    std::vector<std::string> kept;
    for (const std::string& line : lines_of(repo.git({"status", "--porcelain=v2", "--untracked-files=all"}))) {
        // The leading space ties the match to the start of the path field, so a path such as
        // "other/qvt.conf/x" would be kept.
        if (line.find(" qvt.conf/") == std::string::npos) {
            kept.push_back(line);
        }
    }
    return kept;
}

// A root with a committed manifest and lock, and a user's staged, unstaged and untracked work.
struct BusyRoot {
    GitFixture repo{"root"};
    std::string base;

    // Leaves notes.txt with three different contents: "one" in HEAD, "staged" in the index and
    // "staged then edited" on disk. A commit that used the index or the work tree by mistake would
    // show up in at least one of them.
    BusyRoot() {
        repo.write("qvt.conf/qvt.yml", "repos: []\n");
        repo.write("qvt.conf/qvt.lock.yml", "lock: 1\n");
        repo.write("notes.txt", "one\n");
        repo.write("todo.txt", "a\n");
        base = repo.commit_all("base");
        repo.write("notes.txt", "staged\n");
        repo.git({"add", "notes.txt"});
        repo.write("notes.txt", "staged then edited\n");
        repo.write("todo.txt", "unstaged\n");
        repo.write("scratch.txt", "untracked\n");
        // Edited on disk but not added, so the index still holds "lock: 1". The commit has to take
        // "lock: 2" from the candidates and leave this edit alone.
        repo.write("qvt.conf/qvt.lock.yml", "lock: user edit\n");
    }
};

TEST(ScopedEvidenceCommit, CommitsExactlyTheCandidatesAndLeavesTheUsersWorkAlone) {
    BusyRoot root;
    const GitFixture& repo = root.repo;
    const std::vector<std::string> status_before = status_outside_conf(repo);
    // write-tree turns the index into a tree and prints its id, which makes one string stand for
    // the staged content.
    const std::string index_tree_before = repo.git({"write-tree"});
    const auto candidates = managed_candidates();
    const Git2Repository git = backend();

    // The braces hold the commit HEAD is expected to be at, an optional attribution and the time
    // for the commit. An empty first value means that the branch is expected to have no commit
    // yet.
    const GitScopedCommitResult made =
        QVT_ASSERT_OK(git.commit_qvt_paths_checked(repo.str(), {root.base, std::nullopt, signed_at_ms}, candidates, composition_message));

    EXPECT_EQ(made.commit, repo.rev("HEAD"));
    EXPECT_EQ(made.tree, repo.rev("HEAD^{tree}"));
    EXPECT_EQ(repo.rev("HEAD^"), root.base);
    // Comparing the whole list shows both that each candidate was committed and that the staged
    // notes.txt was not.
    EXPECT_EQ(lines_of(repo.git({"diff-tree", "-r", "--name-only", "--no-commit-id", root.base, made.commit})),
              sorted_paths(candidates));
    for (const auto& candidate : candidates) {
        // The output of repo.git lacks the final newline, so it is put back where the candidate
        // has one. For "abc" nothing is added.
        EXPECT_EQ(repo.git({"cat-file", "blob", made.commit + ":" + candidate.path}) + (candidate.bytes.ends_with('\n') ? "\n" : ""),
                  candidate.bytes);
        // An ls-tree line begins with the six-digit mode.
        EXPECT_EQ(repo.git({"ls-tree", made.commit, candidate.path}).substr(0, 6), "100644");
    }
    // In a raw commit object the first blank line separates the headers from the message; adding 2
    // skips the two newlines found.
    EXPECT_EQ(repo.git({"cat-file", "commit", made.commit}).substr(repo.git({"cat-file", "commit", made.commit}).find("\n\n") + 2), "qvt: merge composition");
    EXPECT_EQ(repo.git({"reflog", "-1", "--format=%gs", "main"}), "qvt merge composition");
    // Candidate order, and the SHA-256 of "abc" as a fixed point.
    ASSERT_EQ(made.hashes.size(), 3U);
    EXPECT_EQ(made.hashes[0].path, "qvt.conf/markers/conf-integrity.yml");
    EXPECT_EQ(made.hashes[0].sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(made.hashes[2].path, "qvt.conf/qvt.lock.yml");

    EXPECT_EQ(status_outside_conf(repo), status_before);
    // The same id as before means that the candidates were not staged either: the index still
    // holds the old lock although HEAD has the new one.
    EXPECT_EQ(repo.git({"write-tree"}), index_tree_before);
    EXPECT_EQ(repo.git({"show", ":notes.txt"}), "staged");
    EXPECT_EQ(repo.git({"diff", "--", "todo.txt"}).find("+unstaged") != std::string::npos, true);

    const GitScopedCommitResult verified = QVT_ASSERT_OK(
        git.verify_qvt_paths_commit(repo.str(), {root.base, std::nullopt, signed_at_ms}, made.commit, candidates, composition_message));
    // Verification works from the commit id and the same inputs, and has to arrive at the same
    // commit, tree and hashes.
    EXPECT_EQ(verified, made);

    // Rollback gets the branch name and the commit to undo besides the original inputs, and puts
    // main back on the recorded parent.
    QVT_ASSERT_OK(git.rollback_qvt_paths_commit_checked(repo.str(), {root.base, std::nullopt, signed_at_ms}, "main", made.commit,
                                                        candidates, composition_message));
    EXPECT_EQ(repo.rev("HEAD"), root.base);
    EXPECT_EQ(repo.git({"reflog", "-1", "--format=%gs", "main"}), "qvt checked composition evidence rollback");
    EXPECT_EQ(status_outside_conf(repo), status_before);
    // In porcelain v2, ".M" means that the index equals HEAD and the work tree differs. That is
    // the state BusyRoot started with, so the user's lock edit has survived both commit and
    // rollback.
    EXPECT_EQ(repo.git({"status", "--porcelain=v2", "--", "qvt.conf/qvt.lock.yml"}).substr(0, 7), "1 .M N.");
    // Nothing left to roll back: the verification of the rolled-back commit now refuses.
    const auto again = git.rollback_qvt_paths_commit_checked(repo.str(), {root.base, std::nullopt, signed_at_ms}, "main",
                                                             made.commit, candidates, composition_message);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code(), ErrorCode::MergeDrift);
    EXPECT_EQ(repo.rev("HEAD"), root.base);
}

TEST(ScopedEvidenceCommit, ARootWithoutAConfiguredIdentityCommitsAsQvt) {
    BusyRoot root;
    // With name and email both removed from the repository's config, the name "qvt" has to come
    // from the commit code.
    root.repo.git({"config", "--unset", "user.name"});
    root.repo.git({"config", "--unset", "user.email"});
    const Git2Repository git = backend();
    const GitScopedCommitResult made = QVT_ASSERT_OK(git.commit_qvt_paths_checked(
        root.repo.str(), {root.base, std::nullopt, signed_at_ms}, managed_candidates(), composition_message));
    EXPECT_EQ(root.repo.git({"log", "-1", "--format=%an|%cn", made.commit}), "qvt|qvt");

    model::OperationAttribution attribution;
    // The time is in milliseconds and the offset in minutes: 1700000000000 becomes 1700000000
    // seconds, which is 22:13:20 UTC, and 60 minutes shift it to the 23:13:20 +0100 expected
    // below.
    attribution.git_author = model::GitObjectIdentity{"Ada", "ada@example.invalid", 1700000000000, 60};
    // main now stands at the first commit, so that one is the expected parent. The attribution
    // replaces the author only; the committer remains qvt.
    const auto second = QVT_ASSERT_OK(git.commit_qvt_paths_checked(
        root.repo.str(), {made.commit, attribution, signed_at_ms}, {{"qvt.conf/qvt.lock.yml", "lock: 3\n"}},
        composition_message));
    EXPECT_EQ(root.repo.git({"log", "-1", "--format=%an <%ae> %at %ai|%cn", second.commit}),
              "Ada <ada@example.invalid> 1700000000 2023-11-14 23:13:20 +0100|qvt");
}

TEST(ScopedEvidenceCommit, OnAnUnbornBranchMakesARootCommitAndRollbackLeavesTheBranchUnborn) {
    GitFixture repo("root");
    // This file is never added, and its text differs from the candidate for the same path. It has
    // to be on disk after the rollback as well.
    repo.write("qvt.conf/qvt.lock.yml", "worktree copy\n");
    const auto candidates = managed_candidates();
    const Git2Repository git = backend();
    const auto made = QVT_ASSERT_OK(git.commit_qvt_paths_checked(repo.str(), {std::nullopt, std::nullopt, signed_at_ms}, candidates, composition_message));
    // rev-list --parents prints a commit followed by its parents, so the id alone proves that
    // there are none.
    EXPECT_EQ(repo.git({"rev-list", "--parents", "-n", "1", made.commit}), made.commit);
    EXPECT_EQ(lines_of(repo.git({"ls-tree", "-r", "--name-only", made.commit})), sorted_paths(candidates));

    // The same commit recorded with a parent is not the composition commit.
    const auto with_parent = git.verify_qvt_paths_commit(repo.str(), {made.commit, std::nullopt, signed_at_ms}, made.commit,
                                                         candidates, composition_message);
    ASSERT_FALSE(with_parent);
    EXPECT_EQ(with_parent.error().message(), "root HEAD is not the recorded merge composition commit");

    // With no parent to return to, the branch has to lose its commit altogether. HEAD still names
    // main afterwards but resolves to nothing, which is different from being detached.
    QVT_ASSERT_OK(git.rollback_qvt_paths_commit_checked(repo.str(), {std::nullopt, std::nullopt, signed_at_ms}, "main", made.commit, candidates,
                                                        composition_message));
    const GitHeadState head = QVT_ASSERT_OK(git.head(repo.str()));
    EXPECT_EQ(head.branch, std::optional<std::string>("main"));
    EXPECT_FALSE(head.commit.has_value());
    EXPECT_FALSE(head.detached);
    EXPECT_TRUE(std::filesystem::exists(repo.path() / "qvt.conf/qvt.lock.yml"));
}

TEST(ScopedEvidenceCommit, RefusesAMovedOrDetachedBranchWithoutMovingIt) {
    BusyRoot root;
    const GitFixture& repo = root.repo;
    const Git2Repository git = backend();
    const auto candidates = managed_candidates();

    // The missing parent claims an unborn branch, while this root already has the base commit.
    const auto unborn_expected = git.commit_qvt_paths_checked(repo.str(), {std::nullopt, std::nullopt, signed_at_ms}, candidates, composition_message);
    ASSERT_FALSE(unborn_expected);
    EXPECT_EQ(unborn_expected.error().code(), ErrorCode::MergeDrift);
    EXPECT_EQ(unborn_expected.error().message(), "workspace root was expected to be unborn, observed " + root.base);

    // Commits the staged notes.txt as a user would, which moves main past root.base and makes that
    // expectation stale.
    repo.git({"commit", "-q", "-m", "user commit"});
    const std::string moved = repo.rev("HEAD");
    const auto stale = git.commit_qvt_paths_checked(repo.str(), {root.base, std::nullopt, signed_at_ms}, candidates, composition_message);
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().message(),
              "workspace root changed before scoped commit; expected " + root.base + ", observed " + moved);

    // HEAD stays on the same commit, and that commit is passed as the expected one below, so only
    // the missing branch can cause the refusal.
    repo.git({"checkout", "-q", "--detach"});
    const auto detached = git.commit_qvt_paths_checked(repo.str(), {moved, std::nullopt, signed_at_ms}, candidates, composition_message);
    ASSERT_FALSE(detached);
    EXPECT_EQ(detached.error().message(), "scoped root commit requires an attached local branch");
    EXPECT_EQ(repo.rev("main"), moved);
    EXPECT_EQ(repo.rev("HEAD"), moved);
}

TEST(ScopedEvidenceCommit, CandidateRulesRefuseBeforeAnythingIsWritten) {
    struct Case {
        std::vector<GitCandidateFile> candidates;
        std::string message;
        std::string refusal;
    };
    // The common end of the path messages. It begins with the closing quote, so a case supplies
    // the opening text and the path.
    const std::string normalized = "' must be a normalized repository-relative file below qvt.conf/";
    // The message with a NUL byte needs the constructor that takes a length: built from the
    // literal alone, the string would end after "m". The duplicate case puts another path between
    // the two equal ones, so comparing neighbours in input order would not find it.
    const std::vector<Case> cases = {
        {{}, "m", "scoped root commit requires at least one candidate file"},
        {{{"qvt.conf/a", "x"}}, std::string("m\0x", 3), "scoped root commit message contains a NUL byte"},
        {{{"qvt.conf", "x"}}, "m", "candidate path 'qvt.conf" + normalized},
        {{{"/qvt.conf/a", "x"}}, "m", "candidate path '/qvt.conf/a" + normalized},
        {{{"qvt.conf//a", "x"}}, "m", "candidate path 'qvt.conf//a" + normalized},
        {{{"qvt.conf/a/", "x"}}, "m", "candidate path 'qvt.conf/a/" + normalized},
        {{{"qvt.conf/./a", "x"}}, "m", "candidate path 'qvt.conf/./a" + normalized},
        {{{"qvt.conf/../a", "x"}}, "m", "candidate path 'qvt.conf/../a" + normalized},
        {{{"qvt.conf/.git/hooks", "x"}}, "m", "candidate path 'qvt.conf/.git/hooks" + normalized},
        {{{"other/qvt.conf", "x"}}, "m", "candidate path 'other/qvt.conf" + normalized},
        {{{"qvt.conf/a", "x"}, {"qvt.conf/b", "y"}, {"qvt.conf/a", "z"}}, "m",
         "duplicate scoped root candidate path 'qvt.conf/a'"},
    };
    // One root serves all cases, because a refused call must leave HEAD where it was. The check
    // after the loop confirms this.
    BusyRoot root;
    const Git2Repository git = backend();
    for (const Case& c : cases) {
        const auto result = git.commit_qvt_paths_checked(root.repo.str(), {root.base, std::nullopt, signed_at_ms}, c.candidates, c.message);
        ASSERT_FALSE(result) << c.refusal;
        EXPECT_EQ(result.error().code(), ErrorCode::InvalidRequest);
        EXPECT_EQ(result.error().message(), c.refusal);
    }
    EXPECT_EQ(root.repo.rev("HEAD"), root.base);

    // ".gitx" is an ordinary name, and the answer is in byte order of the paths.
    const std::vector<GitCandidateFile> unordered = {{"qvt.conf/b", "1"}, {"qvt.conf/.gitx", "2"}, {"qvt.conf/B", "3"}};
    // In ASCII "." is 0x2E, "B" is 0x42 and "b" is 0x62, which gives the order expected below. A
    // sort that ignored case would not separate the last two this way.
    const auto ordered = QVT_ASSERT_OK(merge::validate_scoped_candidates(unordered, "m"));
    ASSERT_EQ(ordered.size(), 3U);
    EXPECT_EQ(ordered[0]->path, "qvt.conf/.gitx");
    EXPECT_EQ(ordered[1]->path, "qvt.conf/B");
    EXPECT_EQ(ordered[2]->path, "qvt.conf/b");
}

TEST(ScopedEvidenceCommit, VerificationRefusesACommitThatIsNotExactlyTheRecordedOne) {
    BusyRoot root;
    GitFixture& repo = root.repo;
    const Git2Repository git = backend();
    const std::vector<GitCandidateFile> candidates = {{"qvt.conf/qvt.lock.yml", "lock: 2\n"}};
    // These inputs stay the same for each verification here, so a refusal comes from the message,
    // the bytes or the commit that was changed.
    const GitScopedCommitInputs from_base{root.base, std::nullopt, signed_at_ms};

    const auto made = QVT_ASSERT_OK(git.commit_qvt_paths_checked(repo.str(), from_base, candidates, composition_message));
    const auto trailing = git.verify_qvt_paths_commit(repo.str(), from_base, made.commit, candidates,
                                                      composition_message + "\n");
    ASSERT_FALSE(trailing);
    EXPECT_EQ(trailing.error().message(), "root HEAD is not the recorded merge composition commit");
    // The commit and its message are the right ones this time and only the bytes differ, so the
    // refusal names the tree and not the commit.
    const auto other_bytes = git.verify_qvt_paths_commit(repo.str(), from_base, made.commit,
                                                         {{"qvt.conf/qvt.lock.yml", "lock: 9\n"}}, composition_message);
    ASSERT_FALSE(other_bytes);
    EXPECT_EQ(other_bytes.error().code(), ErrorCode::MergeDrift);
    EXPECT_EQ(other_bytes.error().message(), "root composition candidate tree changed");

    // Commits made by git from the base: one that also removes another file, one whose candidate
    // has the right bytes but is executable.
    const auto git_commit_from_base = [&](const std::vector<std::string>& steps_args, const std::string& label) {
        // Each commit starts on a new branch at base. The -f throws away the staged and edited
        // files of BusyRoot, which would otherwise block the checkout or slip into the commit.
        repo.git({"checkout", "-q", "-f", "-B", label, root.base});
        repo.write("qvt.conf/qvt.lock.yml", "lock: 2\n");
        repo.git({"add", "qvt.conf/qvt.lock.yml"});
        // Runs after the lock is staged and before the commit, so the extra command can alter the
        // index that is about to be recorded.
        repo.git(steps_args);
        // Verbatim cleanup keeps git from altering the message. Parent and message then match the
        // record, and the tree is what remains to be refused.
        repo.git({"commit", "-q", "--cleanup=verbatim", "-m", composition_message});
        return repo.rev("HEAD");
    };
    // With --cached the file leaves the index but stays on disk. The commit holds the right lock
    // and, in addition, a deletion outside the candidates.
    const std::string removes_other = git_commit_from_base({"rm", "-q", "--cached", "todo.txt"}, "removes");
    const auto outside = git.verify_qvt_paths_commit(repo.str(), from_base, removes_other, candidates, composition_message);
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error().message(), "root composition candidate tree changed");
    const std::string executable =
        git_commit_from_base({"update-index", "--chmod=+x", "qvt.conf/qvt.lock.yml"}, "executable");
    const auto mode = git.verify_qvt_paths_commit(repo.str(), from_base, executable, candidates, composition_message);
    ASSERT_FALSE(mode);
    EXPECT_EQ(mode.error().message(), "root composition candidate tree changed");
}

TEST(ScopedBootstrapCommit, CommitsStagedBootstrapFilesOnceAndLeavesOtherStagedWork) {
    GitFixture repo("root");
    repo.write("README.md", "hello\n");
    const std::string base = repo.commit_all("base");
    repo.write("AGENTS.md", "agents\n");
    repo.write("qvt.conf/qvt.yml", "repos: []\n");
    repo.write("README.md", "staged readme\n");
    // All three files are staged, but README.md is not a bootstrap path and has to stay out of the
    // commit.
    repo.git({"add", "AGENTS.md", "qvt.conf/qvt.yml", "README.md"});
    const Git2Repository git = backend();
    const std::vector<std::string> paths = {"qvt.conf/qvt.yml", "AGENTS.md"};

    // The result is optional because there may be nothing to commit, as the second call shows.
    const auto made = QVT_ASSERT_OK(
        git.commit_bootstrap_paths_checked(repo.str(), {base, std::nullopt, signed_at_ms}, paths, "qvt: bootstrap\n"));
    ASSERT_TRUE(made.has_value());
    EXPECT_EQ(lines_of(repo.git({"diff-tree", "-r", "--name-only", "--no-commit-id", base, made->commit})),
              (std::vector<std::string>{"AGENTS.md", "qvt.conf/qvt.yml"}));
    EXPECT_EQ(repo.git({"reflog", "-1", "--format=%gs", "main"}), "qvt init --update --commit");
    // Only README.md still differs between index and HEAD, so the two committed files match in
    // both places.
    EXPECT_EQ(lines_of(repo.git({"diff", "--cached", "--name-only"})), std::vector<std::string>{"README.md"});

    const auto again = QVT_ASSERT_OK(
        git.commit_bootstrap_paths_checked(repo.str(), {made->commit, std::nullopt, signed_at_ms}, paths, "qvt: bootstrap\n"));
    EXPECT_FALSE(again.has_value());
    EXPECT_EQ(repo.rev("HEAD"), made->commit);

    // The prepare field is a git command run before the call; empty means none.
    struct Refusal {
        std::vector<std::string> paths;
        std::vector<std::string> prepare;
        ErrorCode code;
        std::string message;
    };
    // README.md is staged yet refused, because its name is not a managed one. AGENTS_QVT.md passes
    // the name check and fails later, since it is not in the index. The skip-worktree flag set on
    // AGENTS.md is not cleared, so the case after it uses the other path.
    const std::vector<Refusal> refusals = {
        {{"AGENTS.md", "AGENTS.md"}, {}, ErrorCode::InvalidRequest, "bootstrap commit requires unique managed bootstrap paths"},
        {{"README.md"}, {}, ErrorCode::InvalidRequest, "bootstrap commit requires unique managed bootstrap paths"},
        {{"AGENTS_QVT.md"}, {}, ErrorCode::MergeDrift, "bootstrap path is not staged: AGENTS_QVT.md"},
        {{"AGENTS.md"}, {"update-index", "--skip-worktree", "AGENTS.md"}, ErrorCode::MergeDrift,
         "bootstrap path is not an ordinary unsuppressed file: AGENTS.md"},
        {{"qvt.conf/qvt.yml"}, {"update-index", "--chmod=+x", "qvt.conf/qvt.yml"}, ErrorCode::MergeDrift,
         "bootstrap path is not an ordinary unsuppressed file: qvt.conf/qvt.yml"},
    };
    for (const Refusal& r : refusals) {
        if (!r.prepare.empty()) {
            repo.git(r.prepare);
        }
        const auto refused =
            git.commit_bootstrap_paths_checked(repo.str(), {made->commit, std::nullopt, signed_at_ms}, r.paths, "qvt: bootstrap\n");
        ASSERT_FALSE(refused) << r.message;
        EXPECT_EQ(refused.error().code(), r.code);
        EXPECT_EQ(refused.error().message(), r.message);
    }
    // None of the refusals has moved the branch.
    EXPECT_EQ(repo.rev("HEAD"), made->commit);
}

}  // namespace
}  // namespace qvt::git::test
