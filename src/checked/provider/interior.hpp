#pragma once

// What a catalog directory (".staging" or `catalog-final`) holds, listed through an open handle
// within its frozen bounds, and the pure judgements made on that listing: the next step of a
// staging directory, whether a directory is a complete catalog for a bootstrap record, and what
// its retired bootstrap row holds.

#include <array>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "checked/catalog/admission.hpp"
#include "checked/catalog/bootstrap_record.hpp"
#include "checked/catalog/slots.hpp"
#include "checked/provider/retained.hpp"

namespace qvt::checked::provider {

using catalog::CatalogBootstrapRecordV1;
using catalog::Digest32;
using catalog::DurableObjectIdentityV1;
using catalog::ExpectedSlotState;
using catalog::InfrastructureRecordV1;
using catalog::InfrastructureSlotV1;

inline constexpr std::size_t interior_entry_bound = 74;
inline constexpr std::size_t interior_action_bound = 64;
inline constexpr std::size_t interior_fixed_bound = 10;
inline constexpr std::size_t retired_root_bound = 64;

inline constexpr std::string_view roaming_anchor_text = "QVT-ROAMING-ANCHOR-V1\n";
inline constexpr std::string_view catalog_anchor_text = "QVT-CATALOG-ANCHOR-V1\n";

// Byte 0: 3 a symbolic link, 4 anything else; then device and inode, u64 big-endian.
using Fingerprint = std::array<std::uint8_t, 17>;
[[nodiscard]] Fingerprint fingerprint_of(bool symlink, const filesystem::FsMetadata& metadata);

struct RawCatalogInteriorFactV1 {
    struct EmptyRetiredRoot {
        Bytes identity;
        DurableObjectIdentityV1 durable_identity;
        friend bool operator==(const EmptyRetiredRoot&, const EmptyRetiredRoot&) = default;
    };
    struct RetiredRoot {
        Bytes identity;
        DurableObjectIdentityV1 durable_identity;
        std::uint64_t other_entries = 0;
        std::uint64_t retired_actions = 0;
        friend bool operator==(const RetiredRoot&, const RetiredRoot&) = default;
    };
    struct File {
        Bytes identity;
        std::optional<Bytes> content;  // none above the read bound
        DurableObjectIdentityV1 durable_identity;
        friend bool operator==(const File&, const File&) = default;
    };
    struct Other {
        Fingerprint fingerprint{};
        friend bool operator==(const Other&, const Other&) = default;
    };
    std::variant<EmptyRetiredRoot, RetiredRoot, File, Other> value;
    friend bool operator==(const RawCatalogInteriorFactV1&, const RawCatalogInteriorFactV1&) = default;
};

struct RawCatalogInteriorRowV1 {
    RawCatalogInteriorFactV1 fact;
    InfrastructureSlotV1 slot = InfrastructureSlotV1::CatalogFormat;
    friend bool operator==(const RawCatalogInteriorRowV1&, const RawCatalogInteriorRowV1&) = default;
};

struct RawCatalogInteriorObservationV1 {
    std::vector<RawCatalogInteriorRowV1> rows;  // sorted by slot
    std::vector<Digest32> action_rows;  // sorted bytewise
    CatalogNameBudgetV1 budget;
    catalog::CatalogRootRowCensusV1 census;

    [[nodiscard]] const RawCatalogInteriorRowV1* row(InfrastructureSlotV1 slot) const;
    [[nodiscard]] bool has(InfrastructureSlotV1 slot) const { return row(slot) != nullptr; }
    friend bool operator==(const RawCatalogInteriorObservationV1&, const RawCatalogInteriorObservationV1&) = default;
};

[[nodiscard]] CheckedFsResult<RawCatalogInteriorObservationV1> observe_catalog_interior(
    const filesystem::FsDirectory& directory);
[[nodiscard]] CheckedFsResult<catalog::CatalogRootRowClassV1> exact_row(std::string_view name, bool case_insensitive);
// (retired actions, other entries)
[[nodiscard]] CheckedFsResult<std::pair<std::uint64_t, std::uint64_t>> read_retired_root(
    const filesystem::FsDirectory& directory);
// Reads from the file's position; none when it holds more than `limit` bytes.
[[nodiscard]] CheckedFsResult<std::optional<Bytes>> read_bounded_with(filesystem::FsFile& file, std::size_t limit,
                                                                       std::string_view step = "read catalog interior file");
[[nodiscard]] bool later_after_roaming_missing(const RawCatalogInteriorObservationV1& observation);

struct StagingPlan {
    enum class Kind : std::uint8_t {
        CreateRetiredRoot = 0,
        WriteRoamingAnchor = 1,
        WriteCatalogAnchor = 2,
        WriteDescriptor = 3,
        RewriteDescriptor = 4,
        WriteFormat = 5,
        Complete = 6,
        Refused = 7,
    };
    Kind kind = Kind::Refused;
    bool create = false;
    std::optional<InfrastructureRecordV1> record;
};

struct SlotPrefix {
    ExpectedSlotState state = ExpectedSlotState::Absent;
    std::optional<DurableObjectIdentityV1> identity;  // with `Identical`
};

[[nodiscard]] SlotPrefix file_prefix(const RawCatalogInteriorObservationV1& observation, InfrastructureSlotV1 slot,
                                     std::span<const std::uint8_t> expected);
[[nodiscard]] StagingPlan staging_plan(const DurableObjectIdentityV1& staging_identity,
                                       const RawCatalogInteriorObservationV1& observation,
                                       const CatalogBootstrapRecordV1& record);
[[nodiscard]] std::optional<InfrastructureRecordV1> completed_record(const DurableObjectIdentityV1& catalog_identity,
                                                                     const RawCatalogInteriorObservationV1& observation,
                                                                     const CatalogBootstrapRecordV1& record);

// The infrastructure record a completed catalog holds, issued for `bootstrap` and these objects,
// with its canonical bytes: the same inputs issue the same bytes, so a catalog observed again
// with the same objects is compared with these bytes without issuing them anew.
struct IssuedInfrastructureV1 {
    CatalogBootstrapRecordV1 bootstrap;
    DurableObjectIdentityV1 catalog_identity;
    DurableObjectIdentityV1 anchor_identity;
    DurableObjectIdentityV1 roaming_identity;
    DurableObjectIdentityV1 retired_identity;
    InfrastructureRecordV1 record;
    Bytes bytes;
};
// `completed_record`, with what it issued; `known` is reused when it was issued for the same inputs.
[[nodiscard]] std::optional<IssuedInfrastructureV1> completed_issue(const DurableObjectIdentityV1& catalog_identity,
                                                                   const RawCatalogInteriorObservationV1& observation,
                                                                   const CatalogBootstrapRecordV1& record,
                                                                   const IssuedInfrastructureV1* known = nullptr);

struct RetiredRecordObservation {
    enum class Kind : std::uint8_t { Absent, Record, Unusable };
    Kind kind = Kind::Absent;
    std::optional<CatalogBootstrapRecordV1> record;
};
// Bytes already decoded into `record`. The decoder takes nothing but a record's canonical
// encoding, so the same bytes met again are that record without another decode.
struct DecodedCatalogRecordV1 {
    Bytes bytes;
    CatalogBootstrapRecordV1 record;
};
[[nodiscard]] RetiredRecordObservation retired_record(const RawCatalogInteriorObservationV1& observation,
                                                      const DecodedCatalogRecordV1* known = nullptr);
// The retired row's bytes with their record, when the row decodes to one.
[[nodiscard]] std::optional<DecodedCatalogRecordV1> decoded_retired_record(const RawCatalogInteriorObservationV1& observation);

}  // namespace qvt::checked::provider
