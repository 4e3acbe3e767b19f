#include "base/hex.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qvt::base {
namespace {

TEST(HexLower, TwoLowercaseDigitsPerByte) {
    const std::pair<std::vector<std::uint8_t>, std::string> cases[] = {
        {{}, ""},
        {{0x00}, "00"},
        {{0x0f, 0xf0}, "0ff0"},
        {{0xab, 0xcd, 0xef, 0x12, 0x9a}, "abcdef129a"},
        {{0xff, 0x00, 0x7f, 0x80}, "ff007f80"},
    };
    for (const auto& [bytes, text] : cases) {
        EXPECT_EQ(hex_lower(bytes), text);
    }
}

TEST(HexDecode, TakesPairsOfDigitsOfEitherCase) {
    const std::pair<std::string_view, std::optional<std::vector<std::uint8_t>>> cases[] = {
        {"", std::vector<std::uint8_t>{}},
        {"00ff", std::vector<std::uint8_t>{0x00, 0xff}},
        {"A1b2", std::vector<std::uint8_t>{0xa1, 0xb2}},
        {"abc", std::nullopt},   // odd length
        {"0g", std::nullopt},
        {"0 ", std::nullopt},
        {"+1", std::nullopt},
    };
    for (const auto& [text, bytes] : cases) {
        EXPECT_EQ(hex_decode(text), bytes) << text;
    }
    const std::vector<std::uint8_t> all = {0x00, 0x09, 0x7f, 0x80, 0xab, 0xff};
    EXPECT_EQ(hex_decode(hex_lower(all)), all);
}

TEST(HexDigits, AcceptOnlyTheSixteenDigits) {
    const struct {
        char c;
        std::optional<std::uint8_t> value;
    } cases[] = {
        {'0', 0}, {'9', 9}, {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},
        {'/', std::nullopt}, {':', std::nullopt}, {'@', std::nullopt}, {'G', std::nullopt},
        {'`', std::nullopt}, {'g', std::nullopt}, {'\0', std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hex_digit_value(c.c), c.value) << c.c;
    }
    EXPECT_TRUE(is_hex("09afAF"));
    EXPECT_FALSE(is_hex("09afAFg"));
    EXPECT_TRUE(is_lower_hex("0123456789abcdef"));
    EXPECT_FALSE(is_lower_hex("0123456789abcdeF"));
    EXPECT_FALSE(is_lower_hex("-1"));
    EXPECT_TRUE(is_hex(""));
}

}  // namespace
}  // namespace qvt::base
