#pragma once

// The managed-parent provider over a catalog a catalog owner has bootstrapped and retained: it
// observes managed parent paths through pinned no-follow handles and creates the missing
// components of every bound row as a crash-safe roll-forward, recording each step before and
// after in a chain of intent records in the admitted action's directory, so that a later run
// finds where an interrupted one stopped and continues from there.

#include <span>

#include "checked/control/action_namespace.hpp"
#include "checked/control/bootstrap_owner.hpp"

namespace qvt::checked::control {

struct ObservedSpecV1 {
    std::uint64_t depth = 0;
    std::vector<CanonicalComponent> path;
    DurableObjectIdentityV1 identity;
    std::uint8_t mode = 0;
};

class RetainedManagedParentProviderV1 {
public:
    [[nodiscard]] static CheckedFsResult<RetainedManagedParentProviderV1> from_retained_catalog(
        const provider::CatalogOwnerV1& owner);

    [[nodiscard]] Digest32 provider_instance() const { return instance_; }
    [[nodiscard]] CheckedFsResult<void> revalidate() const;
    // The deepest existing directory of the path; `pinned` stops the walk at that depth.
    [[nodiscard]] CheckedFsResult<ObservedSpecV1> observe_spec(std::span<const AsciiComponent> components,
                                                               std::optional<std::uint64_t> pinned = std::nullopt) const;

    [[nodiscard]] CheckedFsResult<std::vector<ManagedParentObservationV1>> observe_preflight(
        const ManagedParentBootstrapRequest& request, std::span<const std::optional<std::uint64_t>> pinned);
    [[nodiscard]] CheckedFsResult<bool> revalidate_plan(const ManagedParentPlanV1& plan);
    [[nodiscard]] CheckedFsResult<RetainedManagedParentsV1> execute_bound(const BoundManagedParentPlanV1& bound);

private:
    RetainedManagedParentProviderV1(const provider::CatalogOwnerV1& owner, const Digest32& instance)
        : owner_(&owner), instance_(instance) {}

    // Makes the components from `depth` on (the first `depth` stand) as plain empty directories.
    [[nodiscard]] CheckedFsResult<void> recreate_missing_tail(std::span<const AsciiComponent> components,
                                                              std::size_t depth, const Digest32& binding) const;

    const provider::CatalogOwnerV1* owner_;
    Digest32 instance_{};
};

static_assert(ManagedParentBootstrap<RetainedManagedParentProviderV1>);

// The catalog's plan type for the intent transitions, from a bound plan.
[[nodiscard]] catalog::BoundManagedParentPlanV1 transition_plan(const BoundManagedParentPlanV1& bound);

// SHA-256 over the plan, action, reservation and schedule digests and the owner binding.
[[nodiscard]] Digest32 ownership_token(const BoundManagedParentPlanV1& bound);

}  // namespace qvt::checked::control
