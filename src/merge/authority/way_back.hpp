#pragma once

// The way back of a member whose live repository is not where a merge command needs it: the
// commands, each right when run as written in that member, that put it there without losing the
// user's work, then the `qvt merge` command that goes on. Every refusal about a member's live state
// and every drift row of the status tells it from here, so no text ever tells a user to reset or
// check out before their commits are kept.
//
// The order is fixed: a lock file a stopped Git process left removed first (the next Git command
// would fail on it; only the user can tell it from a live one); commits of the user's that the move
// would leave on no ref kept on a branch of their own; a merge or other Git operation the record
// does not hold abandoned; every other changed or untracked file kept in a stash (a reset or a
// forced checkout discards changes of tracked files and overwrites untracked files in its way);
// the files the merge's own action had begun to write removed; then branch, index and worktree
// moved to the commit the command goes on from. Nothing here changes anything: it reads.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "checked/volume_ways.hpp"
#include "filesystem/filesystem.hpp"
#include "git/git_reader.hpp"
#include "merge/authority/participant_live.hpp"
#include "merge_record/v1/record.hpp"
#include "model/error.hpp"

namespace qvt::merge::authority::way_back {

namespace mv1 = merge_record::v1;

// The merge command that was refused, or that goes on.
enum class Command : std::uint8_t { Continue = 0, Abort = 1, Preserve = 2 };

// "`qvt merge --continue` goes on", "`qvt merge --abort` takes the merge back", …: an abort as run
// where it works from `volume` (see `checked::AbortVolume`).
[[nodiscard]] std::string going_on(Command command, const checked::AbortVolume& volume = {});

// A failure met in a repository of the merge that names no member yet (an index Git wrote in a form
// that cannot be read, met wherever a command read that repository): the member of `record` at that
// repository (`root` is the workspace's) named as every refusal names it, with the failure's
// commands placed there, then `then` (what goes on once they ran). Any other error, or one whose
// repository is no member of the record, is returned as it is.
[[nodiscard]] model::ModelError naming_the_repository(model::ModelError error, const std::filesystem::path& root,
                                                      const mv1::MergeOperationRecordV1& record,
                                                      std::string_view then);

// What the merge itself holds in the member beyond the row's recorded commits: a pending action's
// frozen commit (never the user's) and the untracked files its action had begun to write (removed,
// since the source commit holds them, rather than kept).
struct MergeWork {
    std::vector<std::string> commits;
    std::vector<std::string> written_files;
    // Files the merge wrote that its own rollback takes back (a publication's at the root): neither
    // kept nor removed.
    std::vector<std::string> left_files;
};

struct Way {
    // "a stopped Git process left …; then " or empty.
    std::string locks;
    // Each "`command` in '<path>' does what", in the order they are run.
    std::vector<std::string> steps;
    // The merge command that goes on once the steps are run.
    Command next = Command::Continue;
    // Whether a continue goes on from where the steps put the member; not for a conflicted member,
    // whose recorded conflict nothing recreates.
    bool continues = true;
    // Whether a preserving abort goes on from there; not for a member whose merge result is gone
    // (nothing is left to keep work on top of).
    bool preserves = true;
    // The commit the steps put the member at (empty when the steps leave it to the user).
    std::string to;
    // Where the abort it names runs.
    checked::AbortVolume volume;

    // The same steps, going on with `command` where it can go on from there, else with the abort.
    [[nodiscard]] Way towards(Command command) const;
    // The whole instruction: the lock notice, the steps joined with ", then ", then `next`.
    [[nodiscard]] std::string text() const;
    // The same for the status, which answers no one command: every merge command that goes on.
    [[nodiscard]] std::string status_text() const;
};

// The way back of the member `target_id` (row `row`, read live as `live` at `repository`) for the
// refused `command`. A refused continue of a conflicted member whose recorded conflict is not
// exactly in place goes on by the abort, since nothing recreates the recorded conflict. `at`, when
// given, is the commit the command goes on from where the caller knows it better than the row (a
// preservation owner's protected commit).
[[nodiscard]] model::Result<Way> find(const git::GitReader& git, const filesystem::FileSystem& fs,
                                      const std::filesystem::path& repository, std::string_view target_id,
                                      const mv1::MergeParticipantRecord& row, const observe::ParticipantLiveState& live,
                                      Command command, const MergeWork& merge_work = {},
                                      const std::optional<std::string>& at = std::nullopt);

// What differs between the row and the live repository: "recorded branch 'main' at <commit>, live
// branch 'other' at <commit>" (a detached HEAD, a moved branch and a merge or other Git operation
// in progress named as such).
[[nodiscard]] std::string what_differs(const mv1::MergeParticipantRecord& row,
                                       const observe::ParticipantLiveState& live);

// A refusal's text about a member's live state: the refusal's own `message`, what differs, then
// the way back.
[[nodiscard]] std::string refusal_text(std::string_view message, const mv1::MergeParticipantRecord& row,
                                       const observe::ParticipantLiveState& live, const Way& way);

// The same for a caller that has only the repository: it is read live here. A repository that is
// gone (or no repository) is told as such, with the command that goes on once it is back.
[[nodiscard]] model::Result<std::string> explain(const git::GitReader& git, const filesystem::FileSystem& fs,
                                                 const std::filesystem::path& repository, std::string_view target_id,
                                                 const mv1::MergeParticipantRecord& row, Command command,
                                                 std::string_view message,
                                                 const std::optional<std::string>& at = std::nullopt,
                                                 const MergeWork& merge_work = {});

// The steps that keep every change in a member with a Git operation in progress, a resolution staged
// or under way included: what an abort goes on from when the user would rather take the merge back
// than continue it. `unmerged` are the paths still in conflict there; `ends` names the operation the
// stash ends there (a merge, cherry-pick or revert), none where it stays in progress. `links` are
// the symbolic links the user put where Git tracks a directory, which git's stash of the work tree
// refuses: every other change is stashed first, then each link by a stash of the index alone, then
// the operation's own abort ends it. `taken_out` are the paths taken out of the index whose files
// stand where they were (see `taken_out_of_index`): staged again first, since git's stash cannot
// give such a file back.
[[nodiscard]] std::vector<std::string> keep_all_steps(const std::string& path, const std::vector<std::string>& unmerged,
                                                      std::string_view ends = "merge",
                                                      const std::vector<std::string>& links = {},
                                                      const std::vector<std::string>& taken_out = {});

// The paths of `status` taken out of the index with their files left in the work tree (`git rm
// --cached`): git's stash keeps such a file both as tracked and as untracked, and its pop refuses to
// write it back over the tracked one its reset put there.
[[nodiscard]] std::vector<std::string> taken_out_of_index(const git::GitStatus& status);

// The symbolic links the user put at a tracked path of the member at `repository` (`status` is its
// status): where a file is tracked (a type change) or where a directory of tracked files is (its
// files deleted as Git sees them). A stash or reset of the member's work would write through them,
// so every step that writes the member refuses first, and the way back keeps them in a stash of Git's,
// which replaces a link and never writes through it.
[[nodiscard]] model::Result<std::vector<std::string>> links_at_tracked_paths(const filesystem::FileSystem& fs,
                                                                            const std::filesystem::path& repository,
                                                                            const git::GitStatus& status);

// The same links found from the index alone (`index` is the member's): each indexed path's
// directories looked at once, then the path itself, without a walk of the whole work tree. Every
// link where a tracked file is, or above one, is named, whatever pairing a status's rename search
// would have made of the files it hides.
[[nodiscard]] model::Result<std::vector<std::string>> links_at_indexed_paths(const filesystem::FileSystem& fs,
                                                                            const std::filesystem::path& repository,
                                                                            const git::GitIndexSnapshot& index);

// The refusal of a member some of whose index entries are marked so that git's status hides their
// files (assume-unchanged, skip-worktree, intent-to-add): nothing compares its checkout with a
// commit or keeps those files as they are until the marks are cleared. Told as `explain` tells it;
// none when no entry is marked.
[[nodiscard]] model::Result<std::optional<std::string>> marked_entries(
    const git::GitReader& git, const filesystem::FileSystem& fs, const std::filesystem::path& repository,
    std::string_view target_id, const mv1::MergeParticipantRecord& row, Command command,
    const std::optional<std::string>& at = std::nullopt);

// The refusal of a member where the user put what is neither a file, a link nor a directory (a
// FIFO, a socket, a device) at a path its index holds, in conflict or not, or at a path of its
// recorded conflict: git's stash, add and checkout refuse such a file, so no step keeps the member's
// work or takes it back over it. Told before anything moves or is recorded: the path and the way
// that removes it and takes the file the index holds back, then the `command` that goes on; none
// when no such file stands there.
[[nodiscard]] model::Result<std::optional<std::string>> unkept_file_kinds(const git::GitReader& git,
                                                                         const filesystem::FileSystem& fs,
                                                                         const std::filesystem::path& repository,
                                                                         const mv1::MergeParticipantRecord& row,
                                                                         Command command);

}  // namespace qvt::merge::authority::way_back
