/*
 * Checks the YAML writer and the readers against each other. Trees of Node go through
 * emit_document, and the text is compared letter by letter or read back by parse_document, by
 * parse_strict_yaml and, if installed, by PyYAML. Where spelling may change but sense may not,
 * both trees are first reduced to a Value by meaning and then compared. Tables of near misses pin
 * down which texts needs_quotes reports. The last tests give parse_document small texts and check
 * its messages, its positions and its limits on depth and repetition.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include <string>
#include <utility>
#include <vector>

#include "yaml/document.hpp"
#include "yaml/scalar.hpp"
#include "yaml/strict.hpp"

namespace qvt::yaml {
namespace {

// Builds the tree from the leaves up: each child is complete before it is handed to its parent,
// and is not touched afterwards. It nests a sequence of mappings inside another one and ends with
// both kinds of empty collection, which is what the layout test needs.
Node sample() {
    Node remote = Node::mapping();
    remote.add("name", Node::string("origin")).add("url", Node::string("https://example.com/a.git"));
    Node remotes = Node::sequence();
    remotes.push(remote);
    Node member = Node::mapping();
    member.add("id", Node::string("mem_a")).add("active", Node::boolean(true)).add("remotes", remotes);
    Node members = Node::sequence();
    members.push(member);
    Node workspace = Node::mapping();
    workspace.add("id", Node::string("ws_1"));
    Node root = Node::mapping();
    root.add("schema", Node::string("qvt.workspace/v0"))
        .add("workspace", workspace)
        .add("members", members)
        .add("empty_list", Node::sequence())
        .add("empty_map", Node::mapping());
    return root;
}

// A dash stands in the column of the key that owns the sequence, so `- id` starts at column 1
// under `members:` and the further keys of that item are indented by two. Empty collections need
// the flow form, because `empty_list:` with nothing after it would read back as null.
TEST(YamlEmit, BlockLayoutWithIndentlessSequencesAndFlowEmpties) {
    const auto text = emit_document(sample());
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text,
              "schema: qvt.workspace/v0\n"
              "workspace:\n"
              "  id: ws_1\n"
              "members:\n"
              "- id: mem_a\n"
              "  active: true\n"
              "  remotes:\n"
              "  - name: origin\n"
              "    url: https://example.com/a.git\n"
              "empty_list: []\n"
              "empty_map: {}\n");
}

TEST(YamlEmit, NoWrappingAndUnicodeUnescaped) {
    // The space before the final y is the one place where a folding writer could break the line,
    // and it lies far beyond the usual 80 columns.
    const std::string long_text(300, 'x');
    Node root = Node::mapping();
    root.add("a", Node::string(long_text + " y")).add("b", Node::string("grüße — ok"));
    const auto text = emit_document(root);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "a: " + long_text + " y\nb: grüße — ok\n");
}

// Every awkward text must come back unchanged through an independent reader (the strict
// core-schema loader) and through the document reader.
TEST(YamlEmit, AwkwardTextsRoundTrip) {
    // Mixes words and numbers that some YAML schema gives another type, texts that begin with or
    // contain indicators, spaces at the edges, line breaks and control characters. None of them
    // equals `k`, so the two keys added below stay distinct.
    const std::vector<std::string> texts = {
        "true", "yes", "no", "on", "Off", "y", "007", "", "~", "null", "NULL", "1.", "+.nan", ".inf", "-.Inf",
        "0x1F", "0o17", "0b101", "1e3", "1_000", "12:30", "2024-01-02", "<<", "=", "@root", "a: b", "- a",
        " x", "x ", "a #b", "#c", "line\nfeed", "two\n\nblank\n\n", "trailing\n", "\ttab", "quote ' s",
        "dq \" s", "bell\x07", "-", "?", ":", "[a]", "{a}", "*a", "&a", "!a", "|", ">", "%a", "`a", "-1",
        "+1", "18446744073709551616", "1e999", ".5", "ünïcode", "a\r\nb"};
    for (const std::string& text : texts) {
        Node root = Node::mapping();
        root.add("k", Node::string(text));
        // The same text also serves as a key, since what may stand unquoted or on one line differs
        // between keys and values.
        root.add(text, Node::string("key"));
        const auto emitted = emit_document(root);
        ASSERT_TRUE(emitted) << text;
        // A `...` line is the document end marker, which a mapping at the root has no use for.
        EXPECT_FALSE(emitted->ends_with("...\n")) << *emitted;
        const auto strict = parse_strict_yaml(*emitted);
        ASSERT_TRUE(strict) << "[" << text << "] " << strict.error().detail << "\n" << *emitted;
        ASSERT_EQ(strict->entries.size(), 2u);
        // Comparing a Value checks the type as well as the text: an unquoted `007` would fail
        // here. The Node comparisons below see just the raw text, which would be the same for
        // both.
        EXPECT_EQ(strict->entries[0].second, Value::of_string(text)) << *emitted;
        EXPECT_EQ(strict->entries[1].first, Value::of_string(text)) << *emitted;
        const auto loose = parse_document(*emitted);
        ASSERT_TRUE(loose) << loose.error();
        EXPECT_EQ(loose->entries[0].second.text, text);
        EXPECT_EQ(loose->entries[1].first.text, text);
    }
}

// Writes two lowercase digits per byte, the format of Python's bytes.hex(), so `ü` in UTF-8
// becomes c3bc. Encoded this way, a text that contains a line break still takes one line of the
// output compared below.
std::string hex(std::string_view text) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (char c : text) {
        // Without the cast, a byte such as 0xC3 is negative where char is signed, and the shift
        // would yield a negative index.
        out += digits[static_cast<unsigned char>(c) >> 4];
        out += digits[static_cast<unsigned char>(c) & 0x0F];
    }
    return out;
}

// PyYAML is a YAML 1.1 reader written independently of libyaml's emitter; where Debian's
// interpreter has it, it must read every awkward text back as that same string.
TEST(YamlEmit, Yaml11ReaderGetsTheSameStrings) {
    if (std::system("/usr/bin/python3 -c 'import yaml' >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "python3-yaml is not installed";
    }
    const std::vector<std::string> texts = {"true", "yes", "no", "on", "y", "N", "007", "", "~", "1.", "+.nan",
                                            "0x1F", "@root", "a: b", "- a", " x", "line\nfeed", "1_000", "12:30",
                                            "2024-01-02", "<<", "=", "0b101", "1.2.3", "ünï", "-.inf", "0o17"};
    Node root = Node::mapping();
    for (std::size_t i = 0; i < texts.size(); ++i) {
        // Distinct keys k0, k1 and so on keep the loaded dict from merging entries, and a dict
        // yields its values in insertion order, so output line i belongs to texts[i].
        root.add("k" + std::to_string(i), Node::string(texts[i]));
    }
    const auto emitted = emit_document(root);
    ASSERT_TRUE(emitted);
    const std::string path = ::testing::TempDir() + "qvt_yaml11_check.yaml";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before Python opens it.
    std::ofstream(path, std::ios::binary) << *emitted;
    // The shell receives the script in single quotes, hence the double quotes inside it. A value
    // that PyYAML resolves to another type prints NOT_STR, which no line of lowercase hex digits
    // can equal.
    const std::string command =
        "/usr/bin/python3 -c 'import sys, yaml\nfor v in yaml.safe_load(open(sys.argv[1], encoding=\"utf-8\")).values():"
        "\n    print(v.encode().hex() if isinstance(v, str) else \"NOT_STR\")' " + path;
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[4096];
    // A pipe may deliver its data in pieces, so reading goes on until fread returns 0.
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) {
        output.append(buffer, n);
    }
    // A nonzero status means that the interpreter failed, for instance because PyYAML rejected the
    // document; the emitted text is then shown instead of a comparison of partial output.
    ASSERT_EQ(::pclose(pipe), 0) << *emitted;
    std::string expected;
    for (const std::string& text : texts) {
        expected += hex(text) + "\n";
    }
    EXPECT_EQ(output, expected) << *emitted;
}

TEST(YamlEmit, QuotingChoices) {
    struct Case {
        std::string text;
        std::string line;
    };
    // Quotes appear where the plain form would mean something else or be illegal. `12e45` is a
    // float with an exponent, while `3f2a9c0e` matches no number; `1.` is a float, while a lone
    // `.` is not; `@` may not begin a plain scalar.
    const Case cases[] = {
        {"main", "k: main\n"},
        {"true", "k: 'true'\n"},
        {"007", "k: '007'\n"},
        {"", "k: ''\n"},
        {"@root", "k: '@root'\n"},
        {"1.", "k: '1.'\n"},
        {"feature/x", "k: feature/x\n"},
        {".", "k: .\n"},
        {"3f2a9c0e", "k: 3f2a9c0e\n"},
        {"12e45", "k: '12e45'\n"},
    };
    for (const Case& c : cases) {
        Node root = Node::mapping();
        root.add("k", Node::string(c.text));
        const auto emitted = emit_document(root);
        ASSERT_TRUE(emitted);
        EXPECT_EQ(*emitted, c.line) << c.text;
    }
}

// What a reader makes of a node: scalars resolved by the core schema (a text is a string),
// tags kept, collections in order. Two nodes that mean the same are equal however their scalars
// are spelled ("" and "null" are both null).
Value meaning(const Node& node) {
    std::optional<std::string_view> tag;
    // An untagged node has to reach the resolver as no tag at all, not as a tag with empty text.
    if (!node.tag.empty()) {
        tag = node.tag;
    }
    switch (node.kind) {
        case NodeKind::Scalar:
            // Text style means that the node is a string whatever its letters look like, so it
            // bypasses the resolver: Node::string("5") stays the string 5, while Node::plain("5")
            // becomes an integer.
            if (node.style == ScalarStyle::Text) {
                return tagged_value(Value::of_string(node.text), tag);
            }
            // Calling value() presumes that the scalar resolves, so the plain scalars and tags in
            // the cases must fit together, as `5` does with the int or str tag.
            return parse_scalar(node.text, node.style, tag).value().value;
        case NodeKind::Sequence: {
            Value sequence = Value::sequence();
            for (const Node& item : node.items) {
                sequence.items.push_back(meaning(item));
            }
            return tagged_value(std::move(sequence), tag);
        }
        case NodeKind::Mapping: {
            Value mapping = Value::mapping();
            for (const auto& [key, value] : node.entries) {
                // Keys are resolved like values, so a key written `null` equals one built from an
                // empty plain scalar.
                mapping.entries.emplace_back(meaning(key), meaning(value));
            }
            return tagged_value(std::move(mapping), tag);
        }
    }
    // Reached just for a kind outside the enumerators handled above.
    return Value::null();
}

// Takes the node by value, so a tag can be put on a temporary inside the case table.
Node tagged(Node node, std::string tag) {
    node.tag = std::move(tag);
    return node;
}

// Appends to entries directly because the key may be any node, such as a sequence, a mapping or
// null.
Node map_of(Node key, Node value) {
    Node node = Node::mapping();
    node.entries.emplace_back(std::move(key), std::move(value));
    return node;
}

Node seq_of(std::vector<Node> items) {
    Node node = Node::sequence();
    node.items = std::move(items);
    return node;
}

// Whatever the writer writes, its own reader reads back as the same value.
TEST(YamlEmit, WrittenDocumentsReadBackAsTheSameValue) {
    struct Case {
        const char* name;
        Node root;
    };
    // At 300 bytes the key exceeds the 128 up to which libyaml writes a key in the simple `key:
    // value` form, so the explicit `? ` form is exercised too.
    const std::string long_key(300, 'k');
    const Case cases[] = {
        {"empty plain root (null)", Node::plain("")},
        {"null root", Node::null()},
        {"tilde root", Node::plain("~")},
        {"empty text root", Node::string("")},
        {"text root", Node::string("x")},
        {"number root", Node::plain("5")},
        {"number-like text root", Node::string("5")},
        {"multi-line text root", Node::string("a\nb\n")},
        {"kept line breaks root", Node::string("a\n\n")},
        {"indented first line root", Node::string("  a\nb")},
        {"document end marker text root", Node::string("...")},
        {"document end marker line root", Node::string("a\n...\n")},
        {"document start marker text root", Node::string("--- x")},
        {"empty sequence root", Node::sequence()},
        {"empty mapping root", Node::mapping()},
        {"null key", map_of(Node::plain(""), Node::string("v"))},
        {"null word key", map_of(Node::null(), Node::string("v"))},
        {"tilde key", map_of(Node::plain("~"), Node::string("v"))},
        {"empty text key", map_of(Node::string(""), Node::string("v"))},
        {"null key and null value", map_of(Node::plain(""), Node::plain(""))},
        {"sequence key", map_of(seq_of({Node::string("a"), Node::string("b")}), Node::string("v"))},
        {"mapping key", map_of(map_of(Node::string("a"), Node::string("b")), Node::string("v"))},
        {"empty collection keys",
         [] {
             // map_of makes a single entry, so a lambda called on the spot adds the second one, to
             // have both an empty sequence and an empty mapping as keys.
             Node node = map_of(Node::sequence(), Node::string("s"));
             node.entries.emplace_back(Node::mapping(), Node::string("m"));
             return node;
         }()},
        {"multi-line key", map_of(Node::string("line\nfeed"), Node::string("v"))},
        {"long key", map_of(Node::string(long_key), Node::string("v"))},
        {"spaces, tab, CR and control texts",
         seq_of({Node::string("  "), Node::string("\t"), Node::string("a\rb"), Node::string("\x01"),
                 Node::string("trailing \nspace ")})},
        {"null items and values",
         seq_of({Node::plain(""), Node::null(), map_of(Node::string("k"), Node::plain(""))})},
        {"nested empties", seq_of({Node::sequence(), seq_of({Node::mapping(), seq_of({Node::string("b")})})})},
        {"foreign tags",
         seq_of({tagged(Node::plain("x"), "!foo"), tagged(seq_of({Node::string("a")}), "!list"),
                 tagged(Node::mapping(), "!empty"), tagged(Node::plain(""), "!nothing")})},
        {"core tags", map_of(tagged(Node::plain("5"), "tag:yaml.org,2002:str"),
                             tagged(Node::plain("7"), "tag:yaml.org,2002:int"))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto text = emit_document(c.root);
        ASSERT_TRUE(text) << text.error();
        const auto read = parse_document(*text);
        ASSERT_TRUE(read) << read.error() << "\n" << *text;
        // The nodes themselves may differ: an empty plain root is written as `null` and comes back
        // with that text, yet both mean null.
        EXPECT_EQ(meaning(*read), meaning(c.root)) << *text;
    }
}

// A null key or root is spelled out, whereas the empty string is written as a pair of quotes, so
// the two stay distinguishable in the output.
TEST(YamlEmit, NullKeyAndNullDocumentAreWrittenNull) {
    EXPECT_EQ(emit_document(Node::plain("")).value(), "null\n");
    EXPECT_EQ(emit_document(map_of(Node{}, Node::string("v"))).value(), "null: v\n");
    EXPECT_EQ(emit_document(map_of(Node::string(""), Node::string("v"))).value(), "'': v\n");
}

// Length must not change the answer: 200 digits still have the form of an integer although no
// machine type holds them, and a date followed by a space counts as a timestamp however much text
// comes after it.
TEST(YamlNeedsQuotes, LongTexts) {
    EXPECT_FALSE(needs_quotes(std::string(200'000, 'x')));
    EXPECT_TRUE(needs_quotes(std::string(200, '1')));
    EXPECT_TRUE(needs_quotes("2024-01-02 " + std::string(200'000, 'x')));
    const std::string long_number(300, '7');
    Node root = Node::mapping();
    root.add("k", Node::string(long_number));
    const auto strict = parse_strict_yaml(emit_document(root).value());
    ASSERT_TRUE(strict);
    EXPECT_EQ(*strict->find("k"), Value::of_string(long_number));
}

TEST(YamlNeedsQuotes, CoreAndYaml11Types) {
    // Near misses on both sides of each implicit type: a sign, an underscore, a base-60 group, a
    // dot or an exponent more or less.
    const std::vector<std::string> quoted = {
        "", "~", "null", "True", "FALSE", "yes", "N", "off", "0", "-0", "+12", "0x1f", "0o7", "0b1", "010", "1_0",
        "1:20", "1.5", "-.5", "1e5", "1E+5", ".inf", "+.nan", "-.nan", "2001-12-14", "2001-12-14t21:59:43.10-05:00",
        "<<", "=", "-0b1_0", "+0x_F", "07_7", "1__", "190:20:30", "1:5:59", "-1:20:30.5", "0:59.", "1_000.5e+3",
        "._1", "+.5", "1.", "1.e5", "1..2", "+.INF", ".NaN", "2001-1-2", "2001-12-14 10:00", "2001-12-14\tx"};
    // Each text misses a type narrowly: `12:60` because a base-60 group ends at 59, `0b2` because
    // 2 is no binary digit, `nULL` because of its mixed case. The answer false concerns implicit
    // types alone; `-` is listed here although it cannot stand unquoted as a value, and the round
    // trip below shows that the writer copes with it.
    const std::vector<std::string> plain = {
        "main", "v1.2", "nULL", "yess", "0X1F", "abc123", ".", "..", "_", "a-b", "mem_a", "deadbeef", "inf", "NaN",
        "0o8", "0o", "0x", "0b", "0b2", "12:60", "1:5:", "0:5", "+_1", "-", "+", "+.", "1e", "e5", "1e+", "1.5e",
        "._", "-.nan.", "2001-12-1x", "20011-12-14", "2001-123-4", "2001-12-14x", "2001-12-14 a\nb", "1 2"};
    for (const auto& [texts, expected] : {std::pair{&quoted, true}, std::pair{&plain, false}}) {
        for (const std::string& text : *texts) {
            EXPECT_EQ(needs_quotes(text), expected) << text;
            // Whatever the answer, the text reads back as that text.
            Node root = Node::mapping();
            root.add("k", Node::string(text));
            const auto strict = parse_strict_yaml(emit_document(root).value());
            ASSERT_TRUE(strict) << text;
            EXPECT_EQ(*strict->find("k"), Value::of_string(text)) << text;
        }
    }
}

// A stream without any document is an error, even if it holds a comment, and so is one with two. A
// bare `---` does open a document, whose content is null.
TEST(YamlParse, DocumentCountMessages) {
    EXPECT_EQ(parse_document("").error(), "EOF while parsing a value");
    EXPECT_EQ(parse_document("# only a comment\n").error(), "EOF while parsing a value");
    EXPECT_EQ(parse_document("a: 1\n---\nb: 2\n").error(),
              "deserializing from YAML containing more than one document is not supported");
    const auto empty_document = parse_document("---\n");
    ASSERT_TRUE(empty_document);
    EXPECT_TRUE(empty_document->is_null());
}

TEST(YamlParse, KeepsStyleTextOrderAndPosition) {
    const auto node = parse_document("b: '1'\na: x\n  # c\nc:\n  - 1\n");
    ASSERT_TRUE(node);
    ASSERT_EQ(node->entries.size(), 3u);
    EXPECT_EQ(node->entries[0].first.text, "b");
    EXPECT_EQ(node->entries[0].second.style, ScalarStyle::SingleQuoted);
    EXPECT_EQ(node->entries[1].second.text, "x");
    // Lines in a mark count from 1 but columns from 0: the x in `a: x` is the fourth character and
    // has column 3. Error messages count columns from 1.
    EXPECT_EQ(node->entries[1].second.mark.line, 2u);
    EXPECT_EQ(node->entries[1].second.mark.column, 3u);
    EXPECT_TRUE(node->entries[2].second.is_sequence());
}

TEST(YamlParse, SyntaxErrorNamesPosition) {
    const auto node = parse_document("a: [1, 2\n");
    ASSERT_FALSE(node);
    EXPECT_NE(node.error().find("line"), std::string::npos) << node.error();
}

TEST(YamlParse, AliasesExpandButDepthAndSizeAreBounded) {
    const auto node = parse_document("a: &x [1, 2]\nb: *x\n");
    ASSERT_TRUE(node);
    EXPECT_EQ(node->entries[1].second.items.size(), 2u);

    std::string deep;
    // The brackets are never closed, so the expected message also shows that the depth limit
    // strikes while reading, before the end of the text could be reported as a syntax error.
    for (int i = 0; i < 1000; ++i) {
        deep += "[";
    }
    EXPECT_NE(parse_document(deep).error().find("recursion limit exceeded"), std::string::npos);

    // Each level doubles the previous one: a billion nodes from a few lines.
    std::string bomb = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
    // Every list names the one before it ten times. a0 holds 10 scalars, a1 stands for 100, and a9
    // would stand for 10^10 if it were expanded in full.
    for (int i = 1; i < 10; ++i) {
        const std::string p = "a" + std::to_string(i - 1);
        bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [*" + p + ", *" + p + ", *" + p + ", *" +
                p + ", *" + p + ", *" + p + ", *" + p + ", *" + p + ", *" + p + ", *" + p + "]\n";
    }
    EXPECT_NE(parse_document(bomb).error().find("repetition limit exceeded"), std::string::npos);

}

}  // namespace
}  // namespace qvt::yaml
