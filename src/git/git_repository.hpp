#pragma once

// The one interface through which every Git operation of the core passes. Each operation names
// its repository by path (work tree or Git directory), opens it afresh, works and closes it; no
// handle, index or status is cached between calls. Every fallible operation answers its value
// or a `ModelError`; libgit2 failures are `GitCommandFailed` with libgit2's message.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "git/merge/merge_types.hpp"
#include "git/transport/types.hpp"
#include "git/types.hpp"
#include "model/error.hpp"

namespace qvt::git {

// Operations are listed in their interface order.
class GitRepository {
public:
    virtual ~GitRepository() = default;

    // --- Merge preservation evidence and transport identity -----------------------------------
    [[nodiscard]] virtual Result<std::vector<GitPreservationStashEvidence>> preservation_stashes(
        const std::string& path, const std::string& preservation_id) const = 0;
    // Another handle to the backend's shared list of transport attempts.
    [[nodiscard]] virtual TransportObservations transport_observations() const = 0;
    [[nodiscard]] virtual Result<void> validate_transport_remotes(const std::vector<std::string>& remotes) const = 0;
    [[nodiscard]] virtual Result<std::optional<std::string>> remote_identity(const std::string& path,
                                                                             const std::string& remote) const = 0;
    [[nodiscard]] virtual Result<void> set_remote_identity(const std::string& path, const std::string& remote,
                                                           const std::optional<std::string>& identity) const = 0;
    [[nodiscard]] virtual Result<void> validate_remote_identity(const std::string& path, const std::string& remote,
                                                                bool for_push) const = 0;
    [[nodiscard]] virtual Result<void> validate_url_identity(const std::optional<std::string>& path,
                                                             const std::optional<std::string>& remote,
                                                             const std::string& url) const = 0;
    [[nodiscard]] virtual Result<std::optional<std::string>> read_remote_file(const std::string& url,
                                                                              const std::string& remote,
                                                                              const std::string& file) const = 0;

    // --- Repository facts ----------------------------------------------------------------------
    [[nodiscard]] virtual Result<GitIndexSnapshot> repository_index(const std::string& path) const = 0;
    [[nodiscard]] virtual Result<GitRepositoryPaths> repository_paths(const std::string& path) const = 0;
    // False when no repository is found at exactly this path (never an upward search).
    [[nodiscard]] virtual Result<bool> is_repository(const std::string& path) const = 0;
    // False for text that is not an id, an unknown id, or an object that is not a commit.
    [[nodiscard]] virtual Result<bool> commit_exists(const std::string& path, const std::string& id) const = 0;
    // `file` must be relative and normalised; absent when the commit's tree has no such path.
    [[nodiscard]] virtual Result<std::optional<std::string>> read_file_at_commit(const std::string& path,
                                                                                 const std::string& commit,
                                                                                 const std::string& file) const = 0;
    [[nodiscard]] virtual Result<bool> commit_matches_merge(const std::string& path, const std::string& commit,
                                                            const std::string& target, const std::string& source,
                                                            const std::string& message) const = 0;
    // Whether `commit` is exactly the merge commit `prepared` describes: these two parents in
    // order, this message, the frozen tree and signatures. Malformed ids and unknown commits
    // answer false.
    [[nodiscard]] virtual Result<bool> commit_matches_prepared_merge(const std::string& path, const std::string& commit,
                                                                     const std::string& target,
                                                                     const std::string& source,
                                                                     const std::string& message,
                                                                     const GitPreparedCommit& prepared) const = 0;
    // Makes a repository whose HEAD is the unborn "main", with `core.autocrlf` false and
    // `core.eol` lf pinned in its own configuration; refuses an existing repository.
    [[nodiscard]] virtual Result<std::string> create_repo(const std::string& path) const = 0;

    // --- Clone, fetch, ls-remote -----------------------------------------------------------------
    [[nodiscard]] virtual Result<GitCloneResult> clone_repo(const std::string& url,
                                                            const std::string& target) const = 0;
    [[nodiscard]] virtual Result<GitCloneResult> clone_repo_with_progress(
        const std::string& url, const std::string& target, const GitProgressCallback& progress) const = 0;
    [[nodiscard]] virtual Result<GitCloneResult> clone_repo_named(const std::string& url, const std::string& target,
                                                                  const std::string& remote,
                                                                  const GitProgressCallback& progress) const = 0;
    [[nodiscard]] virtual Result<std::string> fetch(const std::string& path, const std::string& remote) const = 0;
    [[nodiscard]] virtual Result<std::vector<GitRemoteRef>> ls_remote(const std::string& path,
                                                                      const std::string& remote) const = 0;
    [[nodiscard]] virtual Result<std::vector<GitRemoteRef>> ls_remote_url(
        const std::string& host_path, const std::string& url, const std::string& remote,
        const std::optional<std::string>& identity_path) const = 0;

    // --- Integration and merge execution ---------------------------------------------------------
    // Moves the branch only when HEAD is on it or the target descends from its tip; reflog
    // "qvt fast-forward".
    [[nodiscard]] virtual Result<GitHeadUpdate> fast_forward(const std::string& path, const std::string& branch,
                                                             const std::string& target) const = 0;
    [[nodiscard]] virtual Result<GitIntegrateResult> merge_upstream(const std::string& path, const std::string& branch,
                                                                    const std::string& upstream) const = 0;
    [[nodiscard]] virtual Result<GitIntegrateResult> merge_upstream_checked(
        const std::string& path, const GitMergeUpstreamInputs& inputs) const = 0;
    [[nodiscard]] virtual Result<GitPreparedMerge> prepare_merge_upstream_checked(
        const std::string& path, const GitPrepareMergeInputs& inputs) const = 0;
    [[nodiscard]] virtual Result<GitPreparedMerge> prepare_merge_upstream_mode_checked(
        const std::string& path, const GitPrepareMergeInputs& inputs, bool mode) const = 0;
    [[nodiscard]] virtual Result<void> validate_prepared_merge_upstream_state(
        const std::string& path, const std::string& branch, const std::string& target, const std::string& source,
        const GitPreparedMerge& prepared) const = 0;
    [[nodiscard]] virtual Result<GitIntegrateResult> execute_prepared_merge_upstream_checked(
        const std::string& path, const GitExecutePreparedMergeInputs& inputs, const std::string& message) const = 0;
    [[nodiscard]] virtual Result<GitMergeAnalysis> merge_analysis(const std::string& path, const std::string& branch,
                                                                  const std::string& source) const = 0;
    [[nodiscard]] virtual Result<GitMergeSimulation> merge_simulate(const std::string& path, const std::string& a,
                                                                    const std::string& b) const = 0;
    [[nodiscard]] virtual Result<std::optional<GitNativeMergeState>> merge_state(const std::string& path) const = 0;
    [[nodiscard]] virtual Result<GitRepositoryState> repository_state(const std::string& path) const = 0;
    [[nodiscard]] virtual Result<void> validate_merge_recovery_state(
        const std::string& path, const GitMergeRecoveryInputs& inputs, bool resolved) const = 0;
    [[nodiscard]] virtual Result<GitMergeConflictSnapshot> merge_conflict_snapshot(
        const std::string& path, const GitMergeRecoveryInputs& inputs) const = 0;
    [[nodiscard]] virtual Result<void> validate_prepared_merge_resolution_state(
        const std::string& path, const GitMergeResolutionInputs& inputs, const GitPreparedCommit& prepared) const = 0;
    [[nodiscard]] virtual Result<void> abort_merge(
        const std::string& path, const GitMergeRecoveryInputs& inputs, const GitMergeConflictSnapshot& snapshot) const = 0;
    [[nodiscard]] virtual Result<GitBranchTargetUpdate> set_branch_target_checked(
        const std::string& path, const std::string& branch, const std::string& from_commit,
        const std::string& to_commit) const = 0;
    [[nodiscard]] virtual Result<void> delete_branch_target_checked(
        const std::string& path, const std::string& branch, const std::string& expected_commit) const = 0;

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
    [[nodiscard]] virtual Result<GitRootManagedIndexFacts> root_managed_index_matches(
        const std::string& path, const GitRootManagedIndexExpectation& expectation) const = 0;
    [[nodiscard]] virtual Result<GitMergeStepOutcome> rewrite_root_managed_index_checked(
        const std::string& path, const GitRootManagedIndexRewritePlan& plan) const = 0;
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
        const std::string& path, const GitScopedCommitInputs& inputs, const std::vector<GitCandidateFile>& candidates,
        const std::string& message) const = 0;
    [[nodiscard]] virtual Result<std::optional<GitScopedCommitResult>> commit_bootstrap_paths_checked(
        const std::string& path, const GitScopedCommitInputs& inputs, const std::vector<std::string>& bootstrap_paths,
        const std::string& message) const = 0;
    [[nodiscard]] virtual Result<GitScopedCommitResult> verify_qvt_paths_commit(
        const std::string& path, const GitScopedCommitInputs& inputs, const std::string& commit,
        const std::vector<GitCandidateFile>& candidates, const std::string& message) const = 0;
    [[nodiscard]] virtual Result<void> rollback_qvt_paths_commit_checked(
        const std::string& path, const GitScopedCommitInputs& inputs, const std::string& branch,
        const std::string& commit, const std::vector<GitCandidateFile>& candidates, const std::string& message) const = 0;
    [[nodiscard]] virtual Result<GitIntegrateResult> rebase_onto(const std::string& path, const std::string& branch,
                                                                 const std::string& upstream) const = 0;

    // --- Checkout and reset (safe checkout strategy only; branches never moved by force) --------
    // Resets the branch HEAD is on; refuses, changing nothing, when that is not `branch`.
    [[nodiscard]] virtual Result<GitHeadUpdate> reset_hard(const std::string& path, const std::string& branch,
                                                           const std::string& target) const = 0;
    [[nodiscard]] virtual Result<GitHeadUpdate> checkout_commit(const std::string& path,
                                                                const std::string& commit) const = 0;
    // Creates a missing branch at `commit`; refuses a branch that is elsewhere.
    [[nodiscard]] virtual Result<GitHeadUpdate> checkout_branch(const std::string& path, const std::string& branch,
                                                                const std::string& commit) const = 0;

    // --- Branches -----------------------------------------------------------------------------
    // Local branches in byte order of their names.
    [[nodiscard]] virtual Result<std::vector<GitBranch>> branch_list(const std::string& path) const = 0;
    [[nodiscard]] virtual Result<GitBranchCreate> branch_create(const std::string& path, const std::string& name,
                                                                const std::string& start) const = 0;
    [[nodiscard]] virtual Result<void> branch_delete(const std::string& path, const std::string& name) const = 0;
    [[nodiscard]] virtual Result<GitHeadUpdate> switch_branch(const std::string& path,
                                                              const std::string& name) const = 0;

    // --- Stashes --------------------------------------------------------------------------------
    [[nodiscard]] virtual Result<GitStashPushResult> stash_push(const std::string& path, const std::string& message,
                                                                GitStashPushFlags flags) const = 0;
    // Newest first.
    [[nodiscard]] virtual Result<std::vector<GitStashEntry>> stash_list(const std::string& path) const = 0;
    [[nodiscard]] virtual Result<void> stash_apply(const std::string& path, const GitStashTarget& target,
                                                   bool reinstate_index) const = 0;
    [[nodiscard]] virtual Result<void> stash_pop(const std::string& path, const GitStashTarget& target,
                                                 bool reinstate_index) const = 0;
    [[nodiscard]] virtual Result<void> stash_drop(const std::string& path, const GitStashTarget& target) const = 0;

    // --- Status and HEAD --------------------------------------------------------------------------
    // Untracked files one by one, renames detected, ignored files left out.
    [[nodiscard]] virtual Result<GitStatus> status(const std::string& path) const = 0;
    [[nodiscard]] virtual Result<GitStatus> status_with_options(const std::string& path,
                                                                bool include_ignored) const = 0;
    [[nodiscard]] virtual Result<GitHeadState> head(const std::string& path) const = 0;

    // --- Remotes and push ---------------------------------------------------------------------
    [[nodiscard]] virtual Result<std::vector<GitRemote>> remotes(const std::string& path) const = 0;
    [[nodiscard]] virtual Result<GitRemote> add_remote(const std::string& path, const std::string& name,
                                                       const std::string& url) const = 0;
    [[nodiscard]] virtual Result<GitPushResult> push(const std::string& path, const std::string& remote,
                                                     const std::string& refspec) const = 0;
    [[nodiscard]] virtual Result<GitPreparedPush> prepare_push(const std::string& path, const std::string& remote,
                                                               const std::string& refspec) const = 0;
    [[nodiscard]] virtual Result<GitPushResult> push_prepared(const std::string& path,
                                                              const GitPreparedPush& prepared) const = 0;
    [[nodiscard]] virtual Result<std::optional<std::string>> last_known_ref(const std::string& path,
                                                                            const std::string& remote,
                                                                            const std::string& destination) const = 0;
    [[nodiscard]] virtual Result<std::string> fetch_anonymous(const std::string& path, const std::string& peer,
                                                              const std::vector<std::string>& refspecs) const = 0;
    [[nodiscard]] virtual Result<GitPushResult> push_anonymous(const std::string& path, const std::string& peer,
                                                               const std::string& refspec) const = 0;

    // --- References and history ---------------------------------------------------------------
    // The id the spec names, not peeled; absent for a missing reference or an unborn branch.
    [[nodiscard]] virtual Result<std::optional<std::string>> read_ref(const std::string& path,
                                                                      const std::string& spec) const = 0;
    // A commit is not its own descendant.
    [[nodiscard]] virtual Result<bool> is_ancestor(const std::string& path, const std::string& ancestor,
                                                   const std::string& descendant) const = 0;
    // Absent for unrelated histories.
    [[nodiscard]] virtual Result<std::optional<std::string>> merge_base(const std::string& path, const std::string& a,
                                                                        const std::string& b) const = 0;
    // Old and new paths of every tree difference (no rename detection), sorted and distinct.
    [[nodiscard]] virtual Result<std::vector<std::string>> changed_paths_between(const std::string& path,
                                                                                 const std::string& from,
                                                                                 const std::string& to) const = 0;
    [[nodiscard]] virtual Result<GitDiffManifest> diff_manifest(const std::string& path,
                                                                const GitResolvedComparison& comparison,
                                                                const GitDiffInputs& options) const = 0;
    [[nodiscard]] virtual Result<GitResolvedComparison> resolve_comparison(
        const std::string& path, const GitComparisonRequest& request) const = 0;

    // --- Index and commits --------------------------------------------------------------------
    // Adds every match of the pathspecs (ignore rules apply); answers how many named paths were
    // regular files and were checked to be in the re-read index.
    [[nodiscard]] virtual Result<std::size_t> stage_paths(const std::string& path,
                                                          const std::vector<std::string>& paths) const = 0;
    // Stages exactly the named paths, clearing their conflicts and leaving other conflicts.
    [[nodiscard]] virtual Result<std::size_t> stage_paths_allowing_other_conflicts(
        const std::string& path, const std::vector<std::string>& paths) const = 0;
    // Runs `git commit` (all tracked changes with `all`); answers the new HEAD commit.
    [[nodiscard]] virtual Result<std::string> commit(const std::string& path, const std::string& message,
                                                     bool all) const = 0;
    // Commits a fully staged native merge (parents HEAD, then every MERGE_HEAD commit) and
    // answers the new commit id.
    [[nodiscard]] virtual Result<std::string> commit_merge_resolution(const std::string& path,
                                                                      const std::string& message) const = 0;
    [[nodiscard]] virtual Result<std::string> commit_merge_resolution_checked(
        const std::string& path, const GitMergeResolutionInputs& inputs, const std::string& message) const = 0;
    [[nodiscard]] virtual Result<GitPreparedCommit> prepare_merge_resolution_checked(
        const std::string& path, const GitMergeResolutionInputs& inputs) const = 0;
    [[nodiscard]] virtual Result<std::string> commit_prepared_merge_resolution_checked(
        const std::string& path, const GitMergeResolutionInputs& inputs, const std::string& message,
        const GitPreparedCommit& prepared) const = 0;

    // --- Tags ---------------------------------------------------------------------------------
    // Tags HEAD through `git tag`: lightweight without message and signature, annotated with a
    // message, signed ("-s") when asked.
    [[nodiscard]] virtual Result<GitTagCreate> tag_create(const std::string& path, const std::string& name,
                                                          const std::optional<std::string>& message,
                                                          bool is_signed) const = 0;
    // Tag names in byte order.
    [[nodiscard]] virtual Result<std::vector<std::string>> tag_list(const std::string& path) const = 0;
    [[nodiscard]] virtual Result<void> tag_delete(const std::string& path, const std::string& name) const = 0;
    [[nodiscard]] virtual Result<std::string> tag_fetch(const std::string& path, const std::string& remote) const = 0;
};

}  // namespace qvt::git
