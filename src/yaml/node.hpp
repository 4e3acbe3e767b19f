#pragma once

// The ordered YAML value model shared by the readers and the writer: scalars keep their text,
// style and tag exactly as written, collections keep document order, every node keeps the
// position where it started.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qvt::yaml {

// Line counted from 1, column counted from 0.
struct Mark {
    std::size_t line = 0;
    std::size_t column = 0;
};

enum class ScalarStyle : std::uint8_t {
    // Writer only: a text value; the writer picks plain or a quoted form so that it reads back
    // as the same text.
    Text = 0,
    Plain = 1,
    SingleQuoted = 2,
    DoubleQuoted = 3,
    Literal = 4,
    Folded = 5,
};

enum class NodeKind : std::uint8_t { Scalar = 0, Sequence = 1, Mapping = 2 };

struct Node {
    // Declared, so that clang 16 does not define the constructor while checking the pairs of
    // `entries`, which hold this still incomplete type.
    Node() = default;
    NodeKind kind = NodeKind::Scalar;
    std::string text;
    ScalarStyle style = ScalarStyle::Plain;
    std::string tag;  // empty when the node carries no tag
    std::vector<Node> items;
    std::vector<std::pair<Node, Node>> entries;
    Mark mark;

    // A text value, quoted by the writer where a plain scalar would read back as something else.
    [[nodiscard]] static Node string(std::string value);
    // A plain token written verbatim ("true", "null", "5").
    [[nodiscard]] static Node plain(std::string token);
    [[nodiscard]] static Node boolean(bool value);
    [[nodiscard]] static Node null();
    [[nodiscard]] static Node sequence();
    [[nodiscard]] static Node mapping();

    [[nodiscard]] bool is_scalar() const { return kind == NodeKind::Scalar; }
    [[nodiscard]] bool is_sequence() const { return kind == NodeKind::Sequence; }
    [[nodiscard]] bool is_mapping() const { return kind == NodeKind::Mapping; }
    // An untagged plain scalar that spells null: empty, "~", "null", "Null" or "NULL".
    [[nodiscard]] bool is_null() const;

    // Appends a key (always a text) and its value to a mapping.
    Node& add(std::string key, Node value);
    // Appends an item to a sequence.
    Node& push(Node value);
};

}  // namespace qvt::yaml
