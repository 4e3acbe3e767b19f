#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

namespace qvt::base {
namespace {

struct Case {
    std::string bytes;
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
    }
}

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
        EXPECT_EQ(utf8_lossy(bytes), text) << bytes;
        EXPECT_EQ(utf8_error(utf8_lossy(bytes)), std::nullopt) << bytes;
    }
}

}  // namespace
}  // namespace qvt::base
