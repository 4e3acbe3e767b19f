#pragma once

// Reading records out of the ordered value model with the messages of the document readers:
// "missing field `{}`", "duplicate field `{}`", "unknown field `{}`, expected …",
// "invalid type: {}, expected {}", "unknown variant `{}`, expected …". Each message carries
// the key path of the offending value and its position.
// Running out of memory inside the readers that call back (sequences, entries, structs) is the
// error "out of memory".

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "yaml/node.hpp"

namespace qvt::yaml {

struct ReadError {
    std::string message;
};

template <typename T>
using ReadResult = std::expected<T, ReadError>;
using ReadStatus = std::expected<void, ReadError>;

// "{path}: {message} at line {l} column {c}"; the path part is left out at the top level.
// "out of memory": what a reader answers when an allocation fails.
[[nodiscard]] ReadError out_of_memory_error();
[[nodiscard]] ReadError error_at(std::string_view path, const Node& node, std::string_view message);
// What a node is, for "invalid type" messages: "map", "sequence", "unit value",
// "boolean `true`", "integer `5`", "floating point `1.5`", "string \"x\"".
[[nodiscard]] std::string describe_unexpected(const Node& node);
[[nodiscard]] ReadError invalid_type(std::string_view path, const Node& node, std::string_view expected);

// The names of an "unknown variant" message: "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
[[nodiscard]] std::string variant_list(std::span<const std::string_view> words);

[[nodiscard]] std::string child_path(std::string_view path, std::string_view key);
[[nodiscard]] std::string index_path(std::string_view path, std::size_t index);

// The text of any scalar, as written.
[[nodiscard]] ReadResult<std::string> read_text(const Node& node, std::string_view path);
// Null (plain empty, "~", "null", "Null", "NULL") is absent; any other scalar is its text.
[[nodiscard]] ReadResult<std::optional<std::string>> read_optional_text(const Node& node, std::string_view path);
// Only the plain words true, True, TRUE, false, False, FALSE.
[[nodiscard]] ReadResult<bool> read_bool(const Node& node, std::string_view path);
[[nodiscard]] ReadResult<std::optional<bool>> read_optional_bool(const Node& node, std::string_view path);

using ItemReader = std::function<ReadStatus(const Node& item, const std::string& path)>;
using EntryReader = std::function<ReadStatus(std::string key, const Node& value, const std::string& path)>;

// A sequence, item by item; null reads as empty.
[[nodiscard]] ReadStatus read_sequence(const Node& node, std::string_view path, const ItemReader& read_item);
// A mapping with scalar keys taken as texts, entry by entry in document order; null reads as
// empty.
[[nodiscard]] ReadStatus read_entries(const Node& node, std::string_view path, const EntryReader& read_entry);

// One of `words`, exactly; with `accept_index` also a plain unsigned integer position and a
// mapping of exactly one word to null or an empty mapping. Returns the word's position.
[[nodiscard]] ReadResult<std::size_t> read_variant(const Node& node, std::string_view path,
                                                   std::span<const std::string_view> words, bool accept_index);

enum class UnknownKeys : std::uint8_t { Skip = 0, Refuse = 1 };

struct Field {
    std::string_view name;
    bool required = false;
    std::function<ReadStatus(const Node& value, const std::string& path)> read;
};

// Reads a mapping (null counts as an empty one) field by field in document order: a repeated
// key fails at once, unknown keys are skipped or refused, and after the last entry the first
// required field not seen, in declaration order, fails.
[[nodiscard]] ReadStatus read_struct(const Node& node, std::string_view path, std::string_view struct_name,
                                     std::span<const Field> fields, UnknownKeys unknown);

}  // namespace qvt::yaml
