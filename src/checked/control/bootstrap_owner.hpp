#pragma once

// The decision layer of the managed-parent bootstrap: preflight seals a plan before the action is
// admitted, bind proves the sealed plan is the one the admitted action scheduled, execute hands
// the bound plan to the provider after one more revalidation. It touches no disk itself; each of
// its own refusals comes before the provider writes anything.

#include <concepts>
#include <optional>
#include <span>

#include "checked/control/plan.hpp"

namespace qvt::checked::control {

// A provider: the instance binding plans are sealed with, the preflight observation (a spec may
// be pinned to the depth an admitted schedule planned it from), the plan revalidation and the
// execution of a bound plan.
template <typename P>
concept ManagedParentBootstrap = requires(P& p, const ManagedParentBootstrapRequest& request,
                                          std::span<const std::optional<std::uint64_t>> pinned,
                                          const ManagedParentPlanV1& plan, const BoundManagedParentPlanV1& bound) {
    { p.provider_instance() } -> std::convertible_to<Digest32>;
    { p.observe_preflight(request, pinned) } -> std::same_as<CheckedFsResult<std::vector<ManagedParentObservationV1>>>;
    { p.revalidate_plan(plan) } -> std::same_as<CheckedFsResult<bool>>;
    { p.execute_bound(bound) } -> std::same_as<CheckedFsResult<RetainedManagedParentsV1>>;
};

template <ManagedParentBootstrap P>
class ManagedParentBootstrapOwnerV1 {
public:
    explicit ManagedParentBootstrapOwnerV1(P& provider) : provider_(provider) {}

    // `pinned` is empty for a fresh action, or one depth per spec for an action already admitted.
    [[nodiscard]] CheckedFsResult<ManagedParentPlanV1> preflight_checked(
        const CheckedManagedActionV1& action, std::span<const std::optional<std::uint64_t>> pinned = {}) {
        const auto& prerequisite = action.parents.prerequisite;
        if (prerequisite.tag == 2 && (prerequisite.owner_digest != action.request.owner_binding ||
                                      prerequisite.source_digest == Digest32{})) {
            return std::unexpected(CheckedFsError::ambiguous(
                "managed-parent request", "archive source prerequisite belongs to another durable merge owner"));
        }
        const Digest32 instance = provider_.provider_instance();
        if (instance == Digest32{}) return std::unexpected(provider_refusal("provider instance binding must be nonzero"));
        auto observations = provider_.observe_preflight(action.parents, pinned);
        if (!observations) return std::unexpected(observations.error());
        return seal_plan(action, instance, *observations);
    }

    [[nodiscard]] CheckedFsResult<BoundManagedParentPlanV1> bind(const AdmittedActionV1& admitted,
                                                                 const ManagedParentPlanV1& plan) {
        auto bound = bind_plan(admitted, plan, provider_.provider_instance());
        if (!bound) return bound;
        auto fresh = provider_.revalidate_plan(plan);
        if (!fresh) return std::unexpected(fresh.error());
        if (!*fresh) return std::unexpected(plan_refusal("managed-parent plan is stale at the admission boundary"));
        return bound;
    }

    [[nodiscard]] CheckedFsResult<RetainedManagedParentsV1> execute(const BoundManagedParentPlanV1& bound) {
        const Digest32 instance = provider_.provider_instance();
        if (instance == Digest32{}) return std::unexpected(provider_refusal("provider instance binding must be nonzero"));
        if (instance == bound.provider_instance) {
            auto fresh = provider_.revalidate_plan(bound.plan);
            if (!fresh) return std::unexpected(fresh.error());
            if (*fresh) return provider_.execute_bound(bound);
        }
        return std::unexpected(plan_refusal("bound managed-parent plan is stale or belongs to another provider"));
    }

private:
    P& provider_;
};

}  // namespace qvt::checked::control
