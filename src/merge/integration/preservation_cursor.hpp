#pragma once

// The preservation cursor: which owner and which step come next. With nothing journalled it checks
// that everything already durable is still exactly in place and names the first owner and artifact
// not yet done (backup ref, stash, no-op mark, for each owner in order; then each owner's branch
// reset); with a row journalled it checks the durable prefix before the row and hands the row to
// the phase observer. Its position is derived afresh on every call from the owners, their evidence
// and the journalled row. Only reads.

#include <optional>
#include <vector>

#include "merge/integration/preservation_intents.hpp"
#include "merge/integration/preservation_phase.hpp"

namespace qvt::merge::integration::preserve_cursor {

using preserve_phase::PhaseServices;

// The authority to journal a stash of the owner's uncommitted work, guarded by its pre-image.
// `seen`, if given, is the owner's checkout as just observed from the rollback anchor, with nothing
// written since: it is taken as the pre-image instead of looking again.
[[nodiscard]] model::Result<ExactObservationFact> stash_intent(const PhaseServices& services,
                                                               const StoredV1Record& snapshot,
                                                               const V1PreservationOwnerPlan& plan,
                                                               const git::GitPreservationImage* seen = nullptr);

// The plan of the pending action's owner.
[[nodiscard]] model::Result<V1PreservationOwnerPlan> plan_for_action(const std::vector<V1PreservationOwnerPlan>& plans,
                                                                    const v1::PendingPreservationActionV1& row);

[[nodiscard]] model::Result<void> verify_bundle_prefix(const PhaseServices& services, const StoredV1Record& snapshot,
                                                       const std::vector<V1PreservationOwnerPlan>& plans);
[[nodiscard]] model::Result<void> verify_pending_prefix(const PhaseServices& services, const StoredV1Record& snapshot,
                                                        const std::vector<V1PreservationOwnerPlan>& plans,
                                                        const V1PreservationOwnerPlan& pending_plan,
                                                        const v1::PendingPreservationActionV1& row);

// The next step's fact; none once every owner is done (preservation is exhausted and the merge
// may enter rollback).
[[nodiscard]] model::Result<std::optional<ExactObservationFact>> observe_cursor(const PhaseServices& services,
                                                                                const StoredV1Record& snapshot);

// Before the executor acts on the journalled row: everything before it is exactly durable.
[[nodiscard]] model::Result<void> execution_prefix_is_exact(const PhaseServices& services,
                                                            const StoredV1Record& snapshot,
                                                            const v1::PendingPreservationActionV1& row);

// A preservation that went to recovery may go on when its journalled row is again exactly not
// started or exactly done, with everything before it still exactly durable: true then, false when
// the row's live state is still neither.
[[nodiscard]] model::Result<bool> pending_recovery_is_exact(const PhaseServices& services,
                                                            const StoredV1Record& snapshot);

}  // namespace qvt::merge::integration::preserve_cursor
