#pragma once

// Validated names and paths of the checked layer. A path is a list of components, each bound to
// the facts of the directory that holds its name; the durable part of that binding is what
// records store, the live part (this invocation's identity and rename domain) only enters digests.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "checked/catalog/codec.hpp"
#include "checked/catalog/durable_identity.hpp"
#include "filesystem/checked_fs_error.hpp"

namespace qvt::checked::catalog {

// 1 to 255 bytes below 0x80, no NUL, slash or backslash, not "." or "..".
class AsciiComponent {
public:
    [[nodiscard]] static filesystem::CheckedFsResult<AsciiComponent> parse(std::span<const std::uint8_t> bytes);
    [[nodiscard]] static filesystem::CheckedFsResult<AsciiComponent> parse(std::string_view text);
    [[nodiscard]] const std::string& text() const { return text_; }
    friend bool operator==(const AsciiComponent&, const AsciiComponent&) = default;

private:
    explicit AsciiComponent(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

// A component's text as a CBOR byte string.
[[nodiscard]] cbor::Cbor name_bytes(const AsciiComponent& name);

// The name as a directory of lookup mode 0 (exact) or 1 (ASCII case folding) compares it.
[[nodiscard]] std::string canonical_name_for(const std::string& name, std::uint8_t mode);

struct CanonicalComponent {
    AsciiComponent component;
    std::string canonical_name;
    Bytes parent_invocation_identity;  // 1 to 256 bytes
    Bytes rename_domain;  // 1 to 256 bytes
    DurableObjectIdentityV1 identity;  // of the parent, which holds the name
    std::uint8_t mode = 0;

    [[nodiscard]] static filesystem::CheckedFsResult<CanonicalComponent> try_bound(
        AsciiComponent component, std::uint8_t mode, DurableObjectIdentityV1 identity, Bytes parent_invocation_identity,
        Bytes rename_domain);
    friend bool operator==(const CanonicalComponent&, const CanonicalComponent&) = default;
};

struct DurablePathComponentV1 {
    AsciiComponent name;
    std::string canonical_name;
    DurableObjectIdentityV1 identity;
    std::uint8_t mode = 0;

    [[nodiscard]] static DurablePathComponentV1 from_live(const CanonicalComponent& live);
    [[nodiscard]] cbor::Cbor to_cbor() const;
    friend bool operator==(const DurablePathComponentV1&, const DurablePathComponentV1&) = default;
};

inline constexpr std::size_t durable_path_bound = 4096;

class DurablePathV1 {
public:
    // Nonempty, one identity kind throughout, canonical bytes at most 4096.
    [[nodiscard]] static filesystem::CheckedFsResult<DurablePathV1> try_new(std::vector<DurablePathComponentV1> components);
    [[nodiscard]] static filesystem::CheckedFsResult<DurablePathV1> from_live(std::span<const CanonicalComponent> live);
    [[nodiscard]] const std::vector<DurablePathComponentV1>& components() const { return components_; }
    [[nodiscard]] DurableIdentityKind profile() const { return components_.front().identity.kind(); }
    [[nodiscard]] cbor::Cbor to_cbor() const;
    [[nodiscard]] Bytes encode_canonical() const;
    friend bool operator==(const DurablePathV1&, const DurablePathV1&) = default;

private:
    explicit DurablePathV1(std::vector<DurablePathComponentV1> components) : components_(std::move(components)) {}
    std::vector<DurablePathComponentV1> components_;
};

class CanonicalPathIdentityV1 {
public:
    [[nodiscard]] static filesystem::CheckedFsResult<CanonicalPathIdentityV1> make(std::vector<CanonicalComponent> components);
    [[nodiscard]] const std::vector<CanonicalComponent>& components() const { return components_; }
    // Framed material under "qvt-live-canonical-path-v1"; hashed only inside the snapshot digests.
    [[nodiscard]] Bytes fresh_digest_material() const;
    friend bool operator==(const CanonicalPathIdentityV1&, const CanonicalPathIdentityV1&) = default;

private:
    explicit CanonicalPathIdentityV1(std::vector<CanonicalComponent> components) : components_(std::move(components)) {}
    std::vector<CanonicalComponent> components_;
};

// Stored values embedded in records, re-validated by every rule of their own types.
[[nodiscard]] CodecResult<AsciiComponent> decode_ascii(std::span<const std::uint8_t> bytes);
[[nodiscard]] CodecResult<DurableObjectIdentityV1> decode_identity(const cbor::Cbor& value);
[[nodiscard]] CodecResult<DurablePathV1> decode_path(const cbor::Cbor& value);

}  // namespace qvt::checked::catalog
