#pragma once

// The one step every physical mutation of a merge goes through, whichever runtime performs it:
// the authorisation is checked against the snapshot, a repeat within the run is refused, the
// archive of a terminal record is handled here, the owning member is announced, the runtime's
// executor runs the action, and the attempt is bound to the snapshot and remembered. Nothing
// here writes the open record, except the archive that moves it away.
//
//   auto result = execution::execute_owned(lease, records, snapshot, std::move(action), invocation,
//                                          runtime, events);
//   if (!result->attempt) { /* the record was archived */ }

#include <optional>

#include "merge/authority/dispatcher.hpp"
#include "merge/authority/observation.hpp"
#include "merge/lifecycle/lifecycle_events.hpp"
#include "merge/store/lease.hpp"
#include "merge/store/record_store.hpp"
#include "model/error.hpp"

namespace qvt::merge::lifecycle {

// Performs one authorised action of its lane. Never fails: a refusal or a failed mutation is a
// failed diagnostic carrying the error's code and message, which the next observation judges.
class PhysicalExecutor {
public:
    virtual ~PhysicalExecutor() = default;
    [[nodiscard]] virtual authority::ExecutionDiagnostic execute(const store::V1MutationLease& lease,
                                                                 const authority::StoredV1Record& snapshot,
                                                                 const authority::PhysicalActionKind& action) = 0;
};

// What an authorised action came to: its attempt, bound to the snapshot it ran from, or the
// archive's stop (the record left the open store).
struct V1ActionResult {
    std::optional<authority::BoundExecutionAttempt> attempt;  // none: archived
};

namespace execution {

[[nodiscard]] model::Result<V1ActionResult> execute_owned(const store::V1MutationLease& lease,
                                                          const store::CheckedV1Store& records,
                                                          const authority::StoredV1Record& snapshot,
                                                          authority::BoundPhysicalAction action,
                                                          authority::V1Invocation& invocation,
                                                          PhysicalExecutor& executor, LifecycleEvents& events);

// The member an action belongs to, when a member owns it: a participant's action, a preservation
// row of a participant owner, a participant's rollback row.
[[nodiscard]] std::optional<std::string> owning_member(const authority::PhysicalActionKind& action);

}  // namespace execution
}  // namespace qvt::merge::lifecycle
