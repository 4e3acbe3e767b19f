#pragma once

// The lane of an abort: every observation goes to the rollback observer, every authorised action
// to the rollback executor, and a terminal record is archived through the shared action step.
// The executor proves again that everything already rolled back still is, then takes one journal
// row's step back (a participant, a step of the publication's evidence, or one of the selected
// root's metadata files); it never fails, a refusal becomes a failed diagnostic the next
// observation judges. A preserving abort's observations and actions go to the preservation
// observer and executor.

#include "merge/lifecycle/rollback_observer.hpp"
#include "merge/lifecycle/run_loop.hpp"

namespace qvt::merge::lifecycle {

class ReverseRuntime final : public V1Runtime {
public:
    explicit ReverseRuntime(rollback::RollbackServices services) : services_(std::move(services)) {}

    [[nodiscard]] model::Result<authority::BoundExactObservation> observe(
        const authority::StoredV1Record& snapshot, const authority::BoundObservationRequest& request) override;
    [[nodiscard]] authority::ExecutionDiagnostic execute(const store::V1MutationLease& lease,
                                                         const authority::StoredV1Record& snapshot,
                                                         const authority::PhysicalActionKind& action) override;

private:
    rollback::RollbackServices services_;
};

}  // namespace qvt::merge::lifecycle
