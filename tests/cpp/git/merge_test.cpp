/*
 * Drives merge, rebase and simulation calls of backend() against small repositories built with the
 * git command line, and checks commits, index, work tree and error texts afterwards. Many tests
 * run in two steps: a preparation that works out the expected outcome for a given target and
 * source, then an execution that takes that outcome back and applies it. Validation sits between
 * them and must refuse an outcome the repository no longer yields. Where git's own result matters,
 * a clone of the same history is merged or rebased by git first and its tree or conflicted paths
 * become the expectation. That clone has to be made before the tested call moves the branch.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "git/merge/merge_support.hpp"
#include "git/repository_support.hpp"
#include "git_test_env.hpp"
#include "support/temp_dir.hpp"

namespace qvt::git::test {
namespace {

// The clock the calls below sign and log at.

using model::ErrorCode;
using qvt::test::GitFixture;

// A repository on "main" with a base commit; `other` diverges from it.
struct Diverged {
    // The three ids are filled by build_diverged, not by the fixture. A test that commits to main
    // afterwards has to store the new tip in target itself, or the inputs built from this struct
    // name a commit the branch has left.
    GitFixture repo;
    std::string base;
    // Tip of main after the "ours" commit. It is the commit the merge calls expect the branch to
    // stand at, and it becomes the first parent of a merge.
    std::string target;
    // Tip of `other` after the "theirs" commit, the side merged in, which becomes the second
    // parent.
    std::string source;
};

// Builds base, then theirs on `other`, then ours on main, so both sides have base as their parent
// and HEAD ends on main with everything committed. An entry with empty contents in `ours` or
// `theirs` deletes the path; in `base_files` it would write an empty file. Paths a side does not
// list stay as in base, so {"gone.txt", ""} in `theirs` alone gives a deletion that only the
// source made.
void build_diverged(Diverged& d, const std::vector<std::pair<std::string, std::string>>& base_files,
                    const std::vector<std::pair<std::string, std::string>>& ours,
                    const std::vector<std::pair<std::string, std::string>>& theirs) {
    for (const auto& [file, contents] : base_files) {
        d.repo.write(file, contents);
    }
    // The base is committed before the branch is made, because `other` starts at this commit.
    // Without a shared commit the two sides would have no merge base.
    d.base = d.repo.commit_all("base");
    d.repo.git({"checkout", "-q", "-b", "other"});
    for (const auto& [file, contents] : theirs) {
        if (contents.empty()) {
            d.repo.remove(file);
        } else {
            d.repo.write(file, contents);
        }
    }
    d.source = d.repo.commit_all("theirs");
    // Going back to main puts the work tree at base again, so the changes of `other` do not leak
    // into the commit made next.
    d.repo.git({"checkout", "-q", "main"});
    for (const auto& [file, contents] : ours) {
        if (contents.empty()) {
            d.repo.remove(file);
        } else {
            d.repo.write(file, contents);
        }
    }
    d.target = d.repo.commit_all("ours");
}

// Names the ids recorded when the history was built, not the current tips. A test can therefore
// move main afterwards and still ask for the old target, which is how drift is provoked. The empty
// optional is the attribution, so signatures come from the repository's identity unless a test
// sets one.
GitPrepareMergeInputs prepare_inputs(const Diverged& d) {
    return GitPrepareMergeInputs{"main", d.target, d.source, std::nullopt, signed_at_ms};
}

// Takes the prepared merge by value and moves that copy into the inputs, so a caller passing a
// named variable keeps its own intact and can go on comparing against it after the execution.
GitExecutePreparedMergeInputs execute_inputs(const Diverged& d, GitPreparedMerge prepared) {
    return GitExecutePreparedMergeInputs{"main", d.target, d.source, std::move(prepared), signed_at_ms};
}

// What `git merge` makes of the same history, in a clone: the merged tree, or the conflicted
// paths when it stops.
struct OracleMerge {
    // Set only when git's merge succeeded, so an empty tree tells a caller that the merge stopped.
    std::string tree;
    // Sorted by bytes, so it can be compared directly with the conflict list of a result. Empty
    // when the merge was clean.
    std::vector<std::string> conflicts;
};

// Merges in a clone, so the repository under test keeps its branch, index and work tree. The clone
// checks out the branch HEAD names and sees the other one as origin/other, which means the result
// describes the history at the moment of the call: call it while main is still unmerged. Settings
// under .git, such as info/attributes, do not travel with a clone, so git merges here without
// them.
OracleMerge git_merge_oracle(const Diverged& d) {
    const std::filesystem::path copy = d.repo.dir().path() / "oracle";
    qvt::test::git_output({"clone", "-q", "--no-local", d.repo.str(), copy.string()});
    // The exit code is examined here because a merge that stops on conflicts ends with a nonzero
    // code, and that is one of the two expected outcomes.
    const auto result = qvt::test::run_git_command({"-C", copy.string(), "merge", "--no-edit", "-q", "origin/other"});
    OracleMerge oracle;
    if (result.exit_code == 0) {
        oracle.tree = qvt::test::git_output({"-C", copy.string(), "rev-parse", "HEAD^{tree}"});
    } else {
        // The filter U keeps unmerged paths only, so files git merged and staged beside the
        // conflict are left out.
        oracle.conflicts =
            lines_of(qvt::test::git_output({"-C", copy.string(), "diff", "--name-only", "--diff-filter=U"}));
        std::sort(oracle.conflicts.begin(), oracle.conflicts.end());
    }
    // The clone goes to a fixed path, and git refuses to clone into a directory that has contents.
    // Removing it lets a test ask for the merge more than once.
    std::filesystem::remove_all(copy);
    return oracle;
}

bool merge_head_exists(const GitFixture& repo) {
    return std::filesystem::exists(repo.path() / ".git" / "MERGE_HEAD");
}

// --- Classification and analysis ---------------------------------------------------------------

TEST(GitMergeAnalysis, ClassifiesBranchAgainstSourceAsGitWould) {
    Diverged d;
    build_diverged(d, {{"a.txt", "a\n"}}, {{"b.txt", "ours\n"}}, {{"c.txt", "theirs\n"}});
    // Moves main one commit past d.target. The history is now base, ours, ahead on main, with
    // `other` still leaving from base, and this one shape gives the three classes below.
    const std::string ahead = d.repo.commit_file("d.txt", "d\n", "ahead");
    // A branch left at the older commit has nothing of its own, so merging `ahead` into it needs
    // no merge commit.
    d.repo.git({"branch", "behind", d.target});
    d.repo.git({"branch", "ahead", ahead});
    struct Case {
        std::string branch;
        std::string source;
        GitMergeClass expected;
    };
    const Case cases[] = {
        {"main", ahead, GitMergeClass::UpToDate},     // the same commit
        {"main", d.target, GitMergeClass::UpToDate},  // the branch already contains the source
        {"behind", ahead, GitMergeClass::FastForward},
        {"main", "other", GitMergeClass::TrueMerge},  // a revision, resolved to its commit
    };
    // The reported target and source are compared with what git resolves, so a source given as
    // "other" must come back as a commit id. The two flags must follow from the class: a
    // fast-forward and an up-to-date pair both give true_merge false and no_merge_commit_needed
    // true.
    for (const Case& c : cases) {
        const GitMergeAnalysis analysis = QVT_ASSERT_OK(backend().merge_analysis(d.repo.str(), c.branch, c.source));
        EXPECT_EQ(analysis.merge_class, c.expected) << c.branch << " " << c.source;
        EXPECT_EQ(analysis.branch, c.branch);
        EXPECT_EQ(analysis.target, d.repo.rev(c.branch));
        EXPECT_EQ(analysis.source, d.repo.rev(c.source));
        EXPECT_EQ(analysis.true_merge, c.expected == GitMergeClass::TrueMerge);
        EXPECT_EQ(analysis.no_merge_commit_needed, !analysis.true_merge);
    }
}

// An orphan branch starts with a commit that has no parent, so main and lonely share no ancestor.
// The analysis and the preparation are separate entry points and must refuse such a pair with the
// same code and text. For a branch that does not exist only the code is checked.
TEST(GitMergeAnalysis, RefusesUnrelatedHistoriesAndMissingBranch) {
    GitFixture repo;
    repo.commit_file("a.txt", "a\n", "one");
    repo.git({"checkout", "-q", "--orphan", "lonely"});
    repo.commit_file("b.txt", "b\n", "unrelated");
    repo.git({"checkout", "-q", "main"});
    const auto unrelated = backend().merge_analysis(repo.str(), "main", "lonely");
    ASSERT_FALSE(unrelated);
    expect_error(unrelated.error(), ErrorCode::GitCommandFailed, "target and source do not share a merge base");

    GitPrepareMergeInputs inputs{"main", repo.rev("main"), repo.rev("lonely"), std::nullopt, signed_at_ms};
    const auto prepared = backend().prepare_merge_upstream_checked(repo.str(), inputs);
    ASSERT_FALSE(prepared);
    expect_error(prepared.error(), ErrorCode::GitCommandFailed, "target and source do not share a merge base");

    const auto missing = backend().merge_analysis(repo.str(), "nope", "main");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code(), ErrorCode::GitCommandFailed);
}

// Revisions that resolve to no commit are refused in the system's words, naming the revision:
// never libgit2's "unimplemented", a peel's "git_object_t" or "Invalid pattern".
TEST(GitMergeAnalysis, RefusesOddRevisionsNamingThem) {
    GitFixture repo;
    repo.commit_file("f.txt", "f\n", "one");
    repo.git({"branch", "feature"});
    // An annotated tag whose object is a tree: the name resolves, but following the tag ends at
    // something other than a commit. It checks that such a name is reported as "not a commit" and
    // not as "not found".
    repo.git({"tag", "-a", "-m", "a tree", "tree-tag", "HEAD^{tree}"});
    // 4U << 20 is 4194304 bytes. The message may show only the first 200 of them, followed by the
    // full length. With ":f.txt" appended the revision has 6 bytes more, hence the 4194310 in the
    // last case, while the 200 bytes shown stay the same.
    const std::string huge(4U << 20, 'x');
    const std::string huge_shown = std::string(200, 'x') + "… (4194304 bytes)";
    const std::pair<std::string, std::string> cases[] = {
        {":", "invalid revision ':'"},
        {"::", "invalid revision '::'"},
        {":f.txt", "invalid revision ':f.txt'"},
        {":0:f.txt", "invalid revision ':0:f.txt'"},
        {"feature:", "revision 'feature:' is not a commit"},  // the tree of feature
        {"HEAD:", "revision 'HEAD:' is not a commit"},
        {"feature^{tree}", "revision 'feature^{tree}' is not a commit"},
        {"HEAD:f.txt", "revision 'HEAD:f.txt' is not a commit"},  // a blob
        {"tree-tag", "revision 'tree-tag' is not a commit"},      // a tag of a tree
        {"HEAD@{-1}", "invalid revision 'HEAD@{-1}'"},
        {"@{-0}", "invalid revision '@{-0}'"},
        {"@{-1}", "revision '@{-1}' not found"},  // no branch was checked out before
        {"nope", "revision 'nope' not found"},
        {"ab", "revision 'ab' is ambiguous"},  // too short to name one object
        {huge, "invalid revision '" + huge_shown + "'"},
        {huge + ":f.txt", "invalid revision '" + huge_shown.substr(0, 200) + "… (4194310 bytes)'"},
    };
    for (const auto& [revision, text] : cases) {
        // Keeps a failing assertion readable: the two huge revisions would otherwise print
        // megabytes.
        const std::string shown = revision.substr(0, 40);
        const auto analysis = backend().merge_analysis(repo.str(), "main", revision);
        ASSERT_FALSE(analysis) << shown;
        EXPECT_EQ(analysis.error().code(), ErrorCode::GitCommandFailed) << shown;
        EXPECT_EQ(analysis.error().message(), text) << shown;
        // The reads of a ref a family import makes name an unreadable revision the same way.
        if (text.starts_with("invalid")) {
            const auto read = backend().read_ref(repo.str(), revision);
            ASSERT_FALSE(read) << shown;
            EXPECT_EQ(read.error().message(), text) << shown;
        }
    }

    // A failure of the repository itself keeps libgit2's reason, with a long revision in it bounded.
    std::string deep = "refs/heads/";
    // Each round adds two bytes, so the ref is 11 + 200 + 1 = 212 bytes long, just past the 200
    // that a message shows. The expected text therefore ends in "(212 bytes)".
    for (int level = 0; level < 100; ++level) {
        deep += "d/";
    }
    deep += "x";
    // Written straight into .git, since git would not create a ref with such contents. The ref
    // file exists and is found, so the failure comes from reading it and not from a missing
    // revision.
    repo.write(".git/" + deep, "not an object id\n");
    const auto corrupt = backend().merge_analysis(repo.str(), "main", deep);
    ASSERT_FALSE(corrupt);
    EXPECT_EQ(corrupt.error().message(), "corrupted loose reference file: " + deep.substr(0, 200) + "… (" +
                                             std::to_string(deep.size()) + " bytes)");
}

// --- Prepared merges executed against git's own merge -----------------------------------------

TEST(GitPreparedMergeExecution, CleanTrueMergeGivesGitsTree) {
    Diverged d;
    build_diverged(d, {{"a.txt", "1\n2\n3\n4\n5\n6\n7\n8\n"}, {"gone.txt", "x\n"}},
                   {{"a.txt", "one\n2\n3\n4\n5\n6\n7\n8\n"}, {"ours.txt", "o\n"}},
                   {{"a.txt", "1\n2\n3\n4\n5\n6\n7\neight\n"}, {"gone.txt", ""}, {"dir/theirs.txt", "t\n"}});
    // Taken before the execution, which moves main: a clone made later would already contain the
    // merge.
    const OracleMerge oracle = git_merge_oracle(d);
    ASSERT_FALSE(oracle.tree.empty());

    const GitPreparedMerge prepared =
        QVT_ASSERT_OK(backend().prepare_merge_upstream_checked(d.repo.str(), prepare_inputs(d)));
    ASSERT_EQ(prepared.kind, GitPreparedMergeKind::Commit);
    // The preparation already holds the id of the merged tree, although main has not moved yet.
    // That recorded id is what later validation compares with a merge computed again.
    EXPECT_EQ(prepared.commit->tree_oid, oracle.tree);
    EXPECT_EQ(prepared.commit->author.name, "Fixture User");
    QVT_ASSERT_OK(
        backend().validate_prepared_merge_upstream_state(d.repo.str(), "main", d.target, d.source, prepared));

    // The same intent with another tree, or of another class, no longer matches.
    GitPreparedCommit other_tree = *prepared.commit;
    // The target's own tree is a real object in this repository, so the refusal below is about the
    // tree being a different one, not about it being absent.
    other_tree.tree_oid = d.repo.rev(d.target + "^{tree}");
    // One stale intent for each way the repeated merge can disagree: same class but another tree,
    // a conflict that is now clean, and an intent for a pair that needs no merge commit. The code
    // tells the caller that the recorded intent needs recovery, and the text after the prefix
    // names the difference.
    for (const auto& [stale, text] :
         std::vector<std::pair<GitPreparedMerge, std::string>>{
             {GitPreparedMerge::merge_commit(other_tree), "clean merge tree changed after intent persistence"},
             {GitPreparedMerge::conflict(), "prepared conflict merge is now clean"},
             {GitPreparedMerge::up_to_date(), "true-merge result class changed"}}) {
        const auto refused =
            backend().validate_prepared_merge_upstream_state(d.repo.str(), "main", d.target, d.source, stale);
        ASSERT_FALSE(refused) << text;
        expect_error(refused.error(), ErrorCode::MergeRecoveryRequired,
                     "prepared merge intent no longer matches the repository: " + text);
    }

    const GitIntegrateResult result = QVT_ASSERT_OK(
        backend().execute_prepared_merge_upstream_checked(d.repo.str(), execute_inputs(d, prepared), "merge other"));
    EXPECT_TRUE(result.conflicts.empty());
    ASSERT_TRUE(result.head);
    EXPECT_EQ(*result.head, d.repo.rev("main"));
    EXPECT_EQ(d.repo.rev("HEAD^{tree}"), oracle.tree);
    // Parent order is part of the result: the branch's old tip comes first and the merged commit
    // second. Tools that follow first parents, and the commit_matches checks below, depend on it.
    EXPECT_EQ(d.repo.rev("HEAD^1"), d.target);
    EXPECT_EQ(d.repo.rev("HEAD^2"), d.source);
    EXPECT_EQ(d.repo.git({"log", "-1", "--format=%B"}), "merge other");
    EXPECT_EQ(d.repo.git({"reflog", "-1", "--format=%gs", "refs/heads/main"}), "qvt merge");
    EXPECT_EQ(d.repo.git({"status", "--porcelain"}), "");
    ASSERT_TRUE(result.settled);
    // The result carries the head, state and status read after the change. They must equal a fresh
    // reading, so a caller can use them without reading the repository again.
    EXPECT_EQ(*result.settled, (GitSettledRead{backend().head(d.repo.str()).value(), GitRepositoryState::None,
                                               backend().status(d.repo.str()).value()}));
    EXPECT_EQ(qvt::test::read_file(d.repo.path() / "dir" / "theirs.txt"), "t\n");
    EXPECT_FALSE(std::filesystem::exists(d.repo.path() / "gone.txt"));

    // The commit is recognised afterwards, field by field.
    EXPECT_TRUE(QVT_ASSERT_OK(
        backend().commit_matches_merge(d.repo.str(), *result.head, d.target, d.source, "merge other")));
    EXPECT_TRUE(QVT_ASSERT_OK(backend().commit_matches_prepared_merge(d.repo.str(), *result.head, d.target, d.source,
                                                                      "merge other", *prepared.commit)));
    // A committer time one second later is enough to make the commit a different one, so the
    // comparison with a prepared commit covers the signatures and not just parents, message and
    // tree.
    GitPreparedCommit later = *prepared.commit;
    later.committer.time_seconds += 1;
    EXPECT_FALSE(QVT_ASSERT_OK(backend().commit_matches_prepared_merge(d.repo.str(), *result.head, d.target,
                                                                       d.source, "merge other", later)));
    // With target and source exchanged the parents are the same two commits in the wrong order,
    // which must not count as a match.
    EXPECT_FALSE(QVT_ASSERT_OK(
        backend().commit_matches_merge(d.repo.str(), *result.head, d.source, d.target, "merge other")));
    // A malformed id, and below it a well-formed one that names no object here, both give a plain
    // false and no error. QVT_ASSERT_OK would fail the test if either came back as a failure.
    EXPECT_FALSE(QVT_ASSERT_OK(
        backend().commit_matches_merge(d.repo.str(), "not-an-id", d.target, d.source, "merge other")));
    EXPECT_FALSE(QVT_ASSERT_OK(backend().commit_matches_merge(d.repo.str(), std::string(40, 'a'), d.target,
                                                              d.source, "merge other")));
}

// main stays at base while `other` is one commit ahead, so the pair can be fast-forwarded. The
// same pair is prepared twice, once with a merge commit forced and once without, and both intents
// are executed, each on its own branch.
TEST(GitPreparedMergeExecution, FastForwardUpToDateAndForcedMergeCommit) {
    GitFixture repo;
    const std::string base = repo.commit_file("a.txt", "a\n", "one");
    repo.git({"checkout", "-q", "-b", "other"});
    const std::string tip = repo.commit_file("a.txt", "b\n", "two");
    repo.git({"checkout", "-q", "main"});

    GitPrepareMergeInputs same{"main", base, base, std::nullopt, signed_at_ms};
    // The last argument asks for a merge commit even where none is needed. With source equal to
    // target there is nothing to merge, so the flag has no effect and the answer is still up to
    // date.
    EXPECT_EQ(QVT_ASSERT_OK(backend().prepare_merge_upstream_mode_checked(repo.str(), same, true)),
              GitPreparedMerge::up_to_date());
    const GitIntegrateResult nothing = QVT_ASSERT_OK(backend().execute_prepared_merge_upstream_checked(
        repo.str(), {"main", base, base, GitPreparedMerge::up_to_date(), signed_at_ms}, "m"));
    // What the check after the change read is handed back, and it is what a fresh read finds.
    const auto read_now = [&] {
        // The state is written as None and not read, so this helper fits only moments when no
        // merge or rebase is under way. The .value() calls expect the reads to succeed.
        return GitSettledRead{backend().head(repo.str()).value(), GitRepositoryState::None,
                              backend().status(repo.str()).value()};
    };
    EXPECT_EQ(nothing, (GitIntegrateResult{{}, base, read_now()}));

    GitPrepareMergeInputs inputs{"main", base, tip, std::nullopt, signed_at_ms};
    const GitPreparedMerge forced = QVT_ASSERT_OK(backend().prepare_merge_upstream_mode_checked(repo.str(), inputs, true));
    ASSERT_EQ(forced.kind, GitPreparedMergeKind::Commit);
    // The target has no changes of its own, so the forced merge commit must carry exactly the tree
    // of the source tip.
    EXPECT_EQ(forced.commit->tree_oid, repo.rev(tip + "^{tree}"));

    GitPreparedCommit wrong_tree = *forced.commit;
    wrong_tree.tree_oid = repo.rev(base + "^{tree}");
    // For a pair that can be fast-forwarded, a recorded commit is accepted only with the source's
    // tree. The first intent has base's tree and is told so; the other two are of a kind that
    // cannot come from this pair and get the class message instead.
    for (const auto& [stale, text] : std::vector<std::pair<GitPreparedMerge, std::string>>{
             {GitPreparedMerge::merge_commit(wrong_tree), "forced merge-commit tree does not match the source tree"},
             {GitPreparedMerge::conflict(), "fast-forward result class changed"},
             {GitPreparedMerge::up_to_date(), "fast-forward result class changed"}}) {
        const auto refused = backend().validate_prepared_merge_upstream_state(repo.str(), "main", base, tip, stale);
        ASSERT_FALSE(refused) << text;
        expect_error(refused.error(), ErrorCode::MergeRecoveryRequired,
                     "prepared merge intent no longer matches the repository: " + text);
    }
    // Here target and source are both base, so only an up-to-date intent would fit. A fast-forward
    // recorded for them is refused even though carrying it out would move nothing.
    const auto not_up_to_date =
        backend().validate_prepared_merge_upstream_state(repo.str(), "main", base, base, GitPreparedMerge::fast_forward());
    ASSERT_FALSE(not_up_to_date);
    expect_error(not_up_to_date.error(), ErrorCode::MergeRecoveryRequired,
                 "prepared merge intent no longer matches the repository: up-to-date result class changed");

    const GitPreparedMerge plain = QVT_ASSERT_OK(backend().prepare_merge_upstream_checked(repo.str(), inputs));
    EXPECT_EQ(plain, GitPreparedMerge::fast_forward());
    const GitIntegrateResult moved = QVT_ASSERT_OK(
        backend().execute_prepared_merge_upstream_checked(repo.str(), {"main", base, tip, plain, signed_at_ms}, "m"));
    // After a fast-forward the head is the source commit itself, because no new commit is made.
    // read_now() runs after the execution, so it describes the branch at its new place.
    EXPECT_EQ(moved, (GitIntegrateResult{{}, tip, read_now()}));
    ASSERT_TRUE(moved.settled);
    EXPECT_EQ(moved.settled->head.commit, tip);
    EXPECT_EQ(repo.rev("main"), tip);
    EXPECT_EQ(qvt::test::read_file(repo.path() / "a.txt"), "b\n");
    EXPECT_EQ(repo.git({"reflog", "-1", "--format=%gs", "refs/heads/main"}), "qvt fast-forward");

    // The forced variant on a second branch at the old base.
    repo.git({"checkout", "-q", "-b", "forced", base});
    // The intent was prepared on main, yet it fits this branch: the branch name is given to the
    // execution separately, and target and source are the same ids. The branch has to start at
    // base, since the expected target must be its current tip; main has already moved on to tip.
    const GitIntegrateResult committed = QVT_ASSERT_OK(
        backend().execute_prepared_merge_upstream_checked(repo.str(), {"forced", base, tip, forced, signed_at_ms}, "forced merge"));
    ASSERT_TRUE(committed.head);
    EXPECT_EQ(repo.rev("forced^1"), base);
    EXPECT_EQ(repo.rev("forced^2"), tip);
    EXPECT_EQ(repo.rev("forced^{tree}"), repo.rev(tip + "^{tree}"));
    EXPECT_EQ(repo.git({"reflog", "-1", "--format=%gs", "refs/heads/forced"}), "qvt merge");
}

TEST(GitPreparedMergeExecution, AConflictStopsWithTheFilesItsContentMergeSettledMergedAsGitMergesThem) {
    // merged.txt is changed by both sides on different lines: the stop beside a.txt's conflict
    // merges its contents and stages it, as git does; a stop whose every content merge conflicts
    // writes the same conflicted texts.
    for (const bool settled : {true, false}) {
        SCOPED_TRACE(settled ? "a content merge settles merged.txt" : "every content merge conflicts");
        Diverged d;
        const std::string theirs_merged = settled ? "1\n2\n3\n4\n5\n6 theirs\n" : "1 theirs\n2\n3\n4\n5\n6\n";
        build_diverged(d, {{"a.txt", "base\n"}, {"merged.txt", "1\n2\n3\n4\n5\n6\n"}},
                       {{"a.txt", "ours\n"}, {"merged.txt", "1 ours\n2\n3\n4\n5\n6\n"}},
                       {{"a.txt", "theirs\n"}, {"merged.txt", theirs_merged}});
        const OracleMerge oracle = git_merge_oracle(d);
        const Git2Repository git = backend();
        const GitPreparedMerge prepared = QVT_ASSERT_OK(git.prepare_merge_upstream_checked(d.repo.str(), prepare_inputs(d)));
        ASSERT_EQ(prepared, GitPreparedMerge::conflict());
        const GitIntegrateResult result =
            QVT_ASSERT_OK(git.execute_prepared_merge_upstream_checked(d.repo.str(), execute_inputs(d, prepared), "m"));
        EXPECT_EQ(result.conflicts, oracle.conflicts);
        const std::vector<std::string> expected =
            settled ? std::vector<std::string>{"a.txt"} : std::vector<std::string>{"a.txt", "merged.txt"};
        EXPECT_EQ(result.conflicts, expected);
        // ls-files -u prints one line for each stage of an unmerged path: base, ours and theirs
        // make three. A path that was merged and staged has only stage 0 and prints nothing.
        EXPECT_EQ(lines_of(d.repo.git({"ls-files", "-u", "merged.txt"})).size(), settled ? 0U : 3U);
        if (settled) {
            // The staged blob and the file on disk must hold the same merge. The expected text has
            // no final newline here while the file's has one, because the output of a git command
            // is compared without it.
            EXPECT_EQ(d.repo.git({"show", ":0:merged.txt"}), "1 ours\n2\n3\n4\n5\n6 theirs");
            EXPECT_EQ(qvt::test::read_file(d.repo.path() / "merged.txt"), "1 ours\n2\n3\n4\n5\n6 theirs\n");
        } else {
            EXPECT_NE(qvt::test::read_file(d.repo.path() / "merged.txt").find("<<<<<<< HEAD\n1 ours\n"),
                      std::string::npos);
        }
        // The search stops right after the closing marker, so the label behind it is not checked
        // here. The test with the longest name compares the whole file, label included.
        EXPECT_NE(qvt::test::read_file(d.repo.path() / "a.txt").find("<<<<<<< HEAD\nours\n=======\ntheirs\n>>>>>>> "),
                  std::string::npos);
    }
}

// The paths are written out of order and include A.txt beside a.txt: byte order puts the capital
// first (65 before 97), which an order ignoring case would not guarantee. The two names also mean
// this test needs a file system that tells case apart. clean.txt changes only in the source, so it
// must be merged during the stop.
TEST(GitPreparedMergeExecution, ConflictStopsWithPathsInByteOrderAndNativeMergeState) {
    Diverged d;
    build_diverged(d, {{"b.txt", "base\n"}, {"a.txt", "base\n"}, {"A.txt", "base\n"}, {"clean.txt", "c\n"}},
                   {{"b.txt", "ours\n"}, {"a.txt", "ours\n"}, {"A.txt", "ours\n"}},
                   {{"b.txt", "theirs\n"}, {"a.txt", "theirs\n"}, {"A.txt", "theirs\n"}, {"clean.txt", "t\n"}});
    const OracleMerge oracle = git_merge_oracle(d);
    ASSERT_EQ(oracle.conflicts, (std::vector<std::string>{"A.txt", "a.txt", "b.txt"}));

    const GitPreparedMerge prepared =
        QVT_ASSERT_OK(backend().prepare_merge_upstream_checked(d.repo.str(), prepare_inputs(d)));
    EXPECT_EQ(prepared, GitPreparedMerge::conflict());
    // The simulation is given two commits and no branch. It must list the same paths as git's
    // merge, and it must leave the repository as it was, since the execution below still expects
    // main at d.target and a clean work tree.
    const GitMergeSimulation simulated = QVT_ASSERT_OK(backend().merge_simulate(d.repo.str(), d.target, d.source));
    EXPECT_EQ(simulated.conflicts, oracle.conflicts);

    const GitIntegrateResult result = QVT_ASSERT_OK(
        backend().execute_prepared_merge_upstream_checked(d.repo.str(), execute_inputs(d, prepared), "m"));
    EXPECT_EQ(result.conflicts, oracle.conflicts);
    // A stop is a successful call with conflicts and no head. Callers have to look at these two
    // fields, not at the call's success, to know whether a commit was made.
    EXPECT_FALSE(result.head);
    EXPECT_EQ(d.repo.rev("main"), d.target);
    EXPECT_EQ(d.repo.rev("HEAD"), d.target);
    // MERGE_HEAD is what lets git itself, or a later commit_merge_resolution, continue this merge.
    // It holds the source's id and a newline, as git writes it.
    EXPECT_EQ(qvt::test::read_file(d.repo.path() / ".git" / "MERGE_HEAD"), d.source + "\n");
    EXPECT_EQ(qvt::test::read_file(d.repo.path() / "clean.txt"), "t\n");
    EXPECT_EQ(QVT_ASSERT_OK(backend().repository_state(d.repo.str())), GitRepositoryState::Merge);
    const auto state = QVT_ASSERT_OK(backend().merge_state(d.repo.str()));
    ASSERT_TRUE(state);
    EXPECT_EQ(*state, (GitNativeMergeState{d.source, oracle.conflicts}));
    // The stop's own check, read right after it, is what a fresh reading of the stop finds.
    ASSERT_TRUE(result.settled);
    // For a stop, the settled reading also includes the conflict snapshot, which is taken for the
    // same target and source that a later continue or abort names.
    EXPECT_EQ(*result.settled,
              (GitSettledRead{backend().head(d.repo.str()).value(), GitRepositoryState::Merge,
                              backend().status(d.repo.str()).value(),
                              backend().merge_conflict_snapshot(d.repo.str(), {d.target, d.source}).value()}));
    EXPECT_EQ(result.settled->conflict->files.size(), 3U);

    // A merge in progress refuses every further preparation and analysis.
    const auto refused = backend().prepare_merge_upstream_checked(d.repo.str(), prepare_inputs(d));
    ASSERT_FALSE(refused);
    expect_error(refused.error(), ErrorCode::GitCommandFailed,
                 "repository has an integration operation in progress: Merge");

    // Resolving and staging everything lets the unchecked resolution commit finish it.
    const auto unresolved = backend().commit_merge_resolution(d.repo.str(), "resolved", signed_at_ms);
    ASSERT_FALSE(unresolved);
    expect_error(unresolved.error(), ErrorCode::GitCommandFailed,
                 "cannot commit merge resolution while index has conflicts");
    for (const std::string file : {"A.txt", "a.txt", "b.txt"}) {
        d.repo.write(file, "resolved\n");
    }
    // Staging a resolved file replaces its three stages with one entry. That empties the list of
    // conflicted paths, but the merge stays in progress until it is committed, which is why
    // merge_state below still has a value.
    d.repo.git({"add", "-A"});
    const auto staged = QVT_ASSERT_OK(backend().merge_state(d.repo.str()));
    ASSERT_TRUE(staged);
    EXPECT_TRUE(staged->conflict_paths.empty());
    // This call receives no source id, so the second parent comes from MERGE_HEAD. Afterwards that
    // file must be gone, or the repository would still count as being in a merge.
    const std::string commit = QVT_ASSERT_OK(backend().commit_merge_resolution(d.repo.str(), "resolved", signed_at_ms));
    EXPECT_EQ(d.repo.rev("main"), commit);
    EXPECT_EQ(d.repo.rev("HEAD^1"), d.target);
    EXPECT_EQ(d.repo.rev("HEAD^2"), d.source);
    EXPECT_FALSE(merge_head_exists(d.repo));
    EXPECT_FALSE(QVT_ASSERT_OK(backend().merge_state(d.repo.str())));
    EXPECT_EQ(d.repo.git({"status", "--porcelain"}), "");
}

// A name of 255 bytes, the most a file system takes, is written in conflict as git writes it: no
// helper file beside it, whose name would be longer, stands in the way.
TEST(GitPreparedMergeExecution, ConflictOnTheLongestNameIsWrittenAsGitWritesIt) {
    // 251 + 4 = 255 bytes. The limit applies to one path component, so the copy under dir/ is also
    // allowed, although its whole path is longer.
    const std::string longest = std::string(251, 'n') + ".txt";
    Diverged d;
    build_diverged(d, {{longest, "base\n"}, {"dir/" + longest, "base\n"}},
                   {{longest, "ours\n"}, {"dir/" + longest, "ours\n"}},
                   {{longest, "theirs\n"}, {"dir/" + longest, "theirs\n"}});
    const OracleMerge oracle = git_merge_oracle(d);
    // The path in the directory comes first because 'd' sorts before 'n'.
    ASSERT_EQ(oracle.conflicts, (std::vector<std::string>{"dir/" + longest, longest}));
    const GitPreparedMerge prepared =
        QVT_ASSERT_OK(backend().prepare_merge_upstream_checked(d.repo.str(), prepare_inputs(d)));
    const GitIntegrateResult result = QVT_ASSERT_OK(
        backend().execute_prepared_merge_upstream_checked(d.repo.str(), execute_inputs(d, prepared), "m"));
    EXPECT_EQ(result.conflicts, oracle.conflicts);
    // As libgit2 writes a conflict on a short name.
    Diverged short_named;
    // A second repository with a short name fixes the expected text: the two sides between
    // markers, with the full source id as the closing label. The long names must give the same
    // text, each with the source of its own repository.
    build_diverged(short_named, {{"s.txt", "base\n"}}, {{"s.txt", "ours\n"}}, {{"s.txt", "theirs\n"}});
    const GitPreparedMerge short_prepared =
        QVT_ASSERT_OK(backend().prepare_merge_upstream_checked(short_named.repo.str(), prepare_inputs(short_named)));
    QVT_ASSERT_OK(backend().execute_prepared_merge_upstream_checked(
        short_named.repo.str(), execute_inputs(short_named, short_prepared), "m"));
    EXPECT_EQ(qvt::test::read_file(short_named.repo.path() / "s.txt"),
              "<<<<<<< HEAD\nours\n=======\ntheirs\n>>>>>>> " + short_named.source + "\n");
    EXPECT_EQ(qvt::test::read_file(d.repo.path() / longest),
              "<<<<<<< HEAD\nours\n=======\ntheirs\n>>>>>>> " + d.source + "\n");
    EXPECT_EQ(qvt::test::read_file(d.repo.path() / "dir" / longest),
              "<<<<<<< HEAD\nours\n=======\ntheirs\n>>>>>>> " + d.source + "\n");
    EXPECT_EQ(lines_of(d.repo.git({"diff", "--name-only", "--diff-filter=U"})),
              (std::vector<std::string>{"dir/" + longest, longest}));
    // UU means changed on both sides. Untracked files are listed too, so a helper file left beside
    // the conflict would show up as an extra line and fail the comparison.
    EXPECT_EQ(d.repo.git({"status", "--porcelain", "--untracked-files=all"}),
              "UU dir/" + longest + "\nUU " + longest);

    // And it is aborted back to where it stood.
    const GitMergeRecoveryInputs stopped{d.target, d.source};
    // The abort is given the snapshot of the stop just read together with the same target and
    // source, so it is tied to this stop and not to whatever merge happens to be in progress.
    const auto snapshot = QVT_ASSERT_OK(backend().merge_conflict_snapshot(d.repo.str(), stopped));
    QVT_ASSERT_OK(backend().abort_merge(d.repo.str(), stopped, snapshot));
    EXPECT_EQ(d.repo.rev("HEAD"), d.target);
    EXPECT_EQ(qvt::test::read_file(d.repo.path() / longest), "ours\n");
    EXPECT_EQ(d.repo.git({"status", "--porcelain=v2", "--untracked-files=all"}), "");
}

TEST(GitPreparedMergeExecution, BranchMovedSincePreparationIsDriftAndChangesNothing) {
    Diverged d;
    build_diverged(d, {{"a.txt", "a\n"}}, {{"b.txt", "ours\n"}}, {{"c.txt", "theirs\n"}});
    const GitPreparedMerge prepared =
        QVT_ASSERT_OK(backend().prepare_merge_upstream_checked(d.repo.str(), prepare_inputs(d)));
    // Moves main after the preparation. The recorded target is now the parent of the tip, and the
    // expected message names that older id, the one the caller believed in.
    const std::string moved = d.repo.commit_file("late.txt", "late\n", "moved on");
    const std::string drift = "target branch 'main' changed before merge preparation; expected " + d.target;

    const auto validated =
        backend().validate_prepared_merge_upstream_state(d.repo.str(), "main", d.target, d.source, prepared);
    ASSERT_FALSE(validated);
    expect_error(validated.error(), ErrorCode::MergeDrift, drift);
    const auto executed =
        backend().execute_prepared_merge_upstream_checked(d.repo.str(), execute_inputs(d, prepared), "m");
    ASSERT_FALSE(executed);
    expect_error(executed.error(), ErrorCode::MergeDrift, drift);
    // main must stay at the newer commit: execution neither merges onto it nor puts the branch
    // back to the expected one. The missing c.txt shows that no file of the source was written
    // either.
    EXPECT_EQ(d.repo.rev("main"), moved);
    EXPECT_EQ(d.repo.git({"status", "--porcelain"}), "");
    EXPECT_FALSE(merge_head_exists(d.repo));
    EXPECT_FALSE(std::filesystem::exists(d.repo.path() / "c.txt"));

    // HEAD detached at the expected commit is drift too.
    d.repo.git({"checkout", "-q", "--detach", d.target});
    GitPrepareMergeInputs inputs = prepare_inputs(d);
    const auto detached = backend().prepare_merge_upstream_checked(d.repo.str(), inputs);
    ASSERT_FALSE(detached);
    EXPECT_EQ(detached.error().code(), ErrorCode::MergeDrift);
}

TEST(GitPreparedMergeExecution, LockedBranchRefFailsAndChangesNothing) {
    Diverged d;
    build_diverged(d, {{"a.txt", "a\n"}}, {{"b.txt", "ours\n"}}, {{"c.txt", "theirs\n"}});
    const GitPreparedMerge prepared =
        QVT_ASSERT_OK(backend().prepare_merge_upstream_checked(d.repo.str(), prepare_inputs(d)));
    // Git takes a lock on a loose ref by creating this file, so its presence makes an update of
    // main fail as if another process were writing it. The temporary stream closes at the end of
    // its statement, so the file is in place before the execution starts.
    const std::filesystem::path lock = d.repo.path() / ".git" / "refs" / "heads" / "main.lock";
    std::ofstream(lock) << "held\n";
    const auto executed =
        backend().execute_prepared_merge_upstream_checked(d.repo.str(), execute_inputs(d, prepared), "m");
    ASSERT_FALSE(executed);
    EXPECT_EQ(executed.error().code(), ErrorCode::GitCommandFailed);
    std::filesystem::remove(lock);
    EXPECT_EQ(d.repo.rev("main"), d.target);
    // The merge itself is clean and only the ref cannot be updated. The source's file must be
    // absent all the same, so a failed update may not leave a merged work tree behind.
    EXPECT_FALSE(std::filesystem::exists(d.repo.path() / "c.txt"));
}

TEST(GitPreparedMergeExecution, DirtyWorktreeIsRefusedBeforeAnything) {
    Diverged d;
    build_diverged(d, {{"a.txt", "a\n"}}, {{"b.txt", "ours\n"}}, {{"c.txt", "theirs\n"}});
    d.repo.write(".gitignore", "*.log\n");
    // This commit moves main, so the recorded target has to follow. With the old id the next
    // preparation would be refused as drift and never reach the question of a clean work tree.
    d.target = d.repo.commit_all("ignore logs");
    // An ignored file does not make the work tree dirty, so the preparation below succeeds.
    // stray.txt matches no ignore rule, and that alone turns the same call into a refusal.
    d.repo.write("note.log", "ignored\n");
    QVT_ASSERT_OK(backend().prepare_merge_upstream_checked(d.repo.str(), prepare_inputs(d)));

    d.repo.write("stray.txt", "untracked\n");
    const auto prepared = backend().prepare_merge_upstream_checked(d.repo.str(), prepare_inputs(d));
    ASSERT_FALSE(prepared);
    expect_error(prepared.error(), ErrorCode::DirtyMember, "merge requires a clean index and worktree");
    // The status comes before the analysis: even a branch that does not exist is not looked at.
    const auto merged = backend().merge_upstream(d.repo.str(), "no-such-branch", "other", signed_at_ms);
    ASSERT_FALSE(merged);
    expect_error(merged.error(), ErrorCode::DirtyMember, "merge requires a clean index and worktree");
    EXPECT_EQ(d.repo.rev("main"), d.target);
}

TEST(GitPreparedMergeExecution, ValidationRefusesIntentsTheRepositoryNoLongerProduces) {
    Diverged d;
    build_diverged(d, {{"a.txt", "base\n"}}, {{"a.txt", "ours\n"}}, {{"a.txt", "theirs\n"}});
    const GitPreparedMerge conflict =
        QVT_ASSERT_OK(backend().prepare_merge_upstream_checked(d.repo.str(), prepare_inputs(d)));
    ASSERT_EQ(conflict, GitPreparedMerge::conflict());

    GitPreparedSignature signature{"Someone", "someone@example.invalid", 1'700'000'000, 60};
    struct Case {
        std::string name;
        GitPreparedMerge prepared;
        std::string text;
    };
    // The recorded parts are checked in turn. The "offset" case uses the same absent tree as "tree
    // missing" but is refused for its signature, so signatures are looked at before the tree.
    // "conflicts now" names a tree that exists and valid signatures, so it gets as far as the
    // merge and is refused because that conflicts.
    const Case cases[] = {
        {"class", GitPreparedMerge::fast_forward(), "true-merge result class changed"},
        {"tree missing", GitPreparedMerge::merge_commit({std::string(40, 'e'), signature, signature}),
         "recorded tree object is unavailable"},
        {"tree malformed", GitPreparedMerge::merge_commit({"xyz", signature, signature}),
         "recorded tree object id is malformed"},
        {"conflicts now", GitPreparedMerge::merge_commit({d.repo.rev(d.target + "^{tree}"), signature, signature}),
         "prepared clean merge now has conflicts"},
        {"offset", GitPreparedMerge::merge_commit({std::string(40, 'e'), signature,
                                                   {"Someone", "someone@example.invalid", 0, 2000}}),
         "frozen Git signature is invalid: git identity timezone offset is out of range"},
    };
    for (const Case& c : cases) {
        const auto refused =
            backend().validate_prepared_merge_upstream_state(d.repo.str(), "main", d.target, d.source, c.prepared);
        ASSERT_FALSE(refused) << c.name;
        expect_error(refused.error(), ErrorCode::MergeRecoveryRequired,
                     "prepared merge intent no longer matches the repository: " + c.text);
    }

    // The source is rewritten so that the merge is clean now.
    d.repo.git({"checkout", "-q", "other"});
    // Putting `other` back to base and adding only c.txt leaves no file changed by both sides. The
    // check then uses the rewritten commit as its source, with the conflict intent recorded for
    // the old one.
    d.repo.git({"reset", "-q", "--hard", d.base});
    const std::string rewritten = d.repo.commit_file("c.txt", "c\n", "theirs again");
    d.repo.git({"checkout", "-q", "main"});
    const auto now_clean =
        backend().validate_prepared_merge_upstream_state(d.repo.str(), "main", d.target, rewritten, conflict);
    ASSERT_FALSE(now_clean);
    expect_error(now_clean.error(), ErrorCode::MergeRecoveryRequired,
                 "prepared merge intent no longer matches the repository: prepared conflict merge is now clean");
}

// A stop whose index is not the merge the preparation checked is one no later check (its
// snapshot, continue, abort) would recognise: the execution takes it back and refuses. Made here
// by an attribute that the preparation's merge read and the execution's no longer does.
TEST(GitPreparedMergeExecution, AStopThatIsNotThePreparedMergeIsTakenBack) {
    struct Case {
        std::string name;
        std::string attributes;
        std::vector<std::pair<std::string, std::string>> ours;
        std::vector<std::pair<std::string, std::string>> theirs;
    };
    // `first` and `last` change opposite ends of the same six lines, so a normal content merge
    // combines them, while merge=binary makes them a conflict.
    const std::string lines = "1\n2\n3\n4\n5\n6\n";
    const std::string first = "1 ours\n2\n3\n4\n5\n6\n";
    const std::string last = "1\n2\n3\n4\n5\n6 theirs\n";
    // In the first case the preparation sees one conflict, in merged.txt, and the execution would
    // see none. In the second, merge=union keeps both sides of c.txt, so the preparation sees only
    // a.txt while the execution would also stop on c.txt. Both intents are of the conflict kind,
    // so the kind alone cannot tell the merges apart; the index can.
    const Case cases[] = {
        // Without the attribute the merge is clean: a stop would have no conflict at all.
        {"clean without it", "merged.txt merge=binary\n", {{"merged.txt", first}, {"c.txt", first}},
         {{"merged.txt", last}, {"c.txt", last}}},
        // It stops on a.txt either way, and on c.txt too without the attribute.
        {"other paths", "c.txt merge=union\n", {{"c.txt", "1 ours\n"}, {"a.txt", "ours\n"}},
         {{"c.txt", "1 theirs\n"}, {"a.txt", "theirs\n"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Diverged d;
        build_diverged(d, {{"merged.txt", lines}, {"c.txt", lines}, {"a.txt", "base\n"}}, c.ours, c.theirs);
        // The attribute goes under .git and not into a .gitattributes file, so it neither dirties
        // the work tree nor changes a commit. It can be removed between the two steps without
        // moving the target.
        const std::filesystem::path attributes = d.repo.path() / ".git" / "info" / "attributes";
        std::filesystem::create_directories(attributes.parent_path());
        std::ofstream(attributes) << c.attributes;
        // The listing has mode, object id and stage of the tracked paths. Comparing it after the
        // refusal shows that the index was really restored, with no conflict stage left over.
        const std::string index_before = d.repo.git({"ls-files", "--stage"});
        // One backend, as one request: its merges are kept from the preparation to the execution.
        const Git2Repository git = backend();
        const GitPreparedMerge prepared = QVT_ASSERT_OK(git.prepare_merge_upstream_checked(d.repo.str(), prepare_inputs(d)));
        ASSERT_EQ(prepared, GitPreparedMerge::conflict());
        std::filesystem::remove(attributes);

        const auto refused = git.execute_prepared_merge_upstream_checked(d.repo.str(), execute_inputs(d, prepared), "m");
        ASSERT_FALSE(refused);
        expect_error(refused.error(), ErrorCode::MergeValidationFailed,
                     "git's merge of " + d.source + " is not the merge prepared (its index differs); the merge was "
                     "taken back and the checkout is as before");
        EXPECT_EQ(d.repo.rev("HEAD"), d.target);
        EXPECT_FALSE(merge_head_exists(d.repo));
        EXPECT_EQ(QVT_ASSERT_OK(git.repository_state(d.repo.str())), GitRepositoryState::None);
        EXPECT_EQ(d.repo.git({"ls-files", "--stage"}), index_before);
        EXPECT_EQ(d.repo.git({"status", "--porcelain", "--untracked-files=all"}), "");
        EXPECT_EQ(d.repo.git({"diff-files", "--name-only"}), "");
        // Prepared afresh, the same merge stops as git's does.
        const GitPreparedMerge again = QVT_ASSERT_OK(backend().prepare_merge_upstream_checked(d.repo.str(), prepare_inputs(d)));
        // The clone does not have the attribute and the repository no longer has it, so git and
        // the fresh preparation merge under the same rules. The first case comes out clean for
        // both and the second as a conflict for both. A new backend is used because the earlier
        // one keeps the merge it computed with the attribute.
        const OracleMerge oracle = git_merge_oracle(d);
        EXPECT_EQ(again == GitPreparedMerge::conflict(), !oracle.conflicts.empty());
    }
}

// The explicit length 3 is needed: built from the literal alone, the string would end at the NUL
// and hold only "a". The pair is up to date and would never make a commit, so the refusal shows
// that the message is checked whatever the kind.
TEST(GitPreparedMergeExecution, NulInMessageIsRefusedForEveryKind) {
    GitFixture repo;
    const std::string base = repo.commit_file("a.txt", "a\n", "one");
    const auto refused = backend().execute_prepared_merge_upstream_checked(
        repo.str(), {"main", base, base, GitPreparedMerge::up_to_date(), signed_at_ms}, std::string("a\0b", 3));
    ASSERT_FALSE(refused);
    expect_error(refused.error(), ErrorCode::InvalidRequest, "merge commit message contains a NUL byte");
}

TEST(GitPreparedMergeExecution, ResultVerificationIgnoresOnlyThePrivateEvidenceTrees) {
    GitFixture repo;
    const std::string commit = repo.commit_file("a.txt", "a\n", "one");
    // Untracked files in these two directories must not count as changes, so the check below still
    // passes. .qvt/other, written later, lies in the same parent directory but outside both, and
    // it does fail the check.
    repo.write(".qvt/checked-artifacts/evidence", "e\n");
    repo.write(".qvt/catalog-final/row", "r\n");
    const Git2Repository git = backend();
    QVT_ASSERT_OK(merge::verify_merge_result(git, repo.str(), "main", commit));
    const std::string mismatch = "post-merge branch, HEAD, worktree, or native state did not match: ";
    const std::string meanwhile = " (another process changed the repository meanwhile)";
    const auto other_branch = merge::verify_merge_result(git, repo.str(), "other", commit);
    ASSERT_FALSE(other_branch);
    expect_error(other_branch.error(), ErrorCode::GitCommandFailed,
                 mismatch + "HEAD is on branch 'main', not on branch 'other'" + meanwhile);
    repo.write(".qvt/other", "o\n");
    const auto dirty = merge::verify_merge_result(git, repo.str(), "main", commit);
    ASSERT_FALSE(dirty);
    expect_error(dirty.error(), ErrorCode::GitCommandFailed,
                 mismatch + "its index or work tree holds changes the merge did not make" + meanwhile);
    // With the stray file gone again, the detached HEAD is the only thing left to report. The
    // commit is unchanged, so this failure is about the branch and not about where HEAD points.
    repo.remove(".qvt/other");
    repo.git({"checkout", "-q", "--detach", commit});
    const auto detached = merge::verify_merge_result(git, repo.str(), "main", commit);
    ASSERT_FALSE(detached);
    expect_error(detached.error(), ErrorCode::GitCommandFailed,
                 mismatch + "HEAD is detached, not on branch 'main'" + meanwhile);
}

// --- Generated root metadata ------------------------------------------------------------------

const std::string manifest = "repos: []\n";

// Neither side touches qvt.yml, and the paths in conflict are just the lock file and a marker.
// Such a merge is completed with the target's version of those files. The marker is deleted by
// ours and changed by theirs, so taking the target's side there means keeping the deletion.
TEST(GitGeneratedRootMetadata, LockOnlyConflictsMergeTakingTheTargetSide) {
    Diverged d;
    build_diverged(d,
                   {{"qvt.conf/qvt.yml", manifest}, {"qvt.conf/qvt.lock.yml", "lock: base\n"},
                    {"qvt.conf/markers/m1", "base\n"}, {"readme", "r\n"}},
                   {{"qvt.conf/qvt.lock.yml", "lock: ours\n"}, {"qvt.conf/markers/m1", ""}},
                   {{"qvt.conf/qvt.lock.yml", "lock: theirs\n"}, {"qvt.conf/markers/m1", "theirs\n"},
                    {"readme", "theirs\n"}});
    // The simulation reports the plain merge and lists both generated files, while the preparation
    // settles the same two paths and yields a commit. A caller must not read conflicts in a
    // simulation as proof that the merge will stop.
    const GitMergeSimulation simulated = QVT_ASSERT_OK(backend().merge_simulate(d.repo.str(), d.target, d.source));
    EXPECT_EQ(simulated.conflicts,
              (std::vector<std::string>{"qvt.conf/markers/m1", "qvt.conf/qvt.lock.yml"}));

    const GitPreparedMerge prepared =
        QVT_ASSERT_OK(backend().prepare_merge_upstream_checked(d.repo.str(), prepare_inputs(d)));
    ASSERT_EQ(prepared.kind, GitPreparedMergeKind::Commit);
    // Validation works the merge out again and has to settle the generated files the same way,
    // otherwise it would call this intent stale because of the conflicts.
    QVT_ASSERT_OK(
        backend().validate_prepared_merge_upstream_state(d.repo.str(), "main", d.target, d.source, prepared));
    const GitIntegrateResult result = QVT_ASSERT_OK(
        backend().execute_prepared_merge_upstream_checked(d.repo.str(), execute_inputs(d, prepared), "m"));
    ASSERT_TRUE(result.head);
    EXPECT_EQ(qvt::test::read_file(d.repo.path() / "qvt.conf" / "qvt.lock.yml"), "lock: ours\n");
    // The marker the target deleted stays deleted; the source's other change comes along.
    EXPECT_FALSE(std::filesystem::exists(d.repo.path() / "qvt.conf" / "markers" / "m1"));
    EXPECT_EQ(qvt::test::read_file(d.repo.path() / "readme"), "theirs\n");
}

TEST(GitGeneratedRootMetadata, GenuineConflictsStayConflicts) {
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::string>> ours;
        std::vector<std::pair<std::string, std::string>> theirs;
    };
    // Each case misses one condition for settling the generated files. A changed manifest keeps
    // the lock conflict even where the manifest itself would merge cleanly; a manifest changed on
    // both sides is a conflict of its own; markers-old only begins like the markers directory; and
    // a manifest deleted by the source, written as empty contents, leaves nothing to compare.
    const Case cases[] = {
        {"manifests differ", {{"qvt.conf/qvt.lock.yml", "ours\n"}},
         {{"qvt.conf/qvt.lock.yml", "theirs\n"}, {"qvt.conf/qvt.yml", "repos: [x]\n"}}},
        {"manifest itself", {{"qvt.conf/qvt.lock.yml", "ours\n"}, {"qvt.conf/qvt.yml", "repos: [a]\n"}},
         {{"qvt.conf/qvt.lock.yml", "theirs\n"}, {"qvt.conf/qvt.yml", "repos: [b]\n"}}},
        {"look-alike directory", {{"qvt.conf/markers-old/m", "ours\n"}}, {{"qvt.conf/markers-old/m", "theirs\n"}}},
        {"manifest only on one side", {{"qvt.conf/qvt.lock.yml", "ours\n"}},
         {{"qvt.conf/qvt.lock.yml", "theirs\n"}, {"qvt.conf/qvt.yml", ""}}},
    };
    for (const Case& c : cases) {
        Diverged d;
        build_diverged(d,
                       {{"qvt.conf/qvt.yml", manifest}, {"qvt.conf/qvt.lock.yml", "base\n"},
                        {"qvt.conf/markers-old/m", "base\n"}},
                       c.ours, c.theirs);
        EXPECT_EQ(QVT_ASSERT_OK(backend().prepare_merge_upstream_checked(d.repo.str(), prepare_inputs(d))),
                  GitPreparedMerge::conflict())
            << c.name;
    }
}

// --- Signatures ---------------------------------------------------------------------------------

TEST(GitMergeSignatures, IdentitiesFreezeAndRebuild) {
    struct Case {
        std::optional<std::int64_t> time_ms;
        std::optional<std::int64_t> offset;
        std::int64_t seconds;
        int expected_offset;
        char sign;
    };
    // Milliseconds are rounded down, not towards zero: -1 ms gives second -1, -1001 ms gives -2,
    // and 1999 ms gives 1. An absent offset counts as 0 with the sign '+', and the sign is '-'
    // only for a negative offset.
    const Case cases[] = {
        {-1, std::nullopt, -1, 0, '+'},
        {-1000, 0, -1, 0, '+'},
        {-1001, -60, -2, -60, '-'},
        {1999, 90, 1, 90, '+'},
    };
    for (const Case& c : cases) {
        const auto signature =
            QVT_ASSERT_OK(merge::signature_from_identity({"Ada", "ada@example.invalid", c.time_ms, c.offset}, signed_at_ms));
        EXPECT_EQ(signature->when.time, c.seconds);
        EXPECT_EQ(signature->when.offset, c.expected_offset);
        EXPECT_EQ(signature->when.sign, c.sign);
        // Goes from a signature to its stored form and back. Both comparisons must hold, because a
        // recorded intent is carried out with the rebuilt signature and later recognised by the
        // stored one.
        const GitPreparedSignature frozen = QVT_ASSERT_OK(merge::prepared_signature(*signature));
        const auto rebuilt = QVT_ASSERT_OK(merge::signature_from_prepared(frozen));
        EXPECT_TRUE(merge::same_signature(*signature, *rebuilt));
        EXPECT_TRUE(merge::signature_matches_prepared(*rebuilt, frozen));
    }
    // A name containing '<' cannot be written into a commit, where that character begins the mail
    // address. The value is read from a recorded intent, so the code is the recovery one and not
    // that of an invalid request.
    const auto invalid = merge::signature_from_prepared({"A<b", "a@example.invalid", 0, 0});
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().code(), ErrorCode::MergeRecoveryRequired);
    // The author is valid and only the committer has an offset of 1441 minutes, one more than a
    // day has, so both signatures must be examined. The tree id names nothing here, and no
    // repository is passed to look it up in.
    const auto committer_bad = merge::validate_prepared_commit(
        {std::string(40, 'a'), {"A", "a@example.invalid", 0, 0}, {"B", "b@example.invalid", 0, 1441}});
    ASSERT_FALSE(committer_bad);
    expect_error(committer_bad.error(), ErrorCode::MergeRecoveryRequired,
                 "prepared merge intent no longer matches the repository: frozen Git signature is invalid: "
                 "git identity timezone offset is out of range");
}

TEST(GitMergeSignatures, AttributionSignsTheMergeCommit) {
    Diverged d;
    build_diverged(d, {{"a.txt", "a\n"}}, {{"b.txt", "ours\n"}}, {{"c.txt", "theirs\n"}});
    model::OperationAttribution attribution;
    // The 500 ms are dropped when the identity is frozen, giving second 1600000000. The offset is
    // in minutes, so 120 is printed as +0200 and 12:26:40 UTC shows as 14:26:40.
    attribution.git_author = model::GitObjectIdentity{"Author Person", "author@example.invalid", 1'600'000'000'500, 120};
    GitPrepareMergeInputs inputs = prepare_inputs(d);
    inputs.attribution = attribution;
    const GitPreparedMerge prepared = QVT_ASSERT_OK(backend().prepare_merge_upstream_checked(d.repo.str(), inputs));
    ASSERT_EQ(prepared.kind, GitPreparedMergeKind::Commit);
    EXPECT_EQ(prepared.commit->author,
              (GitPreparedSignature{"Author Person", "author@example.invalid", 1'600'000'000, 120}));
    // The attribution set only an author, so the committer falls back to the repository's own
    // identity.
    EXPECT_EQ(prepared.commit->committer.name, "Fixture User");

    // An invalid actor refuses the whole attribution, valid identities notwithstanding.
    GitPrepareMergeInputs bad_actor = inputs;
    bad_actor.attribution->actor = model::OperationActor{"", std::nullopt, std::nullopt, std::nullopt};
    const auto refused = backend().prepare_merge_upstream_checked(d.repo.str(), bad_actor);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), ErrorCode::InvalidRequest);

    // The execution inputs have no attribution. The author in the final commit can only come from
    // the signatures frozen in the prepared merge.
    QVT_ASSERT_OK(backend().execute_prepared_merge_upstream_checked(d.repo.str(), execute_inputs(d, prepared), "m"));
    EXPECT_EQ(d.repo.git({"log", "-1", "--format=%an <%ae> %at %ai|%cn"}),
              "Author Person <author@example.invalid> 1600000000 2020-09-13 14:26:40 +0200|Fixture User");

}

// --- Rebase and simulation ----------------------------------------------------------------------

TEST(GitRebase, ReplaysCommitsKeepingAuthorsLikeGitRebase) {
    Diverged d;
    build_diverged(d, {{"a.txt", "a\n"}}, {{"b.txt", "ours\n"}}, {{"c.txt", "theirs\n"}});
    d.repo.write("b2.txt", "second\n");
    d.repo.git({"add", "-A"});
    // The second commit has an author who is not the one who commits it, so the log check below
    // can tell a kept author from one overwritten by the rebase.
    d.repo.git({"commit", "-q", "-m", "second of ours", "--author", "Other Author <other@example.invalid>"});
    const std::filesystem::path copy = d.repo.dir().path() / "oracle";
    // Cloned before the rebase, for the same reason as in git_merge_oracle: afterwards main would
    // already be rebased. The clone stays in the fixture's directory, so a later git_merge_oracle
    // on this repository would find its path taken.
    qvt::test::git_output({"clone", "-q", "--no-local", d.repo.str(), copy.string()});
    qvt::test::git_output({"-C", copy.string(), "rebase", "-q", "origin/other"});
    const std::string oracle_tree = qvt::test::git_output({"-C", copy.string(), "rev-parse", "HEAD^{tree}"});

    const GitIntegrateResult result = QVT_ASSERT_OK(backend().rebase_onto(d.repo.str(), "main", "other", signed_at_ms));
    EXPECT_TRUE(result.conflicts.empty());
    ASSERT_TRUE(result.head);
    EXPECT_EQ(*result.head, d.repo.rev("main"));
    EXPECT_EQ(d.repo.rev("HEAD^{tree}"), oracle_tree);
    // Two commits lie between the new tip and the source, so both were replayed, in a straight
    // line and without a merge commit.
    EXPECT_EQ(d.repo.rev("HEAD~2"), d.source);
    // Authors stay; the repository's identity commits the replayed commits.
    EXPECT_EQ(lines_of(d.repo.git({"log", "-2", "--format=%an|%cn|%s"})),
              (std::vector<std::string>{"Other Author|Fixture User|second of ours", "Fixture Author|Fixture User|ours"}));
    // A rebase works on a detached HEAD while it replays. At the end HEAD must name the branch
    // again, or later commits would not move main.
    EXPECT_EQ(d.repo.git({"symbolic-ref", "HEAD"}), "refs/heads/main");
    EXPECT_EQ(QVT_ASSERT_OK(backend().repository_state(d.repo.str())), GitRepositoryState::None);

    // Already based on the upstream: nothing changes.
    const std::string before = d.repo.rev("main");
    // With nothing to replay, the head in the result is the upstream commit and not main's tip,
    // and no settled reading comes with it. The branch itself must keep its id, so its commits are
    // not written anew.
    EXPECT_EQ(QVT_ASSERT_OK(backend().rebase_onto(d.repo.str(), "main", "other", signed_at_ms)),
              (GitIntegrateResult{{}, d.source}));
    EXPECT_EQ(d.repo.rev("main"), before);
}

// main has no commits of its own, so the rebase moves it to the upstream tip and creates nothing.
// The last line makes sure that base and tip differ, as the test would prove nothing otherwise.
TEST(GitRebase, FastForwardsWhenBehind) {
    GitFixture repo;
    const std::string base = repo.commit_file("a.txt", "a\n", "one");
    repo.git({"checkout", "-q", "-b", "other"});
    const std::string tip = repo.commit_file("a.txt", "b\n", "two");
    repo.git({"checkout", "-q", "main"});
    EXPECT_EQ(QVT_ASSERT_OK(backend().rebase_onto(repo.str(), "main", "other", signed_at_ms)), (GitIntegrateResult{{}, tip}));
    EXPECT_EQ(repo.rev("main"), tip);
    EXPECT_NE(base, tip);
}

TEST(GitRebase, StopsOnConflictLeavingTheRebaseInProgress) {
    Diverged d;
    build_diverged(d, {{"a.txt", "base\n"}, {"z.txt", "base\n"}}, {{"b.txt", "first\n"}}, {{"z.txt", "theirs\n"}});
    // This makes a second commit on main. The first one touches only b.txt and replays cleanly, so
    // the stop comes in the middle of the rebase, with one commit already replayed.
    d.repo.commit_file("z.txt", "ours\n", "second conflicts");
    const GitIntegrateResult result = QVT_ASSERT_OK(backend().rebase_onto(d.repo.str(), "main", "other", signed_at_ms));
    EXPECT_EQ(result.conflicts, (std::vector<std::string>{"z.txt"}));
    EXPECT_FALSE(result.head);
    // The rebase is left in progress for the user to resolve. Until then a preparation and an
    // analysis are refused with the name of this state.
    EXPECT_EQ(QVT_ASSERT_OK(backend().repository_state(d.repo.str())), GitRepositoryState::RebaseMerge);
    // A rebase is not a native merge.
    EXPECT_FALSE(QVT_ASSERT_OK(backend().merge_state(d.repo.str())));
    const auto prepared = backend().prepare_merge_upstream_checked(d.repo.str(), prepare_inputs(d));
    ASSERT_FALSE(prepared);
    expect_error(prepared.error(), ErrorCode::GitCommandFailed,
                 "repository has an integration operation in progress: RebaseMerge");
    const auto analysis = backend().merge_analysis(d.repo.str(), "main", "other");
    ASSERT_FALSE(analysis);
    expect_error(analysis.error(), ErrorCode::GitCommandFailed,
                 "repository has an integration operation in progress: RebaseMerge");
}

// HEAD is detached at base and both calls name commits by id, so no branch is involved. The pair
// is tried in both directions: once the source is ahead, once the target already contains it, and
// neither can conflict.
TEST(GitMergeSimulation, FastForwardPairIsCleanWhereverHeadIs) {
    GitFixture repo;
    const std::string base = repo.commit_file("a.txt", "a\n", "one");
    const std::string tip = repo.commit_file("a.txt", "b\n", "two");
    repo.git({"checkout", "-q", "--detach", base});
    // The conflict list is optional, and a clean simulation leaves it without a value instead of
    // returning an empty list.
    EXPECT_FALSE(QVT_ASSERT_OK(backend().merge_simulate(repo.str(), base, tip)).conflicts);
    EXPECT_FALSE(QVT_ASSERT_OK(backend().merge_simulate(repo.str(), tip, base)).conflicts);
    // Only a full id of 40 hexadecimal digits is accepted here. The 39-digit one is refused
    // although git would take it as an abbreviation, and the 41-digit one is refused for being too
    // long.
    for (const std::string& bad_id : {std::string("zz"), tip.substr(0, 39), tip + "0"}) {
        const auto bad = backend().merge_simulate(repo.str(), bad_id, tip);
        ASSERT_FALSE(bad) << bad_id;
        EXPECT_EQ(bad.error().code(), ErrorCode::GitCommandFailed);
    }
}

// Does preparation and execution in one call and takes no message. The one it writes names the
// revision as the caller gave it, "other", and not the commit it resolved to.
TEST(GitMergeUpstream, MergesAnUpstreamRevisionWithItsOwnMessage) {
    Diverged d;
    build_diverged(d, {{"a.txt", "a\n"}}, {{"b.txt", "ours\n"}}, {{"c.txt", "theirs\n"}});
    const GitIntegrateResult result = QVT_ASSERT_OK(backend().merge_upstream(d.repo.str(), "main", "other", signed_at_ms));
    ASSERT_TRUE(result.head);
    EXPECT_EQ(d.repo.git({"log", "-1", "--format=%B"}), "Merge other into main");
    EXPECT_EQ(d.repo.rev("HEAD^2"), d.source);
}

TEST(GitMergeState, MissingMergeHeadFailsTheResolutionCommit) {
    GitFixture repo;
    repo.commit_file("a.txt", "a\n", "one");
    const auto refused = backend().commit_merge_resolution(repo.str(), "m", signed_at_ms);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), ErrorCode::GitCommandFailed);
    // rfind with position 0 can match only at the start, so this tests for a prefix. The rest of
    // the message is the reason for the failed read and is left open.
    EXPECT_EQ(refused.error().message().rfind("failed to read MERGE_HEAD: ", 0), 0U) << refused.error().message();
    // Having no merge in progress is a normal answer of merge_state, a success without a value.
    // Only commit_merge_resolution, which needs MERGE_HEAD for its parents, treats the missing
    // file as an error.
    EXPECT_FALSE(QVT_ASSERT_OK(backend().merge_state(repo.str())));
}

TEST(GitMergeState, TwoMergeHeadLinesMakeAThreeParentCommit) {
    GitFixture repo;
    const std::string base = repo.commit_file("a.txt", "a\n", "one");
    repo.git({"checkout", "-q", "-b", "x"});
    const std::string x = repo.commit_file("x.txt", "x\n", "x");
    repo.git({"checkout", "-q", "-b", "y", base});
    const std::string y = repo.commit_file("y.txt", "y\n", "y");
    repo.git({"checkout", "-q", "main"});
    // Merges two branches at once and stops before the commit, which leaves one line for each of
    // them in MERGE_HEAD, in the order given.
    repo.git({"merge", "-q", "--no-commit", "x", "y"});
    ASSERT_EQ(lines_of(qvt::test::read_file(repo.path() / ".git" / "MERGE_HEAD")), (std::vector<std::string>{x, y}));
    // The native merge state names one merge head; two lines are not one revision.
    EXPECT_FALSE(backend().merge_state(repo.str()));
    // Unlike merge_state, the resolution commit accepts several merge heads. HEAD becomes the
    // first parent and the lines of MERGE_HEAD follow in their order, giving base, x and y.
    const std::string commit = QVT_ASSERT_OK(backend().commit_merge_resolution(repo.str(), "octopus", signed_at_ms));
    EXPECT_EQ(lines_of(repo.git({"log", "-1", "--format=%P"})),
              (std::vector<std::string>{base + " " + x + " " + y}));
    EXPECT_EQ(repo.rev("HEAD"), commit);
}

}  // namespace
}  // namespace qvt::git::test
