#pragma once

// The system-call fault injector (syscall_fault.c) as a test drives it: a process that has it
// preloaded (`syscall_fault_loaded`) arms it for itself with `arm_syscall_fault`, counting or
// disturbing every mutating filesystem call it makes from then on, whoever makes it (libgit2's
// own writes among them), until `disarm_syscall_fault`. A test binary started without it runs the
// case again in a process of its own that has it (`run_case_with_syscall_fault`).

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/self_run.hpp"
#include "support/syscall_fault_library.hpp"

namespace qvt::test {

// What the injector does at its chosen call.
enum class SyscallFaultAction { KillBefore, KillAfter, Eio, Enospc, Erofs };

namespace syscall_fault_detail {

template <typename Fn>
Fn control(const char* name) {
    void* found = ::dlsym(RTLD_DEFAULT, name);
    Fn fn = nullptr;
    static_assert(sizeof fn == sizeof found);
    std::memcpy(&fn, &found, sizeof fn);
    return fn;
}

inline const char* action_word(SyscallFaultAction action) {
    switch (action) {
        case SyscallFaultAction::KillBefore: return "kill-before";
        case SyscallFaultAction::KillAfter: return "kill-after";
        case SyscallFaultAction::Eio: return "eio";
        case SyscallFaultAction::Enospc: return "enospc";
        case SyscallFaultAction::Erofs: return "erofs";
    }
    return "";
}

inline void rearm(const std::string& spec) {
    if (spec.empty()) {
        ::unsetenv("QVT_SYSCALL_FAULT");
    } else {
        ::setenv("QVT_SYSCALL_FAULT", spec.c_str(), 1);
    }
    const auto rearm_fn = control<void (*)()>("qvt_syscall_fault_rearm");
    if (rearm_fn != nullptr) rearm_fn();
}

}  // namespace syscall_fault_detail

// Whether this process has the injector preloaded.
[[nodiscard]] inline bool syscall_fault_loaded() {
    return syscall_fault_detail::control<void (*)()>("qvt_syscall_fault_rearm") != nullptr;
}

// From now on this process counts its mutating calls: the `at`-th (from 1) meets `action`, none
// where `at` is 0; each counted call is appended to `log` where one is given. Flushes are counted
// and not made: a sweep stops processes, never the machine.
inline void arm_syscall_fault(std::size_t at, SyscallFaultAction action, const std::filesystem::path& log = {}) {
    std::string spec = "pid=" + std::to_string(::getpid()) + ",flush=skip";
    if (at != 0) spec += ",at=" + std::to_string(at) + ",do=" + syscall_fault_detail::action_word(action);
    if (!log.empty()) spec += ",log=" + log.string();
    syscall_fault_detail::rearm(spec);
}

// The same, the call that meets `action` named by what it is rather than where it comes: the
// `nth` (from 1) call whose log line has the shape of `call` (`syscall_fault_shape`).
inline void arm_syscall_fault_at_call(std::size_t nth, const std::string& call, SyscallFaultAction action,
                                      const std::filesystem::path& log = {}) {
    std::string spec = "pid=" + std::to_string(::getpid()) + ",flush=skip";
    if (!log.empty()) spec += ",log=" + log.string();
    syscall_fault_detail::rearm(spec + ",nth=" + std::to_string(nth) + ",do=" + syscall_fault_detail::action_word(action) +
                                ",call=" + call);
}

// A log line with what changes from run to run (a process id, a counter, an object's id, the random
// letters of libgit2's temporary names) each as '#', as the injector compares the calls it meets.
[[nodiscard]] inline std::string syscall_fault_shape(const std::string& line) {
    const auto shape = syscall_fault_detail::control<void (*)(const char*, char*, std::size_t)>("qvt_syscall_fault_shape");
    if (shape == nullptr) return line;
    std::string out(line.size() + 1, '\0');
    shape(line.c_str(), out.data(), out.size());
    out.resize(std::strlen(out.c_str()));
    return out;
}

// Arms the injector for the call `k` (from 1) of an undisturbed run whose calls the injector logged
// as `calls`: found again in the disturbed run by its shape and its place among the calls of that
// shape. Counted by its place among all calls, it would move wherever libgit2's number of calls
// follows what it finds or how its input arrives (a fetched pack, an object already written).
inline void arm_syscall_fault_at_logged(const std::vector<std::string>& calls, std::size_t k, SyscallFaultAction action,
                                        const std::filesystem::path& log = {}) {
    const std::string shape = syscall_fault_shape(calls.at(k - 1));
    std::size_t nth = 0;
    for (std::size_t j = 0; j < k; ++j) {
        if (syscall_fault_shape(calls[j]) == shape) ++nth;
    }
    arm_syscall_fault_at_call(nth, calls[k - 1], action, log);
}

inline void disarm_syscall_fault() { syscall_fault_detail::rearm(""); }

// The mutating calls counted since the injector was last armed, and whether its fault was made.
[[nodiscard]] inline std::size_t syscall_fault_count() {
    const auto count = syscall_fault_detail::control<unsigned long (*)()>("qvt_syscall_fault_count");
    return count != nullptr ? count() : 0;
}
[[nodiscard]] inline bool syscall_fault_fired() {
    const auto fired = syscall_fault_detail::control<int (*)()>("qvt_syscall_fault_fired");
    return fired != nullptr && fired() != 0;
}

// The lines of a call log the injector wrote.
[[nodiscard]] inline std::vector<std::string> read_syscall_log(const std::filesystem::path& log) {
    std::vector<std::string> lines;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Runs the current test case again in a process that has the injector preloaded, and passes its
// output on; false where this process already has it (the caller then runs the case itself).
inline bool run_case_with_syscall_fault() {
    if (syscall_fault_loaded()) return false;
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = std::string(info->test_suite_name()) + "." + info->name();
    const char* inherited = std::getenv("LD_PRELOAD");
    std::string preload = syscall_fault_library;
    if (inherited != nullptr && *inherited != '\0') preload += std::string(":") + inherited;
    const SelfRun run = run_self(name, {"LD_PRELOAD=" + preload});
    std::fputs(run.output.c_str(), stdout);
    std::fflush(stdout);
    EXPECT_EQ(run.exit_code, 0) << name << " with the system-call injector preloaded failed";
    EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos)
        << name << " did not run with the system-call injector preloaded";
    return true;
}

}  // namespace qvt::test
