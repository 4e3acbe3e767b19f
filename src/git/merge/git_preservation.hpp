#pragma once

// The preservation-and-evidence role of a Git backend: backup references, preservation stashes and
// their images, checkout and index comparisons, and the scoped commits that carry a coordinated
// merge's evidence.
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

    [[nodiscard]] virtual Result<std::vector<GitPreservationStashEvidence>> preservation_stashes(
        const std::string& path, const std::string& preservation_id) const = 0;

    // --- Preservation and evidence ---------------------------------------------------------------
    [[nodiscard]] virtual Result<GitMergeStepOutcome> create_backup_ref(const std::string& path,
                                                                        const std::string& reference,
                                                                        const std::string& commit) const = 0;
    [[nodiscard]] virtual Result<GitMergeStepOutcome> create_backup_ref_checked(const std::string& path,
                                                                                const GitBackupRefInputs& inputs,
                                                                                const std::string& reference,
                                                                                const std::string& commit) const = 0;
    [[nodiscard]] virtual Result<GitMergeStepOutcome> delete_backup_ref_checked(const std::string& path,
                                                                                const std::string& reference,
                                                                                const std::string& expected) const = 0;
    [[nodiscard]] virtual Result<GitStashPushResult> stash_for_merge_preservation(
        const std::string& path, const GitPreservationInputs& inputs) const = 0;
    [[nodiscard]] virtual Result<GitStashPushResult> stash_for_merge_preservation_checked(
        const std::string& path, const GitPreservationInputs& inputs) const = 0;
    [[nodiscard]] virtual Result<GitPreservationImage> preservation_image(const std::string& path, bool flag) const = 0;
    [[nodiscard]] virtual Result<std::optional<std::string>> observe_direct_ref(const std::string& path,
                                                                                const std::string& reference) const = 0;
    [[nodiscard]] virtual Result<bool> checkout_matches_commit(const std::string& path, const std::string& branch,
                                                               const std::string& commit) const = 0;
    [[nodiscard]] virtual Result<bool> checkout_matches_commit_except(
        const std::string& path, const std::string& commit, const std::vector<std::string>& left_out) const = 0;
    [[nodiscard]] virtual Result<bool> checkout_matches_commit_with_overlay(
        const std::string& path, const std::string& commit, const GitCheckoutOverlay& overlay) const = 0;
    [[nodiscard]] virtual Result<GitPreservationImage> root_preservation_image(
        const std::string& path, const GitRootPreservationSpec& spec) const = 0;
    [[nodiscard]] virtual Result<void> validate_root_preservation_spec(const std::string& path,
                                                                       const GitRootPreservationSpec& spec) const = 0;
    [[nodiscard]] virtual Result<bool> root_managed_index_matches(
        const std::string& path, const GitRootManagedIndexFacts& facts) const = 0;
    [[nodiscard]] virtual Result<void> rewrite_root_managed_index_checked(
        const std::string& path, const GitRootManagedIndexFacts& facts) const = 0;
    [[nodiscard]] virtual Result<GitPreservationImage> prepare_root_preservation_stash(
        const std::string& path, const GitRootPreservationSpec& spec) const = 0;
    [[nodiscard]] virtual Result<GitRootPreservationObservation> observe_root_preservation_step(
        const std::string& path, const GitRootPreservationStepInputs& step) const = 0;
    [[nodiscard]] virtual Result<GitMergeStepOutcome> execute_root_preservation_step_checked(
        const std::string& path, const GitRootPreservationStepInputs& step) const = 0;
    [[nodiscard]] virtual Result<bool> index_matches_candidate_files(const std::string& path,
                                                                     const std::vector<GitCandidateFile>& candidates,
                                                                     const std::vector<std::string>& paths) const = 0;
    [[nodiscard]] virtual Result<bool> index_entries_match_candidate_files(
        const std::string& path, const std::vector<GitCandidateFile>& candidates,
        const std::vector<std::string>& paths) const = 0;
    [[nodiscard]] virtual Result<GitScopedCommitResult> commit_qvt_paths_checked(
        const std::string& path, const GitScopedCommitInputs& inputs,
        const std::vector<GitCandidateFile>& candidates, const std::string& message) const = 0;
    [[nodiscard]] virtual Result<std::optional<GitScopedCommitResult>> commit_bootstrap_paths_checked(
        const std::string& path, const GitScopedCommitInputs& inputs,
        const std::vector<std::string>& bootstrap_paths, const std::string& message) const = 0;
    [[nodiscard]] virtual Result<GitScopedCommitResult> verify_qvt_paths_commit(
        const std::string& path, const GitScopedCommitInputs& inputs, const std::string& commit,
        const std::vector<GitCandidateFile>& candidates, const std::string& message) const = 0;
    [[nodiscard]] virtual Result<void> rollback_qvt_paths_commit_checked(
        const std::string& path, const GitScopedCommitInputs& inputs, const std::string& branch,
        const std::string& commit, const std::vector<GitCandidateFile>& candidates, const std::string& message) const = 0;
};

}  // namespace qvt::git
