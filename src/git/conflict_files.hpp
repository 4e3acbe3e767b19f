#pragma once

// libgit2 writes a file it leaves in conflict through a lock file beside it, `<name>.lock`: a name
// the file system cannot hold when the file's own name is within five bytes of the longest one, so
// the checkout fails half-way with the file already gone. Git writes such a file in place. Every
// libgit2 call that may leave conflicts in a work tree (a merge, a stash restore, a rebase step)
// asks here first whether its changes reach such a name; if so it checks out our side of every
// conflict (`GIT_CHECKOUT_USE_OURS`, which keeps the conflict in the index and writes no lock
// file), then has each conflict written in place, as libgit2 would have written it.

#include <git2.h>

#include <string>
#include <string_view>

#include "git/libgit2.hpp"
#include "model/error.hpp"

namespace qvt::git {

// Whether the lock file libgit2 would write beside the work-tree file `path` has too long a name.
[[nodiscard]] bool lock_name_too_long(std::string_view path);

// Whether a change from `from` to `to` touches a path whose lock file name is too long.
[[nodiscard]] model::Result<bool> changes_reach_a_name_too_long_for_its_lock(git_repository* repository,
                                                                            const git_tree* from, const git_tree* to);

// A conflict libgit2's checkout writes as merged text with conflict markers, through a lock file:
// both sides regular files at one path, neither of them binary. Every other form it writes as a
// plain file (one side, or ours), which needs no lock file.
[[nodiscard]] model::Result<bool> written_as_merged_text(git_repository* repository, const git_index_entry* our,
                                                         const git_index_entry* their);

// The names libgit2's checkout gives the sides in the markers of a conflict (the common ancestor's
// shows under `merge.conflictStyle` diff3 and zdiff3).
struct ConflictLabels {
    std::string ancestor;
    std::string ours;
    std::string theirs;
};

// Writes every conflict of the repository's index that libgit2 writes as merged text as its
// checkout writes it (conflict markers, the work tree's filters applied), in place of the path: the
// old file unlinked, a new one made with the merged mode under the umask, as git writes it.
[[nodiscard]] model::Result<void> write_conflicts_in_place(git_repository* repository, const ConflictLabels& labels);

}  // namespace qvt::git
