#include <git2.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "git/repository_support.hpp"
#include "git_test_env.hpp"

namespace qvt::git::test {
namespace {

using model::ErrorCode;
using qvt::test::GitFixture;

// The unprivileged user the refused accesses are tried as: root passes every mode check.
constexpr uid_t unprivileged = 65534;

void chown_tree(const std::filesystem::path& top) {
    ASSERT_EQ(::lchown(top.c_str(), unprivileged, unprivileged), 0) << top;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(top)) {
        ASSERT_EQ(::lchown(entry.path().c_str(), unprivileged, unprivileged), 0) << entry.path();
    }
}

// Runs `call` on `repo` in a child process as the unprivileged user and returns its answer.
std::string as_unprivileged(const GitFixture& repo, const std::function<std::string()>& call) {
    int pipe_ends[2];
    if (::pipe(pipe_ends) != 0) return "pipe failed";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_ends[0]);
        // The test's private home is root's alone: the child's configuration search ends in the
        // fixture's directory, which is the child's.
        for (const int level : {GIT_CONFIG_LEVEL_SYSTEM, GIT_CONFIG_LEVEL_XDG, GIT_CONFIG_LEVEL_GLOBAL}) {
            git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, level, repo.dir().path().c_str());
        }
        std::string answer;
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(unprivileged, unprivileged, unprivileged) != 0 ||
                                 ::setresuid(unprivileged, unprivileged, unprivileged) != 0)) {
            answer = "could not drop privileges";
        } else {
            answer = call();
        }
        static_cast<void>(::write(pipe_ends[1], answer.data(), answer.size()));
        ::_exit(0);
    }
    ::close(pipe_ends[1]);
    std::string answer;
    char buffer[512];
    for (ssize_t got; (got = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<std::size_t>(got));
    ::close(pipe_ends[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return answer;
}

// `reset_hard` of `repo` back to `base` as the unprivileged user: the error's code name and
// message, or "ok".
std::string reset_as_unprivileged(const GitFixture& repo, const std::string& base) {
    return as_unprivileged(repo, [&repo, &base] {
        const auto reset = backend().reset_hard(repo.str(), "main", base, signed_at_ms);
        return reset ? std::string("ok") : reset.error().display();
    });
}

template <typename Answer>
std::string answer_of(const Result<Answer>& answer) {
    return answer ? std::string("ok") : answer.error().display();
}

struct DeniedCase {
    const char* name;
    const char* made_unwritable;  // relative to the work tree
    mode_t mode;
    const char* expected;  // the message after the code
};

// A checkout the system refuses for want of rights says so, names the path from the work tree and
// what to change; libgit2's own text calls the same refusal "is locked".
TEST(GitPermissionDenied, RefusedAccessIsNamedWithThePathAndWhatToChange) {
    const DeniedCase cases[] = {
        {"work tree read-only", ".", 0555,
         "permission denied: could not replace 'h.txt': its directory '.' (mode 0555) is not writable by this user, "
         "and a file is replaced through its directory; nothing was written; change the mode or owner of '.' so that "
         "this user may write there (`chmod u+w -- '{work tree}'` as its owner), then run the command again"},
        {"git directory read-only", ".git", 0555,
         "permission denied: could not create '.git/qvt-replace'; change the mode or owner of '.git/qvt-replace' or "
         "of its directory '.git' so that this user may read and write there, then run the command again"},
    };
    for (const DeniedCase& denied : cases) {
        SCOPED_TRACE(denied.name);
        GitFixture repo;
        const std::string base = repo.commit_file("h.txt", "h\n", "one");
        repo.commit_file("g.txt", "g\n", "two");
        repo.write("h.txt", "h edited\n");
        repo.git({"commit", "-q", "-am", "three"});
        chown_tree(repo.dir().path());
        ASSERT_EQ(::chmod(repo.dir().path().c_str(), 0755), 0);
        const std::filesystem::path target = repo.path() / denied.made_unwritable;
        ASSERT_EQ(::chmod(target.c_str(), denied.mode), 0);
        const std::string answer = reset_as_unprivileged(repo, base);
        ::chmod(target.c_str(), 0755);
        std::string expected = std::string("PermissionDenied: ") + denied.expected;
        if (const std::size_t at = expected.find("{work tree}"); at != std::string::npos) {
            expected.replace(at, 11, repo.str() + "/");
        }
        EXPECT_EQ(answer, expected);
        // Refused before anything was written: the work tree and HEAD are where they were.
        EXPECT_EQ(repo.git({"-c", "safe.directory=*", "status", "--porcelain"}), "");
        EXPECT_NE(repo.git({"-c", "safe.directory=*", "rev-parse", "HEAD"}), base);
        EXPECT_EQ(answer.find("is locked"), std::string::npos) << answer;
    }
}

// A file this user may neither read nor write is no refusal: git replaces it in a writable directory,
// and so does every checkout here, with the mode a new file gets.
TEST(GitPermissionDenied, AFileWithoutRightsIsReplacedAsGitReplacesIt) {
    GitFixture repo;
    const std::string base = repo.commit_file("h.txt", "h\n", "one");
    repo.write("h.txt", "h edited\n");
    repo.git({"commit", "-q", "-am", "two"});
    chown_tree(repo.dir().path());
    ASSERT_EQ(::chmod(repo.dir().path().c_str(), 0755), 0);
    const std::filesystem::path file = repo.path() / "h.txt";
    ASSERT_EQ(::chmod(file.c_str(), 0000), 0);
    EXPECT_EQ(reset_as_unprivileged(repo, base), "ok");
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_NE(info.st_mode & 0600, 0U);
    EXPECT_EQ(qvt::test::read_file(file), "h\n");
}

// A file whose directory this user may not write, hard-linked from outside the work tree: a write
// of it would go into the inode the outside file shares, as no replacement can be made. The
// checkout to a branch and the merge's abort refuse before anything is written, naming the path,
// the directory's mode and what to change: the outside file, HEAD, the index and the work tree
// stay as they were. `git checkout` leaves the outside file alone too.
TEST(GitPermissionDenied, AFileThatCannotBeReplacedIsRefusedBeforeAnythingMoves) {
    struct Move {
        const char* name;
        // Puts `repo` where `call` rewrites ro/f.txt (and a.txt before it).
        std::function<void(const GitFixture&)> arrange;
        std::function<std::string(const GitFixture&)> call;
    };
    const std::vector<Move> moves = {
        {"checkout to a branch", [](const GitFixture&) {},
         [](const GitFixture& repo) {
             return answer_of(backend().checkout_branch(repo.str(), "other", repo.rev("other")));
         }},
        {"merge abort",
         [](const GitFixture& repo) {
             repo.commit_file("c.txt", "ours\n", "ours");
             ASSERT_NE(repo.try_git({"merge", "-q", "--no-edit", "other"}).exit_code, 0);
         },
         [](const GitFixture& repo) {
             const GitMergeRecoveryInputs inputs{repo.rev("HEAD"), repo.rev("other")};
             const auto snapshot = backend().merge_conflict_snapshot(repo.str(), inputs);
             if (!snapshot) return answer_of(snapshot);
             return answer_of(backend().abort_merge(repo.str(), inputs, *snapshot));
         }},
    };
    for (const Move& move : moves) {
        SCOPED_TRACE(move.name);
        GitFixture repo;
        repo.write("a.txt", "a\n");
        repo.write("c.txt", "base\n");
        repo.write("ro/f.txt", "f\n");
        repo.commit_all("base");
        repo.git({"checkout", "-q", "-b", "other"});
        repo.write("a.txt", "a other\n");
        repo.write("c.txt", "theirs\n");
        repo.write("ro/f.txt", "f other\n");
        repo.commit_all("other");
        repo.git({"checkout", "-q", "main"});
        move.arrange(repo);
        const std::filesystem::path file = repo.path() / "ro/f.txt";
        const std::filesystem::path outside = repo.dir().path() / "outside.txt";
        std::filesystem::create_hard_link(file, outside);
        const std::string outside_bytes = qvt::test::read_file(outside);
        const std::string status = repo.git({"status", "--porcelain"});
        const std::string head = repo.git({"symbolic-ref", "HEAD"});
        chown_tree(repo.dir().path());
        ASSERT_EQ(::chmod(repo.dir().path().c_str(), 0755), 0);
        ASSERT_EQ(::chmod((repo.path() / "ro").c_str(), 0555), 0);

        const std::string answer = as_unprivileged(repo, [&] { return move.call(repo); });

        ::chmod((repo.path() / "ro").c_str(), 0755);
        EXPECT_TRUE(answer.starts_with("PermissionDenied: permission denied: could not replace 'ro/f.txt': its "
                                       "directory 'ro' (mode 0555) is not writable by this user"))
            << answer;
        EXPECT_NE(answer.find("nothing was written"), std::string::npos) << answer;
        EXPECT_NE(answer.find("`chmod u+w -- '" + (repo.path() / "ro").string() + "'`"), std::string::npos) << answer;
        EXPECT_EQ(qvt::test::read_file(outside), outside_bytes);
        EXPECT_EQ(std::filesystem::hard_link_count(outside), 2U);
        EXPECT_EQ(repo.git({"-c", "safe.directory=*", "status", "--porcelain"}), status);
        EXPECT_EQ(repo.git({"-c", "safe.directory=*", "symbolic-ref", "HEAD"}), head);
        EXPECT_EQ(qvt::test::read_file(repo.path() / "a.txt"), status.empty() ? "a\n" : "a other\n");
    }
}

}  // namespace
}  // namespace qvt::git::test
