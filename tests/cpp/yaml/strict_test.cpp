#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <string>

#include "yaml/scalar.hpp"
#include "yaml/strict.hpp"

namespace qvt::yaml {
namespace {

Value plain(std::string_view text) { return parse_scalar(text, ScalarStyle::Plain, std::nullopt).value().value; }

TEST(YamlScalarResolution, PlainScalars) {
    for (const char* t : {"", "~", "null", "Null", "NULL"}) {
        EXPECT_EQ(plain(t), Value::null()) << t;
    }
    for (const char* t : {"nULL", "NuLL", "yes", "on", "y", "007", "-01", "+00", "0X1F", "0O17", "0x", "0x+1f",
                          "++1", "+-1.5", "1e999", "1_000", "-.nan", "inf", "NaN"}) {
        EXPECT_EQ(plain(t), Value::of_string(t)) << t;
    }
    EXPECT_EQ(plain("0"), Value::of_unsigned(0));
    EXPECT_EQ(plain("-0"), Value::of_unsigned(0));
    EXPECT_EQ(plain("+0"), Value::of_unsigned(0));
    EXPECT_EQ(plain("0x1F"), Value::of_unsigned(31));
    EXPECT_EQ(plain("+0x1f"), Value::of_unsigned(31));
    EXPECT_EQ(plain("-0x1F"), Value::of_signed(-31));
    EXPECT_EQ(plain("0o17"), Value::of_unsigned(15));
    EXPECT_EQ(plain("0b101"), Value::of_unsigned(5));
    EXPECT_EQ(plain("-0b101"), Value::of_signed(-5));
    EXPECT_EQ(plain("18446744073709551615"), Value::of_unsigned(18446744073709551615ULL));
    EXPECT_EQ(plain("18446744073709551616"), Value::of_float(18446744073709551616.0));
    EXPECT_EQ(plain("-9223372036854775808"), Value::of_signed(INT64_MIN));
    EXPECT_EQ(plain("1.5"), Value::of_float(1.5));
    EXPECT_EQ(plain(".5"), Value::of_float(0.5));
    EXPECT_EQ(plain("1."), Value::of_float(1.0));
    EXPECT_EQ(plain("1e3"), Value::of_float(1000.0));
    EXPECT_EQ(plain("1E+3"), Value::of_float(1000.0));
    EXPECT_EQ(plain("007.5"), Value::of_float(7.5));
    EXPECT_EQ(plain(".inf"), Value::of_float(INFINITY));
    EXPECT_EQ(plain("+.inf"), Value::of_float(INFINITY));
    EXPECT_EQ(plain("-.inf"), Value::of_float(-INFINITY));
    EXPECT_TRUE(std::isnan(plain(".nan").float_value));
    EXPECT_TRUE(std::isnan(plain("+.nan").float_value));
    EXPECT_EQ(plain("True"), Value::of_bool(true));
    EXPECT_TRUE(parse_scalar("<<", ScalarStyle::Plain, std::nullopt)->merge_key);
}

TEST(YamlScalarResolution, TaggedAndQuoted) {
    const std::string core = "tag:yaml.org,2002:";
    EXPECT_EQ(parse_scalar("5", ScalarStyle::DoubleQuoted, std::nullopt)->value, Value::of_string("5"));
    EXPECT_EQ(parse_scalar("5", ScalarStyle::DoubleQuoted, core + "int")->value, Value::of_unsigned(5));
    EXPECT_EQ(parse_scalar("5", ScalarStyle::Plain, core + "float")->value, Value::of_float(5.0));
    EXPECT_EQ(parse_scalar("007", ScalarStyle::Plain, core + "float")->value, Value::of_float(7.0));
    EXPECT_EQ(parse_scalar("5.0", ScalarStyle::Plain, core + "int").error(), "invalid explicitly tagged integer");
    EXPECT_EQ(parse_scalar("007", ScalarStyle::Plain, core + "int").error(), "invalid explicitly tagged integer");
    EXPECT_EQ(parse_scalar("yes", ScalarStyle::Plain, core + "bool").error(), "invalid explicitly tagged boolean");
    EXPECT_EQ(parse_scalar("", ScalarStyle::Plain, core + "null").error(), "invalid explicitly tagged null");
    EXPECT_EQ(parse_scalar("x", ScalarStyle::Plain, core + "float").error(), "invalid explicitly tagged float");
    EXPECT_EQ(parse_scalar("5", ScalarStyle::Plain, core + "str")->value, Value::of_string("5"));
    EXPECT_EQ(parse_scalar("5", ScalarStyle::Plain, std::string("!custom"))->value,
              Value::tagged("!custom", Value::of_unsigned(5)));
    const auto custom_merge = parse_scalar("<<", ScalarStyle::Plain, std::string("!custom"));
    EXPECT_FALSE(custom_merge->merge_key);
    EXPECT_EQ(custom_merge->value, Value::tagged("!custom", Value::of_string("<<")));
    EXPECT_FALSE(parse_scalar("<<", ScalarStyle::SingleQuoted, std::nullopt)->merge_key);
    EXPECT_TRUE(parse_scalar("x", ScalarStyle::Plain, core + "merge")->merge_key);
}

struct StrictCase {
    const char* name;
    std::string text;
    StrictYamlErrorKind kind;
    std::optional<std::size_t> line;
    std::optional<std::size_t> column;
    const char* detail;
};

TEST(YamlStrictTree, Refusals) {
    const StrictCase cases[] = {
        {"empty", "", StrictYamlErrorKind::RootNotMapping, 1, 0, "document root is not a mapping"},
        {"comments", "# c\n", StrictYamlErrorKind::RootNotMapping, 2, 0, "document root is not a mapping"},
        {"scalar root", "x\n", StrictYamlErrorKind::RootNotMapping, 1, 0, "document root is not a mapping"},
        {"two documents", "---\na: 1\n---\nb: 2\n", StrictYamlErrorKind::MultipleDocuments, 3, 0,
         "multiple YAML documents are forbidden"},
        {"anchored value", "a: &x 1\n", StrictYamlErrorKind::Anchor, 1, 3, "YAML anchors are forbidden"},
        {"anchor then alias", "a: &x [1]\nb: *x\n", StrictYamlErrorKind::Anchor, 1, 3, "YAML anchors are forbidden"},
        {"alias", "a: *x\n", StrictYamlErrorKind::Alias, 1, 3, "YAML aliases are forbidden"},
        {"merge key", "a: 1\n<<: {b: 2}\n", StrictYamlErrorKind::MergeKey, 2, 0, "YAML merge keys are forbidden"},
        {"tagged merge key", "!!merge x: 1\n", StrictYamlErrorKind::MergeKey, 1, 0, "YAML merge keys are forbidden"},
        {"duplicate", "a: 1\na: 2\n", StrictYamlErrorKind::DuplicateKey, 2, 3, "duplicate mapping key"},
        {"numeric duplicate", "1: a\n0x1: b\n", StrictYamlErrorKind::DuplicateKey, 2, 5, "duplicate mapping key"},
        {"quoted duplicate", "'x': a\n\"x\": b\n", StrictYamlErrorKind::DuplicateKey, 2, 5, "duplicate mapping key"},
        {"float duplicate", "1.0: a\n1.00: b\n", StrictYamlErrorKind::DuplicateKey, 2, 6, "duplicate mapping key"},
        {"signed zero duplicate", "0.0: a\n-0.0: b\n", StrictYamlErrorKind::DuplicateKey, 2, 6, "duplicate mapping key"},
        {"nan duplicate", ".nan: a\n.NaN: b\n", StrictYamlErrorKind::DuplicateKey, 2, 6, "duplicate mapping key"},
        {"null duplicate", "~: a\nnull: b\n", StrictYamlErrorKind::DuplicateKey, 2, 6, "duplicate mapping key"},
        {"collection duplicate", "? [a, {b: 1}]\n: x\n? [a, {b: 0x1}]\n: y\n", StrictYamlErrorKind::DuplicateKey, 4,
         2, "duplicate mapping key"},
        {"tagged duplicate", "!t a: 1\n!t a: 2\n", StrictYamlErrorKind::DuplicateKey, 2, 6, "duplicate mapping key"},
        {"bad tagged int", "a: !!int x\n", StrictYamlErrorKind::InvalidSyntax, 1, 3, "invalid explicitly tagged integer"},
        {"first refusal wins", "a: *x\nb: &y 1\n", StrictYamlErrorKind::Alias, 1, 3, "YAML aliases are forbidden"},
    };
    for (const StrictCase& c : cases) {
        const auto result = parse_strict_yaml(c.text);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error(), (StrictYamlError{c.kind, c.line, c.column, c.detail})) << c.name;
    }
    const auto encoding = parse_strict_yaml("a: 1\nb: \xff\n");
    ASSERT_FALSE(encoding);
    EXPECT_EQ(encoding.error(), (StrictYamlError{StrictYamlErrorKind::InvalidEncoding, std::nullopt, std::nullopt,
                                                 "invalid utf-8 sequence of 1 bytes from index 8"}));
    EXPECT_EQ(parse_strict_yaml("a: \xe2\x82").error().detail, "incomplete utf-8 byte sequence from index 3");
    EXPECT_EQ(parse_strict_yaml("a: [1\n").error().kind, StrictYamlErrorKind::InvalidSyntax);
}

TEST(YamlStrictTree, AcceptedShapes) {
    const auto tree = parse_strict_yaml("---\n'<<': 1\nv: <<\n1: a\n1.0: b\nm: {a: 1}\nn: {a: 2}\nt: !x {k: v}\n");
    ASSERT_TRUE(tree) << tree.error().detail;
    EXPECT_EQ(*tree->find("<<"), Value::of_unsigned(1));
    EXPECT_EQ(*tree->find("v"), Value::of_string("<<"));
    EXPECT_EQ(*tree->find(Value::of_unsigned(1)), Value::of_string("a"));
    EXPECT_EQ(*tree->find(Value::of_float(1.0)), Value::of_string("b"));
    const Value* tagged = tree->find("t");
    ASSERT_NE(tagged, nullptr);
    EXPECT_EQ(tagged->kind, ValueKind::Tagged);
    EXPECT_EQ(tagged->string, "!x");
    // Keys that differ only in kind, tag or nesting are distinct.
    const auto distinct = parse_strict_yaml(
        "1: a\n'1': b\n-1: c\n!t 1: d\ntrue: e\n~: f\n'': g\n? [1]\n: h\n? [[1]]\n: i\n? {1: 2}\n: j\n? {1: 3}\n: k\n");
    ASSERT_TRUE(distinct) << distinct.error().detail;
    EXPECT_EQ(distinct->entries.size(), 11u);
    EXPECT_EQ(parse_strict_yaml("!x {a: 1}\n").error().kind, StrictYamlErrorKind::RootNotMapping);
    std::string deep = "a: ";
    for (int i = 0; i < 1000; ++i) {
        deep += "[";
    }
    EXPECT_EQ(parse_strict_yaml(deep).error().detail, "nesting too deep");
}

// Each key is checked against the others by its signature, not by comparing it with every
// earlier key: a long mapping reads in linear time and its last duplicate is still found.
TEST(YamlStrictTree, LongMappingsReadInLinearTime) {
    // Processor seconds to read a mapping of `keys` keys and then the same with a duplicate last key.
    const auto read_seconds = [](int keys) {
        std::string text;
        for (int i = 0; i < keys; ++i) {
            text += "k" + std::to_string(i) + ": x\n";
        }
        const std::clock_t start = std::clock();
        const auto tree = parse_strict_yaml(text);
        EXPECT_TRUE(tree);
        EXPECT_EQ(tree ? tree->entries.size() : 0u, static_cast<std::size_t>(keys));
        const auto duplicate = parse_strict_yaml(text + "k0: y\n");
        EXPECT_FALSE(duplicate);
        if (!duplicate) {
            EXPECT_EQ(duplicate.error().kind, StrictYamlErrorKind::DuplicateKey);
            EXPECT_EQ(duplicate.error().line, static_cast<std::size_t>(keys) + 1);
        }
        return static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
    };
    // A ratio of two sizes rather than a fixed limit, so that a slow build (sanitizers, no
    // optimisation) or a loaded machine does not decide the result: four times the keys costs about
    // four times as much when linear and sixteen times when quadratic.
    const double small = read_seconds(20'000);
    const double large = read_seconds(80'000);
    EXPECT_LT(large, 8.0 * small + 0.05) << "20,000 keys: " << small << " s, 80,000 keys: " << large << " s";
}

}  // namespace
}  // namespace qvt::yaml
