// The isolated Git environment of the tests cleans up after itself: the HOME a test process
// makes is gone once that process ends, and a forked child that ends never takes its parent's.

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "support/git_fixture.hpp"
#include "support/self_run.hpp"

namespace qvt::test {
namespace {

constexpr const char* print_home_variable = "QVT_TEST_PRINT_HOME";
constexpr std::string_view home_prefix = "isolated home: ";

TEST(IsolatedHome, IsRemovedWhenTheProcessThatMadeItEnds) {
    if (std::getenv(print_home_variable) != nullptr) {
        // The fresh process of the case below: it makes its HOME, fills it as Git would, and ends.
        git_output({"config", "--global", "user.name", "someone"});
        std::cout << home_prefix << isolated_home().string() << '\n' << std::flush;
        return;
    }
    const SelfRun fresh =
        run_self("IsolatedHome.IsRemovedWhenTheProcessThatMadeItEnds", {std::string(print_home_variable) + "=1"});
    ASSERT_EQ(fresh.exit_code, 0) << fresh.output;
    const auto at = fresh.output.find(home_prefix);
    ASSERT_NE(at, std::string::npos) << fresh.output;
    const auto end = fresh.output.find('\n', at);
    const std::filesystem::path made = fresh.output.substr(at + home_prefix.size(), end - at - home_prefix.size());
    EXPECT_NE(made, isolated_home());
    EXPECT_EQ(made.filename().string().rfind("qvt-git-home-", 0), 0U) << made;
    EXPECT_FALSE(std::filesystem::exists(made)) << made << " was left behind";
}

TEST(IsolatedHome, AForkedChildThatEndsLeavesItsParentsHome) {
    const std::filesystem::path home = isolated_home();
    ASSERT_TRUE(std::filesystem::is_directory(home));
    const pid_t pid = ::fork();
    if (pid == 0) {
        // `exit`, not `_exit`: the static destructors run in the child.
        std::exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(std::filesystem::is_directory(home));
}

}  // namespace
}  // namespace qvt::test
