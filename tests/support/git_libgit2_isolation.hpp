#pragma once

// For tests that use libgit2 in the test process: libgit2 takes HOME when it is initialised and
// reads the system configuration whatever GIT_CONFIG_NOSYSTEM says. Header-only, so that only
// tests that link libgit2 pay for it. Call it once before the first backend is used, for
// example from a global GoogleTest environment.

#include <git2.h>

#include "support/git_fixture.hpp"

namespace qvt::test {

inline void isolate_libgit2_configuration() {
    isolate_git_environment();
    git_libgit2_init();
    const std::string home = isolated_home().string();
    for (const git_config_level_t level :
         {GIT_CONFIG_LEVEL_SYSTEM, GIT_CONFIG_LEVEL_XDG, GIT_CONFIG_LEVEL_GLOBAL, GIT_CONFIG_LEVEL_PROGRAMDATA}) {
        git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, level, home.c_str());
    }
}

}  // namespace qvt::test
