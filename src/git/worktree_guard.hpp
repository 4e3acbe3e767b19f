#pragma once

// What a Git write of the work tree would meet that the user put at a tracked path: a symbolic link
// or a directory where a file is tracked, a link or a file where a directory of tracked files is.
// libgit2 opens a file it checks out by its path, so it writes through a link at that path (or at
// one of its leading directories) into the link's target, wherever that is, and it removes a
// directory in its way with whatever the user put inside. Every step that writes a tracked path
// reads these first and writes nothing while one is there.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <git2.h>

#include "model/error.hpp"

namespace qvt::git {

enum class ObstacleKind : std::uint8_t {
    LinkAtFile = 0,       // a symbolic link where a file is tracked (a type change)
    DirectoryAtFile = 1,  // a directory where a file or link is tracked
    LinkOnTheWay = 2,     // a symbolic link where a directory of tracked files is
    FileOnTheWay = 3,     // a file where a directory of tracked files is
};

struct WorktreeObstacle {
    std::string path;  // relative to the work tree
    ObstacleKind kind;
    bool operator==(const WorktreeObstacle&) const = default;
};

// The obstacles a write of the index's paths, and of `target`'s when given, would meet in the work
// tree of `repository`. A tracked path replaced by the checkout itself (a tracked link that becomes
// a directory, a tracked file that becomes a link) is no obstacle: Git removes what it tracks.
[[nodiscard]] model::Result<std::vector<WorktreeObstacle>> worktree_obstacles(git_repository* repository,
                                                                             const git_tree* target = nullptr);

// What is at an indexed path that is neither a link nor a directory: its lstat's file type bits.
struct IndexedFileType {
    std::string path;
    unsigned type = 0;
};

// The same read of the index's paths alone, also giving into `types` (may be null) what is at each
// indexed path it reads but a gitlink's that holds neither a link nor a directory, in the index's
// order (a caller that refuses a file of a kind Git cannot keep, a FIFO, reads the work tree once),
// limited to those among `listed` (a status read of this request, nothing written since: every path
// it lists as changed, untracked or renamed) and every gitlink. What the status leaves out is a
// regular file, or the link the index tracks, below real directories: its walk of the work tree
// found it there, lstat by lstat, and a special file, a link or a directory at a tracked path, or a
// link or a file on its way, shows as a deletion or a type change. Where the status cannot tell a
// link from a file (`core.symlinks` false) every path is read.
[[nodiscard]] model::Result<std::vector<WorktreeObstacle>> worktree_obstacles_among(
    git_repository* repository, const std::vector<std::string>& listed, std::vector<IndexedFileType>* types);

// The same read for a write of only the `written` paths (of the index or `target`): the work tree is
// read at these paths and the folders above them alone, as nothing else is written.
[[nodiscard]] model::Result<std::vector<WorktreeObstacle>> worktree_obstacles_on(git_repository* repository,
                                                                                const git_tree* target,
                                                                                const std::set<std::string>& written);

// "'h.txt' is a symbolic link where a file is tracked", …
[[nodiscard]] std::string obstacle_text(const WorktreeObstacle& obstacle);

// Refuses (`DirtyMember`, nothing written) when the write would meet an obstacle; `untracked_kept`
// when the write first keeps every untracked file (a stash with its untracked files), so that only a
// link in the way is refused: a directory or a file in the way is kept with the untracked files.
[[nodiscard]] model::Result<void> require_no_obstacles(git_repository* repository, const git_tree* target = nullptr,
                                                       bool untracked_kept = false);

// The refusal `require_no_obstacles` gives of the obstacles already found.
[[nodiscard]] model::Result<void> refuse_obstacles(const std::vector<WorktreeObstacle>& obstacles,
                                                   bool untracked_kept);

// The same for a checkout of `commit_or_tree` (a commit is read as its tree).
[[nodiscard]] model::Result<void> require_no_obstacles_at(git_repository* repository, const git_object* commit_or_tree);

// The same for a write of `target` at the `written` paths alone: only the work tree there is read.
[[nodiscard]] model::Result<void> require_no_obstacles_on(git_repository* repository, const git_object* commit_or_tree,
                                                          const std::vector<std::string>& written);

// The checkout options every work tree write starts from: files are created, never opened through
// a link at their path, should one appear after the check.
[[nodiscard]] unsigned no_follow_open_flags();

}  // namespace qvt::git
