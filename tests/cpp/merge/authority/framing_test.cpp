/*
 * Pins the byte frames, number texts and SHA-256 digests that merge authority payloads are reduced
 * to. A payload becomes a yaml Value through payload_value, frame_value turns that Value into
 * bytes with kinds and lengths, and payload_hash or value_hash digests them. The golden cases fix
 * exact results, while later tests edit a payload and expect another digest, or reorder mapping
 * entries and expect the same one.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "base/hex.hpp"
#include "merge/authority/framing.hpp"
#include "merge/authority/payloads.hpp"
#include "support/hex.hpp"

namespace qvt::merge::authority {
namespace {

using yaml::Value;

std::string frame_hex(const Value& value) {
    std::vector<std::uint8_t> out;
    frame_value(value, out);
    return test::to_hex(out);
}

Value seq(std::vector<Value> items) {
    Value value = Value::sequence();
    value.items = std::move(items);
    return value;
}

// Holds the same two entries in either order of insertion, so a frame that depended on that order
// would give two results.
Value id_n_mapping(bool id_first) {
    Value value = Value::mapping();
    if (id_first) {
        value.add("id", Value::of_string("a"));
        value.add("n", Value::of_unsigned(7));
    } else {
        value.add("n", Value::of_unsigned(7));
        value.add("id", Value::of_string("a"));
    }
    return value;
}

// Eight zero bytes: the big-endian length or count that follows the kind byte when there is no
// content.
constexpr const char* kZero8 = "00 00 00 00 00 00 00 00";

TEST(FrameValue, GoldenFrames) {
    // A string, number, sequence or mapping frame opens with a kind byte and an eight-byte
    // big-endian length or count. A nested frame is preceded by nine bytes, 00 and then its own
    // length: 0a for key "n", as 1 + 8 + 1 = 10. Key "n" precedes "id" although i sorts before n,
    // because the shorter key goes first.
    const std::string id_n = std::string("05 00 00 00 00 00 00 00 02 ") +
                             // key "n", then 7
                             "00 00 00 00 00 00 00 00 0a 03 00 00 00 00 00 00 00 01 6e " +
                             "00 00 00 00 00 00 00 00 0a 02 00 00 00 00 00 00 00 01 37 " +
                             // key "id", then "a"
                             "00 00 00 00 00 00 00 00 0b 03 00 00 00 00 00 00 00 02 69 64 " +
                             "00 00 00 00 00 00 00 00 0a 03 00 00 00 00 00 00 00 01 61";
    struct Case {
        const char* name;
        Value value;
        std::string hex;
    };
    // Null and booleans carry no length. A unit variant is framed as the plain string of its name,
    // a variant with data as kind 06 with its tag. A tag that already starts with '!' gets no
    // second one, so "!x" stays 21 78, but a lone '!' does and becomes 21 21.
    const Case cases[] = {
        {"null", Value::null(), "00"},
        {"true", Value::of_bool(true), "01 01"},
        {"false", Value::of_bool(false), "01 00"},
        {"empty string", Value::of_string(""), std::string("03 ") + kZero8},
        {"empty sequence", Value::sequence(), std::string("04 ") + kZero8},
        {"empty mapping", Value::mapping(), std::string("05 ") + kZero8},
        {"sequence [true, null]", seq({Value::of_bool(true), Value::null()}),
         "04 00 00 00 00 00 00 00 02 00 00 00 00 00 00 00 00 02 01 01 00 00 00 00 00 00 00 00 01 00"},
        {"mapping id, n", id_n_mapping(true), id_n},
        {"mapping n, id", id_n_mapping(false), id_n},
        {"unit variant", payload_value(PreservationCursorPosition::backup_ref()),
         "03 00 00 00 00 00 00 00 09 42 61 63 6b 75 70 52 65 66"},
        // !Stash, then the phase's own frame with no length before it.
        {"variant with data", payload_value(PreservationCursorPosition::stash(v1::PreservationStashPhaseV1::Complete)),
         "06 00 00 00 00 00 00 00 06 21 53 74 61 73 68 03 00 00 00 00 00 00 00 08 63 6f 6d 70 6c 65 74 65"},
        {"stored tag with its '!'", Value::tagged("!x", Value::null()), "06 00 00 00 00 00 00 00 02 21 78 00"},
        {"tag '!'", Value::tagged("!", Value::null()), "06 00 00 00 00 00 00 00 02 21 21 00"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(frame_hex(c.value), c.hex) << c.name;
    }
    // Spaced hex takes three characters per byte less the last space, so 86 bytes make 257. The 86
    // are 9 for the mapping head, then 19, 19, 20 and 19 for the keys and values with their
    // nine-byte prefixes.
    EXPECT_EQ(id_n.size(), 86U * 3 - 1) << "the id/n mapping is 86 bytes";
}

TEST(FrameValue, DigestBytesAreASequenceOfNumbers) {
    base::Sha256Digest digest{};
    digest[0] = 7;
    std::vector<std::uint8_t> frame;
    // The first 28 bytes are the 9-byte sequence head, the 9-byte prefix of the first item and its
    // 10-byte frame, which holds 7 as decimal text (37) and not as a raw byte.
    frame_value(payload_value(digest), frame);
    // Count 32, then the nested frame of the number 7.
    EXPECT_EQ(test::to_hex(std::vector<std::uint8_t>(frame.begin(), frame.begin() + 28)),
              "04 00 00 00 00 00 00 00 20 00 00 00 00 00 00 00 00 0a 02 00 00 00 00 00 00 00 01 37");
}

TEST(FrameValue, NumberTexts) {
    struct Case {
        Value value;
        const char* text;
    };
    // Integers are bare digits, while the float 1.0 keeps its ".0" and so stays apart from the
    // integer 1. Floats change to an exponent between 1e15, still written out, and 1e16; on the
    // small side 0.001234 is plain and 1e-7 is not. Negative zero keeps its sign.
    const Case cases[] = {
        {Value::of_unsigned(0), "0"},
        {Value::of_unsigned(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
        {Value::of_signed(-1), "-1"},
        {Value::of_signed(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
        {Value::of_signed(5), "5"},
        {Value::of_float(1.0), "1.0"},
        {Value::of_float(0.5), "0.5"},
        {Value::of_float(1e16), "1e16"},
        {Value::of_float(1e15), "1000000000000000.0"},
        {Value::of_float(1e-7), "1e-7"},
        {Value::of_float(1.5e300), "1.5e300"},
        {Value::of_float(12.34), "12.34"},
        {Value::of_float(0.001234), "0.001234"},
        {Value::of_float(1.234e33), "1.234e33"},
        {Value::of_float(-2.5), "-2.5"},
        {Value::of_float(0.0), "0.0"},
        {Value::of_float(-0.0), "-0.0"},
        {Value::of_float(std::nan("")), ".nan"},
        {Value::of_float(std::numeric_limits<double>::infinity()), ".inf"},
        {Value::of_float(-std::numeric_limits<double>::infinity()), "-.inf"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(number_text(c.value), c.text);
    }
}

// ASSERT cannot be used in a function that returns a value, hence EXPECT. A failed result yields
// an empty string, so the caller's comparison fails too and the missing digest is not
// dereferenced.
std::string digest_hex(const model::Result<base::Sha256Digest>& digest) {
    EXPECT_TRUE(digest.has_value());
    return digest ? base::hex_lower(std::span<const std::uint8_t>(*digest)) : std::string();
}

// Each digest was taken with sha256sum over the domain text, 0x00 and the frame bytes written
// out by hand.
TEST(PayloadHash, GoldenDigests) {
    // These digests also depend on the domain text and its 0x00 separator, which the frame
    // comparisons above do not cover.
    EXPECT_EQ(digest_hex(payload_hash(Unit{})), "4c306a4d0d93f8091c89aba7a7bfcd6fff0e3cc9cd83b3af9f2f0daa39dd6f9f");
    EXPECT_EQ(digest_hex(payload_hash(true)), "a159a798265018e5e5ea18914aa9f0d717dfb52a64e6a48a6f1a5a9196441bd8");
    // {selected_root_manifest_sha256: "m", selected_root_lock_sha256: null}; the shorter key first.
    EXPECT_EQ(digest_hex(payload_hash(RollbackExhaustedPayload{"m", std::nullopt})),
              "5f47726fa2e9cfc9bbd369e0b4f65675427c62ab87aadd03cb149eb45b539c78");
}

// The mapping frame holds the entry count, here 2 against 1, so leaving out an absent optional
// would change the hash. A default-constructed payload therefore still lists both keys.
TEST(PayloadHash, AbsentOptionalIsAKeyWithNull) {
    Value with_null = Value::mapping();
    with_null.add("a", Value::of_string("x"));
    with_null.add("b", Value::null());
    Value without = Value::mapping();
    without.add("a", Value::of_string("x"));
    EXPECT_NE(frame_hex(with_null), frame_hex(without));
    EXPECT_EQ(payload_value(RollbackExhaustedPayload{}).entries.size(), 2U);
}

// Leaves the identity's merge heads and the drift's branches unset but fills other optional
// fields, so the edits below can go from absent to present and the other way.
ParticipantDriftPayload drift_payload() {
    ParticipantDriftPayload payload;
    payload.member_id = "mem_a";
    payload.identity.kind = v1::ParticipantDriftKind::HeadAdvanced;
    payload.identity.expected_branch = "main";
    payload.identity.live_branch = "main";
    payload.identity.expected_head = std::string(40, 'a');
    payload.identity.live_head = std::string(40, 'b');
    payload.identity.occurrence = 0;
    payload.drift.kind = v1::ParticipantDriftKind::HeadAdvanced;
    payload.drift.message = "head advanced";
    payload.drift.expected_head = std::string(40, 'a');
    payload.drift.live_head = std::string(40, 'b');
    return payload;
}

TEST(PayloadHash, EveryFieldOfAPayloadCounts) {
    const auto base = payload_hash(drift_payload());
    ASSERT_TRUE(base.has_value());
    using Edit = std::function<void(ParticipantDriftPayload&)>;
    // Each edit gets a fresh payload and touches one field, so a digest equal to the base points
    // at a field left out of the frame. Small changes count: the last digit of a commit id, or a
    // trailing space in the message.
    const std::pair<const char*, Edit> edits[] = {
        {"member_id", [](auto& p) { p.member_id = "mem_b"; }},
        {"identity.kind", [](auto& p) { p.identity.kind = v1::ParticipantDriftKind::HeadRewound; }},
        {"identity.expected_branch", [](auto& p) { p.identity.expected_branch = "mainx"; }},
        {"identity.live_branch absent", [](auto& p) { p.identity.live_branch.reset(); }},
        {"identity.expected_head one digit", [](auto& p) { p.identity.expected_head->back() = 'c'; }},
        {"identity.live_head", [](auto& p) { p.identity.live_head = std::string(40, 'c'); }},
        {"identity.expected_merge_head present", [](auto& p) { p.identity.expected_merge_head = ""; }},
        {"identity.live_merge_head present", [](auto& p) { p.identity.live_merge_head = "x"; }},
        {"identity.occurrence", [](auto& p) { p.identity.occurrence = 1; }},
        {"drift.kind", [](auto& p) { p.drift.kind = v1::ParticipantDriftKind::BranchChanged; }},
        {"drift.message", [](auto& p) { p.drift.message = "head advanced "; }},
        {"drift.expected_branch", [](auto& p) { p.drift.expected_branch = "main"; }},
        {"drift.live_head", [](auto& p) { p.drift.live_head.reset(); }},
    };
    for (const auto& [name, edit] : edits) {
        ParticipantDriftPayload changed = drift_payload();
        edit(changed);
        const auto digest = payload_hash(changed);
        ASSERT_TRUE(digest.has_value()) << name;
        EXPECT_NE(*digest, *base) << name;
    }
    // The payload is built anew here, which shows that the differences above come from the edits
    // and not from something that varies per call.
    EXPECT_EQ(*payload_hash(drift_payload()), *base) << "the same payload hashes the same";
}

TEST(PayloadHash, RecordHashFollowsEveryFieldButNotKeyOrder) {
    v1::MergeOperationRecordV1 record;
    record.workspace_id = "ws";
    record.merge_id = "m";
    const auto base = payload_hash(record);
    v1::MergeOperationRecordV1 changed = record;
    changed.operation_id = "op";
    EXPECT_NE(*payload_hash(changed), *base);
    // The same value with its top-level entries reversed frames the same.
    Value value = record.serialize();
    // Only the top level is reversed; nested mappings keep their order. The comparison also ties a
    // record's payload_hash to the value_hash of its serialized form.
    Value reversed = value;
    std::reverse(reversed.entries.begin(), reversed.entries.end());
    EXPECT_EQ(*value_hash(reversed), *base);
}

TEST(PayloadHash, AggregateProjectionCoversTheFourParts) {
    RollbackAggregatePosition position;
    position.kind = RollbackAggregatePosition::Kind::BetweenParticipants;
    position.member_id = "mem_a";
    auto a = RollbackAggregatePayload::with_projection(position, {"mem_b"}, false, std::nullopt);
    // Differs from the first in the flag alone, so unequal digests show that the flag is part of
    // the projection.
    auto b = RollbackAggregatePayload::with_projection(position, {"mem_b"}, true, std::nullopt);
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->projection_sha256, b->projection_sha256);
    Value projection = Value::sequence();
    // Sequence items have no keys, so their order is part of the hash and the absent fourth part
    // must hold its place as a null.
    projection.items = {payload_value(position), seq({Value::of_string("mem_b")}), Value::of_bool(false), Value::null()};
    EXPECT_EQ(a->projection_sha256, *value_hash(projection));
}

}  // namespace
}  // namespace qvt::merge::authority
