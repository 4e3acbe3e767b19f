#include "base/strings.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qvt::base {
namespace {

TEST(Join, PutsTheSeparatorBetweenEachTwoParts) {
    struct Case {
        std::vector<std::string> parts;
        std::string separator;
        std::string joined;
    };
    const Case cases[] = {
        {{}, ", ", ""},
        {{"one"}, ", ", "one"},
        {{"a", "b", "c"}, "; ", "a; b; c"},
        {{"a", "", "b"}, ", ", "a, , b"},  // an empty part keeps its place
        {{"", "x"}, " ", " x"},
        {{"a", "b"}, "", "ab"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(join(c.parts, c.separator), c.joined);
    }
}

TEST(Trim, DropsAsciiWhiteSpaceAtBothEndsOnly) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", ""},
        {" \t\n\r\f\v", ""},
        {"  a b  ", "a b"},
        {"\tvalue\r\n", "value"},
        {"x", "x"},
        // Non-ASCII white space (U+00A0) is content here.
        {"\xc2\xa0-\xc2\xa0", "\xc2\xa0-\xc2\xa0"},
    };
    for (const auto& [text, trimmed] : cases) {
        EXPECT_EQ(trim(text), trimmed) << text;
    }
}

TEST(AsciiCase, LowersOnlyAsciiLetters) {
    EXPECT_EQ(ascii_lowered("HTTPS://Example.COM/Ä@[Z]"), "https://example.com/Ä@[z]");
    const struct {
        std::string_view a;
        std::string_view b;
        bool equal;
    } cases[] = {
        {"", "", true},
        {"SHA256", "sha256", true},
        {"aBc", "AbC", true},
        {"abc", "abcd", false},
        {"@", "`", false},  // neighbours of the letter ranges are not letters
        {"[", "{", false},
        {"\xc3\x84", "\xc3\xa4", false},  // Ä and ä: only ASCII folds
    };
    for (const auto& c : cases) {
        EXPECT_EQ(equal_ignoring_ascii_case(c.a, c.b), c.equal) << c.a << " / " << c.b;
    }
}

TEST(BytesOf, ViewsTheSameBytes) {
    const std::string text("a\0\xff", 3);
    const auto bytes = bytes_of(text);
    ASSERT_EQ(bytes.size(), 3U);
    EXPECT_EQ(static_cast<const void*>(bytes.data()), static_cast<const void*>(text.data()));
    EXPECT_EQ(bytes[2], 0xff);
}

TEST(PortableChar, AsciiLettersDigitsDotUnderscoreAndHyphenOnly) {
    for (const char c : std::string_view("azAZ09._-")) {
        EXPECT_TRUE(is_portable_char(c)) << c;
    }
    for (const char c : std::string_view("/ :+~@`[{\0\x7f\xc3", 12)) {
        EXPECT_FALSE(is_portable_char(c)) << static_cast<int>(static_cast<unsigned char>(c));
    }
}

}  // namespace
}  // namespace qvt::base
