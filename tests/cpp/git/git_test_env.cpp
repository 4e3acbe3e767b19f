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

void expect_error(const model::ModelError& error, model::ErrorCode code, const std::string& message) {
    EXPECT_EQ(error.code(), code) << error.display();
    EXPECT_EQ(error.message(), message);
}

void make_executable(const std::filesystem::path& path) {
    std::filesystem::permissions(
        path, std::filesystem::perms::owner_exec | std::filesystem::perms::group_exec | std::filesystem::perms::others_exec,
        std::filesystem::perm_options::add);
}

}  // namespace qvt::git::test
