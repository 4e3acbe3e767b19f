/*
 * Builds, encodes and decodes the two stored records of a catalog, each carrying a SHA-256 digest
 * of itself. A `from_fields` function fills the record, encodes it with an empty digest field,
 * hashes those bytes and stores the result; `encode_canonical` then writes the same map with the
 * stored digest in place. The `owner_issue` functions supply the fixed names, so callers pass only
 * identities, digests and the token. Decoding the bootstrap record runs this backwards: it checks
 * the shape, rebuilds the record through `from_fields` and accepts it only if the rebuilt record
 * encodes to the input bytes.
 */
#include "checked/catalog/bootstrap_record.hpp"

#include <algorithm>
#include <array>

#include "checked/catalog/slots.hpp"

namespace qvt::checked::catalog {
namespace {

using cbor::Cbor;

// The order matters: callers pick a name by its index, and this file takes index 0 as the final
// name and index 4 as the staging name, both when issuing and when decoding.
constexpr std::array<std::string_view, 5> private_names = {
    "catalog-final", "checked-artifacts", "checked-artifacts-catalog-bootstrap-v1.scratch",
    "checked-artifacts-catalog-bootstrap-v1.active", "checked-artifacts-catalog-bootstrap-v1.staging"};

AsciiComponent fixed(std::string_view name) {
    auto parsed = AsciiComponent::parse(name);
    if (!parsed) std::abort();  // the fixed names are valid components
    return std::move(*parsed);
}


// Precondition: `value` is a byte string, since the pointer is dereferenced unchecked.
// `decode_record` establishes this in its key loop before the first call. A length other than 32
// comes back as an error.
CodecResult<Digest32> fixed_field(const Cbor& value) { return checked_array(*value.as_bytes()); }

}  // namespace

// `at` throws `std::out_of_range` for an index of 5 or more.
AsciiComponent catalog_component(std::size_t index) { return fixed(private_names.at(index)); }

CatalogBootstrapRecordV1 CatalogBootstrapRecordV1::from_fields(
    std::uint8_t root_kind, std::uint8_t profile, const Digest32& binding_digest_a, const Digest32& binding_digest_b,
    DurableObjectIdentityV1 catalog_parent_identity, std::vector<DurablePathComponentV1> catalog_parent_path,
    AsciiComponent staging_name, AsciiComponent final_name, AsciiComponent anchor_a_name, AsciiComponent anchor_b_name,
    const Digest32& owner_token) {
    // The initializers follow the member order of the struct. Several neighbours share a type (two
    // digests, four names), so a swap would still compile and only change the stored bytes. The
    // `{}` holds the place of `record_id` until it is computed.
    CatalogBootstrapRecordV1 record{root_kind,
                                    profile,
                                    binding_digest_a,
                                    binding_digest_b,
                                    std::move(catalog_parent_identity),
                                    std::move(catalog_parent_path),
                                    std::move(staging_name),
                                    std::move(final_name),
                                    std::move(anchor_a_name),
                                    std::move(anchor_b_name),
                                    {},
                                    owner_token};
    // Hashed with key 11 present but empty, because the id cannot cover itself. It covers all the
    // other fields, so changing one afterwards leaves `record_id` stale and the encoded record no
    // longer decodes.
    record.record_id = sha256_of(cbor::encode(record.to_cbor_with_id({})));
    return record;
}

CatalogBootstrapRecordV1 CatalogBootstrapRecordV1::owner_issue(std::uint8_t root_kind, std::uint8_t profile,
                                                               const Digest32& binding_digest_a,
                                                               const Digest32& binding_digest_b,
                                                               DurableObjectIdentityV1 catalog_parent_identity,
                                                               std::vector<DurablePathComponentV1> catalog_parent_path,
                                                               const Digest32& owner_token) {
    // These four names are the ones `decode_record` insists on, so a change here needs the same
    // change there. The token is passed on unchecked; an all-zero one would produce a record that
    // `decode_record` refuses.
    return from_fields(root_kind, profile, binding_digest_a, binding_digest_b, std::move(catalog_parent_identity),
                       std::move(catalog_parent_path), catalog_component(4), catalog_component(0),
                       fixed(infrastructure_name(InfrastructureSlotV1::CatalogAnchorA)),
                       fixed(infrastructure_name(InfrastructureSlotV1::CatalogAnchorB)), owner_token);
}

bool CatalogBootstrapRecordV1::matches_attempt(std::uint8_t kind, std::uint8_t profile_value, const Digest32& digest_a,
                                               const DurableObjectIdentityV1& identity,
                                               std::span<const DurablePathComponentV1> path) const {
    // The four-iterator `std::equal` also compares lengths, so a path that is only the beginning
    // of the other does not match.
    return root_kind == kind && profile == profile_value && binding_digest_a == digest_a &&
           catalog_parent_identity == identity &&
           std::equal(catalog_parent_path.begin(), catalog_parent_path.end(), path.begin(), path.end());
}

// The id is a parameter so that one function serves both uses: empty for hashing, `record_id` for
// the stored form. The key numbers must agree with those read in `decode_record`. The path sits
// under key 6 as a map whose key 1 holds the array, which stays an empty array for an empty path.
Cbor CatalogBootstrapRecordV1::to_cbor_with_id(std::span<const std::uint8_t> id) const {
    Cbor::Array components;
    for (const auto& component : catalog_parent_path) components.push_back(component.to_cbor());
    return Cbor::map({{1, Cbor::integer(root_kind)},
                      {2, Cbor::integer(profile)},
                      {3, digest_bytes(binding_digest_a)},
                      {4, digest_bytes(binding_digest_b)},
                      {5, catalog_parent_identity.to_cbor()},
                      {6, Cbor::map({{1, Cbor::array(std::move(components))}})},
                      {7, name_bytes(staging_name)},
                      {8, name_bytes(final_name)},
                      {9, name_bytes(anchor_a_name)},
                      {10, name_bytes(anchor_b_name)},
                      {11, Cbor::bytes(Bytes(id.begin(), id.end()))},
                      {12, digest_bytes(owner_token)}});
}

Bytes CatalogBootstrapRecordV1::encode_canonical() const { return cbor::encode(to_cbor_with_id(record_id)); }

CodecResult<CatalogBootstrapRecordV1> CatalogBootstrapRecordV1::decode_record(std::span<const std::uint8_t> bytes) {
    const auto decoded = cbor::decode(bytes);
    if (!decoded) return std::unexpected(ProtocolCodecErrorV1::invalid("invalid catalog bootstrap encoding"));
    const auto shape = [] { return std::unexpected(ProtocolCodecErrorV1::invalid("invalid catalog bootstrap record shape")); };
    const Cbor::Map* map = decoded->as_map();
    if (map == nullptr) return shape();
    // Indexed by the CBOR key itself, so slot 0 stays unused. The pointers point into `decoded`,
    // which must outlive them.
    std::array<const Cbor*, 13> key{};
    // Requires keys 1 to 12 with the right type, which makes the later dereferences valid: 1 and 2
    // are integers, 5 and 6 maps, the rest byte strings. An additional key, say 13, is not noticed
    // here; it fails the byte comparison at the end, as the rebuilt map has just these twelve.
    for (std::size_t k = 1; k <= 12; ++k) {
        key[k] = map_find(*map, static_cast<std::int64_t>(k));
        if (key[k] == nullptr) return shape();
        const bool ok = (k <= 2)             ? key[k]->as_int() != nullptr
                        : (k == 5 || k == 6) ? key[k]->as_map() != nullptr
                                             : key[k]->as_bytes() != nullptr;
        if (!ok) return shape();
    }
    const std::int64_t kind = *key[1]->as_int();
    const std::int64_t profile = *key[2]->as_int();
    // The range is checked on the 64-bit values, before the casts to `std::uint8_t`; after a cast,
    // a kind of 256 would pass as 0.
    if (kind < 0 || kind > 1 || profile < 0 || profile > 2) return shape();

    // From here the first bad field decides which error the caller sees, so reordering these steps
    // changes the reported text for a record with several faults.
    const auto id = fixed_field(*key[11]);
    if (!id) return std::unexpected(id.error());
    const auto digest_a = fixed_field(*key[3]);
    if (!digest_a) return std::unexpected(digest_a.error());
    const auto digest_b = fixed_field(*key[4]);
    if (!digest_b) return std::unexpected(digest_b.error());
    auto identity = decode_identity(*key[5]);
    if (!identity) return std::unexpected(identity.error());
    auto path = decode_path(*key[6]);
    if (!path) return std::unexpected(path.error());
    std::vector<AsciiComponent> names;
    // Keys 7 to 10 land in `names[0]` to `names[3]`: staging, final, anchor A, anchor B, the order
    // in which `from_fields` takes them below.
    for (std::size_t k = 7; k <= 10; ++k) {
        auto name = decode_ascii(*key[k]->as_bytes());
        if (!name) return std::unexpected(name.error());
        names.push_back(std::move(*name));
    }
    const auto token = fixed_field(*key[12]);
    if (!token) return std::unexpected(token.error());
    if (*token == Digest32{}) {
        return std::unexpected(ProtocolCodecErrorV1::invalid("catalog bootstrap ownership token is zero"));
    }

    // `from_fields` computes a fresh `record_id` from the decoded fields, so comparing it with the
    // stored `id` below is a real check of the content and not of a copied value.
    CatalogBootstrapRecordV1 rebuilt = from_fields(
        static_cast<std::uint8_t>(kind), static_cast<std::uint8_t>(profile), *digest_a, *digest_b, std::move(*identity),
        path->components(), std::move(names[0]), std::move(names[1]), std::move(names[2]), std::move(names[3]), *token);
    const auto profile_kind = static_cast<DurableIdentityKind>(profile);
    // The profile number doubles as the identity kind that the parent and every path component
    // must have; an empty path passes that test. The final byte comparison refuses input that
    // decodes to the same fields but is written differently. All these failures share one error
    // text.
    const bool bound =
        rebuilt.record_id == *id && rebuilt.catalog_parent_identity.kind() == profile_kind &&
        std::all_of(rebuilt.catalog_parent_path.begin(), rebuilt.catalog_parent_path.end(),
                    [&](const DurablePathComponentV1& c) { return c.identity.kind() == profile_kind; }) &&
        rebuilt.staging_name == catalog_component(4) && rebuilt.final_name == catalog_component(0) &&
        rebuilt.anchor_a_name.text() == infrastructure_name(InfrastructureSlotV1::CatalogAnchorA) &&
        rebuilt.anchor_b_name.text() == infrastructure_name(InfrastructureSlotV1::CatalogAnchorB) &&
        same_bytes(rebuilt.encode_canonical(), bytes);
    if (!bound) return std::unexpected(ProtocolCodecErrorV1::invalid("catalog bootstrap binding mismatch"));
    return rebuilt;
}

CodecResult<CatalogBootstrapRecordV1> decode_catalog_bootstrap_record(const BoundedReader& reader) {
    // A source of more than 16384 bytes ends as `Oversize` before any decoding.
    return read_canonical_record<CatalogBootstrapRecordV1>(reader, record_bound);
}

InfrastructureRecordV1 InfrastructureRecordV1::from_fields(
    DurableObjectIdentityV1 catalog_identity, DurableObjectIdentityV1 anchor_identity,
    DurableObjectIdentityV1 roaming_anchor_identity, DurableObjectIdentityV1 retired_actions_identity,
    DurableObjectIdentityV1 catalog_identity_copy, const Digest32& catalog_record_id, const Digest32& catalog_owner_token,
    AsciiComponent active, AsciiComponent scratch, AsciiComponent staging) {
    // The members are in a different order from the parameters: the identity copy, fifth
    // parameter, goes last, and the `{}` for `digest` stands between the staging name and the
    // owner token.
    InfrastructureRecordV1 record{std::move(catalog_identity),
                                  std::move(anchor_identity),
                                  std::move(roaming_anchor_identity),
                                  std::move(retired_actions_identity),
                                  catalog_record_id,
                                  std::move(active),
                                  std::move(scratch),
                                  std::move(staging),
                                  {},
                                  catalog_owner_token,
                                  std::move(catalog_identity_copy)};
    record.digest = sha256_of(cbor::encode(record.to_cbor_with_digest({})));
    return record;
}

CodecResult<InfrastructureRecordV1> InfrastructureRecordV1::owner_issue_for_catalog(
    const CatalogBootstrapRecordV1& bootstrap, DurableObjectIdentityV1 catalog_identity,
    DurableObjectIdentityV1 anchor_identity, DurableObjectIdentityV1 roaming_anchor_identity,
    DurableObjectIdentityV1 retired_actions_identity) {
    // Copied in its own statement because `catalog_identity` is moved from in the call below,
    // where the order in which arguments are evaluated is not fixed.
    DurableObjectIdentityV1 copy = catalog_identity;
    InfrastructureRecordV1 record = from_fields(
        std::move(catalog_identity), std::move(anchor_identity), std::move(roaming_anchor_identity),
        std::move(retired_actions_identity), std::move(copy), bootstrap.record_id, bootstrap.owner_token,
        fixed(infrastructure_name(InfrastructureSlotV1::ActionAdmissionActive)),
        fixed(infrastructure_name(InfrastructureSlotV1::ActionAdmissionScratch)),
        fixed(infrastructure_name(InfrastructureSlotV1::ActionAdmissionStaging)));
    // Read from the record, since the parameters have been moved from by now.
    const DurableIdentityKind kind = record.catalog_identity.kind();
    if (record.anchor_identity.kind() != kind || record.roaming_anchor_identity.kind() != kind ||
        record.retired_actions_identity.kind() != kind || record.catalog_identity_copy.kind() != kind) {
        return std::unexpected(
            ProtocolCodecErrorV1::invalid("infrastructure durable identities use different support profiles"));
    }
    // The five identities are known to agree here, so one comparison ties them all to the
    // bootstrap profile. With kind 2 throughout and a bootstrap profile of 1, the first check
    // passes and this one refuses.
    if (static_cast<std::uint8_t>(kind) != bootstrap.profile) {
        return std::unexpected(ProtocolCodecErrorV1::invalid("infrastructure profile does not match catalog bootstrap"));
    }
    return record;
}

// Key 1 is the constant 1 and is covered by the digest like the other fields. Key 10 is an empty
// byte string while hashing and the stored digest otherwise.
Cbor InfrastructureRecordV1::to_cbor_with_digest(std::span<const std::uint8_t> digest_value) const {
    return Cbor::map({{1, Cbor::integer(1)},
                      {2, catalog_identity.to_cbor()},
                      {3, anchor_identity.to_cbor()},
                      {4, roaming_anchor_identity.to_cbor()},
                      {5, retired_actions_identity.to_cbor()},
                      {6, digest_bytes(catalog_record_id)},
                      {7, name_bytes(active_admission_name)},
                      {8, name_bytes(scratch_admission_name)},
                      {9, name_bytes(staging_admission_name)},
                      {10, Cbor::bytes(Bytes(digest_value.begin(), digest_value.end()))},
                      {11, digest_bytes(catalog_owner_token)},
                      {12, catalog_identity_copy.to_cbor()}});
}

// Writes the stored `digest` without recomputing it, so the fields must not change after
// `from_fields`.
Bytes InfrastructureRecordV1::encode_canonical() const { return cbor::encode(to_cbor_with_digest(digest)); }

}  // namespace qvt::checked::catalog
