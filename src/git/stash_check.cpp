// Reads a stash needs before it moves anything: the lock files in its way, the tracked files it
// cannot save, whether it would keep anything, and whether a stash's change is already back.

#include "git/stash_check.hpp"

#include <git2.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string_view>
#include <vector>

#include "filesystem/unique_fd.hpp"
#include "git/lock_failure.hpp"
#include "git/repository_support.hpp"
#include "git/worktree_guard.hpp"
#include "git/libgit2.hpp"

namespace qvt::git {

using model::ErrorCode;
using model::fail;

namespace {

// Uses lstat, so a lock that is a dangling symbolic link still counts. Any failure other than
// ENOENT, such as EACCES on a parent directory, also counts as present: a path that cannot be
// looked at is treated as in the way.
bool exists(const std::string& file) {
    struct stat info {};
    return ::lstat(file.c_str(), &info) == 0 || errno != ENOENT;
}


Result<TreePtr> tree_of(const git_commit* commit) {
    git_tree* raw = nullptr;
    if (git_commit_tree(&raw, commit) < 0) return std::unexpected(git_error());
    return TreePtr(raw);
}

// Positions are zero-based. The callers here use 0 for the HEAD commit the stash was made on, 1
// for the commit holding the staged state and 2 for the one holding untracked files; the last
// exists only where the parent count is at least 3.
Result<CommitPtr> parent_of(const git_commit* commit, unsigned position) {
    git_commit* raw = nullptr;
    if (git_commit_parent(&raw, commit, position) < 0) return std::unexpected(git_error());
    return CommitPtr(raw);
}

// Takes ownership of the raw diff and frees it on return, so the caller must not use the pointer
// afterwards.
Result<std::size_t> delta_count(git_diff* raw) {
    const DiffPtr diff(raw);
    return git_diff_num_deltas(diff.get());
}

// The blob id the work-tree file at `relative` would be staged as (filters applied), or nothing
// for a path that is not a regular file or a link. Nothing else is opened.
Result<std::optional<git_oid>> work_tree_blob(git_repository* repository, const std::string& work_dir,
                                              const std::string& relative) {
    // Plain concatenation works because libgit2 returns the work directory with a trailing slash.
    const std::string file = work_dir + relative;
    struct stat info {};
    if (::lstat(file.c_str(), &info) != 0) {
        // ENOTDIR means that a parent of the path is now a file, so the path is as absent as with
        // ENOENT. Both give an empty optional, while other failures are errors, so that an
        // unreadable file is not taken for a missing one.
        if (errno == ENOENT || errno == ENOTDIR) return std::optional<git_oid>{};
        return std::unexpected(io_error(errno));
    }
    git_oid oid;
    if (S_ISLNK(info.st_mode)) {
        // Git stores a link as a blob of its target text, so that text is hashed without filters.
        // readlink adds no terminator, hence only the returned length is used: for a link to "a/b"
        // the buffer has 4 bytes and 3 are hashed.
        std::vector<char> target(static_cast<std::size_t>(info.st_size) + 1);
        const ssize_t length = ::readlink(file.c_str(), target.data(), target.size());
        if (length < 0) return std::unexpected(io_error(errno));
        if (git_odb_hash(&oid, target.data(), static_cast<std::size_t>(length), GIT_OBJECT_BLOB) < 0) {
            return std::unexpected(git_error());
        }
        return std::optional<git_oid>(oid);
    }
    if (!S_ISREG(info.st_mode)) return std::optional<git_oid>{};
    // The relative path selects the attributes that apply, such as line-ending conversion. Without
    // it the id could differ from the stored blob's although the file is unchanged.
    if (git_repository_hashfile(&oid, repository, file.c_str(), GIT_OBJECT_BLOB, relative.c_str()) < 0) {
        return std::unexpected(git_error());
    }
    return std::optional<git_oid>(oid);
}

struct TreeFile {
    std::string path;
    git_oid oid;
};

// Flattens the whole tree into paths from its root. Links are blobs and are included; directories
// and submodule commits are not listed themselves.
Result<std::vector<TreeFile>> tree_files(const git_tree* tree) {
    std::vector<TreeFile> files;
    // The lambda captures nothing because libgit2 needs a plain function pointer, so the vector
    // travels through the payload. The root argument is empty at the top and ends in a slash below
    // it, so "dir/" and "a.txt" join to "dir/a.txt". The id is copied because the entry belongs to
    // the tree.
    const auto collect = [](const char* root, const git_tree_entry* entry, void* payload) -> int {
        if (git_tree_entry_type(entry) == GIT_OBJECT_BLOB) {
            static_cast<std::vector<TreeFile>*>(payload)->push_back(
                {std::string(root) + git_tree_entry_name(entry), *git_tree_entry_id(entry)});
        }
        // Zero continues the walk into subdirectories; in a pre-order walk a positive value would
        // skip the entry's subtree and a negative one would stop.
        return 0;
    };
    if (git_tree_walk(tree, GIT_TREEWALK_PRE, collect, &files) < 0) return std::unexpected(git_error());
    return files;
}

// Recursing makes files in an untracked directory appear one by one rather than as "dir/", which
// lets them be compared with the file paths from tree_files. Ignored files are not requested.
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

// Reports the first lock found, in the order index, stash reference, stash log. It only looks: no
// lock is taken or removed here.
Result<void> require_stash_locks_free(const std::string& path, std::string_view then) {
    auto repository = QVT_TRY(open_repo(path));
    const std::string git_dir = git_repository_path(repository.get());
    // libgit2 keeps a repository's index at "index" in its Git directory: named here without the
    // read of every entry that opening it costs.
    std::vector<std::string> locks{git_dir + "index.lock"};
    locks.push_back(git_dir + "refs/stash.lock");
    locks.push_back(git_dir + "logs/refs/stash.lock");
    for (const std::string& lock : locks) {
        if (!exists(lock)) continue;
        model::ModelError held = held_lock_error(lock);
        // The instruction is built from the held error's message before the error is moved from on
        // the next line; the two steps cannot be merged or swapped.
        std::string message = held_lock_instruction(held.message(), lock, then);
        return std::unexpected(std::move(held).with_message(std::move(message)));
    }
    return {};
}

namespace {

// File types are checked before obstacles, so where both apply the unsupported type is what gets
// reported, and only the first such file is named.
Result<void> refuse_unstashable(const std::vector<WorktreeObstacle>& obstacles,
                                const std::vector<IndexedFileType>& types, bool untracked_kept) {
    for (const IndexedFileType& file : types) {
        if (const auto kind = unsupported_file_kind(file.type)) {
            return fail(ErrorCode::DirtyMember,
                        file.path + ": unsupported file type (" + std::string(*kind) +
                            " where a file is tracked); cannot save the current worktree state, so nothing was "
                            "stashed: move it away or remove it, then run the stash again");
        }
    }
    return refuse_obstacles(obstacles, untracked_kept);
}

}  // namespace

Result<void> require_stashable_work_tree(const std::string& path, bool untracked_kept, const GitStatus& observed) {
    auto repository = QVT_TRY(open_repo(path));
    // A bare repository has no work tree that could hold an obstacle, so it passes.
    if (git_repository_workdir(repository.get()) == nullptr) return {};
    std::vector<std::string> listed;
    for (const GitFileStatus& entry : observed.entries) {
        listed.push_back(entry.path);
        // For a rename both names are passed on, since the old path may now be occupied by
        // something else.
        if (entry.old_path) listed.push_back(*entry.old_path);
    }
    std::vector<IndexedFileType> types;
    const std::vector<WorktreeObstacle> obstacles =
        QVT_TRY(worktree_obstacles_among(repository.get(), listed, &types));
    return refuse_unstashable(obstacles, types, untracked_kept);
}

Result<bool> stash_would_keep_work(const std::string& path, bool include_untracked, bool include_ignored) {
    auto repository = QVT_TRY(open_repo(path));
    git_status_options options = GIT_STATUS_OPTIONS_INIT;
    options.show = GIT_STATUS_SHOW_INDEX_AND_WORKDIR;
    options.flags = GIT_STATUS_OPT_EXCLUDE_SUBMODULES;
    // Asking for ignored files switches on untracked ones too, so include_ignored alone counts
    // both. With neither flag, only changes to tracked files count.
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

Result<bool> stash_would_keep_work(const std::string& path, bool include_untracked, bool include_ignored,
                                   const GitStatus& observed) {
    // Tries to answer from the status the caller already has, without computing another. Ignored
    // files or nested entries rule that out, and the full count below is used instead.
    if (observed.nested == 0 && !include_ignored) {
        auto repository = QVT_TRY(open_repo(path));
        auto index = QVT_TRY(repository_index_of(repository.get()));
        bool gitlink = false;
        const std::size_t count = git_index_entrycount(index.get());
        for (std::size_t position = 0; position < count && !gitlink; ++position) {
            const git_index_entry* entry = git_index_get_byindex(index.get(), position);
            // A commit-mode entry is a submodule. The full count leaves submodules out, so with
            // one in the index an observed change might be nothing the stash keeps, and the status
            // has to be computed. The loop stops at the first one found.
            gitlink = entry != nullptr && entry->mode == GIT_FILEMODE_COMMIT;
        }
        if (!gitlink) {
            return true;
        }
    }
    return stash_would_keep_work(path, include_untracked, include_ignored);
}

// True needs every check to pass: same HEAD, no conflicts, the staged state if asked for, tracked
// files, then untracked files in both directions. False means that the change is not shown to be
// back, including for a malformed or unknown stash id; an error means that a read failed.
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
    // A stash commit has at least two parents, HEAD and the staged state, so a commit with fewer
    // is an ordinary one.
    if (parents < 2) return false;

    git_oid head;
    // The stash is compared only on the commit it was made from. If HEAD has moved, or names no
    // commit yet, the answer is false rather than an error.
    if (git_reference_name_to_id(&head, repository.get(), "HEAD") < 0 ||
        git_oid_cmp(&head, git_commit_parent_id(stash.get(), 0)) != 0) {
        return false;
    }
    auto index = QVT_TRY(repository_index_of(repository.get()));
    // Without force, the index is reread only if its file changed on disk.
    if (git_index_read(index.get(), 0) < 0) return std::unexpected(git_error());
    if (git_index_has_conflicts(index.get()) != 0) return false;

    git_diff_options options = GIT_DIFF_OPTIONS_INIT;
    options.flags = GIT_DIFF_IGNORE_SUBMODULES;
    // Only a caller that wants the index reinstated needs it to equal the stash's staged tree;
    // otherwise differences between the two are left out of the answer.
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
        // The old side is the stash and the new side the work tree. A file added, deleted or
        // changed in type settles it as false, and so does a mode change alone, such as 100644 in
        // the stash against 100755 on disk.
        if (delta->status != GIT_DELTA_MODIFIED || delta->old_file.mode != delta->new_file.mode) return false;
        const std::optional<git_oid> found = QVT_TRY(work_tree_blob(repository.get(), work_dir, delta->new_file.path));
        if (!found || git_oid_cmp(&*found, &delta->old_file.id) != 0) return false;
    }

    // The diff above does not ask for untracked files, so they are checked separately: first that
    // each file the stash kept is there with its bytes, then that no others exist. If the stash
    // kept "a" and "b" and the work tree also has "c", the second loop returns false at "c".
    // Without a third parent the set stays empty, and any untracked file gives false.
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

namespace {

// The blob id and whether it is a link, of the tree's entry at `relative`; none where the tree has
// no file there.
Result<std::optional<std::pair<git_oid, bool>>> tree_blob(const git_tree* tree, const std::string& relative) {
    // A null tree holds nothing, which lets callers pass the untracked tree of a stash that has
    // none.
    if (tree == nullptr) return std::optional<std::pair<git_oid, bool>>{};
    git_tree_entry* raw = nullptr;
    if (const int code = git_tree_entry_bypath(&raw, tree, relative.c_str()); code < 0) {
        if (code == GIT_ENOTFOUND) return std::optional<std::pair<git_oid, bool>>{};
        return std::unexpected(git_error());
    }
    const TreeEntryPtr entry(raw);
    // A directory or submodule at the path is no file, so it counts as absent.
    if (git_tree_entry_type(entry.get()) != GIT_OBJECT_BLOB) return std::optional<std::pair<git_oid, bool>>{};
    return std::optional<std::pair<git_oid, bool>>(
        std::pair{*git_tree_entry_id(entry.get()), git_tree_entry_filemode(entry.get()) == GIT_FILEMODE_LINK});
}

// Whether one of `trees` holds exactly `blob` (its id, and a link as a link) at `relative`.
Result<bool> held_by(const std::vector<const git_tree*>& trees, const std::string& relative, const git_oid& blob,
                     bool link) {
    for (const git_tree* tree : trees) {
        const auto found = QVT_TRY(tree_blob(tree, relative));
        // The link flag matters because a link to "x" and a regular file containing just "x" have
        // the same blob id.
        if (found && git_oid_equal(&found->first, &blob) != 0 && found->second == link) return true;
    }
    return false;
}

// Whether the regular file `file` holds the first bytes (all of them, or none) of the blob one of
// `trees` has at `relative`: a file a write of the stash's copy made and was stopped in.
Result<bool> begins_blob_of(git_repository* repository, const std::vector<const git_tree*>& trees,
                            const std::string& relative, const std::string& file) {
    // O_NOFOLLOW makes a link fail to open, and O_NONBLOCK keeps a named pipe from stalling the
    // call. A file that cannot be opened gives false, not an error.
    const int descriptor = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0) return false;
    std::string bytes;
    struct stat info {};
    // The type and size come from the open descriptor, so they describe the very file that is
    // read, even if the path is replaced meanwhile.
    bool regular = ::fstat(descriptor, &info) == 0 && S_ISREG(info.st_mode);
    if (regular) {
        bytes.resize(static_cast<std::size_t>(info.st_size));
        // A read shorter than the size means the file shrank, so its bytes are not used.
        regular = filesystem::read_up_to(descriptor, bytes.data(), bytes.size()) == bytes.size();
    }
    ::close(descriptor);
    if (!regular) return false;
    for (const git_tree* tree : trees) {
        const auto found = QVT_TRY(tree_blob(tree, relative));
        if (!found || found->second) continue;
        // With a blob of "hello", a file holding "hel" matches and one holding "help" does not. An
        // empty file matches wherever a tree has a regular file at the path, since every blob
        // starts with zero bytes.
        if (QVT_TRY(held_blob(repository, found->first)).bytes.starts_with(bytes)) {
            return true;
        }
    }
    return false;
}

Result<bool> is_link(const std::string& file) {
    struct stat info {};
    if (::lstat(file.c_str(), &info) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return false;
        return std::unexpected(io_error(errno));
    }
    return S_ISLNK(info.st_mode);
}

}  // namespace

// Decides whether every difference in the index and work tree can be explained by the stash, as
// after an apply that stopped partway. One unexplained path makes the whole result empty. A result
// with no paths is different: the stash fits and nothing was found left over.
Result<std::optional<StashLeftovers>> stash_leftovers_in_work_tree(const std::string& path,
                                                                   const std::string& stash_oid) {
    const std::optional<StashLeftovers> none;
    auto repository = QVT_TRY(open_repo(path));
    const char* work_dir_raw = git_repository_workdir(repository.get());
    git_oid oid;
    if (work_dir_raw == nullptr || git_oid_fromstr(&oid, stash_oid.c_str()) < 0) return none;
    const std::string work_dir = work_dir_raw;
    git_commit* raw_stash = nullptr;
    if (const int code = git_commit_lookup(&raw_stash, repository.get(), &oid); code < 0) {
        if (is_not_found(code)) return none;
        return std::unexpected(git_error());
    }
    const CommitPtr stash(raw_stash);
    const unsigned parents = git_commit_parentcount(stash.get());
    git_oid head;
    if (parents < 2 || git_reference_name_to_id(&head, repository.get(), "HEAD") < 0 ||
        git_oid_cmp(&head, git_commit_parent_id(stash.get(), 0)) != 0) {
        // The failed HEAD lookup may have left a libgit2 error behind; it is cleared because this
        // outcome is an answer, not a failure.
        git_error_clear();
        return none;
    }
    auto index = QVT_TRY(repository_index_of(repository.get()));
    if (git_index_read(index.get(), 0) < 0) return std::unexpected(git_error());
    if (git_index_has_conflicts(index.get()) != 0) return none;

    const CommitPtr base = QVT_TRY(parent_of(stash.get(), 0));
    const CommitPtr staged = QVT_TRY(parent_of(stash.get(), 1));
    const TreePtr base_tree = QVT_TRY(tree_of(base.get()));
    const TreePtr staged_tree = QVT_TRY(tree_of(staged.get()));
    const TreePtr work_tree = QVT_TRY(tree_of(stash.get()));
    // Stays null when the stash has no third parent; tree_blob accepts that.
    TreePtr untracked_tree;
    if (parents >= 3) {
        const CommitPtr untracked = QVT_TRY(parent_of(stash.get(), 2));
        untracked_tree = QVT_TRY(tree_of(untracked.get()));
    }
    // What the index or a tracked file may hold: HEAD's, or the stash's staged or work-tree copy.
    const std::vector<const git_tree*> tracked_sides{base_tree.get(), staged_tree.get(), work_tree.get()};

    git_status_options options = GIT_STATUS_OPTIONS_INIT;
    options.show = GIT_STATUS_SHOW_INDEX_AND_WORKDIR;
    options.flags = GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS |
                    GIT_STATUS_OPT_EXCLUDE_SUBMODULES;
    git_status_list* raw_list = nullptr;
    if (git_status_list_new(&raw_list, repository.get(), &options) < 0) return std::unexpected(git_error());
    const StatusListPtr list(raw_list);
    StashLeftovers leftovers{oid_hex(head), {}};
    const std::size_t count = git_status_list_entrycount(list.get());
    for (std::size_t i = 0; i < count; ++i) {
        const git_status_entry* entry = git_status_byindex(list.get(), i);
        // The work-tree delta is preferred; the HEAD-to-index delta serves for a path whose only
        // change is staged.
        const git_diff_delta* delta = entry->index_to_workdir != nullptr ? entry->index_to_workdir : entry->head_to_index;
        if (delta == nullptr || delta->new_file.path == nullptr) continue;
        const std::string relative = delta->new_file.path;
        const unsigned bits = entry->status;
        // A repository of its own inside the work tree the stash never takes.
        if (untracked_repository(bits, relative)) continue;
        // Looks up stage 0, the normal entry. A path missing from the index, as after a staged
        // deletion or for an untracked file, skips this check. The mask keeps the file-type bits:
        // 0120000 for a link, 0100000 for a regular file whether executable or not.
        if (const git_index_entry* staged_entry = git_index_get_bypath(index.get(), relative.c_str(), 0);
            staged_entry != nullptr &&
            !QVT_TRY(held_by(tracked_sides, relative, staged_entry->id, (staged_entry->mode & 0170000) == 0120000))) {
            return none;
        }
        const std::optional<git_oid> file = QVT_TRY(work_tree_blob(repository.get(), work_dir, relative));
        if (file) {
            const bool link = QVT_TRY(is_link(work_dir + relative));
            const bool untracked = (bits & GIT_STATUS_WT_NEW) != 0;
            // An untracked file where HEAD has none may also be a file the stash added to the index,
            // written back by an apply stopped before it wrote the index; and a new file the apply
            // was stopped writing holds the first bytes of the stash's copy, which the stash keeps
            // whole.
            std::vector<const git_tree*> sides{untracked_tree.get()};
            if (untracked && !QVT_TRY(tree_blob(base_tree.get(), relative))) {
                sides.push_back(staged_tree.get());
                sides.push_back(work_tree.get());
            }
            // Only an untracked file may match by its first bytes. A tracked file must equal one
            // of the three tracked copies in full, so a half-written one makes the result empty.
            const bool held = untracked ? QVT_TRY(held_by(sides, relative, *file, link)) ||
                                              (!link && QVT_TRY(begins_blob_of(repository.get(), sides, relative,
                                                                               work_dir + relative)))
                                        : QVT_TRY(held_by(tracked_sides, relative, *file, link));
            if (!held) return none;
        } else if (::access((work_dir + relative).c_str(), F_OK) == 0) {
            // Neither a file nor a link where a path differs: nothing the stash can hold.
            return none;
        }
        // Reached also for a path with nothing on disk, such as a deleted tracked file: a missing
        // file is accepted without comparison, as it holds no content that could be foreign to the
        // stash.
        leftovers.paths.push_back(relative);
    }
    return std::optional<StashLeftovers>(std::move(leftovers));
}

}  // namespace qvt::git
