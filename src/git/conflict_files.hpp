#pragma once

// libgit2's checkout writes a file it leaves in conflict by taking the old file away and writing a
// lock file beside it, `<name>.lock`, then renaming it: a write the disk refuses leaves the old
// bytes gone and the partial lock file beside the path (and a name within five bytes of the
// longest cannot take a lock file at all). Every libgit2 call that may leave conflicts in a work
// tree (a merge, a stash restore, a rebase step) keeps the paths it may leave in conflict aside
// first (`WorktreeWriter::keep_before`), checks out our side of every conflict
// (`GIT_CHECKOUT_USE_OURS`, which keeps the conflict in the index and writes each side as a plain
// file), then has each conflict libgit2 would have written otherwise written here, through the
// work-tree writer, as libgit2 would have written it: a refused write leaves the old bytes, or the
// new ones whole, and nothing beside the path.

#include <git2.h>

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "git/libgit2.hpp"
#include "git/worktree_writer.hpp"
#include "model/error.hpp"

namespace qvt::git {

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

// Writes every conflict of the repository's index that libgit2's checkout writes otherwise than
// our side (merged text with conflict markers; a file against a link, the file) as its checkout
// writes it, the work tree's filters applied and the merged mode given, through `writer`, after the
// call that took its options and before its `finish`.
[[nodiscard]] model::Result<void> write_conflicts(git_repository* repository, const ConflictLabels& labels,
                                                  WorktreeWriter& writer);

// libgit2's checkout makes a file both sides added, one of them executable, executable; git gives it
// our side's mode. After a call whose conflicts libgit2's checkout wrote: gives each such file git's.
[[nodiscard]] model::Result<void> give_added_conflicts_git_modes(git_repository* repository);

// The paths a change from `from` to `to` touches (a null tree is the empty one): where a replay or
// a restore of that change may stop in conflict.
[[nodiscard]] model::Result<std::vector<std::string>> paths_changed_between(git_repository* repository,
                                                                          const git_tree* from, const git_tree* to);
// Whether our side of every conflict a merge of `base` with `ours` and `theirs` (trees; null is the
// empty one) may leave is written where libgit2's checkout writes it: no rename either side (no
// path both added and removed on one side), and no path one side changes where the other holds a
// folder or a file above it. Where it may not be (libgit2 writes a file against a folder under
// another name, and merges renamed texts), the call leaves its conflicts to libgit2's checkout.
[[nodiscard]] model::Result<bool> conflicts_written_as_ours(git_repository* repository, const git_tree* base,
                                                           const git_tree* ours, const git_tree* theirs);
// The same, read from the index of a merge made in memory.
[[nodiscard]] model::Result<bool> conflicts_written_as_ours(git_index* merged);
// Every path of a conflict in `index`, each side's.
[[nodiscard]] model::Result<std::vector<std::string>> conflicted_paths_of(git_index* index);

// Where a call leaves its conflicts to libgit2's checkout (a rename, a file against a folder), that
// checkout writes a side under another name (`<path>~<label>`) as a new file and merged text through
// `<path>.lock`, neither of them whole where the disk refuses the write. Read before such a call: the
// files at those names beside each conflicted path. After the call failed, `failed` takes away each
// such file the call made (one not there before: a link or a file, never a folder), lets the writer
// put back the old bytes of the rest, and answers the failure: a write the disk refused as the path
// (its name in the work tree) and the system's reason.
class ConflictWrites {
public:
    [[nodiscard]] static model::Result<ConflictWrites> before(git_repository* repository,
                                                            const std::vector<std::string>& conflicted);
    // Right after the failed call, before anything else touches `errno`.
    [[nodiscard]] model::ModelError failed(WorktreeWriter& writer);
    // Whether `failed` found the disk's refusal, or took a file of the call's away: the call wrote
    // part of the work tree.
    [[nodiscard]] bool wrote() const { return wrote_; }

private:
    std::string workdir_;
    // The conflicted paths' file names by folder (relative, ending in '/', empty for the top).
    std::map<std::string, std::set<std::string, std::less<>>> conflicted_;
    // The names beside them there before the call, relative to the work tree.
    std::vector<std::string> present_;
    bool wrote_ = false;
    [[nodiscard]] std::vector<std::string> names_beside() const;
};

}  // namespace qvt::git
