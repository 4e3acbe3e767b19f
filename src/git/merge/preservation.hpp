#pragma once

// What a coordinated merge keeps of a participant before it touches it, in the repository
// itself: a backup reference on the commit the branch pointed to, and a native stash of the
// uncommitted work under a name of the merge's own; and the yes-or-no observations that tell
// whether a checkout or the root's index is exactly in a recorded state. Every write first
// checks the exact expected state, writes once, verifies, and answers the same on a repeat.

#include <string>
#include <vector>

#include "filesystem/filesystem.hpp"
#include "git/libgit2.hpp"
#include "git/git_repository.hpp"
#include "git/merge/merge_types.hpp"
#include "model/error.hpp"

namespace qvt::git::merge::preservation_image {
class KnownFiles;
}

namespace qvt::git::merge::preservation {

// "refs/qvt/merge/<merge>/<target>/head", accepted by libgit2; otherwise `InvalidRequest`.
[[nodiscard]] Result<void> check_backup_ref_name(const std::string& name);
// A complete lowercase id of an existing commit; a malformed text is `InvalidRequest`.
[[nodiscard]] Result<git_oid> parse_commit(git_repository* repository, const std::string& text);
// HEAD attached to `branch_ref` (a full name) and both at `commit`; otherwise
// `PreservationEvidenceMismatch`.
[[nodiscard]] Result<void> require_attached_head(git_repository* repository, const std::string& branch_ref,
                                                 const git_oid& commit);

[[nodiscard]] Result<GitBackupRef> create_backup_ref(const std::string& path, const std::string& name,
                                                     const std::string& commit);
[[nodiscard]] Result<GitBackupRef> create_backup_ref_checked(const std::string& path, const GitBackupRefInputs& head,
                                                             const std::string& name, const std::string& commit);
[[nodiscard]] Result<void> delete_backup_ref_checked(const std::string& path, const std::string& name,
                                                     const std::string& commit);
[[nodiscard]] Result<GitDirectRefObservation> observe_direct_ref(const std::string& path, const std::string& name);

// "invalid merge preservation id '{}'" unless non-empty and made of ASCII letters, digits, '.',
// '_' and '-'.
[[nodiscard]] Result<void> check_preservation_id(const std::string& preservation_id);
[[nodiscard]] Result<GitStashPushResult> stash_for_merge_preservation(const GitRepository& backend,
                                                                      const std::string& path,
                                                                      const GitPreservationInputs& inputs);
// `known` (may be null) holds the forms of blobs already read, and takes those read here.
[[nodiscard]] Result<GitStashPushResult> stash_for_merge_preservation_checked(
    const GitRepository& backend, const filesystem::FileSystem& file_system, const std::string& path,
    const GitCheckedPreservationInputs& inputs, preservation_image::KnownFiles* known = nullptr);
// Where HEAD at `path` is the base of the stash `stash_object_id`, the paths whose index entry or
// work-tree form is neither the stash's nor the base's, sorted: none when the checkout is the one
// the stash was made of, its reset after the save cut short. Nothing where HEAD is elsewhere.
[[nodiscard]] Result<std::optional<std::vector<std::string>>> paths_beside_preservation_stash(
    const filesystem::FileSystem& file_system, const std::string& path, const std::string& stash_object_id,
    preservation_image::KnownFiles* known = nullptr);

// A false answer is an observation; errors are failures to read.
[[nodiscard]] Result<bool> checkout_matches_commit(const GitRepository& backend,
                                                   const filesystem::FileSystem& file_system, const std::string& path,
                                                   const std::string& branch, const std::string& commit);
[[nodiscard]] Result<bool> index_matches_candidate_files(const filesystem::FileSystem& file_system,
                                                         const std::string& path,
                                                         const std::vector<GitCandidateFile>& candidates,
                                                         const std::vector<std::string>& absent);
[[nodiscard]] Result<bool> index_entries_match_candidate_files(const std::string& path,
                                                               const std::vector<GitCandidateFile>& candidates,
                                                               const std::vector<std::string>& absent);

}  // namespace qvt::git::merge::preservation
