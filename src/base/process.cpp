#include "base/process.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <string>

namespace qvt::base {

std::optional<unsigned long long> process_start_time(long pid) {
    if (pid <= 0) {
        return std::nullopt;
    }
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // "pid (name) state ppid ...": the name may hold spaces and parentheses, so the fields are
    // counted from the last ')'; the state is the third field, the start time the twenty-second.
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) {
        return std::nullopt;
    }
    std::size_t at = close + 1;
    for (int field = 3; field <= 22; ++field) {
        at = text.find_first_not_of(' ', at);
        if (at == std::string::npos) {
            return std::nullopt;
        }
        const std::size_t end = std::min(text.find(' ', at), text.size());
        if (field == 22) {
            unsigned long long start = 0;
            const auto [stop, error] = std::from_chars(text.data() + at, text.data() + end, start);
            if (error != std::errc{} || (stop != text.data() + end && *stop != '\n')) {
                return std::nullopt;
            }
            return start;
        }
        at = end;
    }
    return std::nullopt;
}

std::optional<unsigned long long> own_start_time() {
    // Kept for the process that read it: a child forked since has a start time of its own.
    static thread_local long read_by = 0;
    static thread_local std::optional<unsigned long long> start;
    if (const long self = ::getpid(); self != read_by) {
        start = process_start_time(self);
        read_by = self;
    }
    return start;
}

bool process_ended(long pid, std::optional<unsigned long long> start) {
    if (pid <= 0) {
        return false;
    }
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
        return true;
    }
    if (!start) {
        return false;
    }
    // The id runs (or this user may not signal it): ended only where its start time is read and
    // is another than the one recorded.
    const std::optional<unsigned long long> now = process_start_time(pid);
    return now && *now != *start;
}

}  // namespace qvt::base
