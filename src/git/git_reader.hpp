#pragma once

// The reading role of a Git backend: facts about a repository, its references, history, index,
// status and configuration, and the merge and preservation facts the merge engine checks, observed
// without changing anything.
// Every operation names its repository by path and answers its value or a `ModelError`, as
// `GitRepository` describes.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "git/types.hpp"
#include "git/merge/merge_types.hpp"
#include "git/transport/types.hpp"
#include "model/error.hpp"

namespace qvt::git {

struct GitObservation {
    GitHeadState head;
    GitStatus status;
};

class GitReader {
public:
    virtual ~GitReader() = default;

    // --- Repository facts ----------------------------------------------------------------------
    [[nodiscard]] virtual Result<GitIndexSnapshot> repository_index(const std::string& path) const = 0;
    [[nodiscard]] virtual Result<GitRepositoryPaths> repository_paths(const std::string& path) const = 0;
    // False when no repository is found at exactly this path (never an upward search).
    [[nodiscard]] virtual Result<bool> is_repository(const std::string& path) const = 0;
    // Whether a process stopped inside a write of the repository's work tree left its record.
    [[nodiscard]] virtual Result<bool> stopped_writes_left(const std::string& path) const = 0;
    // False for text that is not an id, an unknown id, or an object that is not a commit.
    [[nodiscard]] virtual Result<bool> commit_exists(const std::string& path, const std::string& id) const = 0;
    // `file` must be relative and normalised; absent when the commit's tree has no such path.
    [[nodiscard]] virtual Result<std::optional<std::string>> read_file_at_commit(const std::string& path,
                                                                                 const std::string& commit,
                                                                                 const std::string& file) const = 0;

    // The commits a shallow repository's history is cut at, as `shallow_commits_in` reads them;
    // empty for a complete history.
    [[nodiscard]] virtual Result<std::vector<std::string>> shallow_commits(const std::string& path) const = 0;

    // --- Repository state -------------------------------------------------------------------
    [[nodiscard]] virtual Result<GitRepositoryState> repository_state(const std::string& path) const = 0;

    // --- Branches, stashes and tags ---------------------------------------------------------
    // Local branches in byte order of their names.
    [[nodiscard]] virtual Result<std::vector<GitBranch>> branch_list(const std::string& path) const = 0;

    // Newest first.
    [[nodiscard]] virtual Result<std::vector<GitStashEntry>> stash_list(const std::string& path) const = 0;
    // Tag names in byte order.
    [[nodiscard]] virtual Result<std::vector<std::string>> tag_list(const std::string& path) const = 0;

    // --- Status and HEAD --------------------------------------------------------------------------
    // Untracked files one by one, renames detected, ignored files left out.
    [[nodiscard]] virtual Result<GitStatus> status(const std::string& path) const = 0;
    [[nodiscard]] virtual Result<GitStatus> status_with_options(const std::string& path,
                                                                bool include_ignored) const = 0;
    [[nodiscard]] virtual Result<GitHeadState> head(const std::string& path) const = 0;
    // HEAD and status (as `status` gives it) of the repository at exactly this path, from one
    // opening of it; absent when no repository is there. Errors come in the order of
    // `is_repository`, `head`, `status`, which this default asks one after the other.
    [[nodiscard]] virtual Result<std::optional<GitObservation>> observe(const std::string& path) const {
        if (!QVT_TRY(is_repository(path))) {
            return std::optional<GitObservation>{};
        }
        GitHeadState head_state = QVT_TRY(head(path));
        GitStatus status_now = QVT_TRY(status(path));
        return std::optional<GitObservation>{GitObservation{std::move(head_state), std::move(status_now)}};
    }

    // --- Remotes ----------------------------------------------------------------------------
    [[nodiscard]] virtual Result<std::vector<GitRemote>> remotes(const std::string& path) const = 0;
    [[nodiscard]] virtual Result<std::optional<std::string>> last_known_ref(const std::string& path,
                                                                            const std::string& remote,
                                                                            const std::string& destination) const = 0;

    // --- References and history ---------------------------------------------------------------
    // The id the spec names, not peeled; absent for a missing reference or an unborn branch.
    [[nodiscard]] virtual Result<std::optional<std::string>> read_ref(const std::string& path,
                                                                      const std::string& spec) const = 0;
    // A commit is not its own descendant.
    [[nodiscard]] virtual Result<bool> is_ancestor(const std::string& path, const std::string& ancestor,
                                                   const std::string& descendant) const = 0;
    // Refuses, before anything moves, a checkout of the commit `target` in the work tree at `path`
    // that would rename a tracked path to one differing from it in letter case alone where that work
    // tree folds case (core.ignorecase, or a case-folding directory): the paths and the way, `git -C
    // <path>` with `git_arguments`, which makes the move as git makes it there.
    [[nodiscard]] virtual Result<void> refuse_case_only_renames(const std::string& path, const std::string& target,
                                                                const std::vector<std::string>& git_arguments) const = 0;
    // The renames in letter case alone a checkout of the commit `target` makes over the index of the
    // work tree at `path` where that work tree folds case (none where it keeps case apart).
    [[nodiscard]] virtual Result<std::vector<CaseOnlyRename>> case_only_renames(const std::string& path,
                                                                                const std::string& target) const = 0;
    // The same for a true merge of the commit `source` into the checkout at `path`, at its commit
    // `head`: the renames the merge's own result makes (its index, the conflicted paths at every
    // stage), never those of one side alone.
    [[nodiscard]] virtual Result<void> refuse_case_only_merge_renames(
        const std::string& path, const std::string& head, const std::string& source,
        const std::vector<std::string>& git_arguments) const = 0;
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

    // --- Merge facts: checks and plans that change nothing -----------------------------------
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
    // The tree and signatures of `commit` when it is a merge of exactly these two parents, in this
    // order, whatever its message: the form in which a resolution the user committed with `git
    // commit` is compared with a prepared one. None for any other commit, a malformed id or an
    // unknown one.
    [[nodiscard]] virtual Result<std::optional<GitPreparedCommit>> merge_commit_form(const std::string& path,
                                                                                     const std::string& commit,
                                                                                     const std::string& target,
                                                                                     const std::string& source) const = 0;
    [[nodiscard]] virtual Result<GitPreparedMerge> prepare_merge_upstream_checked(
        const std::string& path, const GitPrepareMergeInputs& inputs) const = 0;
    [[nodiscard]] virtual Result<GitPreparedMerge> prepare_merge_upstream_mode_checked(
        const std::string& path, const GitPrepareMergeInputs& inputs, bool mode) const = 0;
    // `found_clean`: the caller's own read of this request found the checkout clean, and nothing
    // was written to the repository since; no status is read again.
    [[nodiscard]] virtual Result<void> validate_prepared_merge_upstream_state(
        const std::string& path, const std::string& branch, const std::string& target, const std::string& source,
        const GitPreparedMerge& prepared, bool found_clean = false) const = 0;
    [[nodiscard]] virtual Result<GitMergeAnalysis> merge_analysis(const std::string& path, const std::string& branch,
                                                                  const std::string& source) const = 0;
    [[nodiscard]] virtual Result<GitMergeSimulation> merge_simulate(const std::string& path, const std::string& a,
                                                                    const std::string& b) const = 0;
    [[nodiscard]] virtual Result<std::optional<GitNativeMergeState>> merge_state(const std::string& path) const = 0;
    [[nodiscard]] virtual Result<void> validate_merge_recovery_state(
        const std::string& path, const GitMergeRecoveryInputs& inputs, bool resolved) const = 0;
    [[nodiscard]] virtual Result<GitMergeConflictSnapshot> merge_conflict_snapshot(
        const std::string& path, const GitMergeRecoveryInputs& inputs) const = 0;
    // The stopped merge checked as `validate_merge_recovery_state` checks one to abort (its answer
    // the error) and, where that holds, what `merge_conflict_snapshot` answers of it: the two read
    // together, the member's work tree once.
    [[nodiscard]] virtual Result<Result<GitMergeConflictSnapshot>> checked_merge_conflict_snapshot(
        const std::string& path, const GitMergeRecoveryInputs& inputs) const {
        QVT_TRY(validate_merge_recovery_state(path, inputs, false));
        return merge_conflict_snapshot(path, inputs);
    }
    [[nodiscard]] virtual Result<void> validate_prepared_merge_resolution_state(
        const std::string& path, const GitMergeResolutionInputs& inputs, const GitPreparedCommit& prepared) const = 0;
    [[nodiscard]] virtual Result<GitPreparedCommit> prepare_merge_resolution_checked(
        const std::string& path, const GitMergeResolutionInputs& inputs) const = 0;

    // --- Preservation facts: stashes, images, references and candidate comparisons ----------
    [[nodiscard]] virtual Result<std::vector<GitPreservationStashEvidence>> preservation_stashes(
        const std::string& path, const std::string& preservation_id) const = 0;
    // Where HEAD is a preservation stash's base commit, the paths whose index entry or work-tree
    // form is neither the stash's nor the base's: none when the checkout is the stash's own, its
    // reset after the save cut short. Nothing where HEAD is anything else.
    [[nodiscard]] virtual Result<std::optional<std::vector<std::string>>> paths_beside_preservation_stash(
        const std::string& path, const std::string& stash_object_id) const = 0;
    // The digest of the index and working tree (untracked files when asked), with the work flags.
    [[nodiscard]] virtual Result<GitPreservationImage> preservation_image(const std::string& path,
                                                                          bool include_untracked) const = 0;
    // The name is not checked against the backup-ref rule.
    [[nodiscard]] virtual Result<GitDirectRefObservation> observe_direct_ref(const std::string& path,
                                                                             const std::string& reference) const = 0;
    [[nodiscard]] virtual Result<bool> checkout_matches_commit(const std::string& path, const std::string& branch,
                                                               const std::string& commit) const = 0;
    [[nodiscard]] virtual Result<bool> checkout_matches_commit_except(
        const std::string& path, const std::string& commit, const std::vector<std::string>& left_out) const = 0;
    [[nodiscard]] virtual Result<bool> checkout_matches_commit_with_overlay(
        const std::string& path, const std::string& commit, const GitCheckoutOverlay& overlay) const = 0;
    // The root's pre-image with its two managed files taken at `form` (the normalized
    // pre-image), leaving out the checked layer's private trees and `excluded_paths`.
    [[nodiscard]] virtual Result<GitPreservationImage> root_preservation_image(
        const std::string& path, const GitRootManagedForm& form, const std::vector<std::string>& excluded_paths) const = 0;
    [[nodiscard]] virtual Result<void> validate_root_preservation_spec(const std::string& path,
                                                                       const GitRootPreservationSpec& spec) const = 0;
    [[nodiscard]] virtual Result<bool> root_managed_index_matches(
        const std::string& path, const GitRootManagedIndexFacts& facts) const = 0;
    [[nodiscard]] virtual Result<bool> index_matches_candidate_files(const std::string& path,
                                                                     const std::vector<GitCandidateFile>& candidates,
                                                                     const std::vector<std::string>& paths) const = 0;
    [[nodiscard]] virtual Result<bool> index_entries_match_candidate_files(
        const std::string& path, const std::vector<GitCandidateFile>& candidates,
        const std::vector<std::string>& paths) const = 0;
    [[nodiscard]] virtual Result<GitScopedCommitResult> verify_qvt_paths_commit(
        const std::string& path, const GitScopedCommitInputs& inputs, const std::string& commit,
        const std::vector<GitCandidateFile>& candidates, const std::string& message) const = 0;
};

}  // namespace qvt::git
