#pragma once

// The write half of a preservation step: the one journalled row of an owner carried out on its
// repository (its backup ref, its native stash and the bundle row naming it, its branch reset),
// only after the steps already recorded as done are proved to be exactly in place. A root with a
// publication candidate moves its managed objects one checked step at a time around its stash and
// its reset.

#include "merge/authority/observation.hpp"
#include "merge/lifecycle/rollback_preflight.hpp"

namespace qvt::merge::lifecycle::preservation {

namespace v1 = merge_record::v1;

// What a step read of its owner's checkout once it was done, the way the owner's next reading
// takes it (`preserve::owner_image`), with nothing written since.
struct CheckoutLeft {
    std::string repository_path;
    git::GitPreservationImage image;
};

// The refusals are MergePhaseUnsupported errors; the caller turns every error into a failed
// diagnostic that the next observation judges. A native stash answers with the checkout it left.
[[nodiscard]] model::Result<std::optional<CheckoutLeft>> execute_preservation(const rollback::RollbackServices& services,
                                                       const authority::StoredV1Record& snapshot,
                                                       const v1::PendingPreservationActionV1& row);

}  // namespace qvt::merge::lifecycle::preservation
