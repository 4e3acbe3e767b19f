#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace qvt::test {

// Runs `call` in a child process under the mask `mask`, which no thread of the test process then
// sees: what `call` answers, or what went wrong there.
inline std::string under_mask(mode_t mask, const std::function<std::string()>& call) {
    int pipe_ends[2];
    if (::pipe(pipe_ends) != 0) {
        return "pipe failed";
    }
    const pid_t child = ::fork();
    if (child < 0) {
        return "fork failed";
    }
    if (child == 0) {
        ::close(pipe_ends[0]);
        ::umask(mask);
        const std::string answer = call();
        static_cast<void>(::write(pipe_ends[1], answer.data(), answer.size()));
        ::_exit(0);
    }
    ::close(pipe_ends[1]);
    std::string answer;
    char buffer[512];
    for (ssize_t got; (got = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;) {
        answer.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(pipe_ends[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? answer : answer + " (the child did not end well)";
}

}  // namespace qvt::test
