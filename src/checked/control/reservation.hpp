#pragma once

// What a new checked action reserves in the catalog: the cleanup aliases its kind needs and,
// for a parent-only action, the schedule of its sealed managed-parent plan.

#include <memory>
#include <optional>

#include "checked/catalog/admission.hpp"
#include "checked/control/plan.hpp"

namespace qvt::checked::control {

using catalog::ActionCapacityReservationV1;

// None: the action has nothing to reserve (and so nothing to admit). Otherwise the action reserves
// the whole capacity a v1 schedule may hold.
[[nodiscard]] CheckedFsResult<std::unique_ptr<ActionCapacityReservationV1>> derive_new_reservation(
    const CheckedActionRequestV1& request, const ManagedParentPlanV1* plan);

}  // namespace qvt::checked::control
