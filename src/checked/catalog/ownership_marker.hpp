#pragma once

// The one file inside a staged managed component, "qvt-bootstrap-owner-v1": it proves from the
// disk alone which admitted action, intent and component made the directory.

#include <cstdint>
#include <span>

#include "checked/catalog/codec.hpp"
#include "checked/catalog/path.hpp"

namespace qvt::checked::catalog {

inline constexpr std::string_view ownership_marker_name = "qvt-bootstrap-owner-v1";

struct OwnershipMarkerV1 {
    Digest32 action_digest{};
    Digest32 owner_digest{};
    Digest32 schedule_digest{};
    Digest32 intent_id{};
    std::uint8_t bootstrap_ordinal = 0;  // 0 to 7
    std::uint8_t local_ordinal = 0;  // 0 to 7
    std::uint8_t global_ordinal = 0;  // 0 to 7
    AsciiComponent component_name;
    AsciiComponent staging_name;
    AsciiComponent repeated_component_name;
    Digest32 ownership_token{};
    Digest32 marker_id{};  // SHA-256 of the canonical bytes with this field empty

    // The only constructor: refuses a zero token or differing names, computes `marker_id`.
    [[nodiscard]] static CodecResult<OwnershipMarkerV1> from_fields(
        const Digest32& action_digest, const Digest32& owner_digest, const Digest32& schedule_digest,
        const Digest32& intent_id, std::uint8_t bootstrap_ordinal, std::uint8_t local_ordinal,
        std::uint8_t global_ordinal, AsciiComponent component_name, AsciiComponent staging_name,
        AsciiComponent repeated_component_name, const Digest32& ownership_token);

    [[nodiscard]] cbor::Cbor to_cbor_with_id(std::span<const std::uint8_t> id) const;
    [[nodiscard]] Bytes encode_canonical() const;
    [[nodiscard]] static CodecResult<OwnershipMarkerV1> decode_record(std::span<const std::uint8_t> bytes);
    friend bool operator==(const OwnershipMarkerV1&, const OwnershipMarkerV1&) = default;
};

// The bounded read (4096 bytes), the decode and the canonical comparison; binding the marker to
// an intent component is the caller's next step.
[[nodiscard]] CodecResult<OwnershipMarkerV1> read_ownership_marker(const BoundedReader& reader);

}  // namespace qvt::checked::catalog
