#pragma once

// What `git status --porcelain=v1 -uall` itself says of a checkout, the yardstick the status
// tests hold the observed counts against.

#include <cstdint>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>

#include "support/hand_workspace.hpp"

namespace qvt::commands::status::test_support {

struct PorcelainCounts {
    std::int64_t staged = 0;
    std::int64_t unstaged = 0;
    std::int64_t untracked = 0;
    std::set<std::string> entries;  // "XY path" for every line but renames
};

inline PorcelainCounts porcelain(const std::filesystem::path& dir) {
    PorcelainCounts counts;
    std::istringstream lines(test::HandWorkspace::git(dir, {"status", "--porcelain=v1", "-uall"}));
    for (std::string line; std::getline(lines, line);) {
        if (line.size() < 4) {
            continue;
        }
        const char x = line[0];
        const char y = line[1];
        if (x == '?' && y == '?') {
            ++counts.untracked;
        } else {
            counts.staged += x != ' ' ? 1 : 0;
            counts.unstaged += y != ' ' ? 1 : 0;
        }
        if (x != 'R') {
            counts.entries.insert(line);
        }
    }
    return counts;
}

}  // namespace qvt::commands::status::test_support
