#pragma once

// Whether a process that named itself in a file (a temporary, a record) has ended: its id names no
// process any more. Another process may have taken the id since; callers that must tell those
// apart record more than the id.

#include <signal.h>

#include <cerrno>

namespace qvt::base {

[[nodiscard]] inline bool process_ended(long pid) {
    return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

}  // namespace qvt::base
