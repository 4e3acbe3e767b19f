#pragma once

// Value types that the local operations of the Git backend answer with. Every field is owned by
// the value; object ids are lowercase hex as libgit2 formats them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/error.hpp"

namespace qvt::git {

template <typename T>
using Result = model::Result<T>;

// One status entry. The codes are one character each (see `git_file_status`).
// A tracked path and the path a checkout puts in its place, the two differing in the case of ASCII
// letters alone (an upstream rename of 'Readme.MD' to 'README.md').
struct CaseOnlyRename {
    std::string tracked;
    std::string target;
    bool operator==(const CaseOnlyRename&) const = default;
};

struct GitFileStatus {
    std::string path;
    std::string index_status;
    std::string worktree_status;
    std::optional<std::string> old_path;
    // An untracked directory that is a Git repository of its own (a nested repository, a linked
    // worktree; its path ends in '/'): git's reset, stash and clean leave it where it is, so it is
    // listed here but counted as no untracked file of this repository.
    bool repository = false;
    // Still in conflict in the index (a merge, cherry-pick, revert, rebase or am stopped on it).
    bool conflicted = false;

    friend bool operator==(const GitFileStatus&, const GitFileStatus&) = default;
};

// Counters cover every entry libgit2 reports, also those left out of `entries`.
struct GitStatus {
    std::vector<GitFileStatus> entries;
    std::size_t staged = 0;
    std::size_t unstaged = 0;
    std::size_t untracked = 0;
    std::size_t ignored = 0;
    std::size_t conflicted = 0;
    // Untracked repositories of their own inside the work tree (entries marked `repository`).
    std::size_t nested = 0;
    // Ignored entries and nested repositories never make a repository dirty.
    bool dirty = false;

    friend bool operator==(const GitStatus&, const GitStatus&) = default;
};

// Where HEAD stands: on a branch (branch and commit), detached (commit only), or unborn
// (the branch named by the HEAD file, no commit).
struct GitHeadState {
    std::optional<std::string> branch;
    std::optional<std::string> commit;
    bool detached = false;

    friend bool operator==(const GitHeadState&, const GitHeadState&) = default;
};

struct GitIndexTime {
    std::int32_t seconds = 0;
    std::uint32_t nanoseconds = 0;

    friend bool operator==(const GitIndexTime&, const GitIndexTime&) = default;
};

// Every field of a libgit2 index entry; `id` holds the raw object id bytes.
struct GitIndexEntry {
    std::string path;
    std::string id;
    std::uint32_t mode = 0;
    std::uint32_t file_size = 0;
    std::uint32_t dev = 0;
    std::uint32_t ino = 0;
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    GitIndexTime ctime;
    GitIndexTime mtime;
    std::uint16_t flags = 0;
    std::uint16_t flags_extended = 0;

    friend bool operator==(const GitIndexEntry&, const GitIndexEntry&) = default;
};

struct GitIndexSnapshot {
    std::optional<std::string> index_path;
    std::vector<GitIndexEntry> entries;
};

// Each path exactly as libgit2 reports it; `work_dir` is absent for a bare repository.
struct GitRepositoryPaths {
    std::string git_dir;
    std::string common_dir;
    std::optional<std::string> work_dir;
};

struct GitBranch {
    std::string name;
    std::string commit;
    bool is_head = false;

    friend bool operator==(const GitBranch&, const GitBranch&) = default;
};

struct GitBranchCreate {
    GitBranch branch;
    // False when the branch already pointed at the start commit.
    bool created = false;
};

// The outcome of an operation that moves HEAD. `moved` is false only for a fast-forward that
// found nothing to do.
struct GitHeadUpdate {
    std::string commit;
    bool moved = false;
    // The move was judged by a reading of the work tree given to it and wrote only the paths its two
    // trees differ in, none of them a file of ignore or attribute rules (which change how the paths
    // it left alone are seen): that reading is the work tree's status after it.
    bool reading_kept = false;

    friend bool operator==(const GitHeadUpdate&, const GitHeadUpdate&) = default;
};

struct GitTagCreate {
    std::string name;
    std::string commit;
};

// libgit2's repository states, in libgit2's order; `None` means no operation in progress.
enum class GitRepositoryState : std::uint8_t {
    None = 0,
    Merge = 1,
    Revert = 2,
    RevertSequence = 3,
    CherryPick = 4,
    CherryPickSequence = 5,
    Bisect = 6,
    Rebase = 7,
    RebaseInteractive = 8,
    RebaseMerge = 9,
    ApplyMailbox = 10,
    ApplyMailboxOrRebase = 11,
};

// The digest of a checkout's pre-image: 64 lowercase hexadecimal digits of the SHA-256 of its
// encoding, and whether the work held staged changes, unstaged changes and untracked files
// (the flags are not part of the digest).
struct GitPreservationImage {
    std::string preimage_sha256;
    bool staged = false;
    bool unstaged = false;
    bool untracked = false;

    friend bool operator==(const GitPreservationImage&, const GitPreservationImage&) = default;
};

struct GitStashPushResult {
    std::string oid;
    // Exactly as passed to `stash_push`.
    std::string message;
    // A checked preservation stash's read of the checkout it leaves (with its untracked files
    // where it took them), made by its own exact check after it wrote, or right before it found
    // its stash already made; nothing else was written since. None for any other stash.
    std::optional<GitPreservationImage> left = std::nullopt;
};

struct GitStashEntry {
    // 0 is the newest stash.
    std::size_t index = 0;
    std::string oid;
    // As libgit2 reports it: "On <branch>: " in front of a given message.
    std::string message;

    friend bool operator==(const GitStashEntry&, const GitStashEntry&) = default;
};

// Names one stash: by commit id first, by a "qvt:" message prefix as the fallback (stash
// indices shift whenever stashes are added or removed).
struct GitStashTarget {
    std::optional<std::string> oid;
    std::optional<std::string> message_prefix;
};

struct GitStashPushFlags {
    bool include_untracked = false;
    // Untracked and ignored files.
    bool include_all = false;
    bool keep_index = false;
    // The time the stash commits and the stash's ref-log entry are signed at, from the caller's
    // clock (milliseconds since the epoch).
    std::int64_t signed_at_ms;
    // The caller refused what the reset would meet in the work tree (`require_stashable_work_tree`)
    // and nothing moved there since: the stash does not read the work tree for it again.
    bool work_tree_checked = false;
    // Every path (and a rename's old path) the caller's status listed as tracked and changed, read
    // with those checks: the save's reset of the work tree rewrites no other path, so the stash
    // plans its rewrite over these alone. None: the stash plans over the whole work tree.
    std::optional<std::vector<std::string>> changed_paths = std::nullopt;
    // Each of `changed_paths` is unchanged in the index and changed in the work tree (modified,
    // deleted or of another type), as the same status listed it: the reset rewrites every one.
    bool changes_rewritten = false;
};

}  // namespace qvt::git
