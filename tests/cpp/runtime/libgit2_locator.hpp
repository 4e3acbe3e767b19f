#pragma once

// A repository locator over libgit2 for the runtime's tests, standing in for the Git backend:
// it opens exactly the given path (no upward search). Also makes repositories, with the
// machine's Git configuration out of reach.

#include "runtime/runtime_paths.hpp"

#include <git2.h>

#include <filesystem>

namespace qvt::test {

inline void isolate_libgit2() {
    static const bool done = [] {
        git_libgit2_init();
        for (const int level : {GIT_CONFIG_LEVEL_SYSTEM, GIT_CONFIG_LEVEL_XDG, GIT_CONFIG_LEVEL_GLOBAL,
                                GIT_CONFIG_LEVEL_PROGRAMDATA}) {
            git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, level, "");
        }
        return true;
    }();
    (void)done;
}

inline void init_repository(const std::filesystem::path& path, bool bare) {
    isolate_libgit2();
    git_repository* repo = nullptr;
    if (git_repository_init(&repo, path.c_str(), bare ? 1 : 0) != 0) {
        throw std::runtime_error(std::string("git init failed: ") + git_error_last()->message);
    }
    git_repository_free(repo);
}

class Libgit2Locator final : public runtime::WorkspaceRepositoryLocator {
public:
    [[nodiscard]] model::Result<runtime::WorkspaceRepositoryPaths> repository_paths(
        const std::filesystem::path& root) const override {
        isolate_libgit2();
        git_repository* repo = nullptr;
        if (git_repository_open_ext(&repo, root.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) != 0) {
            const git_error* error = git_error_last();
            return model::fail(model::ErrorCode::GitCommandFailed, error ? error->message : "cannot open repository");
        }
        runtime::WorkspaceRepositoryPaths paths;
        if (const char* work_dir = git_repository_workdir(repo)) {
            paths.work_dir = work_dir;
        }
        paths.git_dir = git_repository_path(repo);
        git_repository_free(repo);
        return paths;
    }
};

}  // namespace qvt::test
