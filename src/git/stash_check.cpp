// Reads a stash needs before it moves anything: the lock files in its way, the tracked files it
// cannot save, whether it would keep anything, and whether a stash's change is already back.

#include "git/stash_check.hpp"

#include <git2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <vector>

#include "git/lock_failure.hpp"
#include "git/repository_support.hpp"

namespace qvt::git {

using model::ErrorCode;
using model::fail;

namespace {

bool exists(const std::string& file) {
    struct stat info {};
    return ::lstat(file.c_str(), &info) == 0 || errno != ENOENT;
}


Result<TreePtr> tree_of(const git_commit* commit) {
    git_tree* raw = nullptr;
    if (git_commit_tree(&raw, commit) < 0) return std::unexpected(git_error());
    return TreePtr(raw);
}

Result<CommitPtr> parent_of(const git_commit* commit, unsigned position) {
    git_commit* raw = nullptr;
    if (git_commit_parent(&raw, commit, position) < 0) return std::unexpected(git_error());
    return CommitPtr(raw);
}

Result<std::size_t> delta_count(git_diff* raw) {
    const DiffPtr diff(raw);
    return git_diff_num_deltas(diff.get());
}

// The blob id the work-tree file at `relative` would be staged as (filters applied), or nothing
// for a path that is not a regular file or a link. Nothing else is opened.
Result<std::optional<git_oid>> work_tree_blob(git_repository* repository, const std::string& work_dir,
                                              const std::string& relative) {
    const std::string file = work_dir + relative;
    struct stat info {};
    if (::lstat(file.c_str(), &info) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return std::optional<git_oid>{};
        return std::unexpected(io_error(errno));
    }
    git_oid oid;
    if (S_ISLNK(info.st_mode)) {
        std::vector<char> target(static_cast<std::size_t>(info.st_size) + 1);
        const ssize_t length = ::readlink(file.c_str(), target.data(), target.size());
        if (length < 0) return std::unexpected(io_error(errno));
        if (git_odb_hash(&oid, target.data(), static_cast<std::size_t>(length), GIT_OBJECT_BLOB) < 0) {
            return std::unexpected(git_error());
        }
        return std::optional<git_oid>(oid);
    }
    if (!S_ISREG(info.st_mode)) return std::optional<git_oid>{};
    if (git_repository_hashfile(&oid, repository, file.c_str(), GIT_OBJECT_BLOB, relative.c_str()) < 0) {
        return std::unexpected(git_error());
    }
    return std::optional<git_oid>(oid);
}

struct TreeFile {
    std::string path;
    git_oid oid;
};

Result<std::vector<TreeFile>> tree_files(const git_tree* tree) {
    std::vector<TreeFile> files;
    const auto collect = [](const char* root, const git_tree_entry* entry, void* payload) -> int {
        if (git_tree_entry_type(entry) == GIT_OBJECT_BLOB) {
            static_cast<std::vector<TreeFile>*>(payload)->push_back(
                {std::string(root) + git_tree_entry_name(entry), *git_tree_entry_id(entry)});
        }
        return 0;
    };
    if (git_tree_walk(tree, GIT_TREEWALK_PRE, collect, &files) < 0) return std::unexpected(git_error());
    return files;
}

Result<std::set<std::string>> untracked_paths(git_repository* repository) {
    git_status_options options = GIT_STATUS_OPTIONS_INIT;
    options.show = GIT_STATUS_SHOW_WORKDIR_ONLY;
    options.flags = GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS |
                    GIT_STATUS_OPT_EXCLUDE_SUBMODULES;
    git_status_list* raw = nullptr;
    if (git_status_list_new(&raw, repository, &options) < 0) return std::unexpected(git_error());
    const StatusListPtr list(raw);
    std::set<std::string> paths;
    const std::size_t count = git_status_list_entrycount(list.get());
    for (std::size_t i = 0; i < count; ++i) {
        const git_status_entry* entry = git_status_byindex(list.get(), i);
        if (entry != nullptr && (entry->status & GIT_STATUS_WT_NEW) != 0 && entry->index_to_workdir != nullptr) {
            paths.insert(entry->index_to_workdir->new_file.path);
        }
    }
    return paths;
}

}  // namespace

Result<void> require_stash_locks_free(const std::string& path, std::string_view then) {
    auto repository = QVT_TRY(open_repo(path));
    auto index = QVT_TRY(repository_index_of(repository.get()));
    const std::string git_dir = git_repository_path(repository.get());
    std::vector<std::string> locks;
    if (const char* index_file = git_index_path(index.get()); index_file != nullptr) {
        locks.push_back(std::string(index_file) + ".lock");
    }
    locks.push_back(git_dir + "refs/stash.lock");
    locks.push_back(git_dir + "logs/refs/stash.lock");
    for (const std::string& lock : locks) {
        if (!exists(lock)) continue;
        model::ModelError held = held_lock_error(lock);
        std::string message = held_lock_instruction(held.message(), lock, then);
        return std::unexpected(std::move(held).with_message(std::move(message)));
    }
    return {};
}

Result<void> require_stashable_file_kinds(const std::string& path) {
    auto repository = QVT_TRY(open_repo(path));
    const char* work_dir = git_repository_workdir(repository.get());
    if (work_dir == nullptr) return {};
    auto index = QVT_TRY(repository_index_of(repository.get()));
    const std::size_t count = git_index_entrycount(index.get());
    for (std::size_t position = 0; position < count; ++position) {
        const git_index_entry* entry = git_index_get_byindex(index.get(), position);
        if (entry == nullptr || entry->mode == GIT_FILEMODE_COMMIT) continue;
        struct stat info {};
        if (::lstat((std::string(work_dir) + entry->path).c_str(), &info) != 0) continue;
        if (const auto kind = unsupported_file_kind(info.st_mode)) {
            return fail(ErrorCode::DirtyMember,
                        std::string(entry->path) + ": unsupported file type (" + std::string(*kind) +
                            " where a file is tracked); cannot save the current worktree state, so nothing was "
                            "stashed: move it away or remove it, then run the stash again");
        }
    }
    return {};
}

Result<bool> stash_would_keep_work(const std::string& path, bool include_untracked, bool include_ignored) {
    auto repository = QVT_TRY(open_repo(path));
    git_status_options options = GIT_STATUS_OPTIONS_INIT;
    options.show = GIT_STATUS_SHOW_INDEX_AND_WORKDIR;
    options.flags = GIT_STATUS_OPT_EXCLUDE_SUBMODULES;
    if (include_untracked || include_ignored) {
        options.flags |= GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS;
    }
    if (include_ignored) {
        options.flags |= GIT_STATUS_OPT_INCLUDE_IGNORED | GIT_STATUS_OPT_RECURSE_IGNORED_DIRS;
    }
    git_status_list* raw = nullptr;
    if (git_status_list_new(&raw, repository.get(), &options) < 0) return std::unexpected(git_error());
    const StatusListPtr list(raw);
    return git_status_list_entrycount(list.get()) > 0;
}

Result<bool> stash_change_in_work_tree(const std::string& path, const std::string& stash_oid, bool reinstate_index) {
    auto repository = QVT_TRY(open_repo(path));
    const char* work_dir = git_repository_workdir(repository.get());
    git_oid oid;
    if (work_dir == nullptr || git_oid_fromstr(&oid, stash_oid.c_str()) < 0) return false;
    git_commit* raw_stash = nullptr;
    if (const int code = git_commit_lookup(&raw_stash, repository.get(), &oid); code < 0) {
        if (is_not_found(code)) return false;
        return std::unexpected(git_error());
    }
    const CommitPtr stash(raw_stash);
    const unsigned parents = git_commit_parentcount(stash.get());
    if (parents < 2) return false;

    git_oid head;
    if (git_reference_name_to_id(&head, repository.get(), "HEAD") < 0 ||
        git_oid_cmp(&head, git_commit_parent_id(stash.get(), 0)) != 0) {
        return false;
    }
    auto index = QVT_TRY(repository_index_of(repository.get()));
    if (git_index_read(index.get(), 0) < 0) return std::unexpected(git_error());
    if (git_index_has_conflicts(index.get()) != 0) return false;

    git_diff_options options = GIT_DIFF_OPTIONS_INIT;
    options.flags = GIT_DIFF_IGNORE_SUBMODULES;
    if (reinstate_index) {
        const CommitPtr staged = QVT_TRY(parent_of(stash.get(), 1));
        const TreePtr staged_tree = QVT_TRY(tree_of(staged.get()));
        git_diff* diff = nullptr;
        if (git_diff_tree_to_index(&diff, repository.get(), staged_tree.get(), index.get(), &options) < 0) {
            return std::unexpected(git_error());
        }
        if (QVT_TRY(delta_count(diff)) != 0) return false;
    }
    // Tree to work tree through the index, as `git diff <stash>` compares: a file the stash changed
    // shows as modified against the index's copy even where the work tree holds the stash's bytes,
    // so a modified file is settled by its own bytes.
    const TreePtr work_tree = QVT_TRY(tree_of(stash.get()));
    git_diff* raw_diff = nullptr;
    if (git_diff_tree_to_workdir_with_index(&raw_diff, repository.get(), work_tree.get(), &options) < 0) {
        return std::unexpected(git_error());
    }
    const DiffPtr diff(raw_diff);
    for (std::size_t i = 0; i < git_diff_num_deltas(diff.get()); ++i) {
        const git_diff_delta* delta = git_diff_get_delta(diff.get(), i);
        if (delta->status != GIT_DELTA_MODIFIED || delta->old_file.mode != delta->new_file.mode) return false;
        const std::optional<git_oid> found = QVT_TRY(work_tree_blob(repository.get(), work_dir, delta->new_file.path));
        if (!found || git_oid_cmp(&*found, &delta->old_file.id) != 0) return false;
    }

    std::set<std::string> expected_untracked;
    if (parents >= 3) {
        const CommitPtr untracked = QVT_TRY(parent_of(stash.get(), 2));
        const TreePtr untracked_tree = QVT_TRY(tree_of(untracked.get()));
        for (const TreeFile& file : QVT_TRY(tree_files(untracked_tree.get()))) {
            const std::optional<git_oid> found = QVT_TRY(work_tree_blob(repository.get(), work_dir, file.path));
            if (!found || git_oid_cmp(&*found, &file.oid) != 0) return false;
            expected_untracked.insert(file.path);
        }
    }
    for (const std::string& untracked : QVT_TRY(untracked_paths(repository.get()))) {
        if (!expected_untracked.contains(untracked)) return false;
    }
    return true;
}

}  // namespace qvt::git
