// The ownership marker of a staged managed component: golden bytes and a decoder that accepts
// nothing but the canonical bytes of a bound marker.

#include <gtest/gtest.h>

#include "base/hex.hpp"
#include "checked/catalog/ownership_marker.hpp"
#include "cpp/checked/catalog_support.hpp"

namespace qvt::checked::catalog {
namespace {

using test_support::edited;
using test_support::filled;
using test_support::golden;
using test_support::invalid;

// A literal that parse refuses throws here through value(), so a mistyped name ends the test
// instead of reaching a marker.
AsciiComponent name(std::string_view text) { return AsciiComponent::parse(text).value(); }

std::string staging_text() {
    // Thirty-two rounds of two digits give 64 hex digits, the length of a 32-byte value written
    // out.
    std::string hex;
    for (int i = 0; i < 32; ++i) hex += "ab";
    return "qvt-bootstrap-" + hex + "-00-staging-v1";
}

// Callers vary the token and the repeated name alone. The four digests are filled with different
// bytes, so swapping two of them would change the encoding, and the ordinals 1, 0, 2 are what the
// edits of "0501", "0600" and "0702" in the refusal test look for.
CodecResult<OwnershipMarkerV1> marker_with(const Digest32& token, std::string_view repeated) {
    return OwnershipMarkerV1::from_fields(filled(0x41), filled(0x42), filled(0x43), filled(0x44), 1, 0, 2, name("merge"),
                                          name(staging_text()), name(repeated), token);
}

TEST(OwnershipMarker, GoldenBytesRoundTrip) {
    const auto marker = marker_with(filled(0x45), "merge");
    ASSERT_TRUE(marker);
    const Bytes bytes = golden("ownership_marker");
    // Compared as hex so that a mismatch prints readable digits.
    EXPECT_EQ(base::hex_lower(marker->encode_canonical()), base::hex_lower(bytes));
    const auto read = read_ownership_marker(memory_reader(bytes));
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, *marker);
}

TEST(OwnershipMarker, ConstructorRefusesAZeroTokenOrDifferingNames) {
    EXPECT_EQ(marker_with(Digest32{}, "merge").error(), invalid("invalid ownership marker binding"));
    // The names differ only in the case of one letter, so the comparison has to be case-sensitive.
    EXPECT_EQ(marker_with(filled(0x45), "Merge").error(), invalid("invalid ownership marker binding"));
}

TEST(OwnershipMarker, DecoderRefusals) {
    const Bytes good = golden("ownership_marker");
    const std::string id = base::hex_lower(marker_with(filled(0x45), "merge")->marker_id);
    Bytes trailing = good;
    trailing.push_back(0);
    Bytes flipped = good;
    flipped.back() ^= 0x01;
    // The CBOR map header goes from twelve entries (ac) to thirteen (ad), and the two bytes
    // appended below are key 13 with value 0. The count stays true to the content, so the refusal
    // is about the binding and not the encoding.
    Bytes extra_key = edited(good, "ac01", "ad01");
    extra_key.push_back(0x0d);
    extra_key.push_back(0x00);
    struct Case {
        const char* name;
        Bytes bytes;
        ProtocolCodecErrorV1 error;
    };
    // Most edits keep the rest of the marker well formed, so that the expected refusal names one
    // check. "05180106" spells the value 1 as 18 01 where 01 is enough; "0600050107" swaps the
    // entries of keys 5 and 6; "0520" is CBOR's -1. The 31-byte case shortens the length from 58
    // 20 to 58 1f and drops one byte, two digits.
    const Case cases[] = {
        {"trailing byte", trailing, invalid("invalid ownership marker encoding")},
        {"garbage", Bytes(4096, 0xff), invalid("invalid ownership marker encoding")},
        {"non-shortest integer", edited(good, "050106", "05180106"), invalid("invalid ownership marker encoding")},
        {"keys out of order", edited(good, "0501060007", "0600050107"), invalid("ownership marker binding mismatch")},
        {"thirteenth key", extra_key, invalid("ownership marker binding mismatch")},
        {"flipped id", flipped, invalid("ownership marker binding mismatch")},
        {"differing repeated name", edited(good, "0a456d65726765", "0a454d65726765"), invalid("invalid ownership marker binding")},
        {"bootstrap ordinal 8", edited(good, "0501", "0508"), invalid("invalid bootstrap ordinal")},
        {"bootstrap ordinal -1", edited(good, "0501", "0520"), invalid("invalid unsigned integer")},
        {"local ordinal 8", edited(good, "0600", "0608"), invalid("invalid local component ordinal")},
        {"global ordinal 8", edited(good, "0702", "0708"), invalid("invalid global component ordinal")},
        {"31-byte intent id", edited(good, "045820" + std::string(64, '4'), "04581f" + std::string(62, '4')),
         invalid("invalid fixed-size byte field")},
        {"ordinal as bytes", edited(good, "0501", "0541ff"), invalid("invalid ownership marker shape")},
        {"name with a slash", edited(good, "08456d65726765", "08456d652f6765"), invalid("invalid ASCII protocol component")},
    };
    for (const auto& c : cases) {
        const auto decoded = OwnershipMarkerV1::decode_record(c.bytes);
        ASSERT_FALSE(decoded) << c.name;
        EXPECT_EQ(decoded.error(), c.error) << c.name;
    }
    // One byte over the bound is answered with Oversize and the bound, although zeros are no
    // marker either: length is judged before content.
    EXPECT_EQ(read_ownership_marker(memory_reader(Bytes(marker_bound + 1, 0))).error(),
              ProtocolCodecErrorV1{ProtocolCodecErrorV1::Oversize{marker_bound}});
}

}  // namespace
}  // namespace qvt::checked::catalog
