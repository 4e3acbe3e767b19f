/*
 * Tests how a declared message is written to a CBOR map and read back, using small sample types in
 * place of real messages. The writer is pinned by golden bytes, and the reader is checked by round
 * trips, by inputs it must tolerate and by a table of inputs it must refuse. The helpers build on
 * one populated sample and change or remove a single key, so that a failure can be traced to that
 * key. Together the tests fix an asymmetry: unknown keys are ignored, but a declared key must be
 * present even when its value may be null.
 */
#include "protocol/message.hpp"

#include "sample_message.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include "support/hex.hpp"

namespace qvt::protocol::test {
namespace {

using qvt::test::to_hex;

using cbor::Cbor;
using cbor::DecodeError;

// Gives the fields values that differ from their defaults, so a field that is dropped or mixed up
// shows. maybe_inner is left empty and appears as 0b f6 in the golden bytes; tests that need it
// set it themselves.
Sample populated() {
    Sample s;
    s.text = "hi";
    // CBOR stores a negative n as -1 - n, so -5 is kept as 4 and becomes the single byte 24.
    s.number = -5;
    s.flag = true;
    s.data = {1, 2};
    s.colour = Colour::Blue;
    s.inner = {"x", 7};
    s.items = {{"a", 1}, {"b", 2}};
    s.note = "n";
    s.maybe_colour = Colour::Green;
    s.counts = {1, 300};
    s.sparse = Sparse::High;
    s.small = 70000;
    s.maybe_list = std::vector<std::string>{"z"};
    return s;
}

// The populated sample as a map, with key `key` replaced by `value`.
Cbor with(std::int64_t key, Cbor value) {
    // Looks the key up instead of using its position. A key that the sample lacks leaves the map
    // unchanged, so a mistyped key would make a refusal case fail by succeeding.
    Cbor::Map pairs = *to_cbor(populated()).as_map();
    for (auto& pair : pairs) {
        if (pair.first == key) {
            pair.second = std::move(value);
        }
    }
    return Cbor::map(std::move(pairs));
}

Cbor without(std::int64_t key) {
    Cbor::Map pairs = *to_cbor(populated()).as_map();
    std::erase_if(pairs, [&](const auto& pair) { return pair.first == key; });
    return Cbor::map(std::move(pairs));
}

Cbor inner_map(Cbor label, Cbor n) { return Cbor::map({{1, std::move(label)}, {2, std::move(n)}}); }

TEST(ProtocolMessageFraming, WritesEveryKeyInOrderWithGoldenBytes) {
    // ae is a map of 14 pairs. 300 is written as 19 01 2c and 70000 as 1a 00 01 11 70, the
    // shortest heads that hold them.
    EXPECT_EQ(to_hex(cbor::encode(to_cbor(populated()))),
              "ae 01 62 68 69 02 24 03 f5 04 42 01 02 05 02 06 a2 01 61 78 02 07 07 82 a2 01 61 61 02 01 a2 01 "
              "61 62 02 02 08 61 6e 09 01 0a 82 01 19 01 2c 0b f6 0c 05 0d 1a 00 01 11 70 0e 81 61 7a");
    // Absent optionals are written as null under their key, never left out.
    EXPECT_EQ(to_hex(cbor::encode(to_cbor(Sample{}))),
              "ae 01 60 02 00 03 f4 04 40 05 00 06 a2 01 60 02 00 07 80 08 f6 09 f6 0a 80 0b f6 0c 01 0d 00 0e f6");
}

TEST(ProtocolMessageFraming, RoundTripsThroughBytes) {
    for (const Sample& s : {populated(), Sample{}}) {
        const auto bytes = cbor::decode(cbor::encode(to_cbor(s)));
        ASSERT_TRUE(bytes.has_value()) << bytes.error().display();
        const auto back = from_cbor<Sample>(*bytes);
        ASSERT_TRUE(back.has_value()) << back.error().debug();
        EXPECT_EQ(*back, s);
    }
    Sample with_inner = populated();
    // Covers the one optional that populated() leaves empty.
    with_inner.maybe_inner = Inner{"deep", -1};
    EXPECT_EQ(from_cbor<Sample>(to_cbor(with_inner)), with_inner);
}

TEST(ProtocolMessageFraming, ReaderAcceptsWhatTheFramingAllows) {
    // Unknown keys are ignored whatever their value; key order on the wire does not matter.
    Cbor::Map pairs = *to_cbor(populated()).as_map();
    pairs.emplace_back(99, Cbor::map({{1, Cbor::array({Cbor::floating(0.5), Cbor::null()})}}));
    // 15 is the first key after the sample's last, 14, where a newer writer would add a field. An
    // older reader must skip it for messages to grow.
    pairs.emplace_back(15, Cbor::text("later field of a newer writer"));
    // Reversing puts the two unknown keys first and key 1 last, so the reader has to search by key
    // rather than walk in step with its fields.
    std::reverse(pairs.begin(), pairs.end());
    EXPECT_EQ(from_cbor<Sample>(Cbor::map(pairs)), populated());

    // Plain integers are not range-checked.
    const auto negative = from_cbor<Sample>(with(2, Cbor::integer(std::numeric_limits<std::int64_t>::min())));
    ASSERT_TRUE(negative.has_value());
    EXPECT_EQ(negative->number, std::numeric_limits<std::int64_t>::min());

    // Null is absence for optional fields.
    const auto absent = from_cbor<Sample>(with(8, Cbor::null()));
    ASSERT_TRUE(absent.has_value());
    EXPECT_EQ(absent->note, std::nullopt);

    // The enumeration's last value and a listed value with gaps.
    EXPECT_EQ(from_cbor<Sample>(with(5, Cbor::integer(2)))->colour, Colour::Blue);
    EXPECT_EQ(from_cbor<Sample>(with(12, Cbor::integer(1)))->sparse, Sparse::Low);

    // The first pair with a key wins.
    Cbor::Map repeated = *to_cbor(populated()).as_map();
    // The map now holds key 1 twice, "first" and then "hi"; the later pair is ignored, not
    // refused.
    repeated.insert(repeated.begin(), {1, Cbor::text("first")});
    EXPECT_EQ(from_cbor<Sample>(Cbor::map(repeated))->text, "first");
}

struct RefusalCase {
    std::string name;
    Cbor input;
    DecodeError error;
};

TEST(ProtocolMessageFraming, ReaderRefusals) {
    const std::int64_t int64_min = std::numeric_limits<std::int64_t>::min();
    // The inputs stay close to the limits: Colour ends at 2, so 3 is refused; Sparse knows 1 and
    // 5, so 2 falls in its gap; the narrow integer stops below 4294967296. Errors from nested
    // values pass through unchanged, which is why a missing inner key reports 2 and not the outer
    // key 6. In a list the first bad element reports: its text in place of a number gives "int"
    // before the empty map after it is looked at.
    const RefusalCase cases[] = {
        {"not a map", Cbor::array({}), DecodeError::wrong_type("map")},
        {"text as int", with(1, Cbor::integer(1)), DecodeError::wrong_type("text")},
        {"null for required text", with(1, Cbor::null()), DecodeError::wrong_type("text")},
        {"int as text", with(2, Cbor::text("1")), DecodeError::wrong_type("int")},
        {"int as float", with(2, Cbor::floating(1.0)), DecodeError::wrong_type("int")},
        {"null for required int", with(2, Cbor::null()), DecodeError::wrong_type("int")},
        {"bool as int", with(3, Cbor::integer(1)), DecodeError::wrong_type("bool")},
        {"bytes as text", with(4, Cbor::text("ab")), DecodeError::wrong_type("bytes")},
        {"bytes as array", with(4, Cbor::array({Cbor::integer(1)})), DecodeError::wrong_type("bytes")},
        {"enum as text", with(5, Cbor::text("Red")), DecodeError::wrong_type("int")},
        {"enum -1", with(5, Cbor::integer(-1)), DecodeError::unknown_enum("Colour", -1)},
        {"enum == count", with(5, Cbor::integer(3)), DecodeError::unknown_enum("Colour", 3)},
        {"enum int64 min", with(5, Cbor::integer(int64_min)), DecodeError::unknown_enum("Colour", int64_min)},
        {"null for required enum", with(5, Cbor::null()), DecodeError::wrong_type("int")},
        {"nested as array", with(6, Cbor::array({})), DecodeError::wrong_type("map")},
        {"null for required nested", with(6, Cbor::null()), DecodeError::wrong_type("map")},
        {"nested missing key", with(6, Cbor::map({{1, Cbor::text("x")}})), DecodeError::missing_key(2)},
        {"nested wrong type", with(6, inner_map(Cbor::integer(0), Cbor::integer(0))), DecodeError::wrong_type("text")},
        {"list as map", with(7, Cbor::map({})), DecodeError::wrong_type("array")},
        {"list element wrong", with(7, Cbor::array({inner_map(Cbor::text("a"), Cbor::integer(1)), Cbor::integer(5)})),
         DecodeError::wrong_type("map")},
        {"first failing element wins",
         with(7, Cbor::array({inner_map(Cbor::text("a"), Cbor::text("n")), Cbor::map({})})),
         DecodeError::wrong_type("int")},
        {"optional text as int", with(8, Cbor::integer(1)), DecodeError::wrong_type("text")},
        {"optional enum out of range", with(9, Cbor::integer(7)), DecodeError::unknown_enum("Colour", 7)},
        {"list of int holding text", with(10, Cbor::array({Cbor::integer(1), Cbor::text("2")})),
         DecodeError::wrong_type("int")},
        {"optional nested wrong", with(11, Cbor::map({{2, Cbor::integer(1)}})), DecodeError::missing_key(1)},
        {"gapped enum in a gap", with(12, Cbor::integer(2)), DecodeError::unknown_enum("Sparse", 2)},
        {"gapped enum below", with(12, Cbor::integer(0)), DecodeError::unknown_enum("Sparse", 0)},
        {"narrow int negative", with(13, Cbor::integer(-1)), DecodeError::int_overflow()},
        {"narrow int too big", with(13, Cbor::integer(4294967296)), DecodeError::int_overflow()},
        {"optional list element", with(14, Cbor::array({Cbor::null()})), DecodeError::wrong_type("text")},
        // Fields are read in key order: the lowest bad key reports.
        {"first error wins", Cbor::map({{3, Cbor::null()}, {2, Cbor::text("x")}}), DecodeError::missing_key(1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = from_cbor<Sample>(c.input);
        // Stops here on an unexpected success, because error() may not be read from a result that
        // holds a value.
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), c.error) << result.error().debug();
    }
}

TEST(ProtocolMessageFraming, EveryKeyIsRequiredOptionalOnesToo) {
    // Keys 8, 9, 11 and 14 are optional, yet leaving them out is an error too: absence has to be
    // written as null.
    for (std::int64_t key = 1; key <= 14; ++key) {
        const auto result = from_cbor<Sample>(without(key));
        ASSERT_FALSE(result.has_value()) << key;
        EXPECT_EQ(result.error(), DecodeError::missing_key(key));
    }
}

TEST(ProtocolMessageFraming, KeysLeftOutOfADeclarationStayOut) {
    const Gapped g{"a", "c"};
    EXPECT_EQ(to_hex(cbor::encode(to_cbor(g))), "a2 01 61 61 03 61 63");
    EXPECT_EQ(from_cbor<Gapped>(Cbor::map({{1, Cbor::text("a")}, {3, Cbor::text("c")}})), g);
    // Key 2 is unknown to this type, so it is skipped and does not stand in for the missing key 3.
    EXPECT_EQ(from_cbor<Gapped>(Cbor::map({{1, Cbor::text("a")}, {2, Cbor::text("b")}})).error(),
              DecodeError::missing_key(3));
}

TEST(ProtocolMessageFraming, ValueCodecsStandAlone) {
    EXPECT_EQ(to_cbor(std::vector<Colour>{Colour::Green, Colour::Red}),
              Cbor::array({Cbor::integer(1), Cbor::integer(0)}));
    // An optional adds no wrapper: a present value is written exactly as the bare value would be.
    EXPECT_EQ(to_cbor(std::optional<Sparse>(Sparse::High)), Cbor::integer(5));
    const auto absent = from_cbor<std::optional<std::string>>(Cbor::null());
    // Two layers are tested here: the outer has_value says that reading succeeded, the inner
    // nullopt that the value was null.
    ASSERT_TRUE(absent.has_value());
    EXPECT_EQ(*absent, std::nullopt);
}

}  // namespace
}  // namespace qvt::protocol::test
