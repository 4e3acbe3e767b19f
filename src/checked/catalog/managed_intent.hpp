#pragma once

// The journal of one managed parent's bootstrap: which admitted action owns it, which trailing
// components of the managed path are missing and under which staging names they are built, how
// far the work has come (phase and cursor) and which directory is the deepest resident one.
// Every step is a new intent, one generation later; the only constructor checks every shape rule,
// so an intent that exists is always a consistent one.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "checked/catalog/codec.hpp"
#include "checked/catalog/durable_identity.hpp"
#include "checked/catalog/path.hpp"

namespace qvt::checked::catalog {

enum class ManagedBootstrapPhaseV1 : std::uint8_t { Installing = 0, RetiringMarkers = 1, Complete = 2 };

inline constexpr std::size_t managed_component_bound = 8;
inline constexpr std::uint8_t managed_generation_bound = 23;  // inclusive

struct ManagedBootstrapComponentRecordV1 {
    AsciiComponent component_name;
    AsciiComponent staging_name;
    AsciiComponent repeated_component_name;
    AsciiComponent marker_name;
    std::uint8_t global_ordinal = 0;
    // The six installation fields: all absent (blank) or all present (installed).
    std::optional<Digest32> marker_id;
    std::optional<Digest32> marker_intent_id;
    std::optional<DurableObjectIdentityV1> installed_identity;
    std::optional<std::uint8_t> installed_mode;
    std::optional<DurablePathV1> installed_path;
    std::optional<DurableObjectIdentityV1> marker_object_identity;

    [[nodiscard]] bool installed() const {
        return marker_id && marker_intent_id && installed_identity && installed_mode && installed_path &&
               marker_object_identity;
    }
    [[nodiscard]] cbor::Cbor to_cbor() const;
    friend bool operator==(const ManagedBootstrapComponentRecordV1&, const ManagedBootstrapComponentRecordV1&) = default;
};

struct ManagedParentBootstrapIntentV1 {
    Digest32 action_digest{};
    Digest32 owner_digest{};
    Digest32 reservation_digest{};
    Digest32 schedule_digest{};
    Digest32 row_digest{};
    std::uint8_t bootstrap_ordinal = 0;
    std::uint8_t generation = 0;
    std::uint64_t first_generation = 0;
    std::uint64_t first_component_ordinal = 0;
    DurableObjectIdentityV1 parent_identity;
    std::uint8_t parent_mode = 0;
    DurablePathV1 parent_path;
    std::vector<ManagedBootstrapComponentRecordV1> components;
    Digest32 ownership_token{};
    std::optional<Digest32> predecessor_id;
    ManagedBootstrapPhaseV1 phase = ManagedBootstrapPhaseV1::Installing;
    std::uint64_t cursor = 0;
    Digest32 intent_id{};  // SHA-256 of the canonical bytes with this field empty
    std::uint8_t purpose = 0;  // 0 to 3
    Digest32 plan_digest{};

    // The only constructor: every shape rule, then the self digest.
    [[nodiscard]] static CodecResult<ManagedParentBootstrapIntentV1> from_fields(
        const Digest32& action_digest, const Digest32& owner_digest, const Digest32& reservation_digest,
        const Digest32& schedule_digest, const Digest32& row_digest, std::uint8_t purpose, const Digest32& plan_digest,
        std::uint8_t bootstrap_ordinal, std::uint8_t generation, std::uint64_t first_generation,
        std::uint64_t first_component_ordinal, DurableObjectIdentityV1 parent_identity, std::uint8_t parent_mode,
        DurablePathV1 parent_path, std::vector<ManagedBootstrapComponentRecordV1> components,
        const Digest32& ownership_token, const std::optional<Digest32>& predecessor_id, ManagedBootstrapPhaseV1 phase,
        std::uint64_t cursor);

    [[nodiscard]] cbor::Cbor to_cbor_with_id(std::span<const std::uint8_t> id) const;
    [[nodiscard]] Bytes encode_canonical() const;
    [[nodiscard]] static CodecResult<ManagedParentBootstrapIntentV1> decode_record(std::span<const std::uint8_t> bytes);
    friend bool operator==(const ManagedParentBootstrapIntentV1&, const ManagedParentBootstrapIntentV1&) = default;
};

// The bounded read (16384 bytes), the decode and the canonical comparison.
[[nodiscard]] CodecResult<ManagedParentBootstrapIntentV1> read_managed_intent(const BoundedReader& reader);

// "qvt-bootstrap-owner-v1".
[[nodiscard]] AsciiComponent managed_marker_name();
// "qvt-bootstrap-" + 64 hex + "-" + two digits + "-staging-v1"; an ordinal of 8 or more is refused.
[[nodiscard]] CodecResult<AsciiComponent> managed_staging_name(const Digest32& action_digest, std::uint8_t ordinal);

}  // namespace qvt::checked::catalog
