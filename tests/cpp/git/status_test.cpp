#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>
#include <tuple>

#include "filesystem/filesystem.hpp"
#include "git/repository_support.hpp"
#include "git_test_env.hpp"
#include "support/ext4_image.hpp"
#include "support/nested_checkout.hpp"

namespace qvt::git::test {
namespace {

using model::ErrorCode;
using qvt::test::GitFixture;
using qvt::test::TempDir;

TEST(GitStatus, MatchesGitPorcelainOnMixedChanges) {
    GitFixture repo;
    repo.write(".gitignore", "*.log\n");
    repo.write("a.txt", "alpha\n");
    repo.write("b.txt", "bravo\n");
    repo.write("staged.txt", "one\n");
    repo.write("old.txt", "a file long enough to be recognised after its rename\n");
    repo.commit_all("base");

    repo.git({"mv", "old.txt", "new.txt"});
    repo.remove("b.txt");
    repo.write("a.txt", "alpha changed\n");
    repo.write("staged.txt", "two\n");
    repo.git({"add", "staged.txt"});
    repo.write("newdir/x.txt", "x\n");
    repo.write("newdir/deeper/y.txt", "y\n");
    repo.write("debug.log", "ignored\n");

    const GitStatus status = QVT_ASSERT_OK(backend().status_with_options(repo.str(), true));
    EXPECT_EQ(backend_rows(status), porcelain_rows(repo));
    EXPECT_TRUE(backend_rows(status).contains(StatusRow{"R", " ", "new.txt", "old.txt"}));
    EXPECT_EQ(status.staged, 2U);
    EXPECT_EQ(status.unstaged, 2U);
    EXPECT_EQ(status.untracked, 2U);
    EXPECT_EQ(status.ignored, 1U);
    EXPECT_EQ(status.conflicted, 0U);
    EXPECT_TRUE(status.dirty);

    const GitStatus without_ignored = QVT_ASSERT_OK(backend().status(repo.str()));
    EXPECT_EQ(without_ignored.ignored, 0U);
    EXPECT_EQ(without_ignored.entries.size(), status.entries.size() - 1);
}

// A tracked file replaced by a symbolic link is a type change: dirty, listed with Git's "T"
// letter in the column where the change lies.
// Under core.ignorecase on a file system that keeps names apart by case, git compares each tracked
// file under its own name and hides only an untracked case twin of a tracked path; a twin of a
// directory's name holding other files is still listed. Without the setting every twin is listed.
TEST(GitStatus, CaseTwinsAsGitListsThem) {
    for (const bool ignore_case : {true, false}) {
        SCOPED_TRACE(ignore_case ? "core.ignorecase=true" : "core.ignorecase=false");
        GitFixture repo;
        repo.write("t.txt", "tracked\n");
        repo.write("f.txt", "f\n");
        repo.write("d/x.txt", "x\n");
        repo.commit_all("base");
        repo.git({"config", "core.ignorecase", ignore_case ? "true" : "false"});
        repo.write("T.txt", "my case twin\n");
        repo.write("D/x.txt", "twin inside a twin directory\n");
        repo.write("D/y.txt", "a new file in a twin directory\n");
        repo.write("f.txt", "f edited\n");

        const GitStatus status = QVT_ASSERT_OK(backend().status_with_options(repo.str(), true));
        EXPECT_EQ(backend_rows(status), porcelain_rows(repo));
        EXPECT_TRUE(backend_rows(status).contains(StatusRow{" ", "M", "f.txt", ""}));
        EXPECT_TRUE(backend_rows(status).contains(StatusRow{" ", "?", "D/y.txt", ""}));
        EXPECT_FALSE(backend_rows(status).contains(StatusRow{" ", "M", "t.txt", ""}));
        EXPECT_EQ(backend_rows(status).contains(StatusRow{" ", "?", "T.txt", ""}), !ignore_case);
        EXPECT_EQ(status.unstaged, 1U);
        EXPECT_EQ(status.untracked, ignore_case ? 1U : 3U);
    }
}

TEST(GitStatus, FileBecomingASymbolicLinkIsATypeChangeAsGitShowsIt) {
    struct Case {
        bool staged;
        StatusRow row;
    };
    for (const Case& c : {Case{false, {" ", "T", "f.txt", ""}}, Case{true, {"T", " ", "f.txt", ""}}}) {
        GitFixture repo;
        repo.write("target.txt", "target\n");
        repo.write("f.txt", "plain\n");
        repo.commit_all("base");
        repo.remove("f.txt");
        std::filesystem::create_symlink("target.txt", repo.path() / "f.txt");
        if (c.staged) {
            repo.git({"add", "f.txt"});
        }
        const GitStatus status = QVT_ASSERT_OK(backend().status(repo.str()));
        EXPECT_EQ(backend_rows(status), porcelain_rows(repo)) << c.staged;
        EXPECT_EQ(backend_rows(status), std::set<StatusRow>{c.row}) << c.staged;
        EXPECT_EQ(status.staged, c.staged ? 1U : 0U);
        EXPECT_EQ(status.unstaged, c.staged ? 0U : 1U);
        EXPECT_TRUE(status.dirty) << c.staged;
    }
}

// A submodule's own checkout is the submodule's: an edit inside it, another commit checked out
// there or no checkout at all is no change of the outer repository's, as git's stash, reset and
// checkout take it ("No local changes to save"); a commit of it staged, and a change beside it, are.
TEST(GitStatus, ASubmodulesOwnCheckoutIsNoChangeOfTheRepository) {
    GitFixture repo;
    qvt::test::stage_nested_checkout(repo);
    repo.commit_all("with a submodule");
    const auto clean_as_git_stash_finds_it = [&](const std::string& what) {
        const GitStatus status = QVT_ASSERT_OK(backend().status(repo.str()));
        EXPECT_FALSE(status.dirty) << what;
        EXPECT_EQ(status.unstaged, 0U) << what;
        EXPECT_TRUE(status.entries.empty()) << what;
        EXPECT_NE(repo.git({"stash", "push"}).find("No local changes to save"), std::string::npos) << what;
    };

    qvt::test::write_file(repo.path() / "sub/t.txt", "edited inside\n");
    clean_as_git_stash_finds_it("an edit inside the submodule's checkout");
    qvt::test::commit_in_nested(repo, "two\n");
    clean_as_git_stash_finds_it("another commit checked out in the submodule");
    std::filesystem::rename(repo.path() / "sub", repo.path().parent_path() / "sub-away");
    clean_as_git_stash_finds_it("no checkout of the submodule at all");
    std::filesystem::rename(repo.path().parent_path() / "sub-away", repo.path() / "sub");

    repo.write("a.txt", "changed beside it\n");
    const GitStatus beside = QVT_ASSERT_OK(backend().status(repo.str()));
    EXPECT_EQ(backend_rows(beside), (std::set<StatusRow>{{" ", "M", "a.txt", ""}}));
    EXPECT_EQ(beside.unstaged, 1U);
    EXPECT_TRUE(beside.dirty);
    repo.git({"checkout", "--", "a.txt"});
    repo.git({"add", "sub"});
    const GitStatus staged = QVT_ASSERT_OK(backend().status(repo.str()));
    EXPECT_EQ(backend_rows(staged), (std::set<StatusRow>{{"M", " ", "sub", ""}}));
    EXPECT_EQ(staged.staged, 1U);
    EXPECT_EQ(staged.unstaged, 0U);
    EXPECT_TRUE(staged.dirty);
}

// A file behind a filter driver only Git runs is changed as Git stages it: one whose time alone
// moved, or that Git's clean filter stages as its index entry, is no change; an edit is. libgit2,
// which cannot run the driver, reads each unfiltered.
TEST(GitStatus, FilesBehindAGitOnlyFilterAreChangedAsGitStagesThem) {
    GitFixture repo;
    repo.git({"config", "filter.upper.clean", "tr a-z A-Z"});
    repo.git({"config", "filter.upper.smudge", "cat"});
    repo.write(".gitattributes", "*.dat filter=upper\n");
    for (const char* name : {"touched.dat", "recased.dat", "edited.dat", "staged.dat"}) {
        repo.write(name, "hello\n");
    }
    repo.commit_all("base");
    std::filesystem::last_write_time(repo.path() / "touched.dat",
                                     std::filesystem::last_write_time(repo.path() / "touched.dat") -
                                         std::chrono::seconds(10));
    repo.write("recased.dat", "Hello\n");
    repo.write("edited.dat", "hello again\n");
    repo.write("staged.dat", "staged\n");
    repo.git({"add", "staged.dat"});
    repo.write("staged.dat", "Staged\n");

    const GitStatus status = QVT_ASSERT_OK(backend().status(repo.str()));
    // Read first: git's own status refreshes the index it reads.
    EXPECT_EQ(backend_rows(status), porcelain_rows(repo));
    EXPECT_EQ(backend_rows(status), (std::set<StatusRow>{{" ", "M", "edited.dat", ""}, {"M", " ", "staged.dat", ""}}));
    EXPECT_EQ(status.unstaged, 1U);
    EXPECT_EQ(status.staged, 1U);
}

// A file written again with other line endings, which the conversion stages as its index entry's
// blob, holds nothing to stage or stash (git's diff shows nothing): no change, though its size
// moved. An edit under the conversion is one, and so are the same bytes where no conversion reaches.
TEST(GitStatus, FilesWrittenAgainWithOtherLineEndingsAreNoChange) {
    GitFixture repo;
    repo.git({"config", "core.autocrlf", "true"});
    repo.write(".gitattributes", "*.bin -text\n");
    for (const char* name : {"rewritten.txt", "edited.txt", "raw.bin"}) {
        repo.write(name, "one\n");
    }
    repo.commit_all("base");
    repo.write("rewritten.txt", "one\r\n");
    repo.write("edited.txt", "one\r\ntwo\r\n");
    repo.write("raw.bin", "one\r\n");

    const GitStatus status = QVT_ASSERT_OK(backend().status(repo.str()));
    EXPECT_EQ(backend_rows(status), (std::set<StatusRow>{{" ", "M", "edited.txt", ""}, {" ", "M", "raw.bin", ""}}));
    EXPECT_EQ(status.unstaged, 2U);
    EXPECT_EQ(lines_of(repo.git({"diff", "--name-only"})), (std::vector<std::string>{"edited.txt", "raw.bin"}));
}

// The same rewrite where only an attribute file puts the conversion on the path, with no converting
// setting: wherever the attribute file stands above the path, tracked or not, it is no change.
TEST(GitStatus, FilesWrittenAgainWithOtherLineEndingsUnderAnAttributeFileAreNoChange) {
    struct Case {
        const char* attributes;
        bool committed;
    };
    for (const Case& place : {Case{".gitattributes", false}, Case{"sub/.gitattributes", false},
                              Case{"sub/deep/.gitattributes", false}, Case{"sub/.gitattributes", true}}) {
        SCOPED_TRACE(std::string(place.attributes) + (place.committed ? " committed" : " untracked"));
        GitFixture repo;
        repo.write("sub/deep/rewritten.txt", "one\n");
        repo.write("sub/deep/edited.txt", "one\n");
        if (place.committed) repo.write(place.attributes, "*.txt text\n");
        repo.commit_all("base");
        if (!place.committed) repo.write(place.attributes, "*.txt text\n");
        repo.write("sub/deep/rewritten.txt", "one\r\n");
        repo.write("sub/deep/edited.txt", "one\r\ntwo\r\n");

        const GitStatus status = QVT_ASSERT_OK(backend().status(repo.str()));
        std::set<StatusRow> expected{{" ", "M", "sub/deep/edited.txt", ""}};
        if (!place.committed) expected.insert({" ", "?", place.attributes, ""});
        EXPECT_EQ(backend_rows(status), expected);
    }
}

TEST(GitStatus, CleanAndIgnoredOnlyAreNotDirty) {
    GitFixture repo;
    repo.commit_file(".gitignore", "*.log\n", "base");
    EXPECT_FALSE(QVT_ASSERT_OK(backend().status(repo.str())).dirty);
    repo.write("build.log", "x\n");
    const GitStatus status = QVT_ASSERT_OK(backend().status_with_options(repo.str(), true));
    ASSERT_EQ(status.entries.size(), 1U);
    EXPECT_EQ(status.entries[0].worktree_status, "!");
    EXPECT_EQ(status.ignored, 1U);
    EXPECT_FALSE(status.dirty);
}

TEST(GitStatus, PathThatIsNotUtf8IsListedAsItsBytes) {
    GitFixture repo;
    repo.commit_file("a.txt", "a\n", "base");
    repo.write(std::string("bad\xff") + ".txt", "x\n");
    repo.write("good.txt", "x\n");
    const GitStatus status = QVT_ASSERT_OK(backend().status(repo.str()));
    EXPECT_EQ(status.untracked, 2U);
    ASSERT_EQ(status.entries.size(), 2U);
    EXPECT_EQ(status.entries[0].path, std::string("bad\xff") + ".txt");
    EXPECT_EQ(status.entries[1].path, "good.txt");
}

TEST(GitStatus, PrivateCheckedArtifactAreasDoNotMakeDirty) {
    struct Case {
        std::vector<std::string> untracked;
        bool staged_change;
        bool dirty;
    };
    const Case cases[] = {
        {{".qvt/checked-artifacts/a", ".qvt/catalog-final/b/c"}, false, false},
        {{".qvt/checked-artifacts"}, false, false},
        {{".qvt/checked-artifacts-other/a"}, false, true},
        {{".qvt/catalog-finale"}, false, true},
        {{".qvt/checked-artifacts/a"}, true, true},
    };
    for (const Case& c : cases) {
        GitStatus status;
        for (const std::string& path : c.untracked) {
            status.entries.push_back(GitFileStatus{path, " ", "?", std::nullopt});
        }
        status.untracked = c.untracked.size();
        status.staged = c.staged_change ? 1 : 0;
        EXPECT_EQ(status_dirty_outside_checked_artifact_private(status), c.dirty) << c.untracked.front();
    }
}

TEST(GitHead, ThreeShapes) {
    GitFixture repo;
    EXPECT_EQ(QVT_ASSERT_OK(backend().head(repo.str())), (GitHeadState{"main", std::nullopt, false}));
    const std::string first = repo.commit_file("a.txt", "a\n", "one");
    EXPECT_EQ(QVT_ASSERT_OK(backend().head(repo.str())), (GitHeadState{"main", first, false}));
    repo.git({"checkout", "-q", "--detach"});
    EXPECT_EQ(QVT_ASSERT_OK(backend().head(repo.str())), (GitHeadState{std::nullopt, first, true}));
    // A symbolic HEAD to a missing reference outside refs/heads/ names no branch.
    repo.git({"symbolic-ref", "HEAD", "refs/other/x"});
    EXPECT_EQ(QVT_ASSERT_OK(backend().head(repo.str())), (GitHeadState{std::nullopt, std::nullopt, false}));
}

TEST(GitRepositoryOpen, IsRepositoryOnlyAtExactPath) {
    GitFixture repo;
    repo.commit_file("sub/a.txt", "a\n", "one");
    TempDir plain;
    EXPECT_TRUE(QVT_ASSERT_OK(backend().is_repository(repo.str())));
    EXPECT_TRUE(QVT_ASSERT_OK(backend().is_repository((repo.path() / ".git").string())));
    EXPECT_FALSE(QVT_ASSERT_OK(backend().is_repository((repo.path() / "sub").string())));
    EXPECT_FALSE(QVT_ASSERT_OK(backend().is_repository(plain.path().string())));
    EXPECT_FALSE(QVT_ASSERT_OK(backend().is_repository((plain.path() / "missing").string())));
    // Operations never search upward either.
    const auto head = backend().head((repo.path() / "sub").string());
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error().code(), ErrorCode::GitCommandFailed);
}

// One opening answers what `is_repository`, `head` and `status` answer one after the other (the
// reader's own composition of the three), for every shape of path.
TEST(GitRepositoryOpen, ObserveAnswersAsIsRepositoryHeadAndStatusDo) {
    GitFixture unborn{"unborn"};
    unborn.write("new.txt", "n\n");
    GitFixture mixed{"mixed"};
    mixed.write("a.txt", "a\n");
    mixed.write("b.txt", "b\n");
    mixed.commit_all("base");
    mixed.write("a.txt", "changed\n");
    mixed.write("staged.txt", "s\n");
    mixed.git({"add", "staged.txt"});
    mixed.write("untracked.txt", "u\n");
    GitFixture detached{"detached"};
    detached.commit_file("sub/a.txt", "a\n", "one");
    detached.git({"checkout", "-q", "--detach"});
    GitFixture broken{"broken"};
    broken.write(".git/config", "[core\nbroken");
    TempDir plain;
    const std::vector<std::string> paths = {unborn.str(), mixed.str(), detached.str(),
                                            (detached.path() / "sub").string(), plain.path().string(),
                                            (plain.path() / "missing").string(), broken.str()};
    const Git2Repository git = backend();
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        const auto once = git.observe(path);
        const auto composed = git.GitReader::observe(path);
        ASSERT_EQ(once.has_value(), composed.has_value());
        if (!once) {
            EXPECT_EQ(once.error().code(), composed.error().code());
            EXPECT_EQ(once.error().message(), composed.error().message());
            continue;
        }
        ASSERT_EQ(once->has_value(), composed->has_value());
        if (!*once) {
            continue;
        }
        const GitObservation& a = **once;
        const GitObservation& b = **composed;
        EXPECT_EQ(a.head, b.head);
        EXPECT_EQ(backend_rows(a.status), backend_rows(b.status));
        EXPECT_EQ(std::tie(a.status.staged, a.status.unstaged, a.status.untracked, a.status.ignored,
                           a.status.conflicted, a.status.dirty),
                  std::tie(b.status.staged, b.status.unstaged, b.status.untracked, b.status.ignored,
                           b.status.conflicted, b.status.dirty));
    }
    // The shapes above cover both answers and a failure.
    EXPECT_FALSE(git.observe(broken.str()));
    EXPECT_FALSE(*git.observe(plain.path().string()));
    EXPECT_TRUE(QVT_ASSERT_OK(git.observe(mixed.str()))->status.dirty);
}

TEST(GitRepositoryOpen, UnreadableRepositoryIsAnError) {
    GitFixture repo;
    repo.write(".git/config", "[core\nbroken");
    const auto answer = backend().is_repository(repo.str());
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().code(), ErrorCode::GitCommandFailed);
    EXPECT_FALSE(answer.error().message().empty());
}

TEST(GitCreateRepo, PinsLineEndingsAndRefusesExisting) {
    TempDir dir;
    const std::string path = (dir.path() / "missing" / "parents" / "repo").string();
    EXPECT_EQ(QVT_ASSERT_OK(backend().create_repo(path)), path);
    EXPECT_EQ(QVT_ASSERT_OK(backend().head(path)), (GitHeadState{"main", std::nullopt, false}));
    EXPECT_EQ(qvt::test::git_output({"-C", path, "symbolic-ref", "HEAD"}), "refs/heads/main");
    EXPECT_EQ(qvt::test::git_output({"-C", path, "config", "--local", "--get", "core.autocrlf"}), "false");
    EXPECT_EQ(qvt::test::git_output({"-C", path, "config", "--local", "--get", "core.eol"}), "lf");
    const auto again = backend().create_repo(path);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code(), ErrorCode::GitCommandFailed);
}

TEST(GitCommitExists, AnswersFalseForNonCommits) {
    GitFixture repo;
    const std::string commit = repo.commit_file("a.txt", "a\n", "one");
    repo.git({"tag", "-a", "-m", "annotated", "v1"});
    const std::string blob = repo.rev("HEAD:a.txt");
    const std::string tag_object = repo.rev("refs/tags/v1");
    TempDir plain;
    struct Case {
        std::string path;
        std::string id;
        bool exists;
    };
    const Case cases[] = {
        {repo.str(), commit, true},
        {repo.str(), tag_object, true},
        {repo.str(), blob, false},
        {repo.str(), std::string(40, '1'), false},
        {repo.str(), commit.substr(0, 12), false},
        {plain.path().string(), "not hex at all", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(QVT_ASSERT_OK(backend().commit_exists(c.path, c.id)), c.exists) << c.id;
    }
    EXPECT_FALSE(backend().commit_exists(plain.path().string(), commit));
}

TEST(GitReadFileAtCommit, PathRulesAndResults) {
    GitFixture repo;
    repo.write("dir/file.txt", "inside\n");
    repo.write("top.txt", std::string("bytes\0here", 10));
    const std::string commit = repo.commit_all("one");
    EXPECT_EQ(QVT_ASSERT_OK(backend().read_file_at_commit(repo.str(), commit, "top.txt")),
              std::optional<std::string>(std::string("bytes\0here", 10)));
    EXPECT_EQ(QVT_ASSERT_OK(backend().read_file_at_commit(repo.str(), commit, "dir/./file.txt")),
              std::optional<std::string>("inside\n"));
    EXPECT_EQ(QVT_ASSERT_OK(backend().read_file_at_commit(repo.str(), commit, "dir//file.txt/")),
              std::optional<std::string>("inside\n"));
    EXPECT_EQ(QVT_ASSERT_OK(backend().read_file_at_commit(repo.str(), commit, "missing.txt")), std::nullopt);

    for (const std::string bad : {"/top.txt", "./top.txt", "dir/../top.txt", "..", ""}) {
        const auto answer = backend().read_file_at_commit(repo.str(), commit, bad);
        ASSERT_FALSE(answer) << bad;
        EXPECT_EQ(answer.error().code(), ErrorCode::InvalidRequest);
        EXPECT_EQ(answer.error().message(), "committed file path must be normalized and relative: '" + bad + "'");
    }
    const auto directory = backend().read_file_at_commit(repo.str(), commit, "dir");
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error().message(), "committed path 'dir' is not a file");
    const auto unknown = backend().read_file_at_commit(repo.str(), std::string(40, 'a'), "top.txt");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().code(), ErrorCode::GitCommandFailed);
}

TEST(GitRepositoryFacts, PathsIndexAndState) {
    GitFixture repo;
    repo.write("b.txt", "b\n");
    repo.commit_file("a.txt", "a\n", "one");
    const GitRepositoryPaths paths = QVT_ASSERT_OK(backend().repository_paths(repo.str()));
    EXPECT_EQ(paths.git_dir, (repo.path() / ".git").string() + "/");
    EXPECT_EQ(paths.common_dir, paths.git_dir);
    EXPECT_EQ(paths.work_dir, repo.str() + "/");

    const GitIndexSnapshot index = QVT_ASSERT_OK(backend().repository_index(repo.str()));
    EXPECT_EQ(index.index_path, (repo.path() / ".git" / "index").string());
    std::vector<std::string> rows;
    for (const GitIndexEntry& entry : index.entries) {
        std::string hex;
        for (const char byte : entry.id) {
            static const char digits[] = "0123456789abcdef";
            hex += digits[(static_cast<unsigned char>(byte) >> 4) & 0xf];
            hex += digits[static_cast<unsigned char>(byte) & 0xf];
        }
        char mode[8];
        std::snprintf(mode, sizeof mode, "%06o", entry.mode);
        rows.push_back(std::string(mode) + " " + hex + " 0\t" + entry.path);
    }
    EXPECT_EQ(rows, lines_of(repo.git({"ls-files", "-s"})));

    EXPECT_EQ(QVT_ASSERT_OK(backend().repository_state(repo.str())), GitRepositoryState::None);
    repo.git({"checkout", "-q", "-b", "side"});
    repo.commit_file("a.txt", "side\n", "side");
    repo.git({"checkout", "-q", "main"});
    repo.commit_file("a.txt", "main\n", "main");
    EXPECT_NE(repo.try_git({"merge", "side"}).exit_code, 0);
    EXPECT_EQ(QVT_ASSERT_OK(backend().repository_state(repo.str())), GitRepositoryState::Merge);
    EXPECT_EQ(QVT_ASSERT_OK(backend().status(repo.str())).conflicted, 1U);
}

// A reading is given again only while nothing it rests on changed; each change below is one a
// status must see, made after a first reading was kept, and the reading after it is git's. Each
// change is made once on files that had settled before the readings and once on files written an
// instant before them, whose stamps a change within the clock's tick may leave as they were.
TEST(GitStatus, KeptReadingsGiveWayToEveryChangeAStatusSees) {
    using Change = std::function<void(const GitFixture&, const std::filesystem::path& outside)>;
    const std::vector<std::pair<std::string, Change>> cases{
        {"tracked file rewritten, its size and time kept",
         [](const GitFixture& repo, const std::filesystem::path&) {
             const std::filesystem::path file = repo.path() / "a.txt";
             const auto written = std::filesystem::last_write_time(file);
             repo.write("a.txt", "alphA\n");
             std::filesystem::last_write_time(file, written);
         }},
        {"file made in an empty untracked directory",
         [](const GitFixture& repo, const std::filesystem::path&) { repo.write("empty/new.txt", "n\n"); }},
        {"file made in a new directory two levels down",
         [](const GitFixture& repo, const std::filesystem::path&) { repo.write("d/e/f/new.txt", "n\n"); }},
        {"change staged by git",
         [](const GitFixture& repo, const std::filesystem::path&) {
             repo.write("a.txt", "staged\n");
             repo.git({"add", "a.txt"});
         }},
        {"branch's reference file rewritten",
         [](const GitFixture& repo, const std::filesystem::path&) {
             const std::string branch = repo.git({"symbolic-ref", "HEAD"});
             repo.write(".git/" + branch.substr(0, branch.find('\n')), repo.rev("HEAD~1") + "\n");
         }},
        {"untracked file ignored by .gitignore",
         [](const GitFixture& repo, const std::filesystem::path&) { repo.write(".gitignore", "*.log\nloose.txt\n"); }},
        {"untracked file ignored by info/exclude",
         [](const GitFixture& repo, const std::filesystem::path&) { repo.write(".git/info/exclude", "loose.txt\n"); }},
        {"untracked file ignored by core.excludesFile outside the repository",
         [](const GitFixture&, const std::filesystem::path& outside) {
             std::ofstream(outside / "excludes") << "loose.txt\n";
         }},
        {"tracked file in an ignored directory edited",
         [](const GitFixture& repo, const std::filesystem::path&) { repo.write("build/kept.txt", "edited\n"); }},
        {"tracked file removed",
         [](const GitFixture& repo, const std::filesystem::path&) { repo.remove("d/e/deep.txt"); }},
        {"the repository's configuration changes how a file's mode counts",
         [](const GitFixture& repo, const std::filesystem::path&) { repo.git({"config", "core.fileMode", "true"}); }},
    };
    for (const bool settled : {true, false}) {
        for (const auto& [name, change] : cases) {
            SCOPED_TRACE(name + (settled ? ", settled files" : ", files written an instant before"));
            GitFixture repo;
            TempDir outside;
            std::ofstream(outside.path() / "excludes") << "nothing\n";
            repo.git({"config", "core.excludesFile", (outside.path() / "excludes").string()});
            repo.git({"config", "core.fileMode", "false"});
            // An opening is kept only once its configuration settled.
            std::this_thread::sleep_for(std::chrono::nanoseconds(2 * filesystem::stamp_settling_ns));
            repo.write(".gitignore", "*.log\nbuild/\n");
            repo.write("a.txt", "alpha\n");
            repo.write("d/e/deep.txt", "deep\n");
            repo.commit_all("base");
            repo.write("build/kept.txt", "kept\n");
            repo.git({"add", "-f", "build/kept.txt"});
            repo.commit_all("second");
            repo.write("loose.txt", "loose\n");
            repo.write("build/out.log", "ignored\n");
            std::filesystem::create_directories(repo.path() / "empty");
            // Seen only once the configuration takes a file's mode from the disk.
            std::filesystem::permissions(repo.path() / "a.txt", std::filesystem::perms::owner_exec,
                                         std::filesystem::perm_options::add);
            // git's own status refreshes the index and writes it: the readings are taken after it.
            const std::set<StatusRow> rows_before = porcelain_rows(repo);
            if (settled) {
                std::this_thread::sleep_for(std::chrono::nanoseconds(2 * filesystem::stamp_settling_ns));
            }
            // git's rows without the ignored ones, which a plain status leaves out.
            const auto without_ignored = [](const std::set<StatusRow>& rows) {
                std::set<StatusRow> kept;
                for (const StatusRow& row : rows) {
                    if (std::get<1>(row) != "!") {
                        kept.insert(row);
                    }
                }
                return kept;
            };
            const Git2Repository git = backend();
            const GitStatus first = QVT_ASSERT_OK(git.status(repo.str()));
            EXPECT_EQ(QVT_ASSERT_OK(git.status(repo.str())), first);
            EXPECT_EQ(QVT_ASSERT_OK(git.status(repo.str())), first);
            EXPECT_EQ(git.status_reading_counts(), (StatusReadings::Counts{2, 1}));
            EXPECT_EQ(backend_rows(first), without_ignored(rows_before));

            change(repo, outside.path());
            const GitStatus after = QVT_ASSERT_OK(git.status(repo.str()));
            EXPECT_EQ(git.status_reading_counts(), (StatusReadings::Counts{3, 1}));
            EXPECT_NE(after, first);
            // git compares a file's change time in whole seconds: a rewrite within the second its
            // index entry was refreshed in, with the size and modification time kept, passes its
            // stat check. An index older than every entry makes git compare each file's contents.
            std::filesystem::last_write_time(repo.path() / ".git/index",
                                             std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 365));
            EXPECT_EQ(backend_rows(after), without_ignored(porcelain_rows(repo)));
        }
    }
}

// A reading that includes the ignored files is kept apart from one that leaves them out.
TEST(GitStatus, KeptReadingsWithAndWithoutIgnoredFilesStayApart) {
    GitFixture repo;
    std::this_thread::sleep_for(std::chrono::nanoseconds(2 * filesystem::stamp_settling_ns));
    repo.write(".gitignore", "*.log\n");
    repo.write("a.txt", "alpha\n");
    repo.commit_all("base");
    repo.write("out.log", "ignored\n");
    const Git2Repository git = backend();
    for (int reading = 0; reading < 3; ++reading) {
        EXPECT_EQ(QVT_ASSERT_OK(git.status(repo.str())).ignored, 0U);
        EXPECT_EQ(QVT_ASSERT_OK(git.status_with_options(repo.str(), true)).ignored, 1U);
    }
    EXPECT_EQ(git.status_reading_counts(), (StatusReadings::Counts{4, 2}));
}

// A tracked file with another hard link may be written through a name outside the work tree:
// no reading of its repository is given again.
TEST(GitStatus, NoReadingIsKeptWhileATrackedFileHasAnotherLink) {
    GitFixture repo;
    std::this_thread::sleep_for(std::chrono::nanoseconds(2 * filesystem::stamp_settling_ns));
    TempDir outside;
    repo.write("a.txt", "alpha\n");
    repo.commit_all("base");
    std::filesystem::create_hard_link(repo.path() / "a.txt", outside.path() / "a.txt");
    const Git2Repository git = backend();
    for (int reading = 0; reading < 3; ++reading) {
        EXPECT_EQ(QVT_ASSERT_OK(git.status(repo.str())).dirty, false);
    }
    EXPECT_EQ(git.status_reading_counts(), (StatusReadings::Counts{3, 0}));
}

// Two writes within one second on a file system that keeps times in whole seconds leave a file
// of the same length with the stamp it had: a reading taken between them is not given for the
// second, nor one taken of a directory before a file came into it within the same second.
TEST(GitStatus, AChangeThatLeavesTheStampAsItWasIsSeen) {
    qvt::test::WholeSecondsImage image;
    std::string why;
    if (!image.make_with_repository(why)) {
        GTEST_SKIP() << "no loop image: " << why;
    }
    const std::filesystem::path repo = image.repository();
    qvt::test::git_output({"-C", repo.string(), "config", "user.name", "T"});
    qvt::test::git_output({"-C", repo.string(), "config", "user.email", "t@example.com"});
    std::ofstream(repo / "a.txt") << "alpha\n";
    qvt::test::git_output({"-C", repo.string(), "add", "a.txt"});
    qvt::test::git_output({"-C", repo.string(), "commit", "-q", "-m", "base"});
    // The opening is kept only once its configuration settled.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    const auto stamp = qvt::test::seen_stamp;
    for (int attempt = 0; attempt < 5; ++attempt) {
        const Git2Repository git = backend();
        const auto file_before = stamp(repo / "a.txt");
        ASSERT_FALSE(QVT_ASSERT_OK(git.status(repo.string())).dirty);
        ASSERT_FALSE(QVT_ASSERT_OK(git.status(repo.string())).dirty);
        std::ofstream(repo / "a.txt") << "alphA\n";
        if (stamp(repo / "a.txt") != file_before) {
            std::ofstream(repo / "a.txt") << "alpha\n";
            continue;  // the second turned in between
        }
        EXPECT_EQ(QVT_ASSERT_OK(git.status(repo.string())).unstaged, 1U);
        std::ofstream(repo / "a.txt") << "alpha\n";
        ASSERT_FALSE(QVT_ASSERT_OK(git.status(repo.string())).dirty);
        std::ofstream(repo / "new.txt") << "new\n";
        EXPECT_EQ(QVT_ASSERT_OK(git.status(repo.string())).untracked, 1U);
        EXPECT_EQ(git.status_reading_counts(), (StatusReadings::Counts{5, 0}));
        return;
    }
    GTEST_SKIP() << "the second turned between every two writes";
}

}  // namespace
}  // namespace qvt::git::test
