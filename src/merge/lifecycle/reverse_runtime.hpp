#pragma once

// The lane of an abort: an abort with preserve first keeps the user's work through the
// preservation observer and executor (backup refs, stashes and their bundle, branch resets); then
// every observation goes to the rollback observer, every authorised action to the rollback
// executor, and a terminal record is archived through the shared action step. Each executor
// proves again that everything already done still is, then takes one journal row's step (for the
// rollback: a participant, a step of the publication's evidence, or one of the selected root's
// metadata files); it never fails, a refusal becomes a failed diagnostic the next observation
// judges.

#include "merge/lifecycle/rollback_observer.hpp"
#include "merge/lifecycle/run_loop.hpp"

namespace qvt::merge::lifecycle {

class ReverseRuntime final : public V1Runtime {
public:
    explicit ReverseRuntime(rollback::RollbackServices services) : services_(std::move(services)) {}

    // An abort proves the record's lineage before its first step, which from recovery_required
    // is a write: a record edited by hand is refused with its bytes as they were.
    [[nodiscard]] model::Result<void> enter(const authority::StoredV1Record& snapshot,
                                            authority::V1LifecycleRequest request) override;
    [[nodiscard]] model::Result<authority::BoundExactObservation> observe(
        const authority::StoredV1Record& snapshot, const authority::BoundObservationRequest& request) override;
    [[nodiscard]] authority::ExecutionDiagnostic execute(const store::V1MutationLease& lease,
                                                         const authority::StoredV1Record& snapshot,
                                                         const authority::PhysicalActionKind& action) override;

private:
    rollback::RollbackServices services_;
};

}  // namespace qvt::merge::lifecycle
