#pragma once

// The read-only half of an abort that keeps the user's work: the entry into preservation, after a
// preflight proving that every owner can be kept exactly and every other selected participant is
// in a state preservation leaves alone; the cursor over the owners' backup refs, stashes and
// resets; and, once every owner is done, the token that hands the merge to its rollback.
//
// Not in this build: a participant action still in flight when the preserve request comes and the
// recovery of an interrupted preservation; they are refused as unsupported, nothing written. A
// root that took part as up to date has no owner once its publication made the evidence commit:
// that preserve is refused, naming the root, and the plain abort takes the merge back. So is a
// root whose index does not yet hold the publication's new conf-integrity marker.

#include "merge/authority/observation.hpp"
#include "merge/lifecycle/rollback_preflight.hpp"

namespace qvt::merge::lifecycle::preservation {

// The one fact for a PreservationEntry or PreservationCursor request.
[[nodiscard]] model::Result<authority::BoundExactObservation> observe(const rollback::RollbackServices& services,
                                                                      const authority::StoredV1Record& snapshot,
                                                                      const authority::BoundObservationRequest& request);

}  // namespace qvt::merge::lifecycle::preservation
