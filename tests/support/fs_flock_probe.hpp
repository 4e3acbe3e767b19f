#pragma once

#include <filesystem>

namespace qvt::test {

// Runs `flock -n <path> true` in a child process (argument vector, no shell) and returns its
// exit status: 0 when the exclusive lock could be taken, 1 when another open file holds it.
// -1 when the child could not be run.
[[nodiscard]] int flock_probe(const std::filesystem::path& path);

}  // namespace qvt::test
