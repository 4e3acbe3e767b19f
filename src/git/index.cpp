// Staging named paths into the index, each call re-reading the index file it wrote.

#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <string_view>

#include "git/git2_repository.hpp"
#include "git/stage_check.hpp"
#include "git/repository_support.hpp"

namespace qvt::git {

using model::ErrorCode;
using model::fail;

namespace {

std::string work_tree_path(git_repository* repository, const std::string& path, const std::string& relative) {
    const char* work_dir = git_repository_workdir(repository);
    std::string base = work_dir != nullptr ? work_dir : path;
    if (!base.empty() && base.back() != '/') {
        base += '/';
    }
    return base + relative;
}

bool stage_path_is_tracked(git_index* index, const std::string& relative) {
    // At any stage: a conflicted path has no stage 0 entry and is still Git's to stage.
    std::size_t found = 0;
    if (git_index_find(&found, index, relative.c_str()) == 0) {
        return true;
    }
    // A directory is tracked when any entry lies below it; entries are sorted by path.
    const std::string below = relative + "/";
    std::size_t position = 0;
    static_cast<void>(git_index_find_prefix(&position, index, below.c_str()));
    const git_index_entry* entry = git_index_get_byindex(index, position);
    return entry != nullptr && std::string_view(entry->path).starts_with(below);
}

// Whether a pattern (a glob or a deleted tracked file) matches anything of the work tree or
// the index.
Result<bool> stage_pathspec_matches(git_repository* repository, git_index* index, const std::string& pathspec) {
    const std::vector<std::string> pattern_texts{pathspec};
    const BorrowedStrarray patterns(pattern_texts);
    git_pathspec* raw = nullptr;
    if (git_pathspec_new(&raw, patterns.get()) < 0) {
        return std::unexpected(git_error());
    }
    const std::unique_ptr<git_pathspec, decltype(&git_pathspec_free)> compiled(raw, &git_pathspec_free);
    for (const bool in_index : {true, false}) {
        git_pathspec_match_list* matches = nullptr;
        const int code = in_index ? git_pathspec_match_index(&matches, index, GIT_PATHSPEC_NO_MATCH_ERROR,
                                                             compiled.get())
                                  : git_pathspec_match_workdir(&matches, repository, GIT_PATHSPEC_NO_MATCH_ERROR,
                                                               compiled.get());
        git_pathspec_match_list_free(matches);
        if (code == 0) {
            return true;
        }
        if (!is_not_found(code)) {
            return std::unexpected(git_error());
        }
    }
    return false;
}

}  // namespace

Result<void> check_stage_pathspecs(const std::string& path, const std::vector<std::string>& pathspecs) {
    auto repository = QVT_TRY(open_repo(path));
    auto index = QVT_TRY(repository_index_of(repository.get()));
    for (const std::string& pathspec : pathspecs) {
        std::string relative = pathspec;
        while (relative.ends_with('/')) {
            relative.pop_back();
        }
        if (relative.empty() || relative == ".") {
            continue;
        }
        for (std::size_t slash = relative.find('/'); slash != std::string::npos; slash = relative.find('/', slash + 1)) {
            struct stat info {};
            if (::lstat(work_tree_path(repository.get(), path, relative.substr(0, slash)).c_str(), &info) == 0 &&
                S_ISLNK(info.st_mode)) {
                return fail(ErrorCode::InvalidRequest, "pathspec '" + pathspec + "' is beyond a symbolic link");
            }
        }
        struct stat info {};
        if (::lstat(work_tree_path(repository.get(), path, relative).c_str(), &info) == 0) {
            if (stage_path_is_tracked(index.get(), relative)) {
                continue;
            }
            int ignored = 0;
            if (git_ignore_path_is_ignored(&ignored, repository.get(), relative.c_str()) < 0) {
                return std::unexpected(git_error());
            }
            if (ignored != 0) {
                return fail(ErrorCode::InvalidRequest, "path '" + pathspec +
                                                           "' is ignored by one of your .gitignore files; nothing "
                                                           "was staged");
            }
            continue;
        }
        if (!stage_path_is_tracked(index.get(), relative) &&
            !QVT_TRY(stage_pathspec_matches(repository.get(), index.get(), pathspec))) {
            return fail(ErrorCode::InvalidRequest, "pathspec '" + pathspec + "' did not match any files");
        }
    }
    return {};
}

Result<std::size_t> Git2Repository::stage_paths(const std::string& path, const std::vector<std::string>& paths) const {
    {
        auto repository = QVT_TRY(open_repo(path));
        auto index = QVT_TRY(repository_index_of(repository.get()));
        const BorrowedStrarray pathspec(paths);
        if (git_index_add_all(index.get(), pathspec.get(), GIT_INDEX_ADD_DEFAULT, nullptr, nullptr) < 0) {
            return std::unexpected(git_error());
        }
        if (git_index_write(index.get()) < 0) {
            return std::unexpected(index_write_error(index.get()));
        }
    }
    auto repository = QVT_TRY(open_repo(path));
    auto index = QVT_TRY(repository_index_of(repository.get()));
    if (git_index_has_conflicts(index.get()) != 0) {
        return fail(ErrorCode::GitCommandFailed, "index has conflicts after staging");
    }
    std::size_t checked = 0;
    for (const std::string& relative : paths) {
        struct stat info {};
        if (::stat(work_tree_path(repository.get(), path, relative).c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
            continue;
        }
        if (git_index_get_bypath(index.get(), relative.c_str(), 0) == nullptr) {
            return fail(ErrorCode::GitCommandFailed, "staged path missing from index after write: " + relative);
        }
        ++checked;
    }
    return checked;
}

Result<std::size_t> Git2Repository::stage_paths_allowing_other_conflicts(const std::string& path,
                                                                         const std::vector<std::string>& paths) const {
    std::size_t count = 0;
    {
        auto repository = QVT_TRY(open_repo(path));
        auto index = QVT_TRY(repository_index_of(repository.get()));
        for (const std::string& relative : paths) {
            // libgit2 answers success when removing a path it never had, so whether the path
            // was in the index (at any stage) is asked before anything is removed.
            std::size_t position = 0;
            const bool in_index = git_index_find(&position, index.get(), relative.c_str()) == 0;
            const int removed = git_index_conflict_remove(index.get(), relative.c_str());
            if (removed < 0 && !is_not_found(removed)) {
                return std::unexpected(git_error());
            }
            // The path itself, not what a symbolic link points at: a tracked link whose target
            // is gone is still work to stage, and only a missing entry means the file was removed.
            struct stat info {};
            if (::lstat(work_tree_path(repository.get(), path, relative).c_str(), &info) != 0) {
                const int os_error = errno;
                if (os_error != ENOENT && os_error != ENOTDIR) {
                    return std::unexpected(io_error(os_error));
                }
                const int code = git_index_remove_bypath(index.get(), relative.c_str());
                if (code < 0 && !is_not_found(code)) {
                    return std::unexpected(git_error());
                }
                count += code == 0 && in_index ? 1 : 0;
                continue;
            }
            if (git_index_add_bypath(index.get(), relative.c_str()) < 0) {
                return std::unexpected(git_error());
            }
            ++count;
        }
        if (git_index_write(index.get()) < 0) {
            return std::unexpected(index_write_error(index.get()));
        }
    }
    auto repository = QVT_TRY(open_repo(path));
    auto index = QVT_TRY(repository_index_of(repository.get()));
    for (const std::string& relative : paths) {
        const git_index_entry* ancestor = nullptr;
        const git_index_entry* ours = nullptr;
        const git_index_entry* theirs = nullptr;
        const int code = git_index_conflict_get(&ancestor, &ours, &theirs, index.get(), relative.c_str());
        if (code == 0) {
            return fail(ErrorCode::GitCommandFailed, "staged path still has conflicts after write: " + relative);
        }
        if (!is_not_found(code)) {
            return std::unexpected(git_error());
        }
    }
    return count;
}

}  // namespace qvt::git
