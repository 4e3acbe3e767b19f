/*
 * Moves a merge record into RecoveryRequired and back to the state it left. Entering stores the
 * origin in recovery_context; resuming reads it from there, restores that state and clears the
 * context. Both directions check the stored snapshot and a proof whose payload names the same
 * origin, and only then write to the clone.
 */
#include "merge/lifecycle/detail/reduce_rules.hpp"

// Entering recovery from a live state, and going back to the state it was entered from.

namespace qvt::merge::lifecycle::detail {
namespace {

// RecoveryRequired falls into the default, so recovery cannot be entered a second time and the
// first origin is not overwritten.
std::optional<v1::RecoveryOriginStateV1> live_origin(OS state) {
    switch (state) {
        case OS::Executing:
            return v1::RecoveryOriginStateV1::Executing;
        case OS::AwaitingResolution:
            return v1::RecoveryOriginStateV1::AwaitingResolution;
        case OS::Halted:
            return v1::RecoveryOriginStateV1::Halted;
        case OS::Finalizing:
            return v1::RecoveryOriginStateV1::Finalizing;
        case OS::Preserving:
            return v1::RecoveryOriginStateV1::Preserving;
        case OS::RollingBack:
            return v1::RecoveryOriginStateV1::RollingBack;
        default:
            return std::nullopt;
    }
}

OS state_of(v1::RecoveryOriginStateV1 origin) {
    switch (origin) {
        case v1::RecoveryOriginStateV1::Executing:
            return OS::Executing;
        case v1::RecoveryOriginStateV1::AwaitingResolution:
            return OS::AwaitingResolution;
        case v1::RecoveryOriginStateV1::Halted:
            return OS::Halted;
        case v1::RecoveryOriginStateV1::Finalizing:
            return OS::Finalizing;
        case v1::RecoveryOriginStateV1::Preserving:
            return OS::Preserving;
        case v1::RecoveryOriginStateV1::RollingBack:
            break;
    }
    // Stands after the switch so that every path returns a value; RollingBack is the one listed
    // origin that gets here.
    return OS::RollingBack;
}

}  // namespace

model::Result<void> reduce_recovery(const StoredV1Record& snapshot, v1::MergeOperationRecordV1& clone,
                                    const RecoveryTransition& transition) {
    const v1::MergeOperationRecordV1& pred = snapshot.record;
    if (const auto* enter = std::get_if<RecoveryTransition::EnterRecovery>(&transition.value)) {
        const auto origin = live_origin(pred.state);
        // The has_value test must come first, because the rest of the condition dereferences
        // `origin`.
        QVT_TRY(require(origin.has_value() && enter->proof.payload() == *origin &&
                        enter->proof.matches(snapshot, "@operation", "enter_recovery", "ambiguous")));
        // Preserving and RollingBack may enter recovery only with their pending row present.
        // Nothing here clears that row in the clone, so it is still there on resumption.
        QVT_TRY(require(pred.state != OS::Preserving || pred.pending_preservation.has_value()));
        QVT_TRY(require(pred.state != OS::RollingBack || pred.pending_rollback.has_value()));
        clone.state = OS::RecoveryRequired;
        clone.recovery_context = v1::RecoveryContextV1{*origin};
        return {};
    }
    const auto& resume = std::get<RecoveryTransition::ResumeRecovery>(transition.value);
    QVT_TRY(require(pred.state == OS::RecoveryRequired && pred.recovery_context &&
                    resume.proof.payload() == pred.recovery_context->origin_state &&
                    resume.proof.matches(snapshot, "@operation", "resume_recovery", "verified")));
    clone.state = state_of(pred.recovery_context->origin_state);
    clone.recovery_context.reset();
    return {};
}

}  // namespace qvt::merge::lifecycle::detail
