// Operations whose work belongs to the coordinated merge's preservation, recovery and evidence
// layer. The backend hands them on once that layer exists; until then each refuses without
// touching the repository.

#include <algorithm>

#include "git/detail/unsupported.hpp"
#include "base/strings.hpp"
#include "git/git2_repository.hpp"

namespace qvt::git {

using detail::unsupported;

Result<std::vector<GitPreservationStashEvidence>> Git2Repository::preservation_stashes(
    const std::string&, const std::string& preservation_id) const {
    const bool valid =
        !preservation_id.empty() && std::all_of(preservation_id.begin(), preservation_id.end(), base::is_portable_char);
    if (!valid) {
        return model::fail(model::ErrorCode::InvalidRequest, "invalid merge preservation id '" + preservation_id + "'");
    }
    return unsupported("preservation_stashes");
}

Result<GitMergeStepOutcome> Git2Repository::create_backup_ref(const std::string&, const std::string&,
                                                              const std::string&) const {
    return unsupported("create_backup_ref");
}

Result<GitMergeStepOutcome> Git2Repository::create_backup_ref_checked(const std::string&, const GitBackupRefInputs&,
                                                                      const std::string&, const std::string&) const {
    return unsupported("create_backup_ref_checked");
}

Result<GitMergeStepOutcome> Git2Repository::delete_backup_ref_checked(const std::string&, const std::string&,
                                                                      const std::string&) const {
    return unsupported("delete_backup_ref_checked");
}

Result<GitStashPushResult> Git2Repository::stash_for_merge_preservation(const std::string&,
                                                                        const GitPreservationInputs&) const {
    return unsupported("stash_for_merge_preservation");
}

Result<GitStashPushResult> Git2Repository::stash_for_merge_preservation_checked(const std::string&,
                                                                                const GitPreservationInputs&) const {
    return unsupported("stash_for_merge_preservation_checked");
}

Result<GitPreservationImage> Git2Repository::preservation_image(const std::string&, bool) const {
    return unsupported("preservation_image");
}

Result<std::optional<std::string>> Git2Repository::observe_direct_ref(const std::string&, const std::string&) const {
    return unsupported("observe_direct_ref");
}

Result<bool> Git2Repository::checkout_matches_commit(const std::string&, const std::string&, const std::string&) const {
    return unsupported("checkout_matches_commit");
}

Result<bool> Git2Repository::checkout_matches_commit_except(const std::string&, const std::string&,
                                                            const std::vector<std::string>&) const {
    return unsupported("checkout_matches_commit_except");
}

Result<bool> Git2Repository::checkout_matches_commit_with_overlay(const std::string&, const std::string&,
                                                                  const GitCheckoutOverlay&) const {
    return unsupported("checkout_matches_commit_with_overlay");
}

Result<GitPreservationImage> Git2Repository::root_preservation_image(const std::string&,
                                                                     const GitRootPreservationSpec&) const {
    return unsupported("root_preservation_image");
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

Result<bool> Git2Repository::index_matches_candidate_files(const std::string&, const std::vector<GitCandidateFile>&,
                                                           const std::vector<std::string>&) const {
    return unsupported("index_matches_candidate_files");
}

Result<bool> Git2Repository::index_entries_match_candidate_files(const std::string&,
                                                                 const std::vector<GitCandidateFile>&,
                                                                 const std::vector<std::string>&) const {
    return unsupported("index_entries_match_candidate_files");
}

}  // namespace qvt::git
