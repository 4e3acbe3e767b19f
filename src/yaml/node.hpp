#pragma once

// The ordered YAML value model shared by the readers and the writer: scalars keep their text,
// style and tag exactly as written, collections keep document order, every node keeps the
// position where it started.

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qvt::yaml {

// Immutable text that every copy of a node shares. An alias repeats its anchored node; with
// shared text a long anchored scalar is held once however often it is repeated. Reads as a
// `const std::string&` or a `std::string_view`.
class SharedText {
public:
    SharedText() = default;
    SharedText(std::string text);
    SharedText(std::string_view text);
    SharedText(const char* text);

    [[nodiscard]] const std::string& str() const noexcept;
    operator const std::string&() const noexcept { return str(); }
    operator std::string_view() const noexcept { return str(); }

    [[nodiscard]] std::size_t size() const noexcept { return str().size(); }
    [[nodiscard]] bool empty() const noexcept { return str().empty(); }
    [[nodiscard]] const char* data() const noexcept { return str().data(); }
    [[nodiscard]] const char* c_str() const noexcept { return str().c_str(); }
    [[nodiscard]] std::size_t find(char c, std::size_t from = 0) const noexcept { return str().find(c, from); }
    [[nodiscard]] std::size_t find(std::string_view part, std::size_t from = 0) const noexcept {
        return str().find(part, from);
    }

    friend bool operator==(const SharedText& a, const SharedText& b) noexcept { return a.str() == b.str(); }
    friend bool operator==(const SharedText& a, std::string_view b) noexcept { return a.str() == b; }
    friend bool operator==(const SharedText& a, const std::string& b) noexcept { return a.str() == b; }
    friend bool operator==(const SharedText& a, const char* b) noexcept { return a.str() == b; }
    friend std::string operator+(const SharedText& a, std::string_view b) { return a.str() + std::string(b); }
    friend std::string operator+(std::string_view a, const SharedText& b) { return std::string(a) + b.str(); }
    friend std::string operator+(const SharedText& a, const char* b) { return a.str() + b; }
    friend std::string operator+(const char* a, const SharedText& b) { return a + b.str(); }
    friend std::string operator+(const SharedText& a, const std::string& b) { return a.str() + b; }
    friend std::string operator+(const std::string& a, const SharedText& b) { return a + b.str(); }
    friend std::ostream& operator<<(std::ostream& out, const SharedText& text);

private:
    std::shared_ptr<const std::string> text_;  // none for the empty text
};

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
    SharedText text;
    ScalarStyle style = ScalarStyle::Plain;
    SharedText tag;  // empty when the node carries no tag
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
