#pragma once

// Every name below `catalog-final`: the ten fixed rows, action rows and the slot files of an
// action directory, and the total classification of any entry name found there.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "checked/catalog/codec.hpp"

namespace qvt::checked::catalog {

enum class InfrastructureSlotV1 : std::uint8_t {
    CatalogFormat = 0,
    CatalogAnchorA = 1,
    CatalogAnchorB = 2,
    RoamingAnchorHome = 3,
    RetiredActions = 4,
    RetiredActionsDescriptor = 5,
    CatalogBootstrapRetired = 6,
    ActionAdmissionActive = 7,
    ActionAdmissionScratch = 8,
    ActionAdmissionStaging = 9,
};

inline constexpr std::size_t infrastructure_slot_count = 10;
[[nodiscard]] std::string_view infrastructure_name(InfrastructureSlotV1 slot);

// The 64 lowercase hexadecimal digits of an action digest.
[[nodiscard]] std::string action_digest_hex(const Digest32& digest);

// A fixed row or an action row.
using RootEntryNameV1 = std::variant<InfrastructureSlotV1, Digest32>;
[[nodiscard]] std::string root_entry_name(const RootEntryNameV1& entry);

enum class FixedActionSlotV1 : std::uint8_t {
    Reservation, Authority, SourcePayload, GoalPayload, AuthorityScratch, GoalScratch, RecordScratch,
    BarrierIntentScratch, BootstrapIntentScratch, RetiredSourceAlias, RetiredGoalAlias, RetiredAuthorityAlias,
    CleanupWorklist,
};

enum class OrdinalSlotKindV1 : std::uint8_t {
    BarrierIntentActive = 1,
    BarrierIntentRetired = 2,
    RetiredRoamingAnchorAlias = 3,
    BootstrapIntentActive = 4,
    BootstrapIntentRetired = 5,
    RetiredBootstrapMarker = 6,
};

struct OrdinalSlotV1 {
    OrdinalSlotKindV1 kind;
    std::uint8_t ordinal;
};

using ActionSlotV1 = std::variant<FixedActionSlotV1, OrdinalSlotV1>;
// "action-" + hex + "-" + slot text + "-v1".
[[nodiscard]] std::string action_slot_name(const ActionSlotV1& slot, const Digest32& action_digest);

enum class ReservedRowDetailV1 : std::uint8_t {
    NonAscii = 0,
    TooLong = 1,
    VersionSuffix = 2,
    DigestLength = 3,
    DigestHex = 4,
    Unversioned = 10,
};

[[nodiscard]] std::expected<Digest32, ReservedRowDetailV1> parse_action_digest(std::string_view text);

enum class RowClassKind : std::uint8_t { Infrastructure, AdmissionTransient, Retirement, Action, Reserved, Foreign };

struct CatalogRootRowClassV1 {
    RowClassKind kind = RowClassKind::Foreign;
    std::optional<InfrastructureSlotV1> slot;  // the first three kinds
    std::optional<Digest32> action;  // Action
    std::optional<ReservedRowDetailV1> detail;  // Reserved

    // Total: every byte string, the empty one included, gets a class.
    [[nodiscard]] static CatalogRootRowClassV1 classify(std::string_view name);
    friend bool operator==(const CatalogRootRowClassV1&, const CatalogRootRowClassV1&) = default;
};

// One saturating counter per class, in class order.
struct CatalogRootRowCensusV1 {
    std::array<std::uint64_t, 6> counts{};
    void add(RowClassKind kind);
    friend bool operator==(const CatalogRootRowCensusV1&, const CatalogRootRowCensusV1&) = default;
};

}  // namespace qvt::checked::catalog
