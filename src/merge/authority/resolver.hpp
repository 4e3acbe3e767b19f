#pragma once

// The one place an exact observation becomes a decision: after proving that the request, the
// sealed observation and the last attempt all belong to the record the driver holds, the fact is
// routed to its rule and turned into exactly one outcome. Reads nothing live, writes nothing.

#include <memory>
#include <optional>
#include <variant>

#include "checked/volume_ways.hpp"
#include "merge/authority/dispatcher.hpp"
#include "merge/authority/observation.hpp"
#include "merge/authority/transition.hpp"

namespace qvt::merge::authority {

struct ResolverOutcome {
    struct Transition {
        V1Transition transition;
    };
    struct PhysicalAction {
        BoundPhysicalAction action;
    };
    struct Complete {
        Respond respond;
    };
    struct Rejected {
        model::ModelError error;
    };
    // Commit the transition, then end the run with the error.
    struct FailureTransition {
        V1Transition transition;
        model::ModelError error;
    };
    std::variant<Transition, PhysicalAction, Complete, Rejected, FailureTransition> value;

    // A failed attempt whose diagnostic the chosen outcome does not carry (a completed, ambiguous
    // or drift fact after the attempt): the driver reports it as a warning, never drops it.
    std::optional<ExecutionDiagnostic> unreported_failure;
};

// The diagnostic of a failed attempt that an outcome superseded, kept on the error it ends with.
struct DroppedAttemptDetail final : model::ErrorDetail {
    ExecutionDiagnostic diagnostic;
    std::shared_ptr<const model::ErrorDetail> previous;
};

namespace resolver {

[[nodiscard]] ResolverOutcome op(OperationTransition transition);
[[nodiscard]] ResolverOutcome part(ParticipantTransition transition);
// "v1 lifecycle dispatch rejected: observation authority does not match the checked record or request".
[[nodiscard]] model::ModelError rejected();
[[nodiscard]] model::Result<void> require(bool condition);

// The dispatcher's halt cause on the record as it will read once the outcome's row replaces the
// member's own.
[[nodiscard]] bool outcome_retains_halt(const StoredV1Record& snapshot, const ParticipantActionPayload& outcome);
// The prefix proof names the row's owner and cursor position and is bound to the record.
[[nodiscard]] bool preservation_prefix_authorizes(const StoredV1Record& snapshot,
                                                  const v1::PendingPreservationActionV1& row,
                                                  const VerifiedPreservationCursorPrefix& prefix);

// The physical action a fact implies is exactly the one the observation kind and the record name.
[[nodiscard]] bool physical_matches(const StoredV1Record& snapshot, const ObservationKind& kind,
                                    const PhysicalActionKind& action);
// The diagnostic's code and message, when it failed.
[[nodiscard]] std::optional<model::ModelError> attempt_failure(const BoundExecutionAttempt& attempt);
// The same action observed not started again after it ran.
[[nodiscard]] model::Result<ResolverOutcome> no_progress(const StoredV1Record& snapshot, BoundExecutionAttempt attempt);

// A lock file that refused the step again is answered with the ways on, each abort as run where it
// works from `volume` (see `checked::AbortVolume`).
[[nodiscard]] model::Result<ResolverOutcome> not_started(const StoredV1Record& snapshot, V1LifecycleRequest request,
                                                         const BoundObservationRequest& observation,
                                                         NotStartedObservation fact,
                                                         std::optional<BoundExecutionAttempt> last_attempt,
                                                         const checked::AbortVolume& volume = {});
[[nodiscard]] model::Result<ResolverOutcome> completed(const StoredV1Record& snapshot, V1LifecycleRequest request,
                                                       const ObservationKind& kind, CompletedObservation fact);
[[nodiscard]] model::Result<ResolverOutcome> ambiguous(const StoredV1Record& snapshot, RecoveryEntryProof origin);

[[nodiscard]] std::optional<model::ModelError> preservation_attempt_without_pending_goal(
    const std::optional<BoundExecutionAttempt>& attempt);

[[nodiscard]] model::Result<ResolverOutcome> resolve_observation(const StoredV1Record& snapshot,
                                                                 V1LifecycleRequest request,
                                                                 const BoundObservationRequest& observation,
                                                                 BoundExactObservation exact,
                                                                 std::optional<BoundExecutionAttempt> last_attempt,
                                                                 const checked::AbortVolume& volume = {});

}  // namespace resolver
}  // namespace qvt::merge::authority
