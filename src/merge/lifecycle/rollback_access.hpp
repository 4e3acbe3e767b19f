#pragma once

// Whether this user may make every change a participant's rollback makes, asked before any
// participant moves: the rollback of one member that the filesystem refuses half way would leave
// that member neither before nor after its step, and every member before it already moved.
//
// A participant's rollback takes its checkout from the commit it stands at (and, for a stopped
// merge, the merge in progress) back to its before commit. It writes, replaces or removes every
// path that differs between the two, each in its directory; it writes the index and the merge's
// state files in the Git directory; and it moves the branch's ref and its reflog. So the
// directory of every such path, or the nearest one that exists where the rollback creates the
// rest, must be writable, and no file or link may stand where it needs a directory; the Git
// directory and the directories of the branch's ref and reflog must be writable too. Only reads.

#include <filesystem>
#include <string>

#include "filesystem/filesystem.hpp"
#include "git/git_reader.hpp"
#include "merge_record/v1/record.hpp"
#include "model/error.hpp"

namespace qvt::merge::lifecycle::rollback {

namespace v1 = merge_record::v1;

// What a participant's rollback changes besides its checkout and branch.
enum class RollbackWrites : std::uint8_t {
    // Takes a fast-forward, merge or continued result back: moves the branch.
    ResetBranch,
    // Ends a stopped merge: the branch stays where it is.
    AbortMerge,
    // Keeps the user's work first (a preserving abort): a stash and a backup ref as well.
    KeepWorkThenReset,
};

// Refuses with `PermissionDenied`, naming the member, the path relative to its checkout, its mode
// and owner and what to change, when this user may not make one of the rollback's changes in
// `repo_path`; refuses with `MergeRecoveryRequired` when a file or link stands where the rollback
// needs a directory.
[[nodiscard]] model::Result<void> check_rollback_access(const git::GitReader& git, const filesystem::FileSystem& fs,
                                                        const std::filesystem::path& repo_path,
                                                        const std::string& target,
                                                        const v1::MergeParticipantRecord& row, RollbackWrites writes);

// Refuses with `UnsupportedOperation`, naming the member, the names and the way back, a rollback
// whose checkout of the member's before commit renames a tracked path in letter case alone where
// its work tree folds case (a resolution or a commit of the user's made the rename): there the old
// and the new name are one file, and the checkout would take the one away as it writes the other.
// The way keeps the user's work and makes the move with git's own reset, which makes it as git
// does there, then names the abort, which goes on from the before commit. Only reads.
[[nodiscard]] model::Result<void> refuse_case_only_moves_back(const git::GitReader& git,
                                                              const filesystem::FileSystem& fs,
                                                              const std::filesystem::path& repo_path,
                                                              const std::string& target,
                                                              const v1::MergeParticipantRecord& row);

}  // namespace qvt::merge::lifecycle::rollback
