#pragma once

// Whether a process that named itself in a file (a temporary, a record) has ended. Process ids
// are handed out again within seconds on a busy machine, so a name carries the process's start
// time beside its id: the process has ended once no process has the id, or the one that has it
// now started at another time.

#include <optional>

namespace qvt::base {

// The start time of the process `pid`, in clock ticks since boot (the 22nd field of
// /proc/<pid>/stat); nothing where no such process runs or its entry cannot be read.
[[nodiscard]] std::optional<unsigned long long> process_start_time(long pid);
// This process's start time, read once; nothing where it cannot be read (a name then carries the
// id alone, as before names carried the start time).
[[nodiscard]] std::optional<unsigned long long> own_start_time();

// The process that made something: its id and, in what this core writes now, its start time.
struct ProcessMark {
    long pid = 0;
    std::optional<unsigned long long> start;
};

// Whether the process `pid` that started at `start` has ended. Without a start (a name written
// before names carried one) only the id is asked: another process may have taken it since.
[[nodiscard]] bool process_ended(long pid, std::optional<unsigned long long> start = std::nullopt);
[[nodiscard]] inline bool process_ended(const ProcessMark& mark) { return process_ended(mark.pid, mark.start); }

}  // namespace qvt::base
