// Checked action identity and managed-parent requests: the framed streams behind the owner
// binding and the action digest, the workspace identifier rules, and request validation order.

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "base/sha256.hpp"
#include "checked/control/identity.hpp"

namespace qvt::checked::control {
namespace {

using filesystem::PlatformCapability;

// Writes the most significant byte first: 14 becomes seven zero bytes and then 0e. The shift is
// signed on purpose of the loop, which ends when it reaches -8; an unsigned shift would wrap round
// and never be below zero.
void append_u64(Bytes& out, std::uint64_t v) {
    for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}
// Appends the bare characters with no length and no terminator. Callers write the length
// themselves wherever the layout has one.
void append_text(Bytes& out, std::string_view t) { out.insert(out.end(), t.begin(), t.end()); }

Digest32 hash(const Bytes& bytes) { return base::sha256(bytes).value(); }

// The merge-start streams written out byte by byte from their published layout.
Digest32 expected_owner_binding(std::string_view id) {
    // The stream is spelled out here without the production framing code, so an error in that code
    // cannot cancel itself out in the expected value.
    Bytes s;
    append_text(s, "qvt-checked-owner-v1");
    // A zero byte ends the domain text, four header bytes follow, and the last 00 is already the
    // index of the first field. The 02 in the header agrees with the two fields written below.
    s.insert(s.end(), {0x00, 0x01, 0x00, 0x00, 0x02, 0x00});
    // Each field is an index byte, an eight-byte length and then the content. For "ws_alpha-1.b_c"
    // the length is 14.
    append_u64(s, id.size());
    append_text(s, id);
    s.push_back(0x01);
    append_u64(s, 1);
    s.push_back(0x00);
    return hash(s);
}

Digest32 expected_merge_start_digest(const Digest32& owner) {
    Bytes s;
    append_text(s, "qvt-checked-action-v1");
    // Same framing as the owner stream, with 07 for the fields 0 to 6. The final 00 is the index
    // of field 0, which holds the 32-byte owner binding.
    s.insert(s.end(), {0x00, 0x01, 0x00, 0x00, 0x07, 0x00});
    append_u64(s, 32);
    s.insert(s.end(), owner.begin(), owner.end());
    // Pairs of field index and one-byte value. The 0x00 in field 3 marks an absent component list,
    // and the 0x05 in field 6 is the purpose set.
    const std::array<std::pair<std::uint8_t, std::uint8_t>, 6> rest = {
        {{1, 0x03}, {2, 0x00}, {3, 0x00}, {4, 0x00}, {5, 0x00}, {6, 0x05}}};
    for (auto [index, value] : rest) {
        s.push_back(index);
        append_u64(s, 1);
        s.push_back(value);
    }
    return hash(s);
}

TEST(CheckedActionIdentity, MergeStartMatchesItsPublishedStreams) {
    // The id mixes letters, a digit and all three permitted punctuation marks, and the same text
    // is passed to the expected stream.
    auto action = CheckedManagedActionV1::for_merge_start("ws_alpha-1.b_c").value();
    const auto owner = expected_owner_binding("ws_alpha-1.b_c");
    EXPECT_EQ(action.request.owner_binding, owner);
    EXPECT_EQ(action.request.kind, CheckedActionKind::ParentOnly);
    EXPECT_EQ(action.request.purposes, 5);
    EXPECT_FALSE(action.request.target_components || action.request.source_state || action.request.goal_state);
    EXPECT_EQ(action_digest(action.request), expected_merge_start_digest(owner));
    EXPECT_EQ(action.parents, ManagedParentBootstrapRequest::for_merge_start());
}

TEST(CheckedActionIdentity, WorkspaceIdentifierRules) {
    // 3 + 252 = 255 characters is the longest accepted id; the case with one more letter has 256
    // and is refused.
    const std::string longest = "ws_" + std::string(252, 'a');
    struct Case {
        std::string id;
        bool accepted;
    };
    // After the prefix, nothing, "." and ".." are refused, while "..." is an ordinary name. The
    // last case passes its length 6 explicitly, because a plain literal would end at the zero byte
    // and become the valid id "ws_a".
    const Case cases[] = {
        {"ws_", false}, {"ws_.", false}, {"ws_..", false}, {"ws_a", true}, {"ws_...", true},
        {"ws_a1.-_Z", true}, {longest, true}, {longest + "a", false}, {"ws_a b", false}, {"ws_a/b", false},
        {"ws_\xc3\xa9", false}, {"WS_abc", false}, {"xs_abc", false}, {std::string("ws_a\0b", 6), false},
    };
    for (const auto& c : cases) {
        auto result = CheckedManagedActionV1::for_merge_start(c.id);
        EXPECT_EQ(result.has_value(), c.accepted) << c.id;
        // The check of result keeps error() from being read when an id that should be refused was
        // accepted. The expectation above has reported that case already.
        if (!c.accepted && !result) {
            EXPECT_EQ(result.error(), CheckedFsError::ambiguous("checked action identity", "workspace ID")) << c.id;
        }
    }
}

TEST(CheckedActionIdentity, EqualRequestsShareOneNameAndOneByteSeparatesThem) {
    auto a = CheckedManagedActionV1::for_merge_start("ws_one").value();
    auto b = CheckedManagedActionV1::for_merge_start("ws_one").value();
    // "ws_onf" has the same length as "ws_one", so only the content of the id field differs. The
    // change reaches the action digest through the owner binding.
    auto c = CheckedManagedActionV1::for_merge_start("ws_onf").value();
    EXPECT_EQ(action_digest_material(a.request), action_digest_material(b.request));
    EXPECT_NE(a.request.owner_binding, c.request.owner_binding);
    EXPECT_NE(action_digest(a.request), action_digest(c.request));
}

TEST(CheckedActionIdentity, AbsentListAndEmptyListFrameDifferently) {
    CheckedActionRequestV1 absent;
    CheckedActionRequestV1 empty;
    empty.target_components = std::vector<std::string>{};
    const auto a = action_digest_material(absent);
    const auto e = action_digest_material(empty);
    // Field 3 follows the 22 domain bytes, the 4 header bytes and fields 0 to 2 (41 + 10 + 10).
    const std::size_t at = 22 + 4 + 41 + 10 + 10;
    // Needed before the slices below, which would otherwise run past the end of a stream that came
    // out too short.
    ASSERT_GT(e.size(), at + 12);
    EXPECT_EQ(Bytes(a.begin() + at, a.begin() + at + 10), (Bytes{3, 0, 0, 0, 0, 0, 0, 0, 1, 0x00}));
    // An empty list has three content bytes, a 01 for present and two zeros, where an absent list
    // has the single byte 00. The digests can therefore never rest on the same stream for both.
    EXPECT_EQ(Bytes(e.begin() + at, e.begin() + at + 12), (Bytes{3, 0, 0, 0, 0, 0, 0, 0, 3, 0x01, 0x00, 0x00}));
    EXPECT_NE(action_digest(absent), action_digest(empty));
}

TEST(CheckedActionIdentity, ParentRequestRefusals) {
    CheckedActionOwnerV1 owner{CheckedActionOwnerV1::Workspace{"ws_x"}, 0};
    auto with_prerequisite = ManagedParentBootstrapRequest::for_merge_start();
    // A merge-start request has tag 0. Changing only the tag leaves its purposes valid, so the
    // refusal is about the authority and the workspace owner.
    with_prerequisite.prerequisite.tag = 2;
    EXPECT_EQ(CheckedManagedActionV1::parent_only(owner, with_prerequisite).error(),
              CheckedFsError::ambiguous("checked action identity", "managed-parent authority does not match its owner class"));
    EXPECT_EQ(CheckedManagedActionV1::parent_only(owner, ManagedParentBootstrapRequest{}).error(),
              CheckedFsError::ambiguous("checked action identity", "parent-only action has no purpose"));
    // The specs are added directly because from_purposes would refuse this combination.
    // purpose_bits does no such check and gives each of the four purposes its own bit, 15 in
    // total.
    ManagedParentBootstrapRequest all;
    for (auto p : {ManagedParentPurpose::MergeRecords, ManagedParentPurpose::MergeArchive,
                   ManagedParentPurpose::StashBundles, ManagedParentPurpose::ConfMarkers}) {
        all.specs.push_back(ManagedParentSpec::for_purpose(p));
    }
    EXPECT_EQ(purpose_bits(all), 15);
}

TEST(ManagedParentRequest, MergeStartAndValidationOrder) {
    const auto start = ManagedParentBootstrapRequest::for_merge_start();
    // Has to hold before the two specs are indexed below.
    ASSERT_EQ(start.specs.size(), 2u);
    EXPECT_EQ(start.specs[0].purpose, ManagedParentPurpose::MergeRecords);
    EXPECT_EQ(start.specs[0].components.size(), 2u);
    EXPECT_EQ(start.specs[0].components[1].text(), "merge");
    EXPECT_EQ(start.specs[1].purpose, ManagedParentPurpose::StashBundles);
    EXPECT_EQ(start.specs[1].components.size(), 3u);
    EXPECT_EQ(start.specs[1].components[2].text(), "bundles");
    EXPECT_EQ(start.prerequisite.tag, 0);
    EXPECT_EQ(ManagedParentSpec::for_purpose(ManagedParentPurpose::ConfMarkers).components[0].text(), "qvt.conf");

    using P = ManagedParentPurpose;
    const auto count_error = CheckedFsError::unsupported(PlatformCapability::ManagedParentBootstrap,
                                                         "managed-parent bootstrap requires 1..=8 declared purposes");
    const auto order_error = CheckedFsError::ambiguous("managed-parent bootstrap",
                                                       "managed-parent purposes must be unique and in canonical order");
    const auto owner_error =
        CheckedFsError::ambiguous("managed-parent request", "managed-parent purposes do not match their sealed owner");
    struct Case {
        std::vector<P> purposes;
        CheckedFsError error;
    };
    // The cases also fix the order of the checks. Nine equal purposes break both the count and the
    // uniqueness rule, and the count error wins. The pair MergeRecords and MergeArchive is unique
    // and in order, so it gets past those two checks and fails only on the owner's set.
    const Case cases[] = {
        {{}, count_error},
        {std::vector<P>(9, P::MergeRecords), count_error},
        {{P::StashBundles, P::MergeRecords}, order_error},
        {{P::MergeRecords, P::MergeRecords}, order_error},
        {{P::MergeRecords, P::MergeArchive}, owner_error},
        {{P::ConfMarkers}, owner_error},
    };
    for (const auto& c : cases) {
        auto result = ManagedParentBootstrapRequest::from_purposes(c.purposes);
        ASSERT_FALSE(result.has_value()) << c.purposes.size();
        EXPECT_EQ(result.error(), c.error);
    }
}

TEST(ManagedParentRequest, ObservationDepthBound) {
    auto identity = DurableObjectIdentityV1::linux_ext4(catalog::Uuid16{1}, 1, Bytes{1}).value();
    // Depth 8 is the last one accepted. The second call changes nothing but the depth, so 9 alone
    // causes the refusal.
    EXPECT_TRUE(ManagedParentObservationV1::make(ManagedParentPurpose::MergeRecords, 8, identity, 0, {}).has_value());
    EXPECT_EQ(ManagedParentObservationV1::make(ManagedParentPurpose::MergeRecords, 9, identity, 0, {}).error(),
              CheckedFsError::ambiguous("managed-parent preflight", "retained parent count exceeds the managed-parent bound"));
}

}  // namespace
}  // namespace qvt::checked::control
