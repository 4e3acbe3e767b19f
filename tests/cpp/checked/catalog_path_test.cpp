// Path components, durable paths and the names of catalog rows and action slots.

#include <gtest/gtest.h>

#include "checked/catalog/path.hpp"
#include "checked/catalog/slots.hpp"

namespace qvt::checked::catalog {
namespace {

using filesystem::CheckedFsError;
using filesystem::PlatformCapability;

// Builds a Linux identity with a fixed UUID and handle type 1. The handle is handle_size copies of
// handle_byte, so two calls with equal arguments describe the same object.
DurableObjectIdentityV1 linux_identity(std::uint8_t handle_byte, std::size_t handle_size = 1) {
    Uuid16 uuid{};
    uuid[0] = 9;
    return DurableObjectIdentityV1::linux_ext4(uuid, 1, Bytes(handle_size, handle_byte)).value();
}

// Gives the second support profile, needed to build paths that mix filesystems.
DurableObjectIdentityV1 mac_identity() {
    Uuid16 volume{};
    volume[0] = 1;
    return DurableObjectIdentityV1::mac(volume, 5).value();
}

// Derives the canonical name from the same mode it stores, so the component is always
// self-consistent. The name must already pass AsciiComponent::parse, because the result is
// unwrapped unchecked. Mode 1 folds capitals and the default 0 keeps them.
DurablePathComponentV1 component(std::string_view name, DurableObjectIdentityV1 identity, std::uint8_t mode = 0) {
    auto ascii = AsciiComponent::parse(name).value();
    return DurablePathComponentV1{ascii, canonical_name_for(ascii.text(), mode), std::move(identity), mode};
}

TEST(CatalogPath, AsciiComponentRules) {
    // Both sides of each limit are covered: 255 bytes pass and 256 fail, "..." passes while "."
    // and ".." fail, and control byte 0x01 passes while NUL and 0x80 fail. The NUL case passes an
    // explicit length of 3, since a plain literal would end at "a".
    const std::pair<std::string, bool> cases[] = {
        {"a", true},   {std::string(255, 'x'), true}, {"\x01", true},  {"a b", true},   {"...", true},
        {"", false},   {".", false},  {"..", false},  {std::string(256, 'x'), false},   {std::string("a\0b", 3), false},
        {"a/b", false}, {"a\\b", false}, {"\x80", false}, {"caf\xc3\xa9", false}};
    const CheckedFsError refusal = CheckedFsError::unsupported(
        PlatformCapability::AsciiProtocolPath, "path component must be nonempty normal ASCII and at most 255 bytes");
    for (const auto& [name, accepted] : cases) {
        const auto parsed = AsciiComponent::parse(std::string_view(name));
        EXPECT_EQ(parsed.has_value(), accepted) << name;
        // The error is read only when parsing really failed. A name accepted by mistake is already
        // reported by the check above.
        if (!accepted && !parsed) {
            EXPECT_EQ(parsed.error(), refusal) << name;
        }
    }
}

TEST(CatalogPath, CanonicalNamesFoldOnlyCapitalsInFoldingDirectories) {
    EXPECT_EQ(canonical_name_for("Merge", 1), "merge");
    EXPECT_EQ(canonical_name_for("Merge", 0), "Merge");
    // The characters @, [ and ` sit just before A, just after Z and just before a in ASCII, so a
    // fold range that is one too wide or a blind 0x20 bit flip would change them.
    EXPECT_EQ(canonical_name_for("@[`AZ", 1), "@[`az");

    // Only the two buffer lengths vary, so any refusal comes from the size rule and not from the
    // name or identity.
    const auto bind = [](std::size_t invocation, std::size_t domain) {
        return CanonicalComponent::try_bound(AsciiComponent::parse("x").value(), 0, linux_identity(1),
                                             Bytes(invocation, 1), Bytes(domain, 2));
    };
    // 256 is inclusive for both buffers. The next two checks step outside the range, at 257 for
    // the invocation identity and 0 for the rename domain.
    EXPECT_TRUE(bind(256, 256));
    const CheckedFsError refusal = CheckedFsError::ambiguous(
        "canonical path identity", "parent invocation identity and rename domain must each be 1..=256 bytes");
    EXPECT_EQ(bind(257, 1).error(), refusal);
    EXPECT_EQ(bind(1, 0).error(), refusal);
}

TEST(CatalogPath, DurablePathInvariants) {
    EXPECT_EQ(DurablePathV1::try_new({}).error(),
              CheckedFsError::unsupported(PlatformCapability::PathEquivalence, "durable path is empty"));
    // Each component is valid alone; the path is refused because one has a Linux identity and the
    // other a mac one.
    EXPECT_EQ(DurablePathV1::try_new({component("a", linux_identity(1)), component("b", mac_identity())}).error(),
              CheckedFsError::ambiguous("durable path", "component filesystem support profiles do not match"));

    // Six components named with 255 bytes and 128-byte handles encode as 4095 bytes; each handle
    // type above 23 takes one more byte.
    const auto path_with_wide_types = [](std::size_t wide) {
        std::vector<DurablePathComponentV1> components;
        for (std::size_t i = 0; i < 6; ++i) {
            Uuid16 uuid{};
            uuid[0] = 9;
            // CBOR holds integers up to 23 in the head byte, so type 100 costs one byte more than
            // type 1. The wide argument therefore tunes the encoded size one byte at a time.
            auto identity = DurableObjectIdentityV1::linux_ext4(uuid, i < wide ? 100 : 1, Bytes(128, 1)).value();
            components.push_back(component(std::string(255, 'n'), std::move(identity)));
        }
        return DurablePathV1::try_new(std::move(components));
    };
    // One wide type gives 4095 + 1 = 4096 bytes, exactly the limit and still accepted. Two give
    // 4097 and are refused.
    const auto at_bound = path_with_wide_types(1);
    ASSERT_TRUE(at_bound);
    EXPECT_EQ(at_bound->encode_canonical().size(), 4096u);
    EXPECT_EQ(path_with_wide_types(2).error(),
              CheckedFsError::unsupported(PlatformCapability::PathEquivalence, "durable path exceeds 4 KiB"));
}

TEST(CatalogPath, StoredPathsAreRevalidated) {
    // Assembles the stored map by hand, with the canonical name as a separate argument, so a test
    // can store a name and canonical form that component() would never pair.
    const auto stored = [](std::string_view name, std::uint8_t mode, std::string_view canonical, DurableObjectIdentityV1 id) {
        return cbor::Cbor::map({{1, cbor::Cbor::bytes(Bytes(name.begin(), name.end()))},
                                {2, cbor::Cbor::integer(mode)},
                                {3, cbor::Cbor::bytes(Bytes(canonical.begin(), canonical.end()))},
                                {4, id.to_cbor()}});
    };
    const auto path_of = [](std::vector<cbor::Cbor> components) {
        return cbor::Cbor::map({{1, cbor::Cbor::array(std::move(components))}});
    };
    const auto good = decode_path(path_of({stored("Merge", 1, "merge", linux_identity(1))}));
    ASSERT_TRUE(good);
    EXPECT_EQ(good->components().front().canonical_name, "merge");
    const ProtocolCodecErrorV1 invalid = ProtocolCodecErrorV1::invalid("invalid durable path");
    // Mode 1 requires the folded form, so an unfolded canonical name is refused even though it
    // equals the raw name.
    EXPECT_EQ(decode_path(path_of({stored("Merge", 1, "Merge", linux_identity(1))})).error(), invalid);
    // The canonical name is the correct folded one here, leaving the mode value 2 as the reason
    // for refusal.
    EXPECT_EQ(decode_path(path_of({stored("Merge", 2, "merge", linux_identity(1))})).error(), invalid);
    // Mixed profiles and an empty list get separate errors from try_new, but decoding reports the
    // same invalid-path error for both.
    EXPECT_EQ(decode_path(path_of({stored("a", 0, "a", linux_identity(1)), stored("b", 0, "b", mac_identity())})).error(),
              invalid);
    EXPECT_EQ(decode_path(path_of({})).error(), invalid);
}

TEST(CatalogPath, LiveMaterialCarriesTheInvocationFacts) {
    // The paths built here differ only in the rename domain byte, so unequal digest material shows
    // that this byte is included.
    const auto live = [](std::uint8_t domain) {
        std::vector<CanonicalComponent> components;
        components.push_back(CanonicalComponent::try_bound(AsciiComponent::parse("qvt").value(), 0, linux_identity(1),
                                                           Bytes{1}, Bytes{domain})
                                 .value());
        return CanonicalPathIdentityV1::make(std::move(components)).value();
    };
    EXPECT_NE(live(1).fresh_digest_material(), live(2).fresh_digest_material());
    // Kept in a named local so that both iterators below come from one buffer.
    const Bytes material = live(1).fresh_digest_material();
    // The domain is framed with its NUL: length 27.
    EXPECT_EQ(Bytes(material.begin(), material.begin() + 8), (Bytes{0, 0, 0, 0, 0, 0, 0, 27}));
    EXPECT_EQ(CanonicalPathIdentityV1::make({}).error(),
              CheckedFsError::unsupported(PlatformCapability::PathEquivalence, "canonical path identity is empty"));
}

TEST(CatalogSlots, NamesOfRowsAndSlots) {
    Digest32 digest{};
    // Yields 1, 9, 17 and so on up to 249, which fits a byte. All 32 values differ, so swapped
    // bytes or nibbles show up; the first three print as 010911.
    for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<std::uint8_t>(i * 8 + 1);
    const std::string hex = action_digest_hex(digest);
    EXPECT_EQ(hex.substr(0, 6), "010911");
    EXPECT_EQ(root_entry_name(digest), "action-" + hex + "-v1");
    EXPECT_EQ(root_entry_name(InfrastructureSlotV1::RetiredActionsDescriptor), "retired-actions-descriptor-v1");
    EXPECT_EQ(action_slot_name(FixedActionSlotV1::Reservation, digest), "action-" + hex + "-reservation-v1");
    // Ordinals are zero-padded to two digits, so 3 becomes 03.
    EXPECT_EQ(action_slot_name(OrdinalSlotV1{OrdinalSlotKindV1::RetiredBootstrapMarker, 3}, digest),
              "action-" + hex + "-retired-bootstrap-marker-03-v1");
    EXPECT_EQ(action_slot_name(OrdinalSlotV1{OrdinalSlotKindV1::BootstrapIntentActive, 0}, digest),
              "action-" + hex + "-bootstrap-intent-active-00-v1");
    EXPECT_EQ(action_slot_name(OrdinalSlotV1{OrdinalSlotKindV1::BarrierIntentRetired, 99}, digest),
              "action-" + hex + "-barrier-intent-retired-99-v1");
    // Ordinal 100 widens to three digits instead of being cut: 7 for "action-", 64 hex digits, 29
    // for the slot name with its leading hyphen, 4 for "-100" and 3 for "-v1" make 107.
    EXPECT_EQ(action_slot_name(OrdinalSlotV1{OrdinalSlotKindV1::RetiredRoamingAnchorAlias, 100}, digest).size(), 107u);
    const auto parsed = parse_action_digest(hex);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, digest);
}

TEST(CatalogSlots, ClassifierIsTotal) {
    const std::string hex(64, 'a');
    using K = RowClassKind;
    using D = ReservedRowDetailV1;
    // In this table a detail accompanies Reserved rows, and a slot accompanies Infrastructure,
    // AdmissionTransient and Retirement rows. Action and Foreign rows expect neither.
    struct Case {
        std::string name;
        K kind;
        std::optional<D> detail = std::nullopt;
        std::optional<InfrastructureSlotV1> slot = std::nullopt;
    };
    // Precedence matters. Fixed names such as action-admission-active-v1 match as slots and are
    // not judged as bad digests. Both overlong names have 256 bytes, but only the one starting
    // with "action-" is TooLong; the "zz" one stays Foreign. TooLong also wins over the absent
    // version suffix. Matching is case-sensitive, so a capital C makes a name Foreign.
    const Case cases[] = {
        {"action-" + hex + "-v1", K::Action},
        {"action-" + std::string(63, 'a') + "A-v1", K::Reserved, D::DigestHex},
        {"action-" + std::string(63, 'a') + "-v1", K::Reserved, D::DigestLength},
        {"action-" + std::string(65, 'a') + "-v1", K::Reserved, D::DigestLength},
        {"action-" + hex, K::Reserved, D::VersionSuffix},
        {"action-", K::Reserved, D::VersionSuffix},
        {"action-admission-active-v1", K::Infrastructure, std::nullopt, InfrastructureSlotV1::ActionAdmissionActive},
        {"action-admission-scratch-v1", K::AdmissionTransient, std::nullopt, InfrastructureSlotV1::ActionAdmissionScratch},
        {"action-admission-staging-v1", K::AdmissionTransient, std::nullopt, InfrastructureSlotV1::ActionAdmissionStaging},
        {"action-admission-active-v1x", K::Reserved, D::VersionSuffix},
        {"retired-actions-v1", K::Retirement, std::nullopt, InfrastructureSlotV1::RetiredActions},
        {"catalog-bootstrap-retired-v1", K::Retirement, std::nullopt, InfrastructureSlotV1::CatalogBootstrapRetired},
        {"retired-actions-descriptor-v1", K::Infrastructure, std::nullopt, InfrastructureSlotV1::RetiredActionsDescriptor},
        {"catalog-format-v1", K::Infrastructure, std::nullopt, InfrastructureSlotV1::CatalogFormat},
        {"catalog-format-v2", K::Reserved, D::VersionSuffix},
        {"retired-actions-v12", K::Reserved, D::VersionSuffix},
        {"retired-actionsx", K::Reserved, D::Unversioned},
        {"catalog-format.old", K::Reserved, D::Unversioned},
        {"catalog-anchor-a", K::Reserved, D::Unversioned},
        {"action-" + std::string(249, 'a'), K::Reserved, D::TooLong},
        {"zz" + std::string(254, 'a'), K::Foreign},
        {"catalog-format\xc3", K::Reserved, D::NonAscii},
        {"notes", K::Foreign},
        {".", K::Foreign},
        {"", K::Foreign},
        {"Catalog-format-v1", K::Foreign},
    };
    for (const auto& c : cases) {
        const CatalogRootRowClassV1 got = CatalogRootRowClassV1::classify(c.name);
        EXPECT_EQ(got.kind, c.kind) << c.name;
        EXPECT_EQ(got.detail, c.detail) << c.name;
        EXPECT_EQ(got.slot, c.slot) << c.name;
        // The digest is compared only for Action rows, the one kind whose name contains it.
        if (c.kind == K::Action) {
            EXPECT_EQ(got.action, parse_action_digest(hex).value());
        }
    }
}

TEST(CatalogSlots, CensusSaturates) {
    // No initializer is given here, so the final count of 1 relies on the type zeroing its own
    // counters.
    CatalogRootRowCensusV1 census;
    census.counts[5] = UINT64_MAX;
    // A plain increment would wrap UINT64_MAX to 0; the counter must stay at its maximum. The
    // Action add then shows that a full counter does not block the others.
    census.add(RowClassKind::Foreign);
    census.add(RowClassKind::Action);
    EXPECT_EQ(census.counts[5], UINT64_MAX);
    EXPECT_EQ(census.counts[3], 1u);
}

}  // namespace
}  // namespace qvt::checked::catalog
