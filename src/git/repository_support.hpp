#pragma once

// Support shared by the backend's operations and by the merge execution layer: opening a
// repository, the two error conversions, HEAD reading, the checks that follow a checkout, and
// the commit and branch helpers that work on an already open repository.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "filesystem/filesystem.hpp"
#include "filesystem/shared_modes.hpp"
#include "git/libgit2.hpp"
#include "git/types.hpp"
#include "model/error.hpp"

namespace qvt::git {

// Opens exactly `path` (a work tree root, a Git directory or a bare repository); never searches
// upward.
[[nodiscard]] Result<RepositoryPtr> open_repo(const std::string& path);
// The repository's own index, as libgit2 keeps it.
[[nodiscard]] Result<IndexPtr> repository_index_of(git_repository* repository);
// The boolean `key` of the repository's configuration (every level, as git reads it), `unset`
// where none sets it.
[[nodiscard]] Result<bool> config_flag(git_repository* repository, const char* key, bool unset);
// A blob of `repository` held with its bytes, which stay valid while `blob` lives (moving the
// handle keeps them).
struct HeldBlob {
    BlobPtr blob;
    std::string_view bytes;
};
// The blob `id` names; libgit2's failure (`git_error`) where it cannot be read.
[[nodiscard]] Result<HeldBlob> held_blob(git_repository* repository, const git_oid& id);
// The bytes of the blob `id` names, copied out.
[[nodiscard]] Result<std::string> blob_bytes(git_repository* repository, const git_oid& id);

// The stages of one conflicted path in an index; a side the conflict lacks is null.
struct ConflictEntries {
    const git_index_entry* ancestor = nullptr;
    const git_index_entry* ours = nullptr;
    const git_index_entry* theirs = nullptr;
};
// Hands `visit` each conflict of `index` in the index's order until it answers true, and answers
// whether it did; a conflict libgit2 cannot hand out is an error.
[[nodiscard]] Result<bool> each_conflict(git_index* index,
                                         const std::function<Result<bool>(const ConflictEntries&)>& visit);

// `git_repository_open_ext` of `path` with `flags` (by default exactly that path, as
// `git_repository_open` opens it; no ceiling directories), refusing a repository
// another user owns as git refuses it: unless a `safe.directory` value of the system, global or
// command-line configuration names it (`*` included), `GIT_EOWNER` with libgit2's error set.
// libgit2's own check of the owner is off (`ensure_libgit2`): every opening goes through here.
[[nodiscard]] int open_repository_as_git(git_repository** out, const std::string& path,
                                        unsigned flags = GIT_REPOSITORY_OPEN_NO_SEARCH);
// The repository's `core.sharedRepository` as git reads it (unset, unreadable or refused: unshared).
[[nodiscard]] filesystem::SharedRepository shared_repository(git_repository* repository);
// How a new object at `path` is shared: what is made in a `.git` follows that repository's
// `core.sharedRepository`, what is made in a workspace's `.qvt` (the core's own state, beside the
// root's Git directory) the root repository's; anything else (a work tree) is not shared.
[[nodiscard]] filesystem::SharedRepository state_sharing(const std::filesystem::path& path);
// Notes the time `repository` was opened (`open_repository_as_git` does it).
void note_repository_opened(git_repository* repository);
// Notes the file system service the modes of what libgit2 makes in `repository` are given through
// (`settle_shared_modes`); without one they are given by the system's own calls.
void note_repository_file_system(git_repository* repository, filesystem::FileSystemPtr file_system);
// Gives every file and directory libgit2 made or changed in `repository`'s Git directory (its refs,
// logs, index and state files, its object directories) since it was opened or last settled, and
// that this user owns, the mode git gives it in a shared repository; nothing in an unshared one.
// Run when a repository is given back or closed.
void settle_shared_modes(git_repository* repository);
// The failure of opening the repository at `path` with libgit2's `code`: a repository another
// user owns (`GIT_EOWNER`, which libgit2 may word as a missing `safe.directory` value) named as
// such, with its owner, the current user and what to do; any other failure `git_error`.
[[nodiscard]] model::ModelError open_error(int code, std::string_view path);
// Whether libgit2 refused to open a repository because another user owns it: `GIT_EOWNER`, or the
// not-found answer of its own `safe.directory` look-up that libgit2 1.5 returns in its place.
[[nodiscard]] bool is_owner_refusal(int code);
// The last libgit2 failure of this thread: `GitCommandFailed` with libgit2's message alone; a held
// lock file's failure with what to do added, and the file carried for `held_lock_path`; an access
// the system refused (EACCES, EPERM) as `PermissionDenied` naming the path (from the work tree this
// thread opened last, when it lies there), what Git could not do and what to change; a write the
// disk refused that libgit2 gave no reason for (`disk_refusal_without_reason`) as `IoError` with the
// system's reason.
[[nodiscard]] model::ModelError git_error();
// Remembers `repository` as the one this thread opened last, for the paths `git_error` names.
void note_opened_repository(git_repository* repository);
// The failure of writing `index` back: when its lock file is in the way, that file named as
// `held_lock_error` names it (libgit2's own message does not), else `git_error`.
[[nodiscard]] model::ModelError index_write_error(git_index* index);
// Refuses, before anything is written, while the index's lock file exists. A libgit2 checkout
// writes the work tree first and finds the index locked only when it writes the index, which would
// leave the work tree ahead of its index and branch.
[[nodiscard]] Result<void> require_index_unlocked(git_repository* repository);
// An operating-system failure: `IoError` with the error's display text.
[[nodiscard]] model::ModelError io_error(int os_error);
// Whether `os_error`, the error number a failed libgit2 call left, is a write the disk refused (full,
// over quota or read-only) that libgit2 gave no reason for: its last text, if any, is not the
// system's (libgit2 sets none for some refused writes, so its text is an earlier call's).
[[nodiscard]] bool disk_refusal_without_reason(int os_error);

// What stands at a tracked path that Git can neither add nor stash (it takes a regular file, a
// link or a directory): "a FIFO", "a socket", "a character device" or "a block device"; nothing
// for any other mode.
[[nodiscard]] std::optional<std::string_view> unsupported_file_kind(unsigned mode);
// Takes out of `index` (in memory) every gitlink `tree` does not hold, so that a checkout of `tree`
// leaves that submodule's checkout where it is, as git's own checkout does: a repository of the
// user's that the checkout neither reads nor removes. A conflict one of whose sides is a gitlink
// leaves the index first, and where `tree` holds a gitlink at its path that gitlink stands in it:
// with no stage 0 entry the checkout would take the submodule's checkout for a directory in the
// way and empty it.
[[nodiscard]] Result<void> drop_gitlinks_absent_from(git_index* index, git_tree* tree);

// libgit2's not-found answer, as distinct from any other failure.
[[nodiscard]] inline bool is_not_found(int code) {
    return code == GIT_ENOTFOUND;
}

// Whether `file` stands in a directory of libgit2's search path at `level` (system, global, XDG),
// where it looks for the files every repository shares; `may_exist(path)` tells of one path.
template <class MayExist>
[[nodiscard]] Result<bool> search_path_holds(int level, std::string_view file, const MayExist& may_exist) {
    OwnedBuf list;
    if (git_libgit2_opts(GIT_OPT_GET_SEARCH_PATH, level, list.out()) < 0) {
        return std::unexpected(git_error());
    }
    std::string_view rest = list.view();
    while (!rest.empty()) {
        const std::size_t end = std::min(rest.find(GIT_PATH_LIST_SEPARATOR), rest.size());
        const std::string_view directory = rest.substr(0, end);
        rest.remove_prefix(std::min(end + 1, rest.size()));
        if (!directory.empty() && may_exist(std::string(directory) + "/" + std::string(file))) {
            return true;
        }
    }
    return false;
}

// Where HEAD stands; an unborn HEAD names the branch written in the HEAD file.
[[nodiscard]] Result<GitHeadState> repo_head(git_repository* repository);

// After HEAD and the work tree were moved to `expected`: HEAD must name it and no tracked
// change may remain (untracked and ignored files do not count).
[[nodiscard]] Result<void> verify_checkout_state(const std::string& path, const std::string& expected);
// The same where the work tree held no change, untracked files included, right before the move:
// only `moved`, the paths the move changed, can differ, and only they are read.
[[nodiscard]] Result<void> verify_checkout_state(const std::string& path, const std::string& expected,
                                                 const std::vector<std::string>& moved);

// `MissingRemote` "missing remote '{}'" when no such remote is configured.
[[nodiscard]] Result<RemotePtr> find_remote(git_repository* repository, const std::string& name);

// Refuses an existing non-directory or a non-empty directory; anything unreadable counts as
// absent, since the clone creates the target.
[[nodiscard]] Result<void> ensure_clone_target_is_empty(const std::string& path);

// The commit a revision names.
[[nodiscard]] Result<git_oid> resolve_commit_oid(git_repository* repository, const std::string& revision);
// Accepts only a complete lowercase id of an existing commit.
[[nodiscard]] Result<git_oid> parse_existing_commit(git_repository* repository, const std::string& text);
// Creates a missing branch at `commit` (answering true), accepts one already there (false) and
// refuses one elsewhere with `DivergedMember`; a branch is never moved.
[[nodiscard]] Result<bool> ensure_branch_at_commit(git_repository* repository, const std::string& branch,
                                                   const git_oid& commit);

// Checks the tree of `target` out with libgit2's safe strategy and nothing else: a checkout that
// would overwrite uncommitted changes of the files it touches fails instead. HEAD is not moved.
[[nodiscard]] Result<void> checkout_tree_safe(git_repository* repository, const git_oid& target);
// The same, telling `written` of each file the checkout writes or removes (see `WorktreeWriter`).
[[nodiscard]] Result<void> checkout_tree_safe(git_repository* repository, const git_oid& target,
                                              const filesystem::FileSystem& written);
// The same over a work tree that matches its index and an index that matches HEAD: only `moved`,
// the paths HEAD's tree and the target's differ in, are read and written (none: nothing is).
[[nodiscard]] Result<void> checkout_tree_safe_on(git_repository* repository, const git_oid& target,
                                                 const filesystem::FileSystem& written,
                                                 const std::vector<std::string>& moved);
// The same, telling no service of the files it writes (as `checkout_tree_safe` without one).
[[nodiscard]] Result<void> checkout_tree_safe_on(git_repository* repository, const git_oid& target,
                                                 const std::vector<std::string>& moved);
// Whether libgit2 takes each of `paths`, given as a checkout's paths with its pathspec matching
// off, as written: it still reads each as a line of patterns (a leading `!` or `#`, a backslash,
// a trailing slash or space, a line break change what it names).
[[nodiscard]] bool pathspec_takes_as_written(const std::vector<std::string>& paths);
// Whether a clean reading of a work tree still stands once a move wrote only `moved` there: none of
// them is a `.gitignore` or `.gitattributes`, whose rules decide how the other paths are seen.
[[nodiscard]] bool reading_holds_after(const std::vector<std::string>& moved);
// `checkout_tree_safe_on` from `head` (none: the empty tree) to `target` over a work tree a reading
// of this request found clean, untracked files included, with nothing written there since: the
// paths the two trees differ in are found, checked out alone and answered.
[[nodiscard]] Result<std::vector<std::string>> checkout_tree_moving(git_repository* repository,
                                                                    const std::optional<std::string>& head,
                                                                    const git_oid& target,
                                                                    const filesystem::FileSystem& written);

// The signature of commits, stashes and ref-log entries this system makes: the repository's
// configured identity, else the built-in "qvt" identity, at `signed_at_ms` (the caller's clock,
// whole seconds, in the local time zone).
[[nodiscard]] Result<SignaturePtr> merge_signature_at(git_repository* repository, std::int64_t signed_at_ms);

// Points `refs/stash` at the stash commit `stash` and makes sure its ref-log lists it, as git's
// stash does whatever `core.logAllRefUpdates` says (libgit2 writes the entry only where that
// setting asks for logs): without the entry `git stash list` shows nothing and git's next stash
// leaves this one on no ref. `message` is the entry's ("On main: …").
[[nodiscard]] Result<void> point_stash_ref(git_repository* repository, const git_oid& stash,
                                           const std::string& message);
// The entry alone, for a stash libgit2's own save already pointed `refs/stash` at.
[[nodiscard]] Result<void> log_stash_ref(git_repository* repository, const git_oid& stash,
                                         const std::string& message);
// Where `refs/stash` points; none without it.
[[nodiscard]] std::optional<git_oid> stash_ref_target(git_repository* repository);
// Drops the newest ref-log entries of `refs/stash` that point elsewhere than the reference, each
// one of this system's own stashes: what a save stopped between its log entry and its reference
// left, which git's list would show as a stash of its own.
[[nodiscard]] Result<void> drop_unreferenced_stash_entries(git_repository* repository);

// libgit2 signs the ref-log entries of a call that takes no signature for them (a reset, a stash,
// a HEAD move, a commit that updates a reference, a rebase) at the present. Taken before such a
// call, this signs every entry the call added to the logs it names again, at the caller's time,
// keeping their ids and messages; a log the call did not add to is left alone.
class ReflogStamp {
public:
    // "HEAD" and, when HEAD is attached, the branch it names, with `more`.
    [[nodiscard]] static Result<ReflogStamp> of_head(git_repository* repository, std::vector<std::string> more = {});
    [[nodiscard]] static Result<ReflogStamp> of(git_repository* repository, std::vector<std::string> names);
    // Every reference whose name starts with `prefix`, those the call creates included.
    [[nodiscard]] static Result<ReflogStamp> under(git_repository* repository, std::string prefix);

    [[nodiscard]] Result<void> sign_added(git_repository* repository, std::int64_t signed_at_ms) const;

private:
    std::vector<std::pair<std::string, std::size_t>> counts_;
    std::optional<std::string> prefix_;
};

// Rewrites the message of every entry of every ref log (HEAD's and each reference's) through
// `reword`, keeping each entry's ids, author and time; a log whose messages `reword` leaves alone
// is not written.
[[nodiscard]] Result<void> reword_ref_logs(git_repository* repository,
                                           const std::function<std::string(const std::string&)>& reword);

// The libgit2 status bits of `entry` as git compares a checkout with its index: a gitlink whose
// submodule checkout stands elsewhere than the commit the index records (another commit checked out
// there, an edit inside it, or no checkout at all) is the submodule's own work, never this
// repository's, and git's stash, reset and checkout leave it where it is: its work-tree bits are
// dropped. Every reader that asks whether a checkout holds work of its own (the status's entries and
// counts, the merge's readiness and rollback checks, the preservation's capture) reads them here.
[[nodiscard]] unsigned compared_status_bits(const git_status_entry& entry);
// One libgit2 status entry as a `GitFileStatus`, its codes from `compared_status_bits`; nothing for
// an entry without a path.
[[nodiscard]] std::optional<GitFileStatus> git_file_status(const git_status_entry& entry);
// Dirty, ignoring untracked files inside the checked-artifact layer's private areas.
[[nodiscard]] bool status_dirty_outside_checked_artifact_private(const GitStatus& status);
// Whether a status entry (its libgit2 bits and path) is an untracked repository of its own: a
// nested repository or a linked worktree, which git's reset, stash and clean leave in place.
[[nodiscard]] bool untracked_repository(unsigned bits, std::string_view path);

}  // namespace qvt::git
