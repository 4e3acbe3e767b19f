#include "git_test_env.hpp"

#include "support/git_libgit2_isolation.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace qvt::git::test {

namespace {

class IsolatedGit : public ::testing::Environment {
public:
    void SetUp() override { qvt::test::isolate_libgit2_configuration(); }
};

[[maybe_unused]] ::testing::Environment* const isolated_git = ::testing::AddGlobalTestEnvironment(new IsolatedGit);

}  // namespace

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

}  // namespace qvt::git::test
