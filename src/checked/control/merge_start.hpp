#pragma once

// The checked layer's entry of a merge start: makes `.qvt/merge` and `.qvt/stash/bundles`
// resident through the catalog, first admitting the parent-only action with the schedule of a
// sealed plan, then, under a catalog owner obtained afresh, observing again, binding the plan to
// the admitted action, executing it and revalidating every resulting parent.

#include <string_view>

#include "checked/control/admission_driver.hpp"
#include "checked/control/managed_provider.hpp"
#include "model/error.hpp"

namespace qvt::checked::control {

// The checked layer's view of the lease a merge start holds while it bootstraps its parents: the
// catalog target of the lifecycle's mutation lease (`V1MutationLease::catalog_witness`), which
// lies above this layer. Both catalog owners of one start are taken under it.
class MergeStartMutationLeaseV1 {
public:
    explicit MergeStartMutationLeaseV1(provider::CatalogLeaseTargetWitnessV1 witness) : witness_(std::move(witness)) {}
    [[nodiscard]] const provider::CatalogLeaseTargetWitnessV1& catalog_target() const { return witness_; }

private:
    provider::CatalogLeaseTargetWitnessV1 witness_;
};

struct ManagedParentFacadeV1 {
    std::vector<CanonicalComponent> path;
    DurableObjectIdentityV1 identity;
    std::uint8_t mode = 0;
    ManagedParentPurpose purpose = ManagedParentPurpose::MergeRecords;

    [[nodiscard]] static ManagedParentFacadeV1 from_retained_row(const RetainedManagedParentRowV1& row);
    [[nodiscard]] CheckedFsResult<std::pair<DurableObjectIdentityV1, ManagedParentPurpose>> revalidate(
        const provider::CatalogOwnerV1& owner) const;
};

// The admission driver's catalog: the provider's admission steps on a retained completed catalog.
class OwnerAdmissionCatalog final : public AdmissionCatalog {
public:
    explicit OwnerAdmissionCatalog(const provider::CatalogOwnerV1& owner) : owner_(owner) {}
    [[nodiscard]] CheckedFsResult<void> revalidate() override;
    [[nodiscard]] CheckedFsResult<ActionAdmissionObservationV1> observe(
        const ActionCapacityReservationV1& reservation) override;
    [[nodiscard]] CheckedFsResult<void> execute(AdmissionMutationStep step, const ActionDirectoryAdmissionV1& record,
                                                const ActionCapacityReservationV1& reservation) override;

private:
    const provider::CatalogOwnerV1& owner_;
};

[[nodiscard]] model::Result<void> bootstrap_merge_start_parents(std::string_view workspace_id,
                                                                const MergeStartMutationLeaseV1& lease);

}  // namespace qvt::checked::control
