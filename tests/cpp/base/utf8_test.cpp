/*
 * Runs the UTF-8 helpers over small tables of hand-written byte strings. utf8_error and valid_utf8
 * are checked over whole strings, decode_utf8 one sequence at a time from a given position, and
 * the two lossy functions by the exact text they return. The lossy tests also feed their output
 * back into the validators, so a change there can make these tests fail too. Failures stream the
 * input bytes, which identifies the row.
 */
#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

namespace qvt::base {
namespace {

struct Case {
    // A string built from a plain literal ends at its first NUL, so the row with an embedded NUL
    // passes the length 3 explicitly.
    std::string bytes;
    // Empty when the whole string is well formed. Otherwise the index is where the bad sequence
    // starts and the byte count leaves out the byte that broke it: e2 82 followed by x gives 2
    // bytes from index 0.
    std::optional<std::string> error;
};

TEST(Utf8Error, NamesTheFirstBadSequence) {
    const Case cases[] = {
        {"", std::nullopt},
        {"plain ascii", std::nullopt},
        {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", std::nullopt},  // é € 😀
        {"\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"ab\xc0\xaf", "invalid utf-8 sequence of 1 bytes from index 2"},     // overlong
        {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},   // surrogate
        {"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // above U+10FFFF
        {"\xe2\x82x", "invalid utf-8 sequence of 2 bytes from index 0"},
        {"a\xe2\x82", "incomplete utf-8 byte sequence from index 1"},
        {"\xf0\x9f\x98", "incomplete utf-8 byte sequence from index 0"},
        {std::string("a\0b", 3), std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(utf8_error(c.bytes), c.error) << c.bytes;
        EXPECT_EQ(valid_utf8(c.bytes), !c.error.has_value()) << c.bytes;
    }
}

TEST(DecodeUtf8, GivesTheCodePointOrHowFarTheSequenceGot) {
    using Status = Utf8Sequence::Status;
    struct DecodeCase {
        std::string bytes;
        std::size_t position;
        Status status;
        // For a bad sequence this counts the bytes that still fitted: f0 9f 98 followed by x gives
        // 3, while a lead byte that can never start a sequence gives 1.
        std::size_t length;
        char32_t code_point;
    };
    const DecodeCase cases[] = {
        {"a", 0, Status::Valid, 1, U'a'},
        {"x\xc3\xa9", 1, Status::Valid, 2, U'\u00e9'},
        {"\xe2\x82\xac", 0, Status::Valid, 3, U'\u20ac'},
        {"\xf0\x9f\x98\x80", 0, Status::Valid, 4, U'\U0001f600'},
        {"\xf4\x8f\xbf\xbf", 0, Status::Valid, 4, U'\U0010ffff'},
        {"\xef\xbf\xbd", 0, Status::Valid, 3, U'\ufffd'},
        {"\xc1\xbf", 0, Status::Invalid, 1, 0},       // overlong lead
        {"\xe0\x9f\xbf", 0, Status::Invalid, 1, 0},  // overlong three-byte form
        {"\xf0\x8f\xbf\xbf", 0, Status::Invalid, 1, 0},
        {"\xf5\x80\x80\x80", 0, Status::Invalid, 1, 0},
        {"\xf0\x9f\x98x", 0, Status::Invalid, 3, 0},
        {"\xbf", 0, Status::Invalid, 1, 0},
        {"\xf0\x9f", 0, Status::Incomplete, 2, 0},
        {"\xe0", 0, Status::Incomplete, 1, 0},
    };
    for (const DecodeCase& c : cases) {
        const Utf8Sequence sequence = decode_utf8(c.bytes, c.position);
        EXPECT_EQ(sequence.status, c.status) << c.bytes;
        EXPECT_EQ(sequence.length, c.length) << c.bytes;
        // The code point has a meaning only for a valid sequence; the other rows hold 0 as filler.
        if (c.status == Status::Valid) {
            EXPECT_EQ(sequence.code_point, c.code_point) << c.bytes;
        }
    }
}

TEST(LossyUtf8, ReplacesEachOffendingByte) {
    // A hex escape in a literal swallows any hex digits after it, so the byte following one is
    // spelled with a character such as - or (.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        {"a\xff-", "a\xef\xbf\xbd-"},
        // A truncated sequence: each of its bytes is replaced on its own.
        {"\xe2\x82", "\xef\xbf\xbd\xef\xbf\xbd"},
        // The byte that breaks a sequence starts over and survives when it is valid.
        {"\xe2(", "\xef\xbf\xbd("},
        {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
        {"\xc0\xaf\xf0\x9f\x98\x80", "\xef\xbf\xbd\xef\xbf\xbd\xf0\x9f\x98\x80"},
    };
    for (const auto& [bytes, expected] : cases) {
        EXPECT_EQ(lossy_utf8(bytes), expected) << bytes;
        EXPECT_TRUE(valid_utf8(lossy_utf8(bytes))) << bytes;
    }
}

// Differs from lossy_utf8 on truncated input: e2 82 becomes one replacement character here and two
// there.
TEST(Utf8Lossy, ReplacesEachMaximalBadSubsequenceOnce) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
        {"real\xff", "real\uFFFD"},
        {"\x80\x80", "\uFFFD\uFFFD"},
        {"ab\xc0\xaf", "ab\uFFFD\uFFFD"},                   // an overlong form is two bad bytes
        {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},           // a surrogate
        {"\xe2\x82x", "\uFFFDx"},                           // a truncated sequence is one
        {"a\xf0\x9f\x98", "a\uFFFD"},                       // also at the end
        {"\xf4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& [bytes, text] : cases) {
        EXPECT_EQ(lossy_utf8_by_sequence(bytes), text) << bytes;
        EXPECT_EQ(utf8_error(lossy_utf8_by_sequence(bytes)), std::nullopt) << bytes;
    }
}

}  // namespace
}  // namespace qvt::base
