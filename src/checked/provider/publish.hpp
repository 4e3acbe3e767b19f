#pragma once

// The only way the provider renames anything in or around the catalog: acquire the source entry,
// prove inside the acquisition window that it is exactly what the caller observed and that the
// destination directory is in the state the caller relies on, then rename without replacing.
// Nothing is written or flushed here; callers re-read the published name and flush.

#include <string_view>
#include <variant>

#include "checked/provider/action_interior.hpp"

namespace qvt::checked::provider {

struct PublicationSource {
    struct File {
        Bytes identity;
        Bytes bytes;
    };
    struct CatalogStaging {
        Bytes identity;
        CatalogBootstrapRecordV1 record;
        DurableObjectIdentityV1 staging_identity;
    };
    // A directory holding exactly the reservation slot file of this reservation.
    struct ActionDirectory {
        Bytes identity;
        ActionCapacityReservationV1 reservation;
    };
    // A component directory holding exactly this ownership marker.
    struct ManagedComponent {
        Bytes identity;
        OwnershipMarkerV1 marker;
    };
    std::variant<File, CatalogStaging, ActionDirectory, ManagedComponent> value;
};

struct PublicationDestination {
    struct Plain {};
    struct PreRetirementCatalog {
        DurableObjectIdentityV1 catalog_identity;
        CatalogBootstrapRecordV1 record;
    };
    struct CompletedCatalogRow {
        std::variant<InfrastructureSlotV1, Digest32> row;
        DurableObjectIdentityV1 catalog_identity;
        CatalogBootstrapRecordV1 record;
    };
    std::variant<Plain, PreRetirementCatalog, CompletedCatalogRow> value;
};

[[nodiscard]] CheckedFsResult<void> publish_verified_no_replace(const filesystem::FsDirectory& source_dir,
                                                               std::string_view source_name,
                                                               const filesystem::FsDirectory& destination_dir,
                                                               std::string_view destination_name,
                                                               const PublicationSource& source,
                                                               const PublicationDestination& destination,
                                                               std::string_view label);

}  // namespace qvt::checked::provider
