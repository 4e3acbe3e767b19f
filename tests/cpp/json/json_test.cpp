/*
 * Pins down the behaviour of the JSON reader and writer through their public functions. Reading is
 * checked by handing read_plain and read_value literal texts and comparing the numbers, the
 * success flag or the exact error message. Writing is checked by appending values to a string that
 * already holds text, so both the output and what happens to the earlier content are visible. The
 * tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "json/json.hpp"

namespace qvt::json {
namespace {

TEST(PlainJson, NumbersAreListedAsWritten) {
    // The numbers come back in document order across nested containers and as source text.
    // 18446744073709551617 is 2^64 + 1, so passing it through a 64-bit integer would lose it.
    auto read = read_plain(
        " {\"a\": [0, -0.5e+3, 1E2, true, null, {}], \"b\": {\"a\": 18446744073709551617}, \"s\": \"\\ud83d\\ude00\\/\"}\r\n");
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(read->numbers, (std::vector<std::string>{"0", "-0.5e+3", "1E2", "18446744073709551617"}));
    // Equal keys are equal after their escapes are read; the same key in two objects is no repeat.
    EXPECT_FALSE(read_plain("{\"k\": 1, \"\\u006b\": 2}").has_value());
    EXPECT_TRUE(read_plain("{\"k\": {\"k\": 1}}").has_value());
}

TEST(PlainJson, WhatOnlyYamlTakesIsRefusedWithItsPlace) {
    // Lines and columns count from 1. The column is where reading stopped making sense: a trailing
    // comma is reported at the closing brace after it (9, not 8), an unterminated string at its
    // opening quote, and "---" at the second minus, where a digit had to follow the sign.
    const std::pair<std::string, std::string> cases[] = {
        {"{\"a\": 1} # note", "a comment at line 1, column 10"},
        {"// note\n{}", "a comment at line 1, column 1"},
        {"{\"a\": 1,}", "a trailing comma at line 1, column 9"},
        {"{\"a\" 1}", "expected ':' but found character '1' at line 1, column 6"},
        {"{\"a\": 01}", "a number with a leading zero at line 1, column 7"},
        {"{\"a\": .5}", "unexpected character '.' at line 1, column 7"},
        {"{\"a\": 1.}", "a number without digits after its point at line 1, column 9"},
        {"{\"a\": yes}", "unexpected character 'y' at line 1, column 7"},
        {"{\"a\": \"x\ty\"}", "a control character inside a string at line 1, column 9"},
        {"{\"a\": \"\\x\"}", "an escape that JSON does not know at line 1, column 8"},
        {"{\"a\": \"\u00e9", "an unterminated string at line 1, column 7"},
        {"[1] [2]", "unexpected character '[' after the value at line 1, column 5"},
        {"", "unexpected end of input at line 1, column 1"},
        {"--- {}", "a number without digits at line 1, column 2"},
    };
    for (const auto& [text, reason] : cases) {
        auto read = read_plain(text);
        ASSERT_FALSE(read.has_value()) << text;
        EXPECT_EQ(read.error(), "not plain JSON: " + reason) << text;
    }
    // The brackets balance, so only the nesting depth can be the reason for refusal.
    std::string deep(600, '[');
    EXPECT_FALSE(read_plain(deep + std::string(600, ']')).has_value());
}

TEST(PlainJson, OverflowIsToldFromUnderflow) {
    // The written exponent alone does not decide: 123456789e301 is about 1.2e309 and 0.001e312 is
    // 1e309, both beyond a double's maximum of about 1.8e308. Results too small for a double count
    // as false.
    const std::pair<std::string, bool> cases[] = {
        {"1e400", true},   {"-1e400", true},   {"1e308", false}, {"1.8e308", true}, {"1e-400", false},
        {"0.0000001e-320", false}, {"123456789e301", true}, {"0.001e312", true}, {"1e99999999999999999999", true},
        {"1e-99999999999999999999", false}, {"18446744073709551617", false}, {"0", false},
    };
    for (const auto& [literal, overflows] : cases) {
        EXPECT_EQ(number_overflows(literal), overflows) << literal;
    }
}

TEST(JsonWriter, KeepsKeyOrderWithTwoSpaceIndentation) {
    auto value = read_value("{\"b\": [1, {\"c\": null}], \"a\": {}, \"e\": [], \"f\": -2.5, \"t\": true, \"s\": \"\\u00e9\"}");
    ASSERT_TRUE(value.has_value()) << value.error();
    std::string out = "x: ";
    // Depth 1 puts members at four spaces and the closing brace at two; the first brace gets no
    // indentation because it continues the "x: " line.
    ASSERT_TRUE(append_value(*value, 1, out));
    EXPECT_EQ(out,
              "x: {\n"
              "    \"b\": [\n      1,\n      {\n        \"c\": null\n      }\n    ],\n"
              "    \"a\": {},\n    \"e\": [],\n    \"f\": -2.5,\n    \"t\": true,\n    \"s\": \"\u00e9\"\n"
              "  }");
    auto again = read_value(out.substr(3));
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_TRUE(*again == *value);
    EXPECT_FALSE(read_value("{\"a\": [1,").has_value());
}

TEST(JsonWriter, ValuesJsonCannotHoldFail) {
    std::string out = "kept";
    yaml::Value tagged = yaml::Value::mapping();
    tagged.entries.emplace_back(yaml::Value::of_string("k"), yaml::Value::tagged("!x", yaml::Value::of_string("v")));
    EXPECT_FALSE(append_value(tagged, 0, out));
    yaml::Value infinite = yaml::Value::sequence();
    infinite.items.push_back(yaml::Value::of_float(1.0 / 0.0));
    EXPECT_FALSE(append_value(infinite, 0, out));
    yaml::Value number_key = yaml::Value::mapping();
    number_key.entries.emplace_back(yaml::Value::of_unsigned(1), yaml::Value::null());
    EXPECT_FALSE(append_value(number_key, 0, out));
    // All three failures shared this string, so a partly written bracket or key from any of them
    // would show here.
    EXPECT_EQ(out, "kept");
    std::string quoted;
    append_string("a\"b\\c/\x7f\b\f\r\n", quoted);
    EXPECT_EQ(quoted, "\"a\\\"b\\\\c/\x7f\\b\\f\\r\\n\"");
}

}  // namespace
}  // namespace qvt::json
