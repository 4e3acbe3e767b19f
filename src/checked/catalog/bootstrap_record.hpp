#pragma once

// The intent of one catalog bootstrap attempt: where the catalog is created, under which
// filesystem profile, by which attempt, and the four fixed names it creates. The same bytes are
// the scratch file, ".active" and finally the retired row inside `catalog-final`.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "checked/catalog/codec.hpp"
#include "checked/catalog/durable_identity.hpp"
#include "checked/catalog/path.hpp"

namespace qvt::checked::catalog {

// The private names of the catalog in the order of `CatalogPrivateNameV1`.
[[nodiscard]] AsciiComponent catalog_component(std::size_t index);

struct CatalogBootstrapRecordV1 {
    std::uint8_t root_kind = 0;  // 0 ".qvt" of the workspace, 1 "qvt" of the Git directory
    std::uint8_t profile = 0;  // the identity kind of every identity inside
    Digest32 binding_digest_a{};
    Digest32 binding_digest_b{};
    DurableObjectIdentityV1 catalog_parent_identity;
    std::vector<DurablePathComponentV1> catalog_parent_path;
    AsciiComponent staging_name;
    AsciiComponent final_name;
    AsciiComponent anchor_a_name;
    AsciiComponent anchor_b_name;
    Digest32 record_id{};  // SHA-256 of the canonical bytes with this field empty
    Digest32 owner_token{};

    // No validation: every check is in `decode_record`.
    [[nodiscard]] static CatalogBootstrapRecordV1 from_fields(
        std::uint8_t root_kind, std::uint8_t profile, const Digest32& binding_digest_a, const Digest32& binding_digest_b,
        DurableObjectIdentityV1 catalog_parent_identity, std::vector<DurablePathComponentV1> catalog_parent_path,
        AsciiComponent staging_name, AsciiComponent final_name, AsciiComponent anchor_a_name,
        AsciiComponent anchor_b_name, const Digest32& owner_token);
    // With the four fixed names.
    [[nodiscard]] static CatalogBootstrapRecordV1 owner_issue(std::uint8_t root_kind, std::uint8_t profile,
                                                              const Digest32& binding_digest_a,
                                                              const Digest32& binding_digest_b,
                                                              DurableObjectIdentityV1 catalog_parent_identity,
                                                              std::vector<DurablePathComponentV1> catalog_parent_path,
                                                              const Digest32& owner_token);
    // Root kind, profile, first binding digest, parent identity and path; never the token or the
    // second digest, so a record of the same attempt under another owner still matches.
    [[nodiscard]] bool matches_attempt(std::uint8_t kind, std::uint8_t profile_value, const Digest32& digest_a,
                                       const DurableObjectIdentityV1& identity,
                                       std::span<const DurablePathComponentV1> path) const;

    [[nodiscard]] cbor::Cbor to_cbor_with_id(std::span<const std::uint8_t> id) const;
    [[nodiscard]] Bytes encode_canonical() const;
    [[nodiscard]] static CodecResult<CatalogBootstrapRecordV1> decode_record(std::span<const std::uint8_t> bytes);
    friend bool operator==(const CatalogBootstrapRecordV1&, const CatalogBootstrapRecordV1&) = default;
};

// The bounded read (16384 bytes), the decode and the canonical comparison.
[[nodiscard]] CodecResult<CatalogBootstrapRecordV1> decode_catalog_bootstrap_record(const BoundedReader& reader);

// The fixed infrastructure of one catalog, the content of "catalog-format-v1" and
// "retired-actions-descriptor-v1". Never decoded: readers compare bytes with the expected record.
struct InfrastructureRecordV1 {
    DurableObjectIdentityV1 catalog_identity;
    DurableObjectIdentityV1 anchor_identity;
    DurableObjectIdentityV1 roaming_anchor_identity;
    DurableObjectIdentityV1 retired_actions_identity;
    Digest32 catalog_record_id{};
    AsciiComponent active_admission_name;
    AsciiComponent scratch_admission_name;
    AsciiComponent staging_admission_name;
    Digest32 digest{};
    Digest32 catalog_owner_token{};
    DurableObjectIdentityV1 catalog_identity_copy;

    [[nodiscard]] static InfrastructureRecordV1 from_fields(
        DurableObjectIdentityV1 catalog_identity, DurableObjectIdentityV1 anchor_identity,
        DurableObjectIdentityV1 roaming_anchor_identity, DurableObjectIdentityV1 retired_actions_identity,
        DurableObjectIdentityV1 catalog_identity_copy, const Digest32& catalog_record_id,
        const Digest32& catalog_owner_token, AsciiComponent active, AsciiComponent scratch, AsciiComponent staging);
    [[nodiscard]] static CodecResult<InfrastructureRecordV1> owner_issue_for_catalog(
        const CatalogBootstrapRecordV1& bootstrap, DurableObjectIdentityV1 catalog_identity,
        DurableObjectIdentityV1 anchor_identity, DurableObjectIdentityV1 roaming_anchor_identity,
        DurableObjectIdentityV1 retired_actions_identity);
    [[nodiscard]] cbor::Cbor to_cbor_with_digest(std::span<const std::uint8_t> digest_bytes) const;
    [[nodiscard]] Bytes encode_canonical() const;
    friend bool operator==(const InfrastructureRecordV1&, const InfrastructureRecordV1&) = default;
};

}  // namespace qvt::checked::catalog
