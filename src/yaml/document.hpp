#pragma once

// Reading and writing whole YAML texts in the ordered value model.

#include <expected>
#include <string>
#include <string_view>

#include "yaml/node.hpp"

namespace qvt::yaml {

// Reads a text that must hold exactly one document. Failures are the reader's message:
// "EOF while parsing a value" for a text without a document, "deserializing from YAML
// containing more than one document is not supported" for a second document, libyaml's
// syntax messages with their position. Anchors and aliases are expanded within fixed bounds on
// the nodes and the bytes they add ("repetition limit exceeded"); nesting deeper than a fixed
// bound is refused ("recursion limit exceeded"); running out of memory is "out of memory".
[[nodiscard]] std::expected<Node, std::string> parse_document(std::string_view text);

// Writes one document in block style: two-space indentation, sequences at their key's column,
// "[]" and "{}" for empty collections, no width limit, non-ASCII unescaped, no document
// markers, a line break at the end. Text scalars are quoted by `needs_quotes`; a null key or
// document is written "null". Fails with the writer's message.
[[nodiscard]] std::expected<std::string, std::string> emit_document(const Node& root);

// Whether a YAML 1.2 core-schema reader or a YAML 1.1 reader could read the plain scalar
// `text` as anything but that text (null, boolean, number, timestamp, merge or value key).
[[nodiscard]] bool needs_quotes(std::string_view text);

}  // namespace qvt::yaml
