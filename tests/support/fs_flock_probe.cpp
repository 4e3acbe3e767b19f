/*
 * Spawns the `flock` program found on PATH against one file and turns the way the child ended into
 * a single int.
 */
#include "support/fs_flock_probe.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <string>

extern char** environ;

namespace qvt::test {

int flock_probe(const std::filesystem::path& path) {
    std::string program = "flock";
    std::string no_wait = "-n";
    std::string target = path.string();
    std::string command = "true";
    char* argv[] = {program.data(), no_wait.data(), target.data(), command.data(), nullptr};
    pid_t child = 0;
    if (::posix_spawnp(&child, "flock", nullptr, nullptr, argv, environ) != 0) {
        return -1;
    }
    int status = 0;
    // A signal can interrupt the wait, so EINTR retries; returning there would leave the child
    // unreaped.
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace qvt::test
