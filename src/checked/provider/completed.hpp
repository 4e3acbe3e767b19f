#pragma once

// The completed catalog held open for the rest of an operation: `catalog-final`, five of its row
// files and its retired-action root, each pinned by identity and proved unchanged before every use.

#include <array>

#include "checked/provider/writers.hpp"

namespace qvt::checked::provider {

// Each retained object keeps its identity also as an interior observation encodes it, the form
// every revalidation compares.
struct RetainedCatalogFileV1 {
    ObjectIdentityFact identity;
    filesystem::FsFile file;
    Bytes encoded_identity;
};

struct RetainedCatalogDirectoryV1 {
    ObjectIdentityFact identity;
    filesystem::FsDirectory directory;
    Bytes encoded_identity;
};

// The slots of the retained files, in their order.
inline constexpr std::array<InfrastructureSlotV1, 5> retained_catalog_slots = {
    InfrastructureSlotV1::CatalogFormat, InfrastructureSlotV1::CatalogAnchorA, InfrastructureSlotV1::RoamingAnchorHome,
    InfrastructureSlotV1::RetiredActionsDescriptor, InfrastructureSlotV1::CatalogBootstrapRetired};

struct RetainedCompletedCatalogV1 {
    ObjectIdentityFact final_identity;
    filesystem::FsDirectory final_directory;
    std::vector<RetainedCatalogFileV1> files;  // in the order of `retained_catalog_slots`
    RetainedCatalogDirectoryV1 retired_actions;
    CatalogBootstrapRecordV1 record;
    // What retention derived once from its observation, for revalidations that find the same
    // bytes and objects again: the retired row's bytes, and the infrastructure record issued.
    std::optional<DecodedCatalogRecordV1> retired_bytes;
    std::optional<IssuedInfrastructureV1> issued;

    // Reopens `catalog-final` by name through the root's catalog parent and proves every retained
    // object and the catalog's content unchanged.
    [[nodiscard]] CheckedFsResult<void> revalidate(const RetainedPlatformRoot& root) const;
};

[[nodiscard]] CheckedFsResult<RetainedCatalogFileV1> retain_file(const filesystem::FsDirectory& final_directory,
                                                                const RawCatalogInteriorObservationV1& interior,
                                                                InfrastructureSlotV1 slot);
[[nodiscard]] CheckedFsResult<RetainedCatalogDirectoryV1> retain_directory(
    const filesystem::FsDirectory& final_directory, const RawCatalogInteriorObservationV1& interior);
// Retains everything from one fresh interior observation of the open `catalog-final`.
[[nodiscard]] CheckedFsResult<RetainedCompletedCatalogV1> retain_completed_catalog(filesystem::FsDirectory final_directory,
                                                                                  const CatalogBootstrapRecordV1& record);

}  // namespace qvt::checked::provider
