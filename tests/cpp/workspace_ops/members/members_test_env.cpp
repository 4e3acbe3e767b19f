// libgit2 in these tests must not see the machine's Git configuration.

#include <gtest/gtest.h>

#include "support/git_libgit2_isolation.hpp"

namespace {

class MembersIsolatedGit : public ::testing::Environment {
public:
    void SetUp() override { qvt::test::isolate_libgit2_configuration(); }
};

[[maybe_unused]] ::testing::Environment* const members_isolated_git =
    ::testing::AddGlobalTestEnvironment(new MembersIsolatedGit);

}  // namespace
