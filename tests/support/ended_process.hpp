#pragma once

// A process id that no longer runs, for the tests of what a killed run left behind.

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qvt::test {

// A child that has ended and been waited for: its id names no running process.
inline pid_t ended_process() {
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(0);
    }
    if (child > 0) {
        ::waitpid(child, nullptr, 0);
    }
    return child;
}

}  // namespace qvt::test
