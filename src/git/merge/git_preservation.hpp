#pragma once

// The preservation-and-evidence role of a Git backend: backup references, preservation stashes, the
// root's managed index and the scoped commits that carry a coordinated merge's evidence; what only
// compares or observes is `GitReader`'s.
// Every operation names its repository by path and answers its value or a `ModelError`, as
// `GitRepository` describes.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "git/types.hpp"
#include "git/merge/merge_types.hpp"
#include "model/error.hpp"

namespace qvt::git {

class GitPreservation {
public:
    virtual ~GitPreservation() = default;

    // --- Preservation and evidence ---------------------------------------------------------------
    // Backup refs are "refs/qvt/merge/<merge>/<target>/head", direct, at a complete lowercase
    // commit id. Creation answers the same on a repeat and refuses a ref elsewhere; the checked
    // form writes only while HEAD is attached to the persisted branch at that commit, holding
    // reference locks on HEAD, the branch and the backup ref. Deletion succeeds when the ref is
    // gone and refuses one that moved.
    [[nodiscard]] virtual Result<GitBackupRef> create_backup_ref(const std::string& path, const std::string& reference,
                                                                 const std::string& commit) const = 0;
    [[nodiscard]] virtual Result<GitBackupRef> create_backup_ref_checked(const std::string& path,
                                                                         const GitBackupRefInputs& inputs,
                                                                         const std::string& reference,
                                                                         const std::string& commit) const = 0;
    [[nodiscard]] virtual Result<void> delete_backup_ref_checked(const std::string& path, const std::string& reference,
                                                                 const std::string& expected) const = 0;
    // A native stash named after the preservation id; a repeat answers the stash already made.
    [[nodiscard]] virtual Result<GitStashPushResult> stash_for_merge_preservation(
        const std::string& path, const GitPreservationInputs& inputs) const = 0;
    // The same, only for the exact checkout whose pre-image digest was persisted; verified after.
    [[nodiscard]] virtual Result<GitStashPushResult> stash_for_merge_preservation_checked(
        const std::string& path, const GitCheckedPreservationInputs& inputs) const = 0;
    [[nodiscard]] virtual Result<void> rewrite_root_managed_index_checked(
        const std::string& path, const GitRootManagedIndexFacts& facts) const = 0;
    [[nodiscard]] virtual Result<GitScopedCommitResult> commit_qvt_paths_checked(
        const std::string& path, const GitScopedCommitInputs& inputs,
        const std::vector<GitCandidateFile>& candidates, const std::string& message) const = 0;
    [[nodiscard]] virtual Result<std::optional<GitScopedCommitResult>> commit_bootstrap_paths_checked(
        const std::string& path, const GitScopedCommitInputs& inputs,
        const std::vector<std::string>& bootstrap_paths, const std::string& message) const = 0;
    [[nodiscard]] virtual Result<void> rollback_qvt_paths_commit_checked(
        const std::string& path, const GitScopedCommitInputs& inputs, const std::string& branch,
        const std::string& commit, const std::vector<GitCandidateFile>& candidates, const std::string& message) const = 0;
};

}  // namespace qvt::git
