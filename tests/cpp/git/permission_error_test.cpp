#include <git2.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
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

// Runs `reset_hard` of `repo` back to `base` in a child process as the unprivileged user and
// returns its answer: the error's code name and message, or "ok".
std::string reset_as_unprivileged(const GitFixture& repo, const std::string& base) {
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
            const auto reset = backend().reset_hard(repo.str(), "main", base, signed_at_ms);
            answer = reset ? std::string("ok") : reset.error().display();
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

}  // namespace
}  // namespace qvt::git::test
