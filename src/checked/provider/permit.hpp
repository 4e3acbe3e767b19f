#pragma once

// The single bootstrap step that one observation of the catalog parent permits, with the
// bootstrap record that step must carry. A pure decision over the observed roles and the
// current attempt; it never touches the disk.

#include <optional>
#include <string_view>
#include <utility>

#include "checked/provider/pre_catalog.hpp"

namespace qvt::checked::provider {

enum class CatalogOwnerEdgeV1 : std::uint8_t {
    WriteScratch = 0,
    PublishActive = 1,
    BuildStaging = 2,
    PublishFinal = 3,
    RetireActive = 4,
    CompletedCatalog = 5,
    Unauthorized = 6,
};

struct PermitDecision {
    std::optional<CatalogBootstrapRecordV1> record;
    CatalogOwnerEdgeV1 edge = CatalogOwnerEdgeV1::Unauthorized;
};

// Decided from the roles alone, so the same roles always give the same answer.
[[nodiscard]] PermitDecision classify_roles(const RawCatalogRoleObservationV1& roles,
                                            const CatalogAttemptBindingV1& binding);

struct CatalogPermitV1 {
    BoundObservation bound;
    CatalogAttemptBindingV1 binding;

    [[nodiscard]] PermitDecision classify_observed() const { return classify_roles(bound.observation.roles, binding); }
    // Ambiguous under `label` unless this permit grants `edge` with a record.
    [[nodiscard]] CheckedFsResult<CatalogBootstrapRecordV1> expected_for(CatalogOwnerEdgeV1 edge,
                                                                        std::string_view label) const;
    [[nodiscard]] CatalogLeaseTargetWitnessV1 into_target() && { return bound.witness; }
};

// A Git-directory target whose "qvt" was observed absent: what its creation is checked against.
// It decides nothing; the next observation judges whatever the creation left.
struct MissingCatalogParentPermitV1 {
    CatalogLeaseTargetWitnessV1 target;
    RetainedPlatformRoot root;
    Digest32 missing{};
};

}  // namespace qvt::checked::provider
