/*
 * Checks the snapshot's record and then stores the proof's payload in the clone as its accepted
 * workspace, leaving the operation's state as it was.
 */
#include "merge/lifecycle/detail/reduce_rules.hpp"

// Freezing the accepted workspace once every selected member is integrated.

namespace qvt::merge::lifecycle::detail {

model::Result<void> reduce_acceptance(const StoredV1Record& snapshot, v1::MergeOperationRecordV1& clone,
                                      const AcceptanceTransition& transition) {
    const v1::MergeOperationRecordV1& pred = snapshot.record;
    // An accepted workspace already on the record refuses the step, so a second acceptance cannot
    // replace the first.
    QVT_TRY(require(pred.state == OS::Finalizing && selected_all_integrated(pred) && !pred.accepted_workspace &&
                    !pred.publication && reduce::no_forward(pred) && no_journal(pred) &&
                    transition.proof.matches(snapshot, "@operation", "freeze_acceptance", "prepared")));
    clone.accepted_workspace = transition.proof.payload();
    return {};
}

}  // namespace qvt::merge::lifecycle::detail
