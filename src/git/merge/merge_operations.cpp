// Operations whose work belongs to the coordinated merge's preservation, recovery and evidence
// layer. The backend hands them on once that layer exists; until then each refuses without
// touching the repository.

#include "git/detail/unsupported.hpp"
#include "git/git2_repository.hpp"

namespace qvt::git {

using detail::unsupported;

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

}  // namespace qvt::git
