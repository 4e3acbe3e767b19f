#pragma once

// This test binary run again in a fresh process, for cases that need process-wide state in its
// first condition (a time-out not yet chosen, a HOME not yet made) whatever ran before them in
// this process, and for cases about what a process leaves behind when it ends.

#include <string>
#include <vector>

namespace qvt::test {

struct SelfRun {
    // The exit status, or 128 + the signal that ended it.
    int exit_code = -1;
    std::string output;
};

// Runs this binary with `--gtest_filter={gtest_filter}` and the process environment plus
// `extra_environment` ("NAME=value" entries, replacing inherited ones); its standard output and
// standard error come back together.
[[nodiscard]] SelfRun run_self(const std::string& gtest_filter, const std::vector<std::string>& extra_environment);

}  // namespace qvt::test
