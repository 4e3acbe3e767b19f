/*
 * Turns raw names into checked components, binds each to the facts of its parent directory, and
 * gives lists of them a stored CBOR form and a digest form. Live data runs from
 * `AsciiComponent::parse` through `CanonicalComponent::try_bound` to
 * `CanonicalPathIdentityV1::make`, which accepts a list only when its durable projection is valid
 * too. Stored data returns through `decode_path`, which rebuilds the path with the same parsing
 * and `try_new` checks, then demands the exact input bytes. The live side refuses with
 * `CheckedFsError`; the decoders replace that with a codec error and drop the inner detail.
 */
#include "checked/catalog/path.hpp"

#include <algorithm>

namespace qvt::checked::catalog {
namespace {

using cbor::Cbor;
using filesystem::CheckedFsError;
using filesystem::PlatformCapability;

constexpr std::size_t max_component_bytes = 255;
constexpr std::size_t max_fact_bytes = 256;

Bytes as_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

}  // namespace

filesystem::CheckedFsResult<AsciiComponent> AsciiComponent::parse(std::span<const std::uint8_t> bytes) {
    const bool bad_byte = std::any_of(bytes.begin(), bytes.end(),
                                      [](std::uint8_t b) { return b >= 0x80 || b == 0 || b == '/' || b == '\\'; });
    const std::string text(bytes.begin(), bytes.end());
    // The emptiness test is needed on its own, because `any_of` over no bytes reports nothing bad.
    if (bytes.empty() || bytes.size() > max_component_bytes || bad_byte || text == "." || text == "..") {
        return std::unexpected(CheckedFsError::unsupported(
            PlatformCapability::AsciiProtocolPath, "path component must be nonempty normal ASCII and at most 255 bytes"));
    }
    return AsciiComponent(text);
}

// Goes through the byte overload, so text and raw bytes are refused by the same rules.
filesystem::CheckedFsResult<AsciiComponent> AsciiComponent::parse(std::string_view text) {
    const Bytes bytes = as_bytes(text);
    return parse(std::span<const std::uint8_t>(bytes));
}

// In mode 1 "README.md" becomes "readme.md"; with any other mode value the name comes back
// unchanged.
std::string canonical_name_for(const std::string& name, std::uint8_t mode) {
    std::string out = name;
    if (mode == 1) {
        for (char& c : out) {
            // Folds by arithmetic on A to Z only, for example 0x41 to 0x61, so the result does not
            // depend on the locale.
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 0x20);
        }
    }
    return out;
}

// The canonical name is derived here and not taken from the caller, so it cannot disagree with the
// text and mode. The mode itself is not range-checked at this point; `decode_path` accepts only 0
// and 1.
filesystem::CheckedFsResult<CanonicalComponent> CanonicalComponent::try_bound(AsciiComponent component,
                                                                             std::uint8_t mode,
                                                                             DurableObjectIdentityV1 identity,
                                                                             Bytes parent_invocation_identity,
                                                                             Bytes rename_domain) {
    const auto fits = [](const Bytes& b) { return !b.empty() && b.size() <= max_fact_bytes; };
    if (!fits(parent_invocation_identity) || !fits(rename_domain)) {
        return std::unexpected(CheckedFsError::ambiguous(
            "canonical path identity", "parent invocation identity and rename domain must each be 1..=256 bytes"));
    }
    // Must be computed before the return, which moves `component` away.
    std::string canonical = canonical_name_for(component.text(), mode);
    return CanonicalComponent{std::move(component), std::move(canonical), std::move(parent_invocation_identity),
                              std::move(rename_domain), std::move(identity), mode};
}

// Leaves out the parent invocation identity and the rename domain, so the stored form does not
// depend on them.
DurablePathComponentV1 DurablePathComponentV1::from_live(const CanonicalComponent& live) {
    return DurablePathComponentV1{live.component, live.canonical_name, live.identity, live.mode};
}

// `decode_path` looks the fields up by these key numbers, so renumbering one makes existing
// records unreadable.
Cbor DurablePathComponentV1::to_cbor() const {
    return Cbor::map({{1, Cbor::bytes(as_bytes(name.text()))},
                      {2, Cbor::integer(mode)},
                      {3, Cbor::bytes(as_bytes(canonical_name))},
                      {4, identity.to_cbor()}});
}

filesystem::CheckedFsResult<DurablePathV1> DurablePathV1::try_new(std::vector<DurablePathComponentV1> components) {
    if (components.empty()) {
        return std::unexpected(CheckedFsError::unsupported(PlatformCapability::PathEquivalence, "durable path is empty"));
    }
    // `front` is valid only because the empty list was refused above.
    const DurableIdentityKind kind = components.front().identity.kind();
    for (const auto& component : components) {
        if (component.identity.kind() != kind) {
            return std::unexpected(
                CheckedFsError::ambiguous("durable path", "component filesystem support profiles do not match"));
        }
    }
    // The limit applies to the whole encoding, CBOR overhead included, so the path has to be built
    // before it can be measured: 4096 bytes pass, 4097 are refused.
    DurablePathV1 path(std::move(components));
    if (path.encode_canonical().size() > durable_path_bound) {
        return std::unexpected(CheckedFsError::unsupported(PlatformCapability::PathEquivalence, "durable path exceeds 4 KiB"));
    }
    return path;
}

filesystem::CheckedFsResult<DurablePathV1> DurablePathV1::from_live(std::span<const CanonicalComponent> live) {
    std::vector<DurablePathComponentV1> components;
    for (const auto& component : live) components.push_back(DurablePathComponentV1::from_live(component));
    return try_new(std::move(components));
}

Cbor DurablePathV1::to_cbor() const {
    Cbor::Array array;
    for (const auto& component : components_) array.push_back(component.to_cbor());
    return Cbor::map({{1, Cbor::array(std::move(array))}});
}

Bytes DurablePathV1::encode_canonical() const { return cbor::encode(to_cbor()); }

filesystem::CheckedFsResult<CanonicalPathIdentityV1> CanonicalPathIdentityV1::make(std::vector<CanonicalComponent> components) {
    if (components.empty()) {
        return std::unexpected(
            CheckedFsError::unsupported(PlatformCapability::PathEquivalence, "canonical path identity is empty"));
    }
    // Built only to apply the kind and size rules of `try_new`; the result is dropped and the live
    // components are kept.
    auto durable = DurablePathV1::from_live(components);
    if (!durable) return std::unexpected(std::move(durable.error()));
    return CanonicalPathIdentityV1(std::move(components));
}

// The component count goes in first, then six fields per component in a fixed order. Two paths
// with equal stored forms still give different material when their invocation identity or rename
// domain differs.
Bytes CanonicalPathIdentityV1::fresh_digest_material() const {
    FramedBuilder framed("qvt-live-canonical-path-v1");
    framed.u64(components_.size());
    for (const auto& c : components_) {
        framed.bytes(as_bytes(c.component.text()))
            .byte(c.mode)
            .bytes(as_bytes(c.canonical_name))
            .bytes(c.identity.encode_canonical())
            .bytes(c.parent_invocation_identity)
            .bytes(c.rename_domain);
    }
    return framed.material();
}

CodecResult<AsciiComponent> decode_ascii(std::span<const std::uint8_t> bytes) {
    auto parsed = AsciiComponent::parse(bytes);
    if (!parsed) return std::unexpected(ProtocolCodecErrorV1::invalid("invalid ASCII protocol component"));
    return std::move(*parsed);
}

CodecResult<DurableObjectIdentityV1> decode_identity(const Cbor& value) {
    // Re-encodes the nested value so that it passes through the same canonical decoder as an
    // identity held on its own.
    auto decoded = DurableObjectIdentityV1::decode_canonical(cbor::encode(value));
    if (!decoded) return std::unexpected(ProtocolCodecErrorV1::invalid("invalid durable identity"));
    return std::move(*decoded);
}

CodecResult<DurablePathV1> decode_path(const Cbor& value) {
    const auto refuse = [] { return std::unexpected(ProtocolCodecErrorV1::invalid("invalid durable path")); };
    // Kept for the final comparison, which catches what the key lookups pass over, such as an
    // extra key 5 in a component map.
    const Bytes encoded = cbor::encode(value);
    const Cbor::Map* map = value.as_map();
    if (map == nullptr) return refuse();
    const Cbor* array = map_find(*map, 1);
    if (array == nullptr || array->as_array() == nullptr) return refuse();
    std::vector<DurablePathComponentV1> components;
    for (const Cbor& element : *array->as_array()) {
        const Cbor::Map* component = element.as_map();
        if (component == nullptr) return refuse();
        const Cbor* name = map_find(*component, 1);
        const Cbor* mode = map_find(*component, 2);
        const Cbor* canonical = map_find(*component, 3);
        const Cbor* identity = map_find(*component, 4);
        // Each null test must stay ahead of the dereference that follows it. The mode is compared
        // at full integer width before the cast below, since 256 would otherwise narrow to 0.
        if (name == nullptr || name->as_bytes() == nullptr || mode == nullptr || mode->as_int() == nullptr ||
            (*mode->as_int() != 0 && *mode->as_int() != 1) || canonical == nullptr || canonical->as_bytes() == nullptr ||
            identity == nullptr || identity->as_map() == nullptr) {
            return refuse();
        }
        auto ascii = AsciiComponent::parse(*name->as_bytes());
        if (!ascii) return refuse();
        const auto mode_byte = static_cast<std::uint8_t>(*mode->as_int());
        // The stored canonical name is recomputed and not believed: a record with name "Foo" and
        // mode 1 must hold "foo".
        const std::string expected = canonical_name_for(ascii->text(), mode_byte);
        if (!same_bytes(as_bytes(expected), *canonical->as_bytes())) return refuse();
        auto decoded_identity = decode_identity(*identity);
        if (!decoded_identity) return refuse();
        components.push_back(DurablePathComponentV1{std::move(*ascii), expected, std::move(*decoded_identity), mode_byte});
    }
    auto path = DurablePathV1::try_new(std::move(components));
    // `path` is tested first because a refused result has no value to encode.
    if (!path || !same_bytes(path->encode_canonical(), encoded)) return refuse();
    return std::move(*path);
}

cbor::Cbor name_bytes(const AsciiComponent& name) {
    return cbor::Cbor::bytes(Bytes(name.text().begin(), name.text().end()));
}

}  // namespace qvt::checked::catalog
