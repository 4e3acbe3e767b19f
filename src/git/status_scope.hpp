#pragma once

// libgit2's status of a large work tree, with the work tree looked at where it can differ.
//
// libgit2's status stats every tracked file on one thread while it walks the work tree, and
// compares the whole of HEAD's tree with the index. Git stats the tracked files on several
// threads first, and most of a large work tree is as its index entries record it. Here the tracked
// directories are listed, and their files looked at, on several threads first: a tracked file whose `lstat` is the one its index entry
// records, not newer than the index file and with no flag on its entry, is one libgit2 finds
// unchanged. libgit2's status is then asked of the rest alone (as an exact list of paths): the
// tracked files that may differ, every entry HEAD and the index hold differently (none where the
// index file's cache of trees is valid and is HEAD's tree), each name in a
// tracked directory that the index does not track (an untracked or ignored file or directory,
// which libgit2 walks as before), and anything that could not be looked at. Its answer is the
// one the whole walk gives. Where the list cannot be an exact one (a name libgit2 would read as a
// pattern), where it would name much of the tree (more than an eighth of its entries, which
// libgit2 then matches each directory against one by one), where the options ask for a pathspec
// or for unmodified files, or where the index folds case, the whole walk runs as before.

#include <git2.h>

#include <optional>
#include <string>
#include <vector>

#include "git/libgit2.hpp"
#include "git/types.hpp"
#include "model/error.hpp"

namespace qvt::git {

// `git_status_list_new(repository, options)`'s list, asked of the paths that may differ alone.
// `index_as_read`: the repository's index holds what its file holds (no entry added in memory
// alone), so that the file's cache of trees can tell that HEAD's tree and the index agree.
[[nodiscard]] Result<StatusListPtr> scoped_status_list(git_repository* repository, const git_status_options& options,
                                                       bool index_as_read = true);

struct StatusScope {
    // The paths libgit2 is asked about, sorted.
    std::vector<std::string> paths;
    // HEAD's tree (or the baseline) and the index hold every path alike, no entry flagged: the
    // status has no change between them, and libgit2 need not read HEAD's trees again.
    bool index_is_head = false;
};
// What `scoped_status_list` asks libgit2 about; none when the whole walk runs.
[[nodiscard]] Result<std::optional<StatusScope>> status_scope(git_repository* repository,
                                                              const git_status_options& options,
                                                              bool index_as_read = true);

}  // namespace qvt::git
