/*
 * Brings git's porcelain output and the backend's status into the same row form, so that a test
 * can compare the two as sets, whatever order the entries came in. It also gives tests their
 * backend and small helpers for checking errors and setting file modes.
 */
#include "git_test_env.hpp"

#include <sstream>

#include <gtest/gtest.h>

namespace qvt::git::test {

Git2Repository backend() {
    return Git2Repository::create();
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::stringstream stream(text);
    std::string line;
    while (std::getline(stream, line)) {
        if (!line.empty()) {
            lines.push_back(line);
        }
    }
    return lines;
}

std::set<StatusRow> porcelain_rows(const qvt::test::GitFixture& repo, bool ignored) {
    std::vector<std::string> arguments{"status", "--porcelain=v1", "-uall", "--renames"};
    if (ignored) {
        arguments.emplace_back("--ignored");
    }
    std::set<StatusRow> rows;
    for (const std::string& line : lines_of(repo.git(arguments))) {
        // For " M a.txt" this gives " ", "M" and, from offset 3, "a.txt". lines_of drops empty
        // lines, so the first index is valid.
        std::string x(1, line[0]);
        std::string y(1, line[1]);
        std::string path = line.substr(3);
        std::string old_path;
        // A rename reads "old -> new", and 4 is the length of the arrow with its spaces.
        if (const std::size_t arrow = path.find(" -> "); arrow != std::string::npos) {
            old_path = path.substr(0, arrow);
            path = path.substr(arrow + 4);
        }
        if (x == "?" || x == "!") {
            x = " ";
        }
        rows.emplace(x, y, path, old_path);
    }
    return rows;
}

std::set<StatusRow> backend_rows(const GitStatus& status) {
    std::set<StatusRow> rows;
    for (const GitFileStatus& entry : status.entries) {
        // A missing old path becomes "", as in porcelain_rows, so that equal entries compare
        // equal.
        rows.emplace(entry.index_status, entry.worktree_status, entry.path, entry.old_path.value_or(""));
    }
    return rows;
}

void expect_error(const model::ModelError& error, model::ErrorCode code, const std::string& message) {
    EXPECT_EQ(error.code(), code) << error.display();
    EXPECT_EQ(error.message(), message);
}

void make_executable(const std::filesystem::path& path) {
    // Without the add option the call would replace the whole mode and drop the read and write
    // bits.
    std::filesystem::permissions(
        path, std::filesystem::perms::owner_exec | std::filesystem::perms::group_exec | std::filesystem::perms::others_exec,
        std::filesystem::perm_options::add);
}

}  // namespace qvt::git::test
