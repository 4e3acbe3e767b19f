/*
 * Decides whether a checked action needs capacity and, if so, builds a reservation from its
 * digest, owner binding and schedule. A plan, when given, must belong to the request, which is
 * tested before the action kind is looked at. A null pointer inside a successful result means
 * there is nothing to reserve, so callers must test for it apart from the error.
 */
#include "checked/control/reservation.hpp"

namespace qvt::checked::control {

namespace {

CheckedFsError schedule_refusal(std::string detail) {
    return CheckedFsError::ambiguous("checked action schedule", std::move(detail));
}

}  // namespace

CheckedFsResult<std::unique_ptr<ActionCapacityReservationV1>> derive_new_reservation(
    const CheckedActionRequestV1& request, const ManagedParentPlanV1* plan) {
    const auto digest = action_digest(request);
    if (plan != nullptr && (plan->action_digest != digest || plan->owner_binding != request.owner_binding ||
                            plan->purpose_set != request.purposes)) {
        return std::unexpected(schedule_refusal("managed-parent plan belongs to another checked action"));
    }
    catalog::CleanupAliasSetV1 aliases;
    switch (request.kind) {
        case CheckedActionKind::Nothing: return nullptr;
        case CheckedActionKind::SingleFile:
            if (request.source_state == request.goal_state) return nullptr;
            // The two sets differ in the lowest bit, present just when source_state tests true.
            aliases.bits = request.source_state ? 7 : 6;
            break;
        case CheckedActionKind::SingleFileAliased: aliases.bits = 5; break;
        case CheckedActionKind::ParentOnly:
            if (plan == nullptr) return std::unexpected(schedule_refusal("parent-only action has no immutable plan"));
            // An empty plan means the requested parents are already resident, whereas an absent
            // plan is an error.
            if (plan->rows.empty()) return nullptr;
            aliases.bits = 0;
            break;
    }
    // bind_plan repeats the planned call and demands an equal schedule, so both must derive it
    // from the same inputs.
    auto schedule =
        plan != nullptr
            ? ActionScheduleV1::try_from_managed_plan(catalog::schedule_capacity_bound, plan->schedule_inputs.inputs,
                                                      plan->plan_digest, aliases)
            : ActionScheduleV1::try_new(catalog::schedule_capacity_bound, {}, aliases, std::nullopt, false);
    if (!schedule) return std::unexpected(schedule_refusal("coordinator request cannot fit the v1 schedule"));
    return std::make_unique<ActionCapacityReservationV1>(
        ActionCapacityReservationV1::make(digest, request.owner_binding, std::move(*schedule)));
}

}  // namespace qvt::checked::control
