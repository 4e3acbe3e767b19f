#include "base/strings.hpp"

#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <optional>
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

TEST(BoundedOperand, KeepsAShortOperandAndCutsALongOneAtASequenceEnd) {
    const std::string a199(199, 'a');
    const std::string a200(200, 'a');
    struct Case {
        std::string text;
        std::string shown;
    };
    const Case cases[] = {
        {"", ""},
        {"feature", "feature"},
        {a200, a200},  // at the bound: whole, no mark
        {a200 + "b", a200 + "… (201 bytes)"},
        {a199 + "\xc3\xa9", a199 + "… (201 bytes)"},                      // é would end at byte 201
        {a199.substr(1) + "\xc3\xa9" + "z", a199.substr(1) + "\xc3\xa9… (201 bytes)"},  // é ends at 200
        {a199.substr(2) + "\xf0\x9f\x98\x80", a199.substr(2) + "… (201 bytes)"},  // an emoji across the bound
        {a199 + "\xff" + "bb", a199 + "\xff… (202 bytes)"},       // a bad byte is one unit of its own
        {a199 + "\xe2\x82" + "x", a199 + "… (202 bytes)"},        // a broken sequence is kept or dropped whole
    };
    for (const Case& c : cases) {
        EXPECT_EQ(bounded_operand(c.text), c.shown) << c.text.size();
    }
}

TEST(BoundedOperand, ShowsAHugeOperandInAFewHundredBytesOfValidText) {
    // Every start offset against the 200-byte bound, over characters of one to four bytes.
    for (const std::string_view unit : {"\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80"}) {
        for (std::size_t lead = 0; lead < 4; ++lead) {
            std::string text(lead, 'a');
            while (text.size() < (1U << 20)) {
                text += unit;
            }
            const std::string shown = bounded_operand(text);
            const std::string tail = "… (" + std::to_string(text.size()) + " bytes)";
            ASSERT_TRUE(shown.ends_with(tail)) << shown;
            const std::string_view head(shown.data(), shown.size() - tail.size());
            EXPECT_TRUE(text.starts_with(head));
            EXPECT_TRUE(valid_utf8(shown));
            EXPECT_LE(head.size(), quoted_operand_bytes);
            EXPECT_GT(head.size() + unit.size(), quoted_operand_bytes);  // as much as fits
        }
    }
}

TEST(EscapedOperand, LeavesNoByteATerminalActsOn) {
    const std::string a200(200, 'a');
    struct Case {
        std::string text;
        std::string shown;
    };
    // Shown as a name is: as it stands, or as Git quotes a path; bounded first, so what is cut is
    // never shown.
    const Case cases[] = {
        {"merge_op_r1_0001", "merge_op_r1_0001"},
        {"a'b\"c\\d", "a'b\"c\\d"},  // quotes and backslashes as they are: the caller's quotes stand around it
        {"\x1b[31mred\x07", "\"\\033[31mred\\a\""},
        {"\x1b]0;title\x9c", "\"\\033]0;title\\234\""},  // a lone byte that is not UTF-8
        {"tab\tline\nend\r", "\"tab\\tline\\nend\\r\""},
        {"\xc2\x9b" "2J", "\"\\302\\2332J\""},  // the one-character control sequence introducer, as UTF-8
        {"bad\xff", "\"bad\\377\""},
        {a200 + "\x1b", a200 + "… (201 bytes)"},
        {"\x1b" + a200, "\"\\033" + a200.substr(1) + "\"… (201 bytes)"},
    };
    for (const Case& c : cases) {
        const std::string shown = escaped_operand(c.text);
        EXPECT_EQ(shown, c.shown) << debug_quoted(c.text);
        EXPECT_EQ(terminal_safe_text(shown), shown) << debug_quoted(c.text);
    }
    EXPECT_EQ(shown_name(a200 + "\x1b"), "\"" + a200 + "\\033\"");  // a path is shown whole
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

TEST(ShownName, ANameEveryTextCarriesStaysAsItIsAnyOtherAsGitQuotesIt) {
    struct Case {
        std::string_view name;
        std::string_view shown;
    };
    const Case cases[] = {
        {"plain.txt", "plain.txt"},
        {"it's *.txt", "it's *.txt"},  // a shell's or a glob's bytes are no concern of a shown name
        {"bq`x`.txt", "\"bq\\140x\\140.txt\""},  // a text's backquotes are its commands' alone
        {"dq\"x.txt", "dq\"x.txt"},
        {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},  // UTF-8 stays readable
        {"nl\nx.txt", "\"nl\\nx.txt\""},
        {"tab\tx.txt", "\"tab\\tx.txt\""},
        {"del\x7f", "\"del\\177\""},
        {"non\xffutf8.txt", "\"non\\377utf8.txt\""},
        // Once quoted, every byte Git quotes is escaped, a valid sequence beside the bad byte too.
        {"q\"\xff\xc3\xa9", "\"q\\\"\\377\\303\\251\""},
        {"cut\xc3", "\"cut\\303\""},
        {"c1\xc2\x9bx", "\"c1\\302\\233x\""},  // a C1 control, which a terminal acts on
    };
    for (const Case& c : cases) {
        const std::string shown = shown_name(c.name);
        EXPECT_EQ(shown, c.shown) << debug_quoted(c.name);
        EXPECT_TRUE(valid_utf8(shown)) << debug_quoted(c.name);
        EXPECT_EQ(shown.find('`'), std::string::npos) << debug_quoted(c.name);
    }
}

TEST(GitUnquotedPath, ReadsBackEveryEscapeGitWrites) {
    struct Case {
        std::string_view text;
        std::optional<std::string> path;
    };
    const Case cases[] = {
        {R"("non\377utf8.txt")", std::string("non\xffutf8.txt")},
        {R"("a\a\b\t\n\v\f\r\"\\z")", std::string("a\a\b\t\n\v\f\r\"\\z")},
        {R"("\303\274\000x")", std::string("\xc3\xbc\0x", 4)},
        {R"("")", std::string()},
        {R"(plain.txt)", std::nullopt},      // not quoted
        {R"("open)", std::nullopt},           // no closing quote
        {R"(")", std::nullopt},
        {R"("a"b")", std::nullopt},           // a quote git escapes
        {R"("a\")", std::nullopt},            // an escape cut by the end
        {R"("\q")", std::nullopt},            // no such escape
        {R"("\400")", std::nullopt},          // more than a byte
        {R"("\37")", std::nullopt},           // two digits
        {R"("\38x")", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(git_unquoted_path(c.text), c.path) << c.text;
    }
}

TEST(StoredPath, HoldsAnyBytesAsValidUtf8AndGivesThemBack) {
    const std::pair<std::string, std::string> cases[] = {
        {"f.txt", "f.txt"},
        {"dq\"x.txt", "dq\"x.txt"},
        {"nl\nx.txt", "nl\nx.txt"},
        {"back\\slash", "back\\slash"},
        {"\xc3\xbc.txt", "\xc3\xbc.txt"},
        {"non\xffutf8.txt", R"("non\377utf8.txt")"},
        {"cut\xc3", R"("cut\303")"},
        {"\"q\".txt", R"("\"q\".txt")"},  // would read back as a quoted name
        {"\"open", R"("\"open")"},
        {R"("non\377utf8.txt")", R"("\"non\\377utf8.txt\"")"},
    };
    for (const auto& [path, stored] : cases) {
        EXPECT_EQ(stored_path(path), stored) << debug_quoted(path);
        EXPECT_TRUE(valid_utf8(stored_path(path))) << debug_quoted(path);
        EXPECT_EQ(path_from_stored(stored_path(path)), path) << debug_quoted(path);
    }
    // A text no writer makes (an earlier record's path) is the path as it stands.
    for (const std::string_view earlier : {"\"open", "a\\377b", "\"a\"b\""}) {
        EXPECT_EQ(path_from_stored(earlier), earlier);
    }
}

TEST(EscapedInvalidUtf8, EscapesOnlyTheBytesThatAreNotUtf8) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", ""},
        {"valid \xc3\xa9 text\n", "valid \xc3\xa9 text\n"},
        {"name 'non\xffutf8.txt' here", "name 'non\\377utf8.txt' here"},
        {"\xc3", "\\303"},                        // a sequence the text ends inside
        {"\xe2\x82x", "\\342\\202x"},            // a sequence cut by a byte that cannot continue it
        {"\xed\xa0\x80", "\\355\\240\\200"},  // a surrogate's encoding
        {"\xc0\xaf", "\\300\\257"},              // an overlong form
    };
    for (const auto& [text, escaped] : cases) {
        const std::string out = escaped_invalid_utf8(text);
        EXPECT_EQ(out, escaped) << debug_quoted(text);
        EXPECT_TRUE(valid_utf8(out)) << debug_quoted(text);
    }
}

// What every error text is made of: no byte of it can drive the terminal that shows it, and what an
// earlier escape wrote stays as it is, so the text is escaped once however often it passes here.
TEST(TerminalSafeText, EscapesWhatATerminalActsOnAndNothingElse) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"root '/tmp/ws' not found", "root '/tmp/ws' not found"},
        {"tab\tand\nnewline kept", "tab\tand\nnewline kept"},
        {"id '\x1b[31mred\x1b[0m'", "id '\\033[31mred\\033[0m'"},
        {"bell\a carriage\r delete\x7f", "bell\\007 carriage\\015 delete\\177"},
        {"c1 \xc2\x9b" "2J", "c1 \\302\\2332J"},  // CSI as a C1 control in UTF-8
        {"\xc3\xa9t\xc3\xa9 and \xff", "\xc3\xa9t\xc3\xa9 and \\377"},
        {"already \\033 escaped", "already \\033 escaped"},
    };
    for (const auto& [text, escaped] : cases) {
        const std::string out = terminal_safe_text(text);
        EXPECT_EQ(out, escaped) << debug_quoted(text);
        EXPECT_TRUE(valid_utf8(out)) << debug_quoted(text);
        EXPECT_EQ(terminal_safe_text(out), out) << debug_quoted(text);
    }
}

}  // namespace
}  // namespace qvt::base
