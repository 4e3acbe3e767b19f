#pragma once

// The merge-execution role of a Git backend: integrating one history into another (fast-forward,
// merge, rebase), the native merge state, and the checked steps that move a branch or commit a
// resolution only from an exact expected state.
// Every operation names its repository by path and answers its value or a `ModelError`, as
// `GitRepository` describes. An operation that moves a reference logs the move signed at
// `signed_at_ms` (the caller's clock, milliseconds since the epoch), as it signs its commits.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/types.hpp"
#include "git/merge/merge_types.hpp"
#include "model/error.hpp"

namespace qvt::git {

class GitMergeExecution {
public:
    virtual ~GitMergeExecution() = default;

    // --- Integration and merge execution ---------------------------------------------------------
    // Moves the branch only when HEAD is on it or the target descends from its tip; reflog
    // "qvt fast-forward".
    [[nodiscard]] virtual Result<GitHeadUpdate> fast_forward(const std::string& path, const std::string& branch,
                                                             const std::string& target, std::int64_t signed_at_ms) const = 0;
    [[nodiscard]] virtual Result<GitIntegrateResult> merge_upstream(const std::string& path, const std::string& branch,
                                                                    const std::string& upstream, std::int64_t signed_at_ms) const = 0;
    [[nodiscard]] virtual Result<GitIntegrateResult> merge_upstream_checked(
        const std::string& path, const GitMergeUpstreamInputs& inputs) const = 0;
    [[nodiscard]] virtual Result<GitIntegrateResult> execute_prepared_merge_upstream_checked(
        const std::string& path, const GitExecutePreparedMergeInputs& inputs, const std::string& message) const = 0;
    [[nodiscard]] virtual Result<void> abort_merge(const std::string& path, const GitMergeRecoveryInputs& inputs,
                                                   const GitMergeConflictSnapshot& snapshot) const = 0;
    [[nodiscard]] virtual Result<GitBranchTargetUpdate> set_branch_target_checked(
        const std::string& path, const std::string& branch, const std::string& from_commit,
        const std::string& to_commit, std::int64_t signed_at_ms) const = 0;
    // Refuses, changing nothing, unless the repository is exactly at the half-step `finish` names;
    // afterwards HEAD is attached to the branch at `to_commit` with nothing dirty or in progress.
    [[nodiscard]] virtual Result<void> finish_merge_half_step_checked(const std::string& path,
                                                                      const GitHalfStepFinish& finish, std::int64_t signed_at_ms) const = 0;
    [[nodiscard]] virtual Result<void> delete_branch_target_checked(
        const std::string& path, const std::string& branch, const std::string& expected_commit) const = 0;

    // --- Rebase -----------------------------------------------------------------------------
    [[nodiscard]] virtual Result<GitIntegrateResult> rebase_onto(const std::string& path, const std::string& branch,
                                                                 const std::string& upstream, std::int64_t signed_at_ms) const = 0;

    // --- Resolution commits -----------------------------------------------------------------
    // Commits a fully staged native merge (parents HEAD, then every MERGE_HEAD commit) and
    // answers the new commit id.
    [[nodiscard]] virtual Result<std::string> commit_merge_resolution(const std::string& path,
                                                                      const std::string& message, std::int64_t signed_at_ms) const = 0;
    [[nodiscard]] virtual Result<std::string> commit_merge_resolution_checked(
        const std::string& path, const GitMergeResolutionInputs& inputs, const std::string& message) const = 0;
    [[nodiscard]] virtual Result<std::string> commit_prepared_merge_resolution_checked(
        const std::string& path, const GitMergeResolutionInputs& inputs, const std::string& message,
        const GitPreparedCommit& prepared) const = 0;
};

// The copy a conflicting merge writes MERGE_HEAD through before it takes MERGE_HEAD's name, beside
// it in the Git directory, named after the writing process; and whether a name is such a copy's.
[[nodiscard]] std::string merge_head_copy_name(long pid);
[[nodiscard]] bool is_merge_head_copy_name(std::string_view name);

}  // namespace qvt::git
