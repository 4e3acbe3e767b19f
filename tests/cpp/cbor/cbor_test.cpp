/*
 * Exercises the CBOR reader and writer against hex tables, so that the accepted language and the
 * one canonical output form are both pinned. Canonical vectors run in both directions; separate
 * tables cover input that is accepted but rewritten, and input that is refused with a particular
 * error. dec reads one item from an offset and reports where it ended, while decode also demands
 * that nothing follows. Further tests bound nesting depth and processor time, and check the
 * half-precision conversions and the error texts.
 */
#include "cbor/cbor.hpp"
#include "cbor/detail/half.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cmath>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <vector>
#include "support/hex.hpp"

namespace qvt::cbor {
namespace {

using test::to_hex;
Bytes hex(std::string_view text) { return test::from_hex(text); }

using K = DecodeError::Kind;

// Passes the table's hex through the same formatter as the actual bytes, so the two sides differ
// only when the bytes do, not in spacing.
std::string spaced(std::string_view text) { return to_hex(hex(text)); }

// The one item of well-formed input; a refusal fails the test and reads as null.
Cbor decoded(std::string_view text) {
    auto value = decode(hex(text));
    // This is EXPECT and not ASSERT because ASSERT returns without a value and would not compile
    // here. The streamed error is evaluated only on failure, so error() is not called on a good
    // result.
    EXPECT_TRUE(value.has_value()) << text << ": " << value.error().display();
    return value ? std::move(*value) : Cbor::null();
}

std::string repeat(std::string_view part, std::size_t times) {
    std::string out;
    for (std::size_t n = 0; n < times; ++n) {
        out += part;
    }
    return out;
}

Cbor i(std::int64_t v) { return Cbor::integer(v); }
Cbor f(double v) { return Cbor::floating(v); }
Cbor t(std::string v) { return Cbor::text(std::move(v)); }
Cbor arr(Cbor::Array v) { return Cbor::array(std::move(v)); }
Cbor map(Cbor::Map v) { return Cbor::map(std::move(v)); }

constexpr std::int64_t int64_min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t int64_max = std::numeric_limits<std::int64_t>::max();

// Values the model holds, with their one canonical encoding (RFC 8949 Appendix A and the edge
// cases of the profile). Each row is checked both ways.
struct Vector {
    // Also becomes part of the generated test name, after characters other than letters and digits
    // are replaced.
    std::string name;
    Cbor value;
    std::string bytes;
};

std::vector<Vector> canonical_vectors() {
    Cbor::Array one_to_25;
    // Twenty-five elements are more than the 23 a head can carry in its first byte, so the array's
    // count needs a byte of its own: 98 19.
    for (std::int64_t n = 1; n <= 25; ++n) {
        one_to_25.push_back(i(n));
    }
    // Integers sit on both sides of each change of head width: 23 is 17, but 24 is 18 18. A
    // negative n is stored as -1 - n, so -25 carries 24 and becomes 38 18. Floats take the
    // narrowest width that holds them exactly: 1.5 fits a half, 65520.0 lies past the largest
    // half, 65504, and needs a single, and 1.1 needs a double.
    return {
        {"0", i(0), "00"},
        {"1", i(1), "01"},
        {"10", i(10), "0a"},
        {"23", i(23), "17"},
        {"24", i(24), "18 18"},
        {"25", i(25), "18 19"},
        {"100", i(100), "18 64"},
        {"255", i(255), "18 ff"},
        {"256", i(256), "19 01 00"},
        {"1000", i(1000), "19 03 e8"},
        {"65535", i(65535), "19 ff ff"},
        {"65536", i(65536), "1a 00 01 00 00"},
        {"1000000", i(1000000), "1a 00 0f 42 40"},
        {"2^32", i(4294967296), "1b 00 00 00 01 00 00 00 00"},
        {"1000000000000", i(1000000000000), "1b 00 00 00 e8 d4 a5 10 00"},
        {"int64 max", i(int64_max), "1b 7f ff ff ff ff ff ff ff"},
        {"-1", i(-1), "20"},
        {"-10", i(-10), "29"},
        {"-24", i(-24), "37"},
        {"-25", i(-25), "38 18"},
        {"-100", i(-100), "38 63"},
        {"-1000", i(-1000), "39 03 e7"},
        {"int64 min", i(int64_min), "3b 7f ff ff ff ff ff ff ff"},
        {"0.0", f(0.0), "f9 00 00"},
        {"-0.0", f(-0.0), "f9 80 00"},
        {"1.0", f(1.0), "f9 3c 00"},
        {"1.1", f(1.1), "fb 3f f1 99 99 99 99 99 9a"},
        {"1.5", f(1.5), "f9 3e 00"},
        {"65504.0", f(65504.0), "f9 7b ff"},
        {"65520.0", f(65520.0), "fa 47 7f f0 00"},
        {"100000.0", f(100000.0), "fa 47 c3 50 00"},
        {"float max", f(3.4028234663852886e+38), "fa 7f 7f ff ff"},
        {"1.0e+300", f(1.0e+300), "fb 7e 37 e4 3c 88 00 75 9c"},
        {"2^-24", f(5.960464477539063e-8), "f9 00 01"},
        {"2^-14", f(0.00006103515625), "f9 04 00"},
        {"-4.0", f(-4.0), "f9 c4 00"},
        {"-4.1", f(-4.1), "fb c0 10 66 66 66 66 66 66"},
        {"0.1", f(0.1), "fb 3f b9 99 99 99 99 99 9a"},
        {"1 + 2^-11 needs a single", f(1.0 + std::ldexp(1.0, -11)), "fa 3f 80 10 00"},
        {"infinity", f(HUGE_VAL), "f9 7c 00"},
        {"-infinity", f(-HUGE_VAL), "f9 fc 00"},
        {"false", Cbor::boolean(false), "f4"},
        {"true", Cbor::boolean(true), "f5"},
        {"null", Cbor::null(), "f6"},
        {"empty bytes", Cbor::bytes({}), "40"},
        {"bytes", Cbor::bytes({1, 2, 3, 4}), "44 01 02 03 04"},
        {"empty text", t(""), "60"},
        {"a", t("a"), "61 61"},
        {"IETF", t("IETF"), "64 49 45 54 46"},
        {"quote backslash", t("\"\\"), "62 22 5c"},
        {"u00fc", t("\u00fc"), "62 c3 bc"},
        {"u6c34", t("\u6c34"), "63 e6 b0 b4"},
        {"U00010151", t("\U00010151"), "64 f0 90 85 91"},
        {"24 byte text", t(std::string(24, 'x')), "78 18" + repeat(" 78", 24)},
        {"empty array", arr({}), "80"},
        {"[1,2,3]", arr({i(1), i(2), i(3)}), "83 01 02 03"},
        {"[1,[2,3],[4,5]]", arr({i(1), arr({i(2), i(3)}), arr({i(4), i(5)})}), "83 01 82 02 03 82 04 05"},
        {"[1..25]", arr(one_to_25),
         "98 19 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10 11 12 13 14 15 16 17 18 18 18 19"},
        {"empty map", map({}), "a0"},
        {"{1:2,3:4}", map({{1, i(2)}, {3, i(4)}}), "a2 01 02 03 04"},
        {"{1:[2,3]}", map({{1, arr({i(2), i(3)})}}), "a1 01 82 02 03"},
        {"[\"a\",{1:\"c\"}]", arr({t("a"), map({{1, t("c")}})}), "82 61 61 a1 01 61 63"},
        {"map key 24", map({{24, Cbor::null()}}), "a1 18 18 f6"},
    };
}

class CanonicalVectors : public testing::TestWithParam<Vector> {};

TEST_P(CanonicalVectors, EncodesToItsBytes) {
    // Comparing hex text rather than byte vectors makes a mismatch readable in the table's own
    // notation.
    EXPECT_EQ(to_hex(encode(GetParam().value)), spaced(GetParam().bytes));
}

TEST_P(CanonicalVectors, DecodesToItsValue) {
    const Bytes bytes = hex(GetParam().bytes);
    const auto decoded = dec(bytes, 0);
    // ASSERT leaves the test here, because the lines below dereference the result.
    ASSERT_TRUE(decoded.has_value()) << decoded.error().debug();
    EXPECT_EQ(decoded->value, GetParam().value);
    // next is the offset just after the item; a smaller value would mean that the reader stopped
    // early on a whole vector.
    EXPECT_EQ(decoded->next, bytes.size());
    // as_float gives a null pointer for a value that is not a float, so rows of other types skip
    // the bit comparison.
    if (const double* x = GetParam().value.as_float()) {
        // Compare the bit pattern: -0.0 == 0.0 would hide a lost sign.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(*decoded->value.as_float()), std::bit_cast<std::uint64_t>(*x));
    }
}

// GoogleTest wants parameter names that are unique and made of letters, digits and underscores.
// Other characters turn into underscores, so 1.5 becomes 1_5, and the row index keeps apart two
// names that would reduce to the same text.
INSTANTIATE_TEST_SUITE_P(Cbor, CanonicalVectors, testing::ValuesIn(canonical_vectors()),
                         [](const testing::TestParamInfo<Vector>& row) {
                             std::string name;
                             for (const char c : row.param.name) {
                                 // The cast matters because isalnum has undefined behaviour for a
                                 // negative char, which a byte above 0x7f is where char is signed.
                                 name += std::isalnum(static_cast<unsigned char>(c)) != 0 ? c : '_';
                             }
                             return name + "_" + std::to_string(row.index);
                         });

// Accepted, but not in the writer's form: the reader does not check float width or key order.
struct Reencoding {
    std::string input;
    std::string canonical;
};

// Each input is decoded and encoded again, and the result must be the canonical form. The double
// 1.5 shrinks to a half, keys 2 and 1 come out as 1 and 2, and a NaN loses its sign and payload.
// Only widths of floats are relaxed this way; an integer or length in a longer form than needed is
// refused.
TEST(CborReader, AcceptsNonCanonicalFloatWidthsAndKeyOrder) {
    const Reencoding cases[] = {
        {"fb 3f f8 00 00 00 00 00 00", "f9 3e 00"},
        {"fa 3f c0 00 00", "f9 3e 00"},
        {"fa 7f 80 00 00", "f9 7c 00"},
        {"fb 7f f0 00 00 00 00 00 00", "f9 7c 00"},
        {"fa ff 80 00 00", "f9 fc 00"},
        {"fb ff f0 00 00 00 00 00 00", "f9 fc 00"},
        {"f9 7e 01", "f9 7e 00"},
        {"fa 7f c0 00 00", "f9 7e 00"},
        {"fb 7f f8 00 00 00 00 00 01", "f9 7e 00"},
        {"f9 fe 00", "f9 7e 00"},
        {"a2 02 00 01 00", "a2 01 00 02 00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(to_hex(encode(decoded(c.input))), spaced(c.canonical));
    }
}

TEST(CborReader, KeepsMapPairsInInputOrder) {
    const Cbor value = decoded("a2 02 00 01 00");
    // Key 2 stays ahead of key 1 after reading. Sorting happens in encode alone, so a caller that
    // walks a decoded map must not expect ascending keys.
    EXPECT_EQ(value, map({{2, i(0)}, {1, i(0)}}));
}

TEST(CborReader, ReadsNanAsTheQuietPositiveNan) {
    // The inputs are a quiet NaN with a payload, a negative quiet NaN and a signalling NaN, whose
    // top fraction bit is clear.
    for (const char* input : {"f9 7e 01", "f9 fe 00", "f9 7c 01"}) {
        const Cbor value = decoded(input);
        ASSERT_NE(value.as_float(), nullptr);
        // A NaN is unequal even to itself, so only its bits can be compared.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(*value.as_float()), 0x7ff8000000000000U) << input;
    }
    EXPECT_TRUE(std::isnan(*decoded("fb 7f f8 00 00 00 00 00 01").as_float()));
}

struct Refusal {
    std::string input;
    DecodeError error;
};

TEST(CborReader, RefusesWhatTheModelCannotHold) {
    // The number in non_canonical_int is the head's raw argument, not the value of the item: 39 00
    // 17 reports 23, although the integer would be -24. For overflow, a negative item with
    // argument 2^63 would mean -1 - 2^63, one below the smallest 64-bit integer. A pair's value is
    // read before its key is judged, so a1 20 c0 00 reports the tag in the value and not the
    // negative key. Truncation rows with huge lengths must fail without the reader first reserving
    // that much.
    const Refusal cases[] = {
        // Truncation, including lengths that would ask for memory the input does not back.
        {"", DecodeError::truncated()},
        {"18", DecodeError::truncated()},
        {"19 01", DecodeError::truncated()},
        {"1b 00 00 00 00 01", DecodeError::truncated()},
        {"63 61 62", DecodeError::truncated()},
        {"5a ff ff ff ff", DecodeError::truncated()},
        {"5b ff ff ff ff ff ff ff ff", DecodeError::truncated()},
        {"7b ff ff ff ff ff ff ff ff", DecodeError::truncated()},
        {"9b 00 00 00 01 00 00 00 00", DecodeError::truncated()},
        {"bb 00 00 00 01 00 00 00 00", DecodeError::truncated()},
        {"82 01", DecodeError::truncated()},
        {"a1 01", DecodeError::truncated()},
        {"f9 00", DecodeError::truncated()},
        {"fa 00 00 00", DecodeError::truncated()},
        {"fb 00 00 00 00 00 00 00", DecodeError::truncated()},
        // Heads must be shortest, for every major type that has an argument.
        {"18 17", DecodeError::non_canonical_int(23)},
        {"18 00", DecodeError::non_canonical_int(0)},
        {"19 00 ff", DecodeError::non_canonical_int(255)},
        {"1a 00 00 ff ff", DecodeError::non_canonical_int(65535)},
        {"1b 00 00 00 00 ff ff ff ff", DecodeError::non_canonical_int(4294967295)},
        {"39 00 17", DecodeError::non_canonical_int(23)},
        {"58 00", DecodeError::non_canonical_int(0)},
        {"78 01 61", DecodeError::non_canonical_int(1)},
        {"98 01 01", DecodeError::non_canonical_int(1)},
        {"b8 00", DecodeError::non_canonical_int(0)},
        // Integers beyond 64 signed bits.
        {"1b 80 00 00 00 00 00 00 00", DecodeError::int_overflow()},
        {"1b ff ff ff ff ff ff ff ff", DecodeError::int_overflow()},
        {"3b 80 00 00 00 00 00 00 00", DecodeError::int_overflow()},
        {"3b ff ff ff ff ff ff ff ff", DecodeError::int_overflow()},
        // Reserved additional information and indefinite lengths.
        {"1c", DecodeError::unsupported_info(28)},
        {"3f", DecodeError::unsupported_info(31)},
        {"5f 41 01 ff", DecodeError::unsupported_info(31)},
        {"7f 61 61 ff", DecodeError::unsupported_info(31)},
        {"9f ff", DecodeError::unsupported_info(31)},
        {"bf ff", DecodeError::unsupported_info(31)},
        {"ff", DecodeError::unsupported_info(31)},
        // Tags.
        {"c0 74 32 30 31 33 2d 30 33 2d 32 31 54 32 30 3a 30 34 3a 30 30 5a", DecodeError::unsupported_major(6)},
        {"c1 1a 51 4b 67 b0", DecodeError::unsupported_major(6)},
        {"c2 49 01 00 00 00 00 00 00 00 00", DecodeError::unsupported_major(6)},
        {"d8 20 76 68 74 74 70 3a 2f 2f 77 77 77 2e 65 78 61 6d 70 6c 65 2e 63 6f 6d",
         DecodeError::unsupported_major(6)},
        // Simple values other than false, true and null.
        {"f7", DecodeError::unsupported_info(23)},
        {"e0", DecodeError::unsupported_info(0)},
        {"f0", DecodeError::unsupported_info(16)},
        {"f3", DecodeError::unsupported_info(19)},
        {"f8 20", DecodeError::unsupported_info(24)},
        {"f8 ff", DecodeError::unsupported_info(24)},
        {"fc", DecodeError::unsupported_info(28)},
        // Map keys: integers, not negative, no repeats; a bad value wins over a bad key.
        {"a1 61 61 01", DecodeError::non_integer_map_key()},
        {"a2 61 61 01 61 62 82 02 03", DecodeError::non_integer_map_key()},
        {"a1 f9 3c 00 01", DecodeError::non_integer_map_key()},
        {"a1 f6 01", DecodeError::non_integer_map_key()},
        {"a1 20 01", DecodeError::negative_map_key(-1)},
        {"a1 3b 7f ff ff ff ff ff ff ff 01", DecodeError::negative_map_key(int64_min)},
        {"a2 01 01 01 02", DecodeError::duplicate_map_key(1)},
        {"a3 01 01 02 02 01 03", DecodeError::duplicate_map_key(1)},
        {"a1 61 61 5a ff ff ff ff", DecodeError::truncated()},
        {"a1 20 c0 00", DecodeError::unsupported_major(6)},
        // An error deep inside is returned unchanged.
        {"83 01 82 02 f7 03", DecodeError::unsupported_info(23)},
        {"a1 01 a1 02 62 c3 28", DecodeError::invalid_utf8()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const Bytes bytes = hex(c.input);
        const auto decoded = dec(bytes, 0);
        // If the input is wrongly accepted, the message shows what it was read as, encoded again.
        ASSERT_FALSE(decoded.has_value()) << to_hex(encode(decoded->value));
        // The debug text comes first since it prints legibly; the comparison of the error objects
        // follows it.
        EXPECT_EQ(decoded.error().debug(), c.error.debug());
        EXPECT_EQ(decoded.error(), c.error);
    }
}

TEST(CborReader, ValidatesUtf8Strictly) {
    const char* invalid[] = {
        "c3 28",        // bad continuation
        "80",           // lone continuation
        "c3",           // sequence cut off by the end of the string
        "e6 b0",        // sequence cut off
        "c0 80",        // overlong NUL
        "c1 bf",        // overlong
        "e0 80 80",     // overlong three-byte
        "e0 9f bf",     // overlong U+07FF
        "f0 80 80 80",  // overlong four-byte
        "f0 8f bf bf",  // overlong U+FFFF
        "ed a0 80",     // surrogate U+D800
        "ed bf bf",     // surrogate U+DFFF
        "ed a0 80 ed b0 80",  // surrogate pair written as two sequences
        "f4 90 80 80",  // U+110000
        "f5 80 80 80",
        "f8 88 80 80 80",
        "fe",
        "ff",
        "e6 28 b4",  // bad third byte
        "f0 90 85 28",
    };
    for (const char* content : invalid) {
        SCOPED_TRACE(content);
        Bytes bytes = hex(content);
        Bytes item;
        // Major type 3 is a text string. The head announces the real byte count, so c3 28 becomes
        // 62 c3 28 and the reader gets past the length check to the UTF-8 check. A sequence cut
        // off by the end of the string must therefore be reported as bad UTF-8, not as truncated
        // input.
        head(item, 3, bytes.size());
        item.insert(item.end(), bytes.begin(), bytes.end());
        const auto decoded = dec(item, 0);
        ASSERT_FALSE(decoded.has_value());
        EXPECT_EQ(decoded.error(), DecodeError::invalid_utf8());
    }
    // These sit at the edges of the permitted ranges: c2 80 is the first two-byte form, ed 9f bf
    // and ee 80 80 lie directly below and above the surrogates, and f4 8f bf bf is U+10FFFF.
    const char* valid[] = {"00", "7f", "c2 80", "df bf", "e0 a0 80", "ed 9f bf", "ee 80 80", "ef bf bf",
                           "f0 90 80 80", "f4 8f bf bf"};
    for (const char* content : valid) {
        SCOPED_TRACE(content);
        Bytes bytes = hex(content);
        Bytes item;
        head(item, 3, bytes.size());
        item.insert(item.end(), bytes.begin(), bytes.end());
        const auto decoded = dec(item, 0);
        ASSERT_TRUE(decoded.has_value()) << decoded.error().debug();
        // Built from an iterator pair, so the content 00 is compared as a string of one NUL rather
        // than as an empty one.
        EXPECT_EQ(*decoded->value.as_text(), std::string(bytes.begin(), bytes.end()));
    }
}

// Writes the container head, then its tail, once per level. With levels 2, container a1 and tail
// 01 the result is a1 01 a1 01 00, which is {1: {1: 0}}; the tail supplies the key that a map
// needs before its value.
Bytes nested(std::size_t levels, std::uint8_t container, std::initializer_list<std::uint8_t> per_level_tail = {}) {
    Bytes bytes;
    for (std::size_t n = 0; n < levels; ++n) {
        bytes.push_back(container);
        bytes.insert(bytes.end(), per_level_tail);
    }
    // The innermost element is the integer 0. It completes the input, so a refusal comes from the
    // depth and not from truncation, and it is not itself a container level.
    bytes.push_back(0x00);
    return bytes;
}

// One level past the bound pins the exact limit, and 100000 levels would put a recursive reader
// without a limit at risk of exhausting its stack. Arrays and maps are both tried, as each must
// count towards the depth.
TEST(CborReader, BoundsNestingDepthInsteadOfOverflowingTheStack) {
    // One-element arrays and single-pair maps ({1: ...}) nested far beyond any real message.
    for (const std::size_t levels : {max_nesting_depth + 1, std::size_t{100000}}) {
        const auto arrays = dec(nested(levels, 0x81), 0);
        ASSERT_FALSE(arrays.has_value());
        EXPECT_EQ(arrays.error(), DecodeError::nesting_too_deep());
        const auto maps = dec(nested(levels, 0xa1, {0x01}), 0);
        ASSERT_FALSE(maps.has_value());
        EXPECT_EQ(maps.error(), DecodeError::nesting_too_deep());
    }
    // The whole-input entry point must pass on the same error as dec.
    const auto whole = decode(nested(100000, 0x81));
    ASSERT_FALSE(whole.has_value());
    EXPECT_EQ(whole.error(), DecodeError::nesting_too_deep());
}

TEST(CborReader, AcceptsNestingUpToTheBound) {
    // Exactly the bound must still be accepted; together with the refusal at one more level this
    // fixes the limit from both sides.
    const Bytes bytes = nested(max_nesting_depth, 0x81);
    const auto decoded = dec(bytes, 0);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().debug();
    // Encoding the result again also takes the writer through the full depth.
    EXPECT_EQ(encode(decoded->value), bytes);
    const Bytes maps = nested(max_nesting_depth, 0xa1, {0x01});
    ASSERT_TRUE(dec(maps, 0).has_value());
}

TEST(CborReader, DecStopsAfterOneItem) {
    const Bytes bytes = hex("00 00");
    const auto first = dec(bytes, 0);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->value, i(0));
    // The second 00 is left for the caller; decode refuses the same two bytes as trailing data.
    EXPECT_EQ(first->next, 1U);

    const Bytes sequence = hex("61 61 82 01 02 f6");
    std::size_t pos = 0;
    std::vector<Cbor> items;
    // Each item's next is the start of the following one, so the positions here run 0, 2, 5 and 6.
    // The loop ends only because next moves forward on every item read.
    while (pos < sequence.size()) {
        auto item = dec(sequence, pos);
        ASSERT_TRUE(item.has_value());
        pos = item->next;
        items.push_back(std::move(item->value));
    }
    EXPECT_EQ(items, (std::vector<Cbor>{t("a"), arr({i(1), i(2)}), Cbor::null()}));
    // A position at or beyond the end counts as truncated input, so a caller can pass such an
    // offset without checking it first.
    EXPECT_EQ(dec(sequence, sequence.size()).error(), DecodeError::truncated());
    EXPECT_EQ(dec(sequence, sequence.size() + 5).error(), DecodeError::truncated());
}

TEST(CborDecode, ReturnsTheErrorAndWritesNothing) {
    const struct {
        std::string input;
        std::string display;
    } cases[] = {
        {"", "truncated CBOR input"},
        {"00 00", "trailing bytes after top-level CBOR item"},
        {"a1 01 f6 00", "trailing bytes after top-level CBOR item"},
        {"c0 00", "unsupported major type 6"},
        {"bf ff", "unsupported additional-info 31"},
        {"18 17", "non-canonical integer encoding of 23"},
        {"81", "truncated CBOR input"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        // The reader must report a refusal through its return value alone, so anything it prints
        // to standard error is caught here.
        testing::internal::CaptureStderr();
        const auto result = decode(hex(c.input));
        // The capture has to end before the first ASSERT. An early return with it still open would
        // break the next capture, as GoogleTest allows only one at a time.
        const std::string written = testing::internal::GetCapturedStderr();
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().display(), c.display);
        EXPECT_EQ(written, "");
    }
    // Compares the error object as well, since the table above covers only its display text.
    EXPECT_EQ(decode(hex("00 00")).error(), DecodeError::trailing_bytes());
}

// Processor time of the calling process, in seconds: a loaded machine stretches wall time, not this.
double processor_seconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

// A map of `count` pairs {key: key}, its keys ascending or descending (the reader accepts both),
// with `last_key` in place of the final key when given.
Bytes wide_map(std::size_t count, bool descending, std::optional<std::int64_t> last_key = std::nullopt) {
    Bytes bytes;
    head(bytes, 5, count);
    for (std::size_t n = 0; n < count; ++n) {
        // Because n is less than count, the subtraction cannot wrap. With count 3 and descending
        // set, the keys are 2, 1, 0.
        auto key = static_cast<std::int64_t>(descending ? count - 1 - n : n);
        // A repeat placed in the last pair is found only after the reader has taken in all the
        // other keys, which makes it the costliest place for one. wide_map(3, true, 2) gives a3 02
        // 02 01 01 02 02.
        if (last_key && n + 1 == count) {
            key = *last_key;
        }
        // Major type 0 holds unsigned integers, so last_key must not be negative: the cast would
        // turn it into a huge argument instead of a negative key.
        head(bytes, 0, static_cast<std::uint64_t>(key));
        head(bytes, 0, static_cast<std::uint64_t>(key));
    }
    return bytes;
}

// `inner` wrapped in `levels` one-element arrays.
Bytes in_arrays(Bytes inner, std::size_t levels) {
    // Each 0x81 opens an array of one element, and that element is whatever follows, ending with
    // inner.
    Bytes bytes(levels, 0x81);
    bytes.insert(bytes.end(), inner.begin(), inner.end());
    return bytes;
}

// The widest map found anywhere in the item.
std::size_t widest_map(const Cbor& value) {
    // Stays 0 when the item holds no map, which is what the long array case expects.
    std::size_t widest = 0;
    if (const Cbor::Array* elements = value.as_array()) {
        for (const Cbor& element : *elements) {
            widest = std::max(widest, widest_map(element));
        }
    }
    if (const Cbor::Map* pairs = value.as_map()) {
        // Overwriting is harmless here, since an item that is a map is not also an array and
        // widest is still 0.
        widest = pairs->size();
        for (const auto& pair : *pairs) {
            // The recursion goes as deep as the item is nested, which for decoded items is limited
            // by max_nesting_depth.
            widest = std::max(widest, widest_map(pair.second));
        }
    }
    return widest;
}

TEST(CborReader, CostsProcessorTimeInProportionToItsInput) {
    // One to two megabytes each. Reading one costs under a second of processor time even unoptimised;
    // a reader that compares each map key with every earlier one needs minutes.
    constexpr std::size_t keys = 200000;
    // Well above the expected time, so that slow machines pass while a quadratic reader still does
    // not.
    constexpr double bound_seconds = 10.0;
    // Builds {1: inner, 2: 0}. The pair after the wide inner map makes the reader return to the
    // outer map and go on checking its keys.
    Bytes in_map_value;
    head(in_map_value, 5, 2);
    head(in_map_value, 0, 1);
    const Bytes inner = wide_map(keys, false);
    in_map_value.insert(in_map_value.end(), inner.begin(), inner.end());
    head(in_map_value, 0, 2);
    head(in_map_value, 0, 0);
    Bytes long_array;
    head(long_array, 4, 2 * keys);
    for (std::size_t n = 0; n < 2 * keys; ++n) {
        // Values from 0 to 999 mix heads of one, two and three bytes: up to 23, up to 255, and
        // above.
        head(long_array, 0, n % 1000);
    }
    // The deepest case wraps the map in one array fewer than the bound, as the map is a level
    // itself. In the refused cases, ascending keys end with 0 again, the first key; descending
    // keys end with 100000 in place of 0, repeating one from the middle.
    const struct {
        std::string shape;
        Bytes bytes;
        std::size_t widest;  // of the decoded item; 0 where the input is refused
        std::optional<DecodeError> refusal;
    } cases[] = {
        {"a map at the top, keys ascending", wide_map(keys, false), keys, std::nullopt},
        {"a map at the top, keys descending", wide_map(keys, true), keys, std::nullopt},
        {"a map in an array", in_arrays(wide_map(keys, false), 1), keys, std::nullopt},
        {"a map as a map's value", in_map_value, keys, std::nullopt},
        {"a map at the deepest level allowed", in_arrays(wide_map(keys, true), max_nesting_depth - 1), keys,
         std::nullopt},
        {"a long array", long_array, 0, std::nullopt},
        {"a map whose last key repeats the first", wide_map(keys, false, 0), 0, DecodeError::duplicate_map_key(0)},
        {"a map whose last key repeats one in its middle", wide_map(keys, true, keys / 2), 0,
         DecodeError::duplicate_map_key(static_cast<std::int64_t>(keys / 2))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shape);
        const double started = processor_seconds();
        const auto result = decode(c.bytes);
        // The clock is read before any check, so the walk in widest_map and the assertions are not
        // charged to the reader.
        const double spent = processor_seconds() - started;
        if (c.refusal) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), *c.refusal);
        } else {
            ASSERT_TRUE(result.has_value()) << result.error().debug();
            EXPECT_EQ(widest_map(*result), c.widest);
        }
        // Applies to refused inputs too: finding a repeated key must be as cheap as accepting a
        // map without one.
        EXPECT_LT(spent, bound_seconds) << c.bytes.size() << " bytes";
    }
}

// The processor time of reading `bytes` `times` times over.
double seconds_reading(const Bytes& bytes, std::size_t times) {
    const double started = processor_seconds();
    for (std::size_t n = 0; n < times; ++n) {
        // Checked on every pass, because an input refused early would look like a fast read. The
        // time includes destroying each decoded value.
        EXPECT_TRUE(decode(bytes).has_value());
    }
    return processor_seconds() - started;
}

TEST(CborReader, ReadsAMapSixteenTimesAsWideInAboutSixteenTimesTheWork) {
    // One map read sixteen times against one map sixteen times as wide read once: the same work for a
    // reader near-linear in a map's width, sixteen times the work for one that compares each key with
    // every earlier one. A ratio of two times on one machine holds whatever that machine's speed; the
    // least of three rounds leaves out those a busy machine stretched, and a round within the bound ends
    // the test, so that a slow reader fails in seconds.
    constexpr std::size_t narrow = 1024;
    // Serves both as the factor in width and as the number of narrow reads, which keeps the work
    // equal: 16 times 1024 pairs against 16384 pairs once. Changing one use without the other
    // would skew the ratio.
    constexpr std::size_t widening = 16;
    // Lies between the ratio of about 1 expected from a near-linear reader and the 16 of a
    // quadratic one, with room for noise on both sides.
    constexpr double bound_ratio = 6.0;
    constexpr int rounds = 3;
    // Both key orders are timed, since a duplicate check can be fast for sorted keys and slow for
    // reversed ones.
    for (const bool descending : {false, true}) {
        SCOPED_TRACE(descending ? "keys descending" : "keys ascending");
        const Bytes narrow_map = wide_map(narrow, descending);
        const Bytes wide = wide_map(narrow * widening, descending);
        double narrow_seconds = seconds_reading(narrow_map, widening);
        for (int round = 1; round < rounds; ++round) {
            narrow_seconds = std::min(narrow_seconds, seconds_reading(narrow_map, widening));
        }
        // The floor guards against a clock too coarse to register the narrow reads. A measured
        // time of 0 would make the bound 0, which no wide time could be below; with the floor it
        // is at least 0.0006 seconds.
        const double bound = bound_ratio * std::max(narrow_seconds, 1e-4);
        double wide_seconds = seconds_reading(wide, 1);
        // Further rounds run only while the best time so far misses the bound.
        for (int round = 1; round < rounds && wide_seconds >= bound; ++round) {
            wide_seconds = std::min(wide_seconds, seconds_reading(wide, 1));
        }
        EXPECT_LT(wide_seconds, bound) << "narrow " << narrow_seconds << " s, wide " << wide_seconds << " s";
    }
}

TEST(CborWriter, SortsAViewOfTheMapAndLeavesTheMapAlone) {
    const Cbor value = map({{3, t("a")}, {1, t("b")}, {2, t("c")}});
    EXPECT_EQ(to_hex(encode(value)), spaced("a3 01 61 62 02 61 63 03 61 61"));
    // Encoding has already happened, so this shows that the keys are still in the order 3, 1, 2
    // and that the sort did not touch the value.
    EXPECT_EQ(value, map({{3, t("a")}, {1, t("b")}, {2, t("c")}}));
    // Equal keys keep their list order; the writer does not drop repeats.
    EXPECT_EQ(to_hex(encode(map({{2, i(1)}, {1, i(2)}, {2, i(3)}}))), spaced("a3 01 02 02 01 02 03"));
}

TEST(CborWriter, WritesEveryNanAsTheCanonicalHalf) {
    // The patterns vary sign, quiet bit and payload, so a writer that merely narrowed the bits
    // would give different output for some of them.
    const std::uint64_t patterns[] = {0x7ff8000000000000, 0xfff8000000000000, 0x7ff0000000000001,
                                      0xfff0000000000abc, 0x7fffffffffffffff};
    for (const std::uint64_t bits : patterns) {
        EXPECT_EQ(to_hex(encode(f(std::bit_cast<double>(bits)))), "f9 7e 00") << std::hex << bits;
    }
}

TEST(CborWriter, HeadsUseTheShortestForm) {
    // The argument is written as given: major type 1 with 24 gives 38 18, which reads back as -25.
    // Turning a negative number into its argument is therefore left to the caller of head. Major
    // type 7 with 20 gives f4, the encoding of false.
    const struct {
        std::uint8_t major;
        std::uint64_t argument;
        std::string bytes;
    } cases[] = {
        {0, 23, "17"},
        {1, 24, "38 18"},
        {2, 255, "58 ff"},
        {3, 256, "79 01 00"},
        {4, 65535, "99 ff ff"},
        {5, 65536, "ba 00 01 00 00"},
        {0, 4294967295, "1a ff ff ff ff"},
        {0, 4294967296, "1b 00 00 00 01 00 00 00 00"},
        {0, std::numeric_limits<std::uint64_t>::max(), "1b ff ff ff ff ff ff ff ff"},
        {7, 20, "f4"},
    };
    for (const auto& c : cases) {
        // Starts with a byte already in place to show that head appends and keeps what the buffer
        // holds.
        Bytes out = {0xaa};
        head(out, c.major, c.argument);
        EXPECT_EQ(to_hex(out), "aa " + spaced(c.bytes));
    }
}

TEST(CborHalfPrecision, ConvertsWithRoundingToNearestEven) {
    // Near 1.0 the halves are 2^-10 apart, so 1 + 2^-11 is a tie and goes to the even 3c00, while
    // an extra 2^-30 tips it up to 3c01. At the top, 65520 lies midway between 65504 and 65536 and
    // rounds out of range. Having a result does not mean that the value was held exactly: 1 +
    // 2^-11 yields bits here, yet its canonical encoding is a single.
    const struct {
        double value;
        // Empty only for a finite value that rounds past the largest half; an infinity has bits of
        // its own.
        std::optional<std::uint16_t> bits;
    } cases[] = {
        {1.0, 0x3c00},
        {-2.0, 0xc000},
        {65504.0, 0x7bff},
        {65519.99, 0x7bff},
        {65520.0, std::nullopt},  // rounds up out of the half range
        {1.0e+300, std::nullopt},
        {HUGE_VAL, 0x7c00},
        {-HUGE_VAL, 0xfc00},
        {1.0 + std::ldexp(1.0, -11), 0x3c00},      // tie, to even (down)
        {1.0 + 3 * std::ldexp(1.0, -11), 0x3c02},  // tie, to even (up)
        {1.0 + std::ldexp(1.0, -11) + std::ldexp(1.0, -30), 0x3c01},
        {std::ldexp(1.0, -24), 0x0001},
        {std::ldexp(1.0, -25), 0x0000},                         // tie between 0 and 1 unit
        {3 * std::ldexp(1.0, -25), 0x0002},                     // tie between 1 and 2 units
        {std::ldexp(1.0, -25) + std::ldexp(1.0, -40), 0x0001},  // just above the tie
        {std::ldexp(1.0, -14) - std::ldexp(1.0, -25), 0x0400},  // carries into the smallest normal
        {-std::ldexp(1.0, -26), 0x8000},
        {1.0e-300, 0x0000},
        {std::numeric_limits<double>::denorm_min(), 0x0000},
        {-0.0, 0x8000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(detail::f64_to_f16_bits(c.value), c.bits);
    }
}

TEST(CborHalfPrecision, WidensEveryClassOfPattern) {
    // The rows take in both zeros, the smallest and largest subnormals, the smallest and largest
    // normals, and both infinities. 0x03ff is 1023 units of 2^-24, and the next pattern, 0x0400,
    // is 2^-14.
    const struct {
        std::uint16_t bits;
        double value;
    } cases[] = {
        {0x0000, 0.0},
        {0x8000, -0.0},
        {0x0001, std::ldexp(1.0, -24)},
        {0x03ff, 1023 * std::ldexp(1.0, -24)},
        {0x0400, std::ldexp(1.0, -14)},
        {0x3c00, 1.0},
        {0x3c01, 1.0 + std::ldexp(1.0, -10)},
        {0x7bff, 65504.0},
        {0xc400, -4.0},
        {0x7c00, HUGE_VAL},
        {0xfc00, -HUGE_VAL},
    };
    for (const auto& c : cases) {
        // Bits are compared because -0.0 equals 0.0 as a number and a lost sign would go
        // unnoticed.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(f16_bits_to_f64(c.bits)), std::bit_cast<std::uint64_t>(c.value))
            << std::hex << c.bits;
    }
    // Every NaN, whatever its sign and payload, widens to the positive quiet NaN.
    for (const std::uint16_t bits : std::initializer_list<std::uint16_t>{0x7c01, 0x7e00, 0x7fff, 0xfc01, 0xfe00}) {
        EXPECT_EQ(std::bit_cast<std::uint64_t>(f16_bits_to_f64(bits)), 0x7ff8000000000000U) << bits;
    }
    // Every finite half survives a round trip through the converter.
    for (std::uint32_t bits = 0; bits <= 0xffff; ++bits) {
        // The loop counter is wider than 16 bits because a 16-bit one would wrap from 0xffff to 0
        // and never end the loop.
        const auto half = static_cast<std::uint16_t>(bits);
        // All exponent bits set with a nonzero fraction is a NaN. These are skipped since widening
        // drops their sign and payload; infinities have a zero fraction and stay in.
        if ((half & 0x7c00) == 0x7c00 && (half & 0x3ff) != 0) {
            continue;
        }
        // ASSERT stops at the first mismatch, where EXPECT could report tens of thousands.
        ASSERT_EQ(detail::f64_to_f16_bits(f16_bits_to_f64(half)), half) << bits;
    }
}

TEST(CborValue, TryBytes) {
    // An empty byte string is a success with no bytes, unlike the empty array below, which is the
    // wrong type.
    EXPECT_EQ(Cbor::bytes({}).try_bytes(), Bytes{});
    EXPECT_EQ(Cbor::bytes({9, 8}).try_bytes(), (Bytes{9, 8}));
    // Text is refused even though it is also stored as a run of bytes; nothing is converted.
    for (const Cbor& other : {t("ab"), i(1), Cbor::null(), arr({})}) {
        const auto result = other.try_bytes();
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), DecodeError::wrong_type("bytes"));
    }
}

TEST(CborDecodeErrorText, DisplayAndDebugOfEveryVariant) {
    // display is the message for people and debug names the variant with its payload. The largest
    // unsigned 64-bit number shows that non_canonical_int keeps the full unsigned range, while map
    // keys and enum values are signed. Quoted texts are escaped in debug only.
    const struct {
        DecodeError error;
        K kind;
        std::string display;
        std::string debug;
    } cases[] = {
        {DecodeError::truncated(), K::Truncated, "truncated CBOR input", "Truncated"},
        {DecodeError::trailing_bytes(), K::TrailingBytes, "trailing bytes after top-level CBOR item", "TrailingBytes"},
        {DecodeError::invalid_utf8(), K::InvalidUtf8, "invalid UTF-8 in CBOR text string", "InvalidUtf8"},
        {DecodeError::unsupported_info(31), K::UnsupportedInfo, "unsupported additional-info 31", "UnsupportedInfo(31)"},
        {DecodeError::unsupported_major(6), K::UnsupportedMajor, "unsupported major type 6", "UnsupportedMajor(6)"},
        {DecodeError::non_integer_map_key(), K::NonIntegerMapKey, "non-integer map key", "NonIntegerMapKey"},
        {DecodeError::duplicate_map_key(1), K::DuplicateMapKey, "duplicate map key 1", "DuplicateMapKey(1)"},
        {DecodeError::int_overflow(), K::IntOverflow, "integer out of range for target", "IntOverflow"},
        {DecodeError::non_canonical_int(18446744073709551615U), K::NonCanonicalInt,
         "non-canonical integer encoding of 18446744073709551615", "NonCanonicalInt(18446744073709551615)"},
        {DecodeError::negative_map_key(-1), K::NegativeMapKey, "negative map key -1", "NegativeMapKey(-1)"},
        {DecodeError::missing_key(3), K::MissingKey, "missing map key 3", "MissingKey(3)"},
        {DecodeError::wrong_type("map"), K::WrongType, "expected CBOR map", "WrongType { expected: \"map\" }"},
        {DecodeError::unknown_enum("ErrorCode", -1), K::UnknownEnum, "unknown ErrorCode wire value -1",
         "UnknownEnum { enum_name: \"ErrorCode\", value: -1 }"},
        {DecodeError::nesting_too_deep(), K::NestingTooDeep, "CBOR nesting too deep", "NestingTooDeep"},
        // Quotes and backslashes inside the quoted texts are escaped.
        {DecodeError::wrong_type("a\"b\\c"), K::WrongType, "expected CBOR a\"b\\c",
         "WrongType { expected: \"a\\\"b\\\\c\" }"},
    };
    for (const auto& c : cases) {
        // The kind is checked apart from the texts because callers can branch on it without
        // parsing a message.
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_EQ(c.error.display(), c.display);
        EXPECT_EQ(c.error.debug(), c.debug);
    }
    // Pins the numeric value of this kind, so inserting or reordering enumerators ahead of it
    // fails here.
    EXPECT_EQ(static_cast<int>(K::UnknownEnum), 12);
}

}  // namespace
}  // namespace qvt::cbor
