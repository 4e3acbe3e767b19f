/*
 * Checks how parsed nodes are turned into typed values, and the exact messages given when that
 * fails. read_pair runs the whole path: parse_document yields a Node, read_struct matches its keys
 * against a table of fields, and the callback of each field converts the value and stores it in a
 * Pair. The other tests call read_variant, read_sequence and read_entries directly on parsed
 * nodes. Errors travel back as values, with the path and position in the message.
 */
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

#include "yaml/document.hpp"
#include "yaml/reader.hpp"

namespace qvt::yaml {
namespace {

struct Pair {
    std::string name;
    std::optional<std::string> note;
    bool flag = false;
};

// A syntax error is wrapped in a ReadError, so callers see one error type whether parsing or
// reading failed.
ReadResult<Pair> read_pair(std::string_view text, UnknownKeys unknown = UnknownKeys::Skip) {
    auto node = parse_document(text);
    if (!node) {
        return std::unexpected(ReadError{node.error()});
    }
    Pair pair;
    // The callbacks write into pair by reference, so it must exist before the table and outlive
    // read_struct. The flag after each name says whether the field is required. The order of the
    // table shows in the messages: unknown keys list the names in this order, and with both name
    // and flag absent, name is the one reported.
    const Field fields[] = {
        {"name", true,
         [&](const Node& v, const std::string& p) -> ReadStatus {
             auto t = read_text(v, p);
             // The error is passed on unchanged because its message already carries the path p, as
             // in `name: invalid type`.
             if (!t) return std::unexpected(t.error());
             pair.name = *t;
             return {};
         }},
        {"note", false,
         [&](const Node& v, const std::string& p) -> ReadStatus {
             auto t = read_optional_text(v, p);
             if (!t) return std::unexpected(t.error());
             pair.note = *t;
             return {};
         }},
        {"flag", true,
         [&](const Node& v, const std::string& p) -> ReadStatus {
             auto b = read_bool(v, p);
             if (!b) return std::unexpected(b.error());
             pair.flag = *b;
             return {};
         }},
    };
    // The empty path leaves messages about the mapping itself without a prefix. On failure the
    // partly filled pair is dropped.
    auto status = read_struct(*node, "", "Pair", fields, unknown);
    if (!status) {
        return std::unexpected(status.error());
    }
    return pair;
}

// A text field keeps the raw spelling, so `123` stays "123" and a required name of `~` is the text
// "~". In an optional field the same `~` means absent, while the quoted 'null' is a text.
TEST(YamlReadStruct, TextsTakeAnyScalarAndNullIsAbsent) {
    const auto pair = read_pair("name: 123\nnote: ~\nflag: True\nother: [1, {a: b}]\n");
    ASSERT_TRUE(pair) << pair.error().message;
    EXPECT_EQ(pair->name, "123");
    EXPECT_FALSE(pair->note);
    EXPECT_TRUE(pair->flag);
    EXPECT_EQ(read_pair("name: ~\nnote: 'null'\nflag: false\n")->note, "null");
    EXPECT_EQ(read_pair("name: ~\nflag: false\n")->name, "~");
}

TEST(YamlReadStruct, Messages) {
    struct Case {
        const char* text;
        const char* message;
    };
    // Columns in messages count from 1, so the bracket in `name: [a]` is at 7. A duplicate is
    // reported at the second key, even if the first value was null and left nothing in the pair.
    const Case cases[] = {
        {"name: a\n", "missing field `flag` at line 1 column 1"},
        {"flag: true\n", "missing field `name` at line 1 column 1"},
        {"name: a\nname: b\nflag: true\n", "duplicate field `name` at line 2 column 1"},
        {"name: a\nnote: ~\nnote: x\nflag: true\n", "duplicate field `note` at line 3 column 1"},
        {"name: [a]\nflag: true\n", "name: invalid type: sequence, expected a string at line 1 column 7"},
        {"name: a\nflag: yes\n", "flag: invalid type: string \"yes\", expected a boolean at line 2 column 7"},
        {"name: a\nflag: 'true'\n", "flag: invalid type: string \"true\", expected a boolean at line 2 column 7"},
        {"name: a\nflag: 1\n", "flag: invalid type: integer `1`, expected a boolean at line 2 column 7"},
        {"- a\n", "invalid type: sequence, expected struct Pair at line 1 column 1"},
        {"just text\n", "invalid type: string \"just text\", expected struct Pair at line 1 column 1"},
    };
    for (const Case& c : cases) {
        const auto pair = read_pair(c.text);
        ASSERT_FALSE(pair) << c.text;
        EXPECT_EQ(pair.error().message, c.message) << c.text;
    }
    EXPECT_EQ(read_pair("name: a\nflag: true\nnote2: x\n", UnknownKeys::Refuse).error().message,
              "unknown field `note2`, expected one of `name`, `note`, `flag` at line 3 column 1");
    // An empty document counts as an empty mapping.
    EXPECT_EQ(read_pair("---\n").error().message, "missing field `name` at line 2 column 1");
}

TEST(YamlReadVariant, WordsPositionsAndMessages) {
    constexpr std::array<std::string_view, 5> kinds = {"git", "archive", "package", "local", "generated"};
    constexpr std::array<std::string_view, 2> targets = {"member", "root"};
    // Picks one of two word lists, because a list of two is phrased `a` or `b` and a longer one as
    // one of several. The node is used unchecked, so each text passed in must parse.
    auto read = [&](const char* text, bool index, bool two = false) {
        auto node = parse_document(text);
        return two ? read_variant(*node, "k", targets, index) : read_variant(*node, "k", kinds, index);
    };
    EXPECT_EQ(read("local", false).value(), 3u);
    EXPECT_EQ(read("'package'", false).value(), 2u);
    EXPECT_EQ(read("Git", false).error().message,
              "k: unknown variant `Git`, expected one of `git`, `archive`, `package`, `local`, `generated` at line "
              "1 column 1");
    EXPECT_EQ(read("Member", false, true).error().message,
              "k: unknown variant `Member`, expected `member` or `root` at line 1 column 1");
    // With index set, a number is taken as the position in the word list, and a mapping of one
    // word to null or {} is accepted as well. Without it, `4` is refused, as the last check shows.
    EXPECT_EQ(read("4", true).value(), 4u);
    EXPECT_EQ(read("{archive: ~}", true).value(), 1u);
    EXPECT_EQ(read("{archive: {}}", true).value(), 1u);
    EXPECT_EQ(read("5", true).error().message,
              "k: invalid value: integer `5`, expected variant index 0 <= i < 5 at line 1 column 1");
    EXPECT_FALSE(read("4", false));
}

TEST(YamlReadCollections, NullIsEmptyAndWrongShapesFail) {
    auto node = parse_document("a:\nb: x\nc: {k: 1, k: 2}\n");
    ASSERT_TRUE(node);
    int count = 0;
    // Counts the calls: neither the null nor the wrongly typed value may reach it, so count is
    // still 0 at the end.
    auto count_items = [&](const Node&, const std::string&) -> ReadStatus {
        ++count;
        return {};
    };
    EXPECT_TRUE(read_sequence(node->entries[0].second, "a", count_items));
    EXPECT_EQ(read_sequence(node->entries[1].second, "b", count_items).error().message,
              "b: invalid type: string \"x\", expected a sequence at line 2 column 4");
    std::vector<std::string> seen;
    // Repeated keys are handed over one by one in document order, unlike in read_struct, which
    // refuses them. The path given to the callback is the parent's path, a dot and the key.
    EXPECT_TRUE(read_entries(node->entries[2].second, "c", [&](std::string key, const Node& v, const std::string& p) -> ReadStatus {
        seen.push_back(key + "=" + v.text + "@" + p);
        return {};
    }));
    EXPECT_EQ(seen, (std::vector<std::string>{"k=1@c.k", "k=2@c.k"}));
    EXPECT_EQ(count, 0);
}

}  // namespace
}  // namespace qvt::yaml
