/*
 * Runs the git backend and its free helper functions against real repositories in temporary
 * directories, and checks answers and refusal texts by value. A test usually builds a GitFixture
 * or TempDir, arranges it through git or plain file writes, then asks a fresh backend() and
 * inspects either the value or the error's code and message. Where git's own wording matters, the
 * same command is run through run_git first and its output becomes the expected text. The tests
 * share no repository, but one of them changes the process-wide PATH and has to put it back before
 * it can fail.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "filesystem/native.hpp"
#include "git/git_program.hpp"
#include "git/repository_support.hpp"
#include "git_test_env.hpp"

namespace qvt::git::test {
namespace {

using model::ErrorCode;
using qvt::test::GitFixture;
using qvt::test::TempDir;

TEST(GitBackendFrame, DiffOperationsForwardToTheRepositoryDiff) {
    GitFixture repo;
    repo.commit_file("a.txt", "a\n", "one");
    repo.write("a.txt", "b\n");
    const Git2Repository git = backend();
    // The calls below go through what GitRepository declares, not through Git2Repository's own
    // type.
    const GitRepository& api = git;
    const GitResolvedComparison comparison = QVT_ASSERT_OK(
        api.resolve_comparison(repo.str(), {std::nullopt, std::nullopt, false, ComparisonKind::TreeToWorktree}));
    // Neither optional end was given in the request, so old_tree has to be filled in by the
    // resolving step. diff_manifest then works from this resolved value.
    EXPECT_TRUE(comparison.old_tree);
    const GitDiffManifest manifest = QVT_ASSERT_OK(api.diff_manifest(repo.str(), comparison, {}));
    ASSERT_EQ(manifest.entries.size(), 1U);
    EXPECT_EQ(manifest.entries[0].new_path, "a.txt");
    // The commit holds the line "a" and the work tree holds "b", so one changed file with one
    // added line is expected.
    EXPECT_EQ(manifest.additions, 1U);
}

TEST(GitBackendFrame, ChecksThatPrecedeHandingOn) {
    TempDir plain;
    const auto not_repository = backend().diff_manifest(plain.path().string(), {}, {});
    ASSERT_FALSE(not_repository);
    EXPECT_EQ(not_repository.error().code(), ErrorCode::GitCommandFailed);
    // The directory is still no repository, and opening it gave GitCommandFailed above. Getting
    // InvalidRequest here shows that the id is judged before the repository is touched. The four
    // ids are empty, hold a slash, hold a space and hold a letter outside ASCII.
    for (const std::string bad : {"", "a/b", "a b", "ü"}) {
        const auto refused = backend().preservation_stashes(plain.path().string(), bad);
        ASSERT_FALSE(refused) << bad;
        EXPECT_EQ(refused.error().code(), ErrorCode::InvalidRequest);
        EXPECT_EQ(refused.error().message(), "invalid merge preservation id '" + bad + "'");
    }
}

TEST(GitBackendFrame, SharedPartsOfCopies) {
    const Git2Repository git = backend();
    EXPECT_TRUE(git.credential_helper());
    ASSERT_NE(git.file_system(), nullptr);
    const OperationServices services = git.operation_services(&operation::wall_clock_ms);
    ASSERT_NE(services.repository, nullptr);
    EXPECT_EQ(services.file_system, git.file_system());
    // The services hold a repository object of their own, yet what it observes must land in the
    // list that git reads.
    EXPECT_TRUE(services.repository->transport_observations().shares_list_with(git.transport_observations()));

    // A repository derived for one request keeps the file system and the credential helper but
    // starts its own list of observations, so one request's entries do not mix with another's.
    const Git2Repository for_request = QVT_ASSERT_OK(git.with_transport("/", std::nullopt));
    EXPECT_EQ(for_request.file_system(), git.file_system());
    EXPECT_EQ(for_request.credential_helper(), git.credential_helper());
    EXPECT_FALSE(for_request.transport_observations().shares_list_with(git.transport_observations()));

    const filesystem::FileSystemPtr injected = filesystem::NativeFileSystem::create();
    // Pointers are compared, so an equal but separately created file system would not pass.
    EXPECT_EQ(Git2Repository::with_file_system(injected).file_system(), injected);
    EXPECT_NE(backend().file_system(), nullptr);
}

TEST(GitProgram, StartFailuresAreReported) {
    GitFixture repo;
    repo.write("a.txt", "a\n");
    // With a.txt staged there is something to commit, so the failure below comes from starting git
    // and not from an empty commit.
    repo.git({"add", "a.txt"});
    // The explicit length 8 counts the six letters of "status", the NUL and the "x". Without it
    // the string would end at the NUL and the argument would be a plain "status".
    const auto nul = run_git({"-C", repo.str(), std::string("status\0x", 8)});
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error(), "argument contains a NUL character");

    TempDir empty;
    // Copied into a string because setenv may invalidate the pointer getenv returned.
    const std::string saved = std::getenv("PATH");
    ::setenv("PATH", empty.path().c_str(), 1);
    // Both calls run while PATH names an empty directory, and their results are judged after PATH
    // is restored. A failing ASSERT returns at once, so asserting earlier could leave the later
    // tests of this process without git.
    const auto commit = backend().commit(repo.str(), "m", false, 1'600'000'000'000);
    const auto tag = backend().tag_create(repo.str(), "t", std::nullopt, false);
    ::setenv("PATH", saved.c_str(), 1);
    ASSERT_FALSE(commit);
    EXPECT_EQ(commit.error().code(), ErrorCode::GitCommandFailed);
    EXPECT_EQ(commit.error().message(), "failed to run git commit: No such file or directory (os error 2)");
    ASSERT_FALSE(tag);
    EXPECT_TRUE(tag.error().message().starts_with("failed to run git tag: ")) << tag.error().message();
}

// Git says why a commit made nothing in the last line of its standard output ("nothing to commit,
// working tree clean" where another program committed the change first): the failure quotes it.
TEST(GitProgram, ACommitWithNothingToCommitQuotesGitsReason) {
    GitFixture repo;
    repo.commit_file("a.txt", "a\n", "first");
    const auto oracle = run_git({"-C", repo.str(), "commit", "-m", "again"});
    ASSERT_TRUE(oracle);
    // run_git answers on two levels: the outer result tells whether git could be run, and success
    // tells how it ended. Here git runs and reports failure.
    ASSERT_FALSE(oracle->success);
    const std::string said = trimmed_error_text(oracle->standard_output);
    // Takes the last line. The text must already be trimmed, or a closing newline would make this
    // empty. For a single line rfind gives npos, npos + 1 wraps to 0, and the whole text is kept.
    const std::string reason = said.substr(said.rfind('\n') + 1);
    ASSERT_TRUE(reason.starts_with("nothing to commit")) << said;
    const auto commit = backend().commit(repo.str(), "m", false, 1'600'000'000'000);
    ASSERT_FALSE(commit);
    EXPECT_EQ(commit.error().code(), ErrorCode::GitCommandFailed);
    EXPECT_EQ(commit.error().message(), "git commit failed: " + reason);
}

TEST(GitProgram, ErrorTextIsTrimmedAndMadeValidUtf8) {
    // The byte 0xFF cannot occur in UTF-8 and becomes U+FFFD, written EF BF BD. Blank space goes
    // at both ends, while the space inside the text stays.
    EXPECT_EQ(trimmed_error_text("  \nfatal: bad\xff thing\n\n"), "fatal: bad\xef\xbf\xbd thing");
    EXPECT_EQ(trimmed_error_text(""), "");
    const auto output = run_git({"--version"});
    ASSERT_TRUE(output);
    EXPECT_TRUE(output->success);
    EXPECT_TRUE(output->standard_output.starts_with("git version"));
}

TEST(GitRemotes, FindRemoteNamesTheMissingOne) {
    GitFixture repo;
    repo.git({"remote", "add", "origin", "file:///nowhere"});
    // Declared before found, so the remote is released first and the repository it belongs to
    // last.
    auto repository = QVT_ASSERT_OK(open_repo(repo.str()));
    const auto found = QVT_ASSERT_OK(find_remote(repository.get(), "origin"));
    EXPECT_STREQ(git_remote_url(found.get()), "file:///nowhere");
    const auto missing = find_remote(repository.get(), "upstream");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code(), ErrorCode::MissingRemote);
    EXPECT_EQ(missing.error().message(), "missing remote 'upstream'");
}

TEST(GitCloneTarget, OnlyMissingOrEmptyDirectoriesAreAccepted) {
    TempDir dir;
    std::filesystem::create_directories(dir.path() / "empty");
    std::filesystem::create_directories(dir.path() / "hidden");
    // A dot file is enough to make a directory count as not empty.
    qvt::test::write_file(dir.path() / "hidden" / ".keep", "");
    qvt::test::write_file(dir.path() / "file", "x");
    std::filesystem::create_directory_symlink(dir.path() / "empty", dir.path() / "link-to-empty");
    struct Case {
        std::string name;
        // No value means the target is accepted.
        std::optional<std::string> refusal;
    };
    // "missing" is deliberately not created above. The link is accepted because the directory it
    // leads to is empty.
    const Case cases[] = {
        {"missing", std::nullopt},
        {"empty", std::nullopt},
        {"link-to-empty", std::nullopt},
        {"hidden", "clone target is not empty"},
        {"file", "clone target exists and is not a directory"},
    };
    for (const Case& c : cases) {
        const auto answer = ensure_clone_target_is_empty((dir.path() / c.name).string());
        if (!c.refusal) {
            EXPECT_TRUE(answer) << c.name;
            continue;
        }
        ASSERT_FALSE(answer) << c.name;
        EXPECT_EQ(answer.error().code(), ErrorCode::PathCollision);
        EXPECT_EQ(answer.error().message(), *c.refusal);
    }
}

}  // namespace
}  // namespace qvt::git::test

namespace qvt::git::test {
namespace {

// Git's own shallow clone, made from a complete repository by `clone --depth`, lists its cut; the
// list is read from the common directory, so a linked worktree of the clone is shallow too.
TEST(GitShallowBoundary, ListsTheCutAsGitWroteItForEveryWorktree) {
    GitFixture origin("origin");
    origin.commit_file("a.txt", "one\n", "one");
    origin.commit_file("a.txt", "two\n", "two");
    const std::string tip = origin.commit_file("a.txt", "three\n", "three");
    EXPECT_TRUE(QVT_ASSERT_OK(backend().shallow_commits(origin.str())).empty());

    // The source is given as a file URL because git ignores --depth when cloning from a plain
    // local path, and the clone would then be complete.
    const std::string clone = (origin.dir().path() / "clone").string();
    (void)qvt::test::git_output({"clone", "-q", "--depth", "1", "file://" + origin.str(), clone});
    // At depth 1 the tip is the one commit fetched and its parent is absent, so the tip itself is
    // the cut.
    EXPECT_EQ(QVT_ASSERT_OK(backend().shallow_commits(clone)), std::vector<std::string>{tip});

    const std::string linked = (origin.dir().path() / "linked").string();
    (void)qvt::test::git_output({"-C", clone, "worktree", "add", "-q", "-b", "side", linked});
    EXPECT_EQ(QVT_ASSERT_OK(backend().shallow_commits(linked)), std::vector<std::string>{tip});

    (void)qvt::test::git_output({"-C", clone, "fetch", "-q", "--unshallow"});
    // Once the rest of the history is fetched there is no cut left, and the linked worktree must
    // see that too.
    EXPECT_TRUE(QVT_ASSERT_OK(backend().shallow_commits(clone)).empty());
    EXPECT_TRUE(QVT_ASSERT_OK(backend().shallow_commits(linked)).empty());
}

}  // namespace
}  // namespace qvt::git::test
