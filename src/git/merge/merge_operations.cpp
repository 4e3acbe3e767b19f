// Operations whose work belongs to the coordinated merge's preservation, recovery and evidence
// layer. The backend hands them on once that layer exists; until then each refuses without
// touching the repository.

#include <algorithm>

#include "git/detail/unsupported.hpp"
#include "base/strings.hpp"
#include "git/git2_repository.hpp"

namespace qvt::git {

using detail::unsupported;

Result<void> Git2Repository::validate_merge_recovery_state(const std::string&, const std::string&, const std::string&,
                                                           const std::string&, bool) const {
    return unsupported("validate_merge_recovery_state");
}

Result<GitMergeConflictSnapshot> Git2Repository::merge_conflict_snapshot(const std::string&,
                                                                         const GitMergeRecoveryInputs&) const {
    return unsupported("merge_conflict_snapshot");
}

Result<void> Git2Repository::validate_prepared_merge_resolution_state(const std::string&,
                                                                      const GitMergeResolutionInputs&,
                                                                      const GitPreparedCommit&) const {
    return unsupported("validate_prepared_merge_resolution_state");
}

Result<GitMergeStepOutcome> Git2Repository::abort_merge(const std::string&, const std::string&,
                                                        const std::string&) const {
    return unsupported("abort_merge");
}

Result<GitMergeStepOutcome> Git2Repository::set_branch_target_checked(const std::string&, const GitBranchTargetInputs&,
                                                                      const std::string&, const std::string&) const {
    return unsupported("set_branch_target_checked");
}

Result<GitMergeStepOutcome> Git2Repository::delete_branch_target_checked(const std::string&, const std::string&,
                                                                         const std::string&) const {
    return unsupported("delete_branch_target_checked");
}

Result<GitPreservationImage> Git2Repository::root_preservation_image(const std::string&,
                                                                     const GitRootPreservationSpec&) const {
    return unsupported("root_preservation_image");
}

Result<void> Git2Repository::validate_root_preservation_spec(const std::string&, const GitRootPreservationSpec&) const {
    return unsupported("validate_root_preservation_spec");
}

Result<GitRootManagedIndexFacts> Git2Repository::root_managed_index_matches(
    const std::string&, const GitRootManagedIndexExpectation&) const {
    return unsupported("root_managed_index_matches");
}

Result<GitMergeStepOutcome> Git2Repository::rewrite_root_managed_index_checked(
    const std::string&, const GitRootManagedIndexRewritePlan&) const {
    return unsupported("rewrite_root_managed_index_checked");
}

Result<GitPreservationImage> Git2Repository::prepare_root_preservation_stash(const std::string&,
                                                                             const GitRootPreservationSpec&) const {
    return unsupported("prepare_root_preservation_stash");
}

Result<GitRootPreservationObservation> Git2Repository::observe_root_preservation_step(
    const std::string&, const GitRootPreservationStepInputs&) const {
    return unsupported("observe_root_preservation_step");
}

Result<GitMergeStepOutcome> Git2Repository::execute_root_preservation_step_checked(
    const std::string&, const GitRootPreservationStepInputs&) const {
    return unsupported("execute_root_preservation_step_checked");
}

Result<GitScopedCommitResult> Git2Repository::commit_qvt_paths_checked(const std::string&, const GitScopedCommitInputs&,
                                                                       const std::string&) const {
    return unsupported("commit_qvt_paths_checked");
}

Result<GitScopedCommitResult> Git2Repository::commit_bootstrap_paths_checked(const std::string&,
                                                                             const GitScopedCommitInputs&,
                                                                             const std::vector<std::string>&,
                                                                             const std::string&) const {
    return unsupported("commit_bootstrap_paths_checked");
}

Result<std::vector<GitCandidateHash>> Git2Repository::verify_qvt_paths_commit(const std::string&,
                                                                              const GitScopedCommitInputs&,
                                                                              const std::vector<GitCandidateFile>&,
                                                                              const std::string&) const {
    return unsupported("verify_qvt_paths_commit");
}

Result<GitMergeStepOutcome> Git2Repository::rollback_qvt_paths_commit_checked(const std::string&,
                                                                              const GitScopedCommitInputs&,
                                                                              const std::vector<GitCandidateFile>&,
                                                                              const std::string&) const {
    return unsupported("rollback_qvt_paths_commit_checked");
}

Result<GitMergeStepOutcome> Git2Repository::commit_merge_resolution_checked(const std::string&,
                                                                            const GitMergeResolutionInputs&) const {
    return unsupported("commit_merge_resolution_checked");
}

Result<GitPreparedCommit> Git2Repository::prepare_merge_resolution_checked(const std::string&,
                                                                           const GitMergeResolutionInputs&) const {
    return unsupported("prepare_merge_resolution_checked");
}

Result<GitMergeStepOutcome> Git2Repository::commit_prepared_merge_resolution_checked(const std::string&,
                                                                                     const GitPreparedCommit&,
                                                                                     const std::string&) const {
    return unsupported("commit_prepared_merge_resolution_checked");
}

}  // namespace qvt::git
