// libgit2 in these tests must not see the machine's Git configuration. Compiled once and linked
// into each test binary that needs it as an object of its own (a global test environment in a
// static library would never be linked).

#include <gtest/gtest.h>

#include "support/git_libgit2_isolation.hpp"

namespace {

class IsolatedLibgit2 : public ::testing::Environment {
public:
    void SetUp() override { qvt::test::isolate_libgit2_configuration(); }
};

[[maybe_unused]] ::testing::Environment* const isolated_libgit2 =
    ::testing::AddGlobalTestEnvironment(new IsolatedLibgit2);

}  // namespace
