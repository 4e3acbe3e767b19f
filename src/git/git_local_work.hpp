#pragma once

// The local-work role of a Git backend: what changes one repository on this host without
// reaching a peer (creation, checkout and reset, branches, stashes, the index, commits, tags).
// Every operation names its repository by path and answers its value or a `ModelError`, as
// `GitRepository` describes.

#include <cstddef>
#include <optional>
#include <cstdint>
#include <string>
#include <vector>

#include "git/types.hpp"
#include "git/transport/types.hpp"
#include "model/error.hpp"

namespace qvt::git {

class GitLocalWork {
public:
    virtual ~GitLocalWork() = default;

    // --- Creation ---------------------------------------------------------------------------
    // Makes a repository whose HEAD is the unborn "main", with `core.autocrlf` false and
    // `core.eol` lf pinned in its own configuration; refuses an existing repository.
    [[nodiscard]] virtual Result<std::string> create_repo(const std::string& path) const = 0;

    // --- Checkout and reset (safe checkout strategy only; branches never moved by force) --------
    // Resets the branch HEAD is on; refuses, changing nothing, when that is not `branch`. The
    // reset is logged at `signed_at_ms` (the caller's clock).
    [[nodiscard]] virtual Result<GitHeadUpdate> reset_hard(const std::string& path, const std::string& branch,
                                                           const std::string& target, std::int64_t signed_at_ms) const = 0;
    // `read_before`, when given, is a status of the work tree this request read with nothing written
    // there since: found clean, only the paths the move changes are read and written, as a switch
    // of branches reads them.
    [[nodiscard]] virtual Result<GitHeadUpdate> checkout_commit(const std::string& path, const std::string& commit,
                                                                const GitStatus* read_before = nullptr) const = 0;
    // Creates a missing branch at `commit`; refuses a branch that is elsewhere.
    [[nodiscard]] virtual Result<GitHeadUpdate> checkout_branch(const std::string& path, const std::string& branch,
                                                                const std::string& commit,
                                                                const GitStatus* read_before = nullptr) const = 0;
    // `checkout_commit`, or `checkout_branch` with a branch, in a work tree with local edits: the
    // safe checkout carries the edits it does not have to touch over, as `git checkout` does.
    // Verified by HEAD at the commit and every path whose index or work-tree content then differs
    // from the commit's tree being one of `carried` (the paths that had edits before).
    [[nodiscard]] virtual Result<GitHeadUpdate> checkout_carrying_edits(const std::string& path,
                                                                        const std::optional<std::string>& branch,
                                                                        const std::string& commit,
                                                                        const std::vector<std::string>& carried) const = 0;

    // Takes back what a checkout stopped half-way left at `paths`: files of its target it had
    // already written into the work tree or the index, which the caller has found to hold exactly
    // the target's content (so nothing is lost). Each path's index entry and file go back to
    // HEAD's, a file HEAD does not have is removed; no other path is touched, and a checkout made
    // anew then writes them again. Refused, changing nothing, unless HEAD is at `head`.
    [[nodiscard]] virtual Result<void> take_back_stopped_checkout(const std::string& path, const std::string& head,
                                                                  const std::vector<std::string>& paths) const = 0;

    // Settles what a process stopped inside a write of the work tree left (`stopped_writes_left`):
    // each file it was rewriting gets its old bytes back, what it wrote whole stays, its record goes.
    // Every later write of the work tree does this first; a caller that reads the work tree to plan
    // a write does it before reading, so that the plan sees what the write will meet.
    [[nodiscard]] virtual Result<void> settle_stopped_writes(const std::string& path) const = 0;

    // --- Branches -----------------------------------------------------------------------------
    [[nodiscard]] virtual Result<GitBranchCreate> branch_create(const std::string& path, const std::string& name,
                                                                const std::string& start) const = 0;
    [[nodiscard]] virtual Result<void> branch_delete(const std::string& path, const std::string& name) const = 0;
    // `read_before`, when given, is a status of the work tree this request read with nothing written
    // there since: the switch judges the work tree by it instead of reading it again.
    [[nodiscard]] virtual Result<GitHeadUpdate> switch_branch(const std::string& path, const std::string& name,
                                                              const GitStatus* read_before) const = 0;

    // --- Stashes --------------------------------------------------------------------------------
    [[nodiscard]] virtual Result<GitStashPushResult> stash_push(const std::string& path, const std::string& message,
                                                                GitStashPushFlags flags) const = 0;
    [[nodiscard]] virtual Result<void> stash_apply(const std::string& path, const GitStashTarget& target,
                                                   bool reinstate_index) const = 0;
    [[nodiscard]] virtual Result<void> stash_pop(const std::string& path, const GitStashTarget& target,
                                                 bool reinstate_index) const = 0;
    [[nodiscard]] virtual Result<void> stash_drop(const std::string& path, const GitStashTarget& target) const = 0;

    // --- Remotes ----------------------------------------------------------------------------
    [[nodiscard]] virtual Result<GitRemote> add_remote(const std::string& path, const std::string& name,
                                                       const std::string& url) const = 0;

    // --- Index and commits --------------------------------------------------------------------
    // Adds every match of the pathspecs (ignore rules apply); answers how many named paths were
    // regular files and were checked to be in the re-read index.
    [[nodiscard]] virtual Result<std::size_t> stage_paths(const std::string& path,
                                                          const std::vector<std::string>& paths) const = 0;
    // Adds the named paths (no patterns) as `git add -f` adds them: a path an ignore rule matches,
    // and each file below a named directory whatever rule matches it, is added too; removals are
    // staged; answers as `stage_paths`. For the files the workspace itself writes and tracks.
    [[nodiscard]] virtual Result<std::size_t> stage_paths_forced(const std::string& path,
                                                                 const std::vector<std::string>& names) const = 0;
    // Stages exactly the named paths, clearing their conflicts and leaving other conflicts.
    [[nodiscard]] virtual Result<std::size_t> stage_paths_allowing_other_conflicts(
        const std::string& path, const std::vector<std::string>& paths) const = 0;
    // Runs `git commit` (all tracked changes with `all`) with author and committer time
    // `signed_at_ms` (the caller's clock, whole seconds, in the local time zone); answers the new
    // HEAD commit.
    [[nodiscard]] virtual Result<std::string> commit(const std::string& path, const std::string& message, bool all,
                                                     std::int64_t signed_at_ms) const = 0;

    // --- Tags ---------------------------------------------------------------------------------
    // Tags HEAD through `git tag`: lightweight without message and signature, annotated with a
    // message, signed ("-s") when asked.
    [[nodiscard]] virtual Result<GitTagCreate> tag_create(const std::string& path, const std::string& name,
                                                          const std::optional<std::string>& message,
                                                          bool is_signed) const = 0;
    [[nodiscard]] virtual Result<void> tag_delete(const std::string& path, const std::string& name) const = 0;
};

}  // namespace qvt::git
