/*
 * Builds, encodes and decodes the ownership marker, a CBOR map with integer keys 1 to 12 whose
 * last entry is a digest of the rest. from_fields computes that digest, and decode_record goes
 * back through from_fields, so a decoded marker meets the same binding rules as a new one.
 * Decoding then compares the stored digest and the full bytes with the rebuilt marker.
 */
#include "checked/catalog/ownership_marker.hpp"

#include <algorithm>
#include <array>

namespace qvt::checked::catalog {
namespace {

using cbor::Cbor;


// Inclusive, and applied by decode_record to the bootstrap, local and global ordinals alike; it
// agrees with the exclusive managed_component_bound of 8.
constexpr std::int64_t max_ordinal = 7;

}  // namespace

CodecResult<OwnershipMarkerV1> OwnershipMarkerV1::from_fields(
    const Digest32& action_digest, const Digest32& owner_digest, const Digest32& schedule_digest,
    const Digest32& intent_id, std::uint8_t bootstrap_ordinal, std::uint8_t local_ordinal, std::uint8_t global_ordinal,
    AsciiComponent component_name, AsciiComponent staging_name, AsciiComponent repeated_component_name,
    const Digest32& ownership_token) {
    // The names are compared before they are moved into the marker below.
    if (ownership_token == Digest32{} || component_name != repeated_component_name) {
        return std::unexpected(ProtocolCodecErrorV1::invalid("invalid ownership marker binding"));
    }
    OwnershipMarkerV1 marker{action_digest,         owner_digest,          schedule_digest,
                             intent_id,             bootstrap_ordinal,     local_ordinal,
                             global_ordinal,        std::move(component_name), std::move(staging_name),
                             std::move(repeated_component_name), ownership_token, {}};
    // The id cannot cover itself, so the digest is taken with key 12 present but holding an empty
    // byte string. Leaving the key out instead would give another digest.
    marker.marker_id = sha256_of(cbor::encode(marker.to_cbor_with_id({})));
    return marker;
}

// The id is a parameter so that one layout serves both the digest input and the stored record.
// Changing a key or a value here changes each marker_id and makes stored markers fail to decode.
Cbor OwnershipMarkerV1::to_cbor_with_id(std::span<const std::uint8_t> id) const {
    return Cbor::map({{1, digest_bytes(action_digest)},
                      {2, digest_bytes(owner_digest)},
                      {3, digest_bytes(schedule_digest)},
                      {4, digest_bytes(intent_id)},
                      {5, Cbor::integer(bootstrap_ordinal)},
                      {6, Cbor::integer(local_ordinal)},
                      {7, Cbor::integer(global_ordinal)},
                      {8, name_bytes(component_name)},
                      {9, name_bytes(staging_name)},
                      {10, name_bytes(repeated_component_name)},
                      {11, digest_bytes(ownership_token)},
                      {12, Cbor::bytes(Bytes(id.begin(), id.end()))}});
}

Bytes OwnershipMarkerV1::encode_canonical() const { return cbor::encode(to_cbor_with_id(marker_id)); }

CodecResult<OwnershipMarkerV1> OwnershipMarkerV1::decode_record(std::span<const std::uint8_t> bytes) {
    const auto decoded = cbor::decode(bytes);
    if (!decoded) return std::unexpected(ProtocolCodecErrorV1::invalid("invalid ownership marker encoding"));
    const Cbor::Map* map = decoded->as_map();
    if (map == nullptr) return std::unexpected(ProtocolCodecErrorV1::invalid("invalid ownership marker shape"));
    // Slot 0 stays unused so that an index equals its map key.
    std::array<const Cbor*, 13> key{};
    for (std::size_t k = 1; k <= 12; ++k) {
        key[k] = map_find(*map, static_cast<std::int64_t>(k));
        // Keys 5 to 7 are the ordinals; the others hold byte strings. Presence and type are
        // settled here for all twelve, which is what allows the later steps to dereference without
        // a test.
        const bool integer = k >= 5 && k <= 7;
        if (key[k] == nullptr || (integer ? key[k]->as_int() == nullptr : key[k]->as_bytes() == nullptr)) {
            return std::unexpected(ProtocolCodecErrorV1::invalid("invalid ownership marker shape"));
        }
    }
    std::array<Digest32, 13> digest{};
    // Key 12 goes first, so a malformed id is reported ahead of a malformed digest in keys 1 to 4.
    for (const std::size_t k : {std::size_t{12}, std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{4}}) {
        auto value = checked_array(*key[k]->as_bytes());
        if (!value) return std::unexpected(value.error());
        digest[k] = *value;
    }
    const std::string_view ordinal_texts[] = {"invalid bootstrap ordinal", "invalid local component ordinal",
                                              "invalid global component ordinal"};
    std::array<std::uint8_t, 3> ordinals{};
    for (std::size_t i = 0; i < 3; ++i) {
        const std::int64_t value = *key[5 + i]->as_int();
        // Must come before the cast: -1 would turn into 255.
        if (value < 0) return std::unexpected(ProtocolCodecErrorV1::invalid("invalid unsigned integer"));
        // 7 is accepted and 8 is refused, with a text that names the ordinal concerned.
        if (value > max_ordinal) return std::unexpected(ProtocolCodecErrorV1::invalid(ordinal_texts[i]));
        ordinals[i] = static_cast<std::uint8_t>(value);
    }
    std::vector<AsciiComponent> names;
    for (std::size_t k = 8; k <= 10; ++k) {
        auto name = decode_ascii(*key[k]->as_bytes());
        if (!name) return std::unexpected(name.error());
        names.push_back(std::move(*name));
    }
    const auto token = checked_array(*key[11]->as_bytes());
    if (!token) return std::unexpected(token.error());
    auto rebuilt = from_fields(digest[1], digest[2], digest[3], digest[4], ordinals[0], ordinals[1], ordinals[2],
                               std::move(names[0]), std::move(names[1]), std::move(names[2]), *token);
    if (!rebuilt) return rebuilt;
    // The byte comparison also catches what the lookups above pass over: a map with an extra key
    // 13 has its twelve expected entries, but the rebuilt encoding lacks the extra one and
    // differs.
    if (rebuilt->marker_id != digest[12] || !same_bytes(rebuilt->encode_canonical(), bytes)) {
        return std::unexpected(ProtocolCodecErrorV1::invalid("ownership marker binding mismatch"));
    }
    return rebuilt;
}

// Takes no intent, so the result is a well-formed marker not yet tied to a component;
// read_and_bind_ownership_marker does both.
CodecResult<OwnershipMarkerV1> read_ownership_marker(const BoundedReader& reader) {
    return read_canonical_record<OwnershipMarkerV1>(reader, marker_bound);
}

}  // namespace qvt::checked::catalog
