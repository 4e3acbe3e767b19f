/*
 * Spawns the running executable a second time with a merged environment, drains the one pipe that
 * carries its output, then reaps it. A pipe or spawn failure is recorded as a test failure and
 * returns with exit_code still -1.
 */
#include "support/self_run.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string_view>

extern char** environ;

namespace qvt::test {

SelfRun run_self(const std::string& gtest_filter, const std::vector<std::string>& extra_environment) {
    std::vector<std::string> env_strings;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text = *entry;
        bool replaced = false;
        for (const std::string& extra : extra_environment) {
            // The name keeps its '=', so "HOME=/x" replaces "HOME=/root" but leaves "HOMEPAGE=y"
            // alone.
            const std::string_view name = std::string_view(extra).substr(0, extra.find('=') + 1);
            replaced = replaced || text.starts_with(name);
        }
        if (!replaced) {
            env_strings.emplace_back(text);
        }
    }
    env_strings.insert(env_strings.end(), extra_environment.begin(), extra_environment.end());
    std::vector<char*> envp;
    // Pointers are taken only once env_strings is complete, since growing it could move the
    // strings.
    for (std::string& text : env_strings) {
        envp.push_back(text.data());
    }
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe";
    std::string filter = "--gtest_filter=" + gtest_filter;
    std::vector<char*> argv{self.data(), filter.data(), nullptr};

    SelfRun result;
    int out[2];
    // Close-on-exec drops both pipe ends in the child; the copies dup2 puts on 1 and 2 stay open.
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return result;
    }
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
        ::close(out[0]);
        ADD_FAILURE() << "cannot run this test binary again: " << std::strerror(spawned);
        return result;
    }
    char buffer[8192];
    // Reading comes before waitpid, as a child blocked on a full pipe would never exit. End of
    // file arrives only because the parent closed its own write end.
    while (true) {
        const ssize_t count = ::read(out[0], buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            break;
        }
        result.output.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(out[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by SIGKILL (9) gives 137.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

}  // namespace qvt::test
