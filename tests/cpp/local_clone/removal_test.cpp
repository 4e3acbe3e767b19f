#include "local_clone/removal.hpp"

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

#include "support/temp_dir.hpp"

namespace qvt::local_clone {
namespace {

namespace fs = std::filesystem;

TEST(RemoveTree, RemovesEverythingWithoutFollowingLinks) {
    qvt::test::TempDir dir;
    const fs::path target = dir.path() / "clone";
    qvt::test::write_file(target / "a" / "b" / "c.txt", "c");
    qvt::test::write_file(target / "top.txt", "t");
    qvt::test::write_file(dir.path() / "outside" / "kept.txt", "kept");
    fs::create_directory_symlink(dir.path() / "outside", target / "a" / "link");
    fs::create_symlink(dir.path() / "outside" / "kept.txt", target / "file-link");
    ASSERT_TRUE(removal::remove_tree(target));
    EXPECT_FALSE(fs::exists(target));
    EXPECT_EQ(qvt::test::read_file(dir.path() / "outside" / "kept.txt"), "kept");
}

TEST(RemoveTree, RefusesALinkOrAFileAsTheTarget) {
    qvt::test::TempDir dir;
    fs::create_directories(dir.path() / "real");
    qvt::test::write_file(dir.path() / "real" / "f", "x");
    fs::create_directory_symlink(dir.path() / "real", dir.path() / "link");
    auto refused = removal::remove_tree(dir.path() / "link");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().remaining, std::vector<fs::path>{dir.path() / "link"});
    EXPECT_EQ(refused.error().error.text(),
              (dir.path() / "link").string() + ": the target is a symbolic link; the remover never follows one");
    EXPECT_TRUE(fs::exists(dir.path() / "real" / "f"));
    qvt::test::write_file(dir.path() / "plain", "x");
    EXPECT_EQ(removal::remove_tree(dir.path() / "plain").error().error.detail, "the target is not a directory");
    EXPECT_FALSE(removal::remove_tree(dir.path() / "missing"));
}

// The nobody user of Debian: permission bits stop it where they never stop the superuser.
constexpr uid_t unprivileged_id = 65534;

// The removal as `remove_tree` answers it, made by the nobody user when this process is root: a
// forked child drops every privilege (as `setpriv --reuid=65534 --regid=65534 --clear-groups`
// does) and hands back what remains and why, one path per line, then the detail.
struct RemovalAnswer {
    bool removed = false;
    std::vector<fs::path> remaining;
    std::string detail;
};

RemovalAnswer remove_as_unprivileged(const fs::path& target) {
    auto answer_of = [](const std::expected<void, RemovalFailure>& result) {
        RemovalAnswer answer{result.has_value(), {}, {}};
        if (!result) {
            answer.remaining = result.error().remaining;
            answer.detail = result.error().error.detail;
        }
        return answer;
    };
    if (::geteuid() != 0) {
        return answer_of(removal::remove_tree(target));
    }
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return {};
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_fds[0]);
        if (::setgroups(0, nullptr) != 0 || ::setresgid(unprivileged_id, unprivileged_id, unprivileged_id) != 0 ||
            ::setresuid(unprivileged_id, unprivileged_id, unprivileged_id) != 0) {
            ::_exit(2);
        }
        const RemovalAnswer answer = answer_of(removal::remove_tree(target));
        std::string text = answer.removed ? "removed\n" : "stopped\n";
        for (const fs::path& path : answer.remaining) {
            text += path.string() + "\n";
        }
        text += "\n" + answer.detail;
        const bool written = ::write(pipe_fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
        ::_exit(written ? 0 : 3);
    }
    ::close(pipe_fds[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the unprivileged child failed: " << status;
    RemovalAnswer answer;
    std::size_t line_end = text.find('\n');
    answer.removed = text.substr(0, line_end) == "removed";
    for (std::size_t start = line_end + 1; start < text.size();) {
        line_end = text.find('\n', start);
        if (line_end == std::string::npos || line_end == start) {
            answer.detail = line_end == std::string::npos ? "" : text.substr(line_end + 1);
            break;
        }
        answer.remaining.emplace_back(text.substr(start, line_end - start));
        start = line_end + 1;
    }
    return answer;
}

// The tree as the nobody user's own, below directories it may pass through.
void hand_to_unprivileged(const fs::path& base, const fs::path& tree) {
    if (::geteuid() != 0) {
        return;
    }
    fs::permissions(base, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    for (const auto& entry : fs::recursive_directory_iterator(tree)) {
        ASSERT_EQ(::lchown(entry.path().c_str(), unprivileged_id, unprivileged_id), 0) << entry.path();
    }
    ASSERT_EQ(::lchown(tree.c_str(), unprivileged_id, unprivileged_id), 0);
}

TEST(RemoveTree, StopsAtTheFirstFailureAndNamesWhatRemains) {
    qvt::test::TempDir dir;
    const fs::path target = dir.path() / "clone";
    qvt::test::write_file(target / "locked" / "f.txt", "f");
    hand_to_unprivileged(dir.path(), target);
    fs::permissions(target / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    const RemovalAnswer stopped = remove_as_unprivileged(target);
    fs::permissions(target / "locked", fs::perms::owner_all);
    ASSERT_FALSE(stopped.removed);
    EXPECT_EQ(stopped.remaining, (std::vector<fs::path>{target, target / "locked" / "f.txt"}));
    EXPECT_TRUE(stopped.detail.ends_with("(os error 13)")) << stopped.detail;
    EXPECT_TRUE(fs::exists(target / "locked" / "f.txt"));
}

// A mount inside a clone (tmpfs here, a bind mount alike) is never entered, so never emptied.
TEST(RemoveTree, NeverEntersAMountInsideTheTree) {
    qvt::test::TempDir dir;
    const fs::path target = dir.path() / "clone";
    const fs::path mounted = target / "mnt";
    fs::create_directories(mounted);
    if (::mount("tmpfs", mounted.c_str(), "tmpfs", 0, "size=1m") != 0) {
        GTEST_SKIP() << "mounting a tmpfs is not possible here: " << std::strerror(errno);
    }
    qvt::test::write_file(mounted / "precious.txt", "keep");
    auto stopped = removal::remove_tree(target);
    EXPECT_EQ(qvt::test::read_file(mounted / "precious.txt"), "keep");
    ::umount(mounted.c_str());
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().remaining, (std::vector<fs::path>{target, mounted}));
}

}  // namespace
}  // namespace qvt::local_clone
