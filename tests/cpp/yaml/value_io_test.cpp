#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/yaml_texts.hpp"
#include "yaml/strict.hpp"
#include "yaml/value_reader.hpp"
#include "yaml/value_writer.hpp"

namespace qvt::yaml {
namespace {

Value map_of(std::vector<std::pair<Value, Value>> entries) {
    Value out = Value::mapping();
    out.entries = std::move(entries);
    return out;
}

Value seq_of(std::vector<Value> items) {
    Value out = Value::sequence();
    out.items = std::move(items);
    return out;
}

Value str(std::string_view text) { return Value::of_string(std::string(text)); }

Value parse(std::string_view text) {
    auto tree = parse_strict_yaml(text);
    EXPECT_TRUE(tree.has_value()) << text << "\n" << (tree ? "" : tree.error().detail);
    return tree ? *tree : Value::null();
}

// Writes `value` under one key and reads it back through the strict loader.
Value round_trip(const Value& key, const Value& value) {
    const Value root = map_of({{key, value}});
    auto text = emit_value(root);
    EXPECT_TRUE(text.has_value());
    return parse(text.value_or(""));
}

TEST(YamlValueReader, DescribesTheValueFound) {
    const struct {
        Value value;
        const char* description;
    } cases[] = {
        {Value::null(), "unit value"},
        {Value::of_bool(true), "boolean `true`"},
        {Value::of_unsigned(5), "integer `5`"},
        {Value::of_signed(-3), "integer `-3`"},
        {Value::of_float(1.5), "floating point `1.5`"},
        {Value::of_float(2.0), "floating point `2.0`"},
        {Value::of_float(std::nan("")), "floating point `NaN`"},
        {str("a\"b"), "string \"a\\\"b\""},
        {Value::sequence(), "sequence"},
        {Value::mapping(), "map"},
        {Value::tagged("!x", str("y")), "enum"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(invalid_type(c.value, "a string").message, std::string("invalid type: ") + c.description +
                                                                  ", expected a string");
    }
}

TEST(YamlValueReader, IntegersOutsideTheirRangeAreInvalidValues) {
    EXPECT_EQ(read_u8(Value::of_unsigned(255)).value(), 255);
    EXPECT_EQ(read_u8(Value::of_unsigned(256)).error().message, "invalid value: integer `256`, expected u8");
    EXPECT_EQ(read_u32(Value::of_unsigned(4294967295ULL)).value(), 4294967295U);
    EXPECT_EQ(read_u32(Value::of_unsigned(4294967296ULL)).error().message,
              "invalid value: integer `4294967296`, expected u32");
    EXPECT_EQ(read_u32(Value::of_signed(-1)).error().message, "invalid value: integer `-1`, expected u32");
    EXPECT_EQ(read_u32(str("1")).error().message, "invalid type: string \"1\", expected u32");
    EXPECT_EQ(read_i32(Value::of_signed(-2147483648LL)).value(), std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(read_i32(Value::of_unsigned(2147483648ULL)).error().message,
              "invalid value: integer `2147483648`, expected i32");
    EXPECT_EQ(read_i64(Value::of_signed(std::numeric_limits<std::int64_t>::min())).value(),
              std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(read_i64(Value::of_unsigned(9223372036854775808ULL)).error().message,
              "invalid value: integer `9223372036854775808`, expected i64");
    EXPECT_EQ(read_i64(Value::of_float(1.0)).error().message, "invalid type: floating point `1.0`, expected i64");
}

TEST(YamlValueReader, NamesListTheAlternativesByCount) {
    constexpr std::array<std::string_view, 1> one{"a"};
    constexpr std::array<std::string_view, 2> two{"a", "b"};
    constexpr std::array<std::string_view, 3> three{"a", "b", "c"};
    EXPECT_EQ(read_name(str("z"), one).error().message, "unknown variant `z`, expected `a`");
    EXPECT_EQ(read_name(str("z"), two).error().message, "unknown variant `z`, expected `a` or `b`");
    EXPECT_EQ(read_name(str("A"), three).error().message, "unknown variant `A`, expected one of `a`, `b`, `c`");
    EXPECT_EQ(read_name(str("c"), three).value(), 2U);
    // One form only: no position number and no one-key mapping.
    EXPECT_EQ(read_name(Value::of_unsigned(1), three).error().message,
              "invalid type: integer `1`, expected string or map");
    EXPECT_EQ(read_name(map_of({{str("a"), Value::null()}}), three).error().message,
              "invalid type: map, expected string or map");
}

struct Sample {
    std::string name;
    std::optional<std::string> note;
    bool flag = false;
};

ReadResult<Sample> read_sample(const Value& value, ExtraKeys* extra, bool null_is_empty = true) {
    Sample sample;
    const ValueField fields[] = {
        {"name", true, [&](const Value& v) -> ReadStatus {
             auto text = read_string(v);
             if (!text) {
                 return std::unexpected(text.error());
             }
             sample.name = *text;
             return {};
         }},
        {"note", false, [&](const Value& v) -> ReadStatus {
             auto text = read_optional_string(v);
             if (!text) {
                 return std::unexpected(text.error());
             }
             sample.note = *text;
             return {};
         }},
        {"flag", true, [&](const Value& v) -> ReadStatus {
             auto flag = read_boolean(v);
             if (!flag) {
                 return std::unexpected(flag.error());
             }
             sample.flag = *flag;
             return {};
         }},
    };
    if (auto status = read_struct(value, "struct Sample", fields, extra, null_is_empty); !status) {
        return std::unexpected(status.error());
    }
    return sample;
}

TEST(YamlValueReader, StructRefusalsFirstOneWins) {
    const struct {
        const char* yaml;
        const char* message;
    } cases[] = {
        {"s: {}", "missing field `name`"},
        {"s: {flag: true}", "missing field `name`"},
        {"s: {name: a}", "missing field `flag`"},
        {"s: {name: 1, note: [x]}", "invalid type: integer `1`, expected a string"},
        // A wrong type met during the walk wins over a missing field checked after it.
        {"s: {note: [x]}", "invalid type: sequence, expected a string"},
        {"s: {name: a, flag: 'true'}", "invalid type: string \"true\", expected a boolean"},
        {"s: {name: a, 1: x, flag: true}", "invalid type: integer `1`, expected field identifier"},
        {"s: [a, b]", "invalid type: sequence, expected struct Sample"},
        {"s: text", "invalid type: string \"text\", expected struct Sample"},
        {"s: !t {name: a, flag: true}", "invalid type: enum, expected struct Sample"},
        {"s: ~", "missing field `name`"},
    };
    for (const auto& c : cases) {
        const Value root = parse(c.yaml);
        auto read = read_sample(*root.find("s"), nullptr);
        ASSERT_FALSE(read.has_value()) << c.yaml;
        EXPECT_EQ(read.error().message, c.message) << c.yaml;
    }
    // The strict loader never yields a repeated key; a value built by hand may hold one.
    const Value twice = map_of({{str("name"), str("a")}, {str("name"), str("b")}, {str("flag"), Value::of_bool(true)}});
    EXPECT_EQ(read_sample(twice, nullptr).error().message, "duplicate field `name`");
    EXPECT_EQ(read_sample(Value::null(), nullptr, false).error().message,
              "invalid type: unit value, expected struct Sample");
}

TEST(YamlValueReader, StructKeepsOrSkipsUnknownKeys) {
    const Value root = parse("s: {zeta: [1, {a: b}], name: x, note: ~, alpha: null, flag: false}");
    ExtraKeys extra;
    auto read = read_sample(*root.find("s"), &extra);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->name, "x");
    EXPECT_EQ(read->note, std::nullopt);
    ASSERT_EQ(extra.size(), 2U);
    EXPECT_EQ(extra.begin()->first, "alpha");
    EXPECT_EQ(extra.at("zeta"), seq_of({Value::of_unsigned(1), map_of({{str("a"), str("b")}})}));
    EXPECT_TRUE(read_sample(*root.find("s"), nullptr).has_value());
}

TEST(YamlValueReader, TaggedUnionFindsItsKindAnywhere) {
    constexpr std::array<std::string_view, 3> kinds{"one", "two", "three"};
    auto content = read_tagged_union(parse("x: 1\ny: 2\nkind: two\n"), "internally tagged enum U", kinds);
    ASSERT_TRUE(content.has_value());
    EXPECT_EQ(content->variant, 1U);
    ASSERT_EQ(content->entries.size(), 2U);
    EXPECT_EQ(content->entries[0].first, str("x"));

    const struct {
        const char* yaml;
        const char* message;
    } cases[] = {
        {"x: 1", "missing field `kind`"},
        {"kind: four", "unknown variant `four`, expected one of `one`, `two`, `three`"},
        {"kind: 3", "invalid type: integer `3`, expected variant identifier"},
        {"kind: ~", "invalid type: unit value, expected variant identifier"},
        {"kind: !t one", "invalid type: enum, expected variant identifier"},
    };
    for (const auto& c : cases) {
        auto read = read_tagged_union(parse(c.yaml), "internally tagged enum U", kinds);
        ASSERT_FALSE(read.has_value()) << c.yaml;
        EXPECT_EQ(read.error().message, c.message) << c.yaml;
    }
    // Entries the variant does not know stay unseen, unless the union refuses tagged content.
    EXPECT_TRUE(read_tagged_union(parse("x: !t 1\nkind: one"), "internally tagged enum U", kinds).has_value());
    const TaggedUnionRules strict{.kind_tag_ignored = true, .refuse_tagged_content = true};
    for (const char* yaml : {"x: !t 1\nkind: one", "!t x: 1\nkind: one"}) {
        EXPECT_EQ(read_tagged_union(parse(yaml), "internally tagged enum U", kinds, strict).error().message,
                  "untagged and internally tagged enums do not support enum input");
    }
    EXPECT_EQ(read_tagged_union(parse("kind: !t three"), "internally tagged enum U", kinds, strict)->variant, 2U);
    EXPECT_EQ(read_tagged_union(str("one"), "internally tagged enum U", kinds).error().message,
              "invalid type: string \"one\", expected internally tagged enum U");
    const Value twice = map_of({{str("kind"), str("one")}, {str("kind"), str("two")}});
    EXPECT_EQ(read_tagged_union(twice, "internally tagged enum U", kinds).error().message, "duplicate field `kind`");
}

TEST(YamlValueWriter, FloatsStayFloats) {
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {1.0, "1.0"},
        {-0.0, "-0.0"},
        {0.0, "0.0"},
        {1.5, "1.5"},
        {1e300, "1.0e+300"},
        {-2.5e-10, "-2.5e-10"},
        {std::numeric_limits<double>::denorm_min(), "5.0e-324"},
        {std::numeric_limits<double>::infinity(), ".inf"},
        {-std::numeric_limits<double>::infinity(), "-.inf"},
        {std::nan(""), ".nan"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(float_text(c.value), c.text);
        const Value back = round_trip(str("f"), Value::of_float(c.value));
        const Value* read = back.find("f");
        ASSERT_NE(read, nullptr) << c.text;
        ASSERT_EQ(read->kind, ValueKind::Float) << c.text;
        if (std::isnan(c.value)) {
            EXPECT_TRUE(std::isnan(read->float_value));
        } else {
            EXPECT_EQ(read->float_value, c.value) << c.text;
            EXPECT_EQ(std::signbit(read->float_value), std::signbit(c.value)) << c.text;
        }
    }
}

TEST(YamlValueWriter, WritesBlockLayoutWithTagsAndKeysOfAnyKind) {
    const Value root = map_of({
        {str("text"), str("plain")},
        {str("number"), Value::of_unsigned(7)},
        {str("negative"), Value::of_signed(-7)},
        {str("empty_list"), Value::sequence()},
        {str("empty_map"), Value::mapping()},
        {str("list"), seq_of({str("a"), Value::null(), Value::of_bool(false)})},
        {str("tagged"), Value::tagged("!custom", str("5"))},
        {str("tagged_map"), Value::tagged("!custom", map_of({{str("k"), str("v")}}))},
        {Value::of_unsigned(1), str("integer key")},
        {Value::null(), str("null key")},
        {Value::of_bool(true), str("boolean key")},
        {Value::of_float(0.5), str("float key")},
        {seq_of({str("a"), str("b")}), str("sequence key")},
        {str("block"), str("line one\nline two\n")},
    });
    auto text = emit_value(root);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text,
              "text: plain\n"
              "number: 7\n"
              "negative: -7\n"
              "empty_list: []\n"
              "empty_map: {}\n"
              "list:\n"
              "- a\n"
              "- null\n"
              "- false\n"
              "tagged: !custom '5'\n"
              "tagged_map: !custom\n"
              "  k: v\n"
              "1: integer key\n"
              "null: null key\n"
              "true: boolean key\n"
              "0.5: float key\n"
              "? - a\n"
              "  - b\n"
              ": sequence key\n"
              "block: |\n"
              "  line one\n"
              "  line two\n");
    EXPECT_EQ(parse(*text), root);
}

TEST(YamlValueWriter, AmbiguousTextsRoundTripAsKeysAndValues) {
    for (std::string_view text : test::ambiguous_yaml_texts) {
        const Value back = round_trip(str(text), str(text));
        ASSERT_EQ(back.entries.size(), 1U) << text;
        EXPECT_EQ(back.entries[0].first, str(text)) << "key " << text;
        EXPECT_EQ(back.entries[0].second, str(text)) << "value " << text;
        // Inside a sequence and under a tag too.
        const Value listed = round_trip(str("k"), seq_of({str(text), Value::tagged("!t", str(text))}));
        EXPECT_EQ(listed, map_of({{str("k"), seq_of({str(text), Value::tagged("!t", str(text))})}})) << text;
    }
}

TEST(YamlValueWriter, QuotesTextsOnlyAYaml11ReaderWouldMisread) {
    // The strict loader reads these plain as texts; a YAML 1.1 reader would not.
    for (const char* text : {"y", "No", "on", "OFF", "1_000", "1:20", "0777", "2001-12-14", "=", "1.0e+3x"}) {
        auto written = emit_value(map_of({{str("k"), str(text)}}));
        ASSERT_TRUE(written.has_value());
        const bool plain_ok = std::string_view(text) == "1.0e+3x";
        EXPECT_EQ(*written, plain_ok ? std::string("k: ") + text + "\n" : std::string("k: '") + text + "'\n");
    }
}

TEST(YamlValueEquality, KeyOrderDoesNotCountElsewhereItDoes) {
    const Value ab = map_of({{str("a"), Value::of_unsigned(1)}, {str("b"), seq_of({str("x")})}});
    const Value ba = map_of({{str("b"), seq_of({str("x")})}, {str("a"), Value::of_unsigned(1)}});
    EXPECT_NE(ab, ba);
    EXPECT_TRUE(equal_ignoring_key_order(ab, ba));
    EXPECT_TRUE(equal_ignoring_key_order(map_of({{str("m"), ab}}), map_of({{str("m"), ba}})));
    const struct {
        Value a;
        Value b;
        bool equal;
    } cases[] = {
        {Value::of_unsigned(1), Value::of_float(1.0), false},
        {Value::of_unsigned(1), Value::of_signed(1), true},
        {Value::of_signed(-1), Value::of_unsigned(18446744073709551615ULL), false},
        {Value::of_float(std::nan("")), Value::of_float(std::nan("")), true},
        {seq_of({str("a"), str("b")}), seq_of({str("b"), str("a")}), false},
        {map_of({{str("a"), str("1")}}), map_of({{str("a"), str("1")}, {str("b"), str("2")}}), false},
        {map_of({{str("a"), str("1")}}), map_of({{str("a"), str("2")}}), false},
        {Value::tagged("!x", ab), Value::tagged("!x", ba), true},
        {Value::tagged("!x", ab), Value::tagged("!y", ab), false},
        {Value::null(), str(""), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(equal_ignoring_key_order(c.a, c.b), c.equal);
        EXPECT_EQ(equal_ignoring_key_order(c.b, c.a), c.equal);
    }
}

}  // namespace
}  // namespace qvt::yaml

namespace qvt::yaml {
namespace {

// A document rewritten step by step, as the open merge record is: each step's text, written from
// the pieces of the step before, is the text of the whole document written afresh.
TEST(YamlValueWriter, ReusedPiecesWriteTheWholeDocumentsText) {
    const Value row = map_of({{str("state"), str("planned")},
                              {str("note"), str("two\nlines and 'quotes'")},
                              {str("commits"), seq_of({str("0123"), str("yes")})},
                              {str("nested"), map_of({{str("empty"), Value::mapping()}, {str("n"), Value::null()}})}});
    Value doc = map_of({{str("schema"), str("s/1")},
                        {str("version"), Value::of_unsigned(1)},
                        {str("participants"), map_of({{str("@root"), row}, {str("a: b"), row}, {str("mem_a"), row},
                                                      {str(std::string(200, 'k')), row}, {str("yes"), row}})},
                        {str("yes"), map_of({{str("x"), str("1")}})},
                        {str("targets"), seq_of({str("a"), str("b")})},
                        {str("empty"), Value::mapping()}});
    const std::vector<std::pair<std::string, std::function<void(Value&)>>> steps = {
        {"first write", [](Value&) {}},
        {"nothing changed", [](Value&) {}},
        {"one row changed", [](Value& d) { d.entries[2].second.entries[2].second.entries[0].second = str("merged"); }},
        {"a top-level scalar changed", [](Value& d) { d.entries[0].second = str("s/2"); }},
        {"a row added", [&](Value& d) { d.entries[2].second.entries.emplace_back(str("mem_b"), row); }},
        {"a row removed from the front", [](Value& d) {
             auto& rows = d.entries[2].second.entries;
             rows.erase(rows.begin());
         }},
        {"a key inserted first", [](Value& d) { d.entries.insert(d.entries.begin(), {str("first"), str("1.0")}); }},
        {"a mapping emptied", [](Value& d) { d.entries[3].second = Value::mapping(); }},
        {"an empty mapping filled", [](Value& d) { d.entries[6].second = map_of({{str("k"), str("v")}}); }},
        {"a mapping became a scalar", [](Value& d) { d.entries[3].second = str("rows"); }},
        {"and a mapping again", [&](Value& d) { d.entries[3].second = map_of({{str("m"), row}}); }},
    };
    std::shared_ptr<const EmittedPieces> pieces;
    for (const auto& [name, change] : steps) {
        SCOPED_TRACE(name);
        change(doc);
        const auto whole = emit_value(doc);
        ASSERT_TRUE(whole) << whole.error();
        auto reused = emit_value_reusing(doc, pieces.get());
        ASSERT_TRUE(reused) << reused.error();
        EXPECT_EQ(reused->text, *whole);
        pieces = std::move(reused->pieces);
        ASSERT_NE(pieces, nullptr);
    }
    // A root that is not a mapping with entries is written whole.
    for (const Value& root : {Value::mapping(), seq_of({str("a")}), str("text")}) {
        const auto reused = emit_value_reusing(root, pieces.get());
        ASSERT_TRUE(reused);
        EXPECT_EQ(reused->text, emit_value(root).value());
    }
}

// Entries a caller keeps by place are taken from the pieces before without their values; the text
// is the whole document's. A description that does not fit the pieces or the root is refused, never
// written with another entry's text.
TEST(YamlValueWriter, KeptEntriesWriteTheWholeDocumentsTextOrAreRefused) {
    const auto row = [](const std::string& state) { return map_of({{str("state"), str(state)}, {str("n"), Value::of_unsigned(1)}}); };
    const auto doc = [&](const std::vector<std::pair<std::string, std::string>>& rows) {
        Value participants = Value::mapping();
        for (const auto& [key, state] : rows) {
            participants.entries.emplace_back(str(key), row(state));
        }
        return map_of({{str("schema"), str("s/1")}, {str("participants"), participants}, {str("tail"), str("t")}});
    };
    const Value before = doc({{"@root", "planned"}, {"mem_a", "planned"}, {"mem_b", "planned"}});
    auto first = emit_value_reusing(before, nullptr);
    ASSERT_TRUE(first) << first.error();
    const EmittedPieces& pieces = *first->pieces;
    const std::vector<std::string> keys = {"@root", "mem_a", "mem_b"};

    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::string>> written;  // the rows in the root
        std::vector<bool> kept;
        std::vector<std::string> keys;
        std::optional<Value> whole;  // the document meant; none: refused
    };
    const std::vector<Case> cases = {
        {"the middle row written", {{"mem_a", "merged"}}, {true, false, true}, keys,
         doc({{"@root", "planned"}, {"mem_a", "merged"}, {"mem_b", "planned"}})},
        {"every row kept", {}, {true, true, true}, keys, before},
        {"every row written", {{"@root", "a"}, {"mem_a", "b"}, {"mem_b", "c"}}, {false, false, false}, keys,
         doc({{"@root", "a"}, {"mem_a", "b"}, {"mem_b", "c"}})},
        {"a kept row under another key", {{"mem_a", "merged"}}, {true, false, true}, {"@root", "mem_a", "mem_c"}, std::nullopt},
        {"a written row at another place", {{"mem_b", "merged"}}, {true, false, true}, keys, std::nullopt},
        {"a written row left over", {{"mem_a", "merged"}, {"mem_b", "merged"}}, {true, false, true}, keys, std::nullopt},
        {"a written row missing", {}, {true, false, true}, keys, std::nullopt},
        {"another number of rows", {}, {true, true}, {"@root", "mem_a"}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Value root = doc(c.written);
        const KeptEntries kept{"participants", c.keys, c.kept};
        auto written = emit_value_keeping(root, pieces, kept);
        if (!c.whole) {
            EXPECT_FALSE(written.has_value());
            continue;
        }
        ASSERT_TRUE(written) << written.error();
        EXPECT_EQ(written->text, emit_value(*c.whole).value());
        // The pieces go on: the next rewrite from them writes the same document afresh.
        auto again = emit_value_reusing(*c.whole, written->pieces.get());
        ASSERT_TRUE(again) << again.error();
        EXPECT_EQ(again->text, written->text);
    }
    // The kept entry must be a split entry of the pieces before.
    const KeptEntries elsewhere{"tail", {"x"}, {true}};
    EXPECT_FALSE(emit_value_keeping(before, pieces, elsewhere).has_value());
}

}  // namespace
}  // namespace qvt::yaml
