#pragma once

// The sealed plan of a managed-parent bootstrap: one row per requested parent that is not yet
// fully resident, naming the deepest existing directory it builds on and the components still
// missing, sealed by three digests so that admission, binding and execution can each prove they
// speak of the same plan. Pure values and digests; nothing here touches the disk.

#include <cstdint>
#include <optional>
#include <vector>

#include "checked/catalog/admission.hpp"
#include "checked/catalog/schedule.hpp"
#include "checked/control/identity.hpp"

namespace qvt::checked::control {

using catalog::ActionScheduleV1;
using catalog::AdmittedActionV1;
using catalog::ManagedBootstrapInputV1;

struct ManagedParentPlanRowV1 {
    std::uint64_t request_index = 0;
    ManagedParentPurpose purpose = ManagedParentPurpose::MergeRecords;
    std::uint64_t retained_depth = 0;
    DurableObjectIdentityV1 retained_identity;
    std::uint8_t retained_mode = 0;
    std::vector<CanonicalComponent> retained_path;
    std::vector<AsciiComponent> components;
    std::vector<AsciiComponent> missing_components;
    Digest32 spec_digest{};
    friend bool operator==(const ManagedParentPlanRowV1&, const ManagedParentPlanRowV1&) = default;
};

struct ManagedScheduleInputsV1 {
    std::vector<ManagedBootstrapInputV1> inputs;
    Digest32 plan_digest{};
};

struct ManagedParentPlanV1 {
    std::vector<ManagedParentPlanRowV1> rows;
    std::vector<std::uint8_t> request_purposes;
    ManagedScheduleInputsV1 schedule_inputs;
    Digest32 provider_instance{};
    Digest32 action_digest{};
    Digest32 owner_binding{};
    Digest32 observations_digest{};
    Digest32 plan_digest{};
    std::uint8_t purpose_set = 0;
};

struct BoundManagedParentPlanRowV1 {
    ManagedParentPlanRowV1 row;
    std::uint64_t first_generation = 0;
    std::uint64_t generation_end = 0;
    std::uint64_t first_component = 0;
    std::uint64_t component_end = 0;
    std::uint8_t ordinal = 0;
};

struct BoundManagedParentPlanV1 {
    AdmittedActionV1 admitted;
    ManagedParentPlanV1 plan;
    std::vector<BoundManagedParentPlanRowV1> rows;
    Digest32 provider_instance{};
};

// One resident managed parent after execution.
struct RetainedManagedParentRowV1 {
    std::vector<CanonicalComponent> path;
    DurableObjectIdentityV1 identity;
    std::uint8_t mode = 0;
    ManagedParentPurpose purpose = ManagedParentPurpose::MergeRecords;
};
using RetainedManagedParentsV1 = std::vector<RetainedManagedParentRowV1>;

[[nodiscard]] Digest32 spec_digest(const ManagedParentSpec& spec);
// Each observation is paired with the spec at its position; the caller checked the counts.
[[nodiscard]] CheckedFsResult<Digest32> observations_digest(const ManagedParentBootstrapRequest& request,
                                                            const std::vector<ManagedParentObservationV1>& observations);
[[nodiscard]] CheckedFsResult<Digest32> plan_digest(const ManagedParentPlanV1& plan);
// Whether two rows would create one physical directory twice.
[[nodiscard]] bool rows_overlap(const ManagedParentPlanRowV1& a, const ManagedParentPlanRowV1& b);
// None when a row's missing count lies outside 1 to 8.
[[nodiscard]] std::optional<std::vector<ManagedBootstrapInputV1>> schedule_inputs(
    const std::vector<ManagedParentPlanRowV1>& rows);

// The fixed-label refusals of the managed-parent layer.
[[nodiscard]] CheckedFsError plan_refusal(std::string detail);
[[nodiscard]] CheckedFsError provider_refusal(std::string detail);

// The sealing checks of a preflight, in order, over what the provider observed: the pure half of
// `preflight_checked`.
[[nodiscard]] CheckedFsResult<ManagedParentPlanV1> seal_plan(const CheckedManagedActionV1& action,
                                                             const Digest32& provider_instance,
                                                             const std::vector<ManagedParentObservationV1>& observations);
// The checks of `bind` before the provider revalidates the plan.
[[nodiscard]] CheckedFsResult<BoundManagedParentPlanV1> bind_plan(const AdmittedActionV1& admitted,
                                                                  const ManagedParentPlanV1& plan,
                                                                  const Digest32& provider_instance);

// After a crash the parents a run already made would otherwise change the plan and lock the
// action out of its own admitted name: a spec that an admitted schedule holds a row for is
// observed at the depth that row was planned from (its component count less the row's missing
// count); a spec without such a row is observed as it stands. None for an unscheduled spec.
[[nodiscard]] std::vector<std::optional<std::uint64_t>> scheduled_depths(const ManagedParentBootstrapRequest& request,
                                                                         const ActionScheduleV1& schedule);

}  // namespace qvt::checked::control
