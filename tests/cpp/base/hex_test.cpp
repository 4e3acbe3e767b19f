#include "base/hex.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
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

}  // namespace
}  // namespace qvt::base
