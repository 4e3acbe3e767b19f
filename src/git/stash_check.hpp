#pragma once

// What git's own stash checks before it moves anything, and what it would keep, read without
// changing the repository. A stash that fails half way has already taken the work out of the work
// tree, so the multi-repository stash asks these of every repository before it stashes any.

#include <optional>
#include <string>
#include <vector>
#include <string_view>

#include "git/types.hpp"

namespace qvt::git {

// Refuses while a lock file a stash or its restore must take is in the way (the index's, the stash
// ref's or its reflog's): `GitCommandFailed` naming the file and the command that removes it, then
// `then` (what goes on: "run the stash again"). The error carries the file (`held_lock_path`).
[[nodiscard]] Result<void> require_stash_locks_free(const std::string& path, std::string_view then);

// Refuses, as git's stash does ("f.txt: unsupported file type"), a tracked path the user replaced
// by a file git cannot save: a FIFO, a socket or a device. `DirtyMember` naming the path. Only the
// kind is read: such a file is never opened (opening a FIFO blocks until a writer comes). Then, in
// the same read of the work tree, what the stash's reset would meet in its way, as
// `require_no_obstacles` refuses it (`untracked_kept` with a stash of the untracked files).
// `observed` is the repository's status the caller has just read, nothing written since: only the
// paths it lists, and the gitlinks, are read again, since what it leaves out is a regular file (or
// the link tracked there) below real directories (`worktree_obstacles_among`).
[[nodiscard]] Result<void> require_stashable_work_tree(const std::string& path, bool untracked_kept,
                                                       const GitStatus& observed);

// Whether git's stash, with these flags, would keep anything: a staged or unstaged change of a
// tracked file, an untracked file with `include_untracked`, an ignored one with `include_ignored`.
// A submodule's checkout and its gitlink are never kept (git's stash leaves them alone).
[[nodiscard]] Result<bool> stash_would_keep_work(const std::string& path, bool include_untracked,
                                                 bool include_ignored);
// The same asked of a repository whose status `observed` (untracked files listed, ignored ones with
// `include_ignored`) the caller has just read and found changes in: where no gitlink is tracked and
// no repository of its own sits untracked in the work tree, nothing `observed` lists is a
// submodule's, so the answer is yes without reading the work tree again.
[[nodiscard]] Result<bool> stash_would_keep_work(const std::string& path, bool include_untracked,
                                                 bool include_ignored, const GitStatus& observed);

// Whether the work tree (and, with `reinstate_index`, the index) already holds exactly the change
// the stash commit `stash_oid` keeps, as its apply would leave them: HEAD where the stash was made,
// every tracked file as the stash has it, its untracked files back and no other untracked file.
// False when the commit is gone or anything differs. Reads only; no work-tree file but a regular
// one is opened.
[[nodiscard]] Result<bool> stash_change_in_work_tree(const std::string& path, const std::string& stash_oid,
                                                     bool reinstate_index);

// What a stash cut short left of the change the stash commit `stash_oid` keeps (its ref made, its
// clean of the work tree stopped half way), or what an apply of it stopped half way wrote.
struct StashLeftovers {
    // HEAD, where the stash was made.
    std::string head;
    // Every path where the index or the work tree differs from HEAD (untracked files included).
    std::vector<std::string> paths;
};

// The leftovers of `stash_oid` when HEAD is where the stash was made, no conflict is in the index,
// and every path that differs from HEAD holds, in the index and the work tree, only what HEAD or
// the stash has there (an untracked file exactly as the stash keeps it; a file gone counts as
// nothing kept): taking those paths back to HEAD then loses nothing the stash does not hold. None
// when anything else is there (a change of the user's own) or the commit is no stash of HEAD.
// Reads only; no work-tree file but a regular one is opened.
[[nodiscard]] Result<std::optional<StashLeftovers>> stash_leftovers_in_work_tree(const std::string& path,
                                                                                 const std::string& stash_oid);

}  // namespace qvt::git
