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

#include "filesystem/filesystem.hpp"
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
// libgit2's merge records some conflicts at other paths than git's merge does; git's layout, made here
// in `index` (a merge's, made in memory or left by `git_merge`), is what the user resolves with `git
// add` and what every later check reads:
// - a rename one side made that the other side changed or removed: every side at the new path (libgit2
//   keeps the common ancestor's and the other side's at the old one);
// - a rename onto a path the other side added: the renamed file and the added one at the path
//   (libgit2 keeps the old path in conflict too); where the other side changed the old file too, the
//   renamed file is git's merge of that change into it (a blob written here), unless that merge
//   conflicts or is of no text, which git records with nested conflict markers: then libgit2's;
// - a file against a folder: the file's sides at `<path>~<label>`, the label of the side that has the
//   file (libgit2 records them at the path, under the folder's name);
// - a file against a link or a submodule: the file at `<path>~<label>` of its side, with the common
//   ancestor's when that was a file too; the other kind of entry keeps the path.
// The rename records libgit2 keeps beside the entries (`git_index_name_*`) stay as they are.
// Answers whether it moved an entry, and where the work tree libgit2's checkout writes differs from
// git's: each rename onto an added path, and each file moved away from a link or a submodule.
struct GitLaidOutConflict {
    // A rename onto an added path: the path, whose two sides git writes as merged text (libgit2
    // writes each beside it, at `<path>~<label>`).
    std::string renamed_onto;
    // A file against a link or a submodule: the path the other kind keeps (libgit2's checkout writes
    // the file there), and where the file went.
    std::string kept;
    std::string moved_to;
};
struct GitConflictLayout {
    // Whether any entry moved.
    bool moved = false;
    std::vector<GitLaidOutConflict> laid;
};
[[nodiscard]] model::Result<GitConflictLayout> lay_out_conflicts_as_git(git_repository* repository, git_index* index,
                                                                      const ConflictLabels& labels);
// After a call that leaves a merge's conflicts (`git_merge`, a rebase's step) and its own conflict
// writes, before the writer's `finish`, with the labels that call gave the sides: lays
// the repository index's conflicts out as git's, writes through `writer` what libgit2's checkout wrote
// otherwise than git (a rename onto an added path as merged text at the path, its sides libgit2's
// checkout set beside it, `<path>~<label>`, taken away through `fs`; a file moved away from another
// kind of entry at its new path), and writes the index, without libgit2's rename records, which no
// longer fit it. Answers what it laid out: `check_out_kept_sides` then writes the other kinds.
[[nodiscard]] model::Result<std::vector<GitLaidOutConflict>> write_merge_conflicts_as_git(
    git_repository* repository, const ConflictLabels& labels, WorktreeWriter& writer, const filesystem::FileSystem& fs);
// After the writer's `finish`: the link or submodule each laid-out file was moved away from, checked
// out at its path (a writer of its own), where the path does not hold it yet.
[[nodiscard]] model::Result<void> check_out_kept_sides(git_repository* repository,
                                                       const std::vector<GitLaidOutConflict>& laid);
// Every path of a conflict in `index`, each side's, with the paths libgit2's merge recorded them at
// before `lay_out_conflicts_as_git` moved them: the old path of each rename it recorded, and `<path>`
// of each `<path>~<label>`.
[[nodiscard]] model::Result<std::vector<std::string>> conflicted_paths_of(git_index* index);

// Where a call leaves its conflicts to libgit2's checkout (a rename, a file against a folder), that
// checkout writes a side under another name (`<path>~<label>`) as a new file and merged text through
// `<path>.lock`, neither of them whole where the disk refuses the write. Read before such a call: the
// files at those names beside each conflicted path. After the call failed, `failed` takes away each
// such file the call made (one not there before: a link or a file, never a folder) through the file
// system `fs` (which must outlive the ConflictWrites), lets the writer
// put back the old bytes of the rest, and answers the failure: a write the disk refused as the path
// (its name in the work tree) and the system's reason.
class ConflictWrites {
public:
    [[nodiscard]] static model::Result<ConflictWrites> before(git_repository* repository,
                                                            const std::vector<std::string>& conflicted,
                                                            const filesystem::FileSystem& fs);
    // Right after the failed call, before anything else touches `errno`.
    [[nodiscard]] model::ModelError failed(WorktreeWriter& writer);
    // Whether `failed` found the disk's refusal, or took a file of the call's away: the call wrote
    // part of the work tree.
    [[nodiscard]] bool wrote() const { return wrote_; }

private:
    const filesystem::FileSystem* fs_ = nullptr;
    std::string workdir_;
    // The conflicted paths' file names by folder (relative, ending in '/', empty for the top).
    std::map<std::string, std::set<std::string, std::less<>>> conflicted_;
    // The names beside them there before the call, relative to the work tree.
    std::vector<std::string> present_;
    bool wrote_ = false;
    [[nodiscard]] std::vector<std::string> names_beside() const;
};

}  // namespace qvt::git
