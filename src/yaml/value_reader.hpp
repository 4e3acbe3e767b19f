#pragma once

// Typed reading of the strict value tree (the merge records): "missing field `{}`",
// "duplicate field `{}`", "invalid type: {}, expected {}", "invalid value: {}, expected {}" and
// "unknown variant `{}`, expected {}". The messages carry no position and no key path: the
// record decoder reports them as its own. The first refusal ends a read; the readers build
// into locals, so a refused read leaves nothing half filled.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "yaml/reader.hpp"
#include "yaml/value.hpp"

namespace qvt::yaml {

// What a value is, for "invalid type" messages: "unit value", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"", "sequence", "map", and "enum" for a tagged value.
[[nodiscard]] std::string describe_value(const Value& value);
[[nodiscard]] ReadError invalid_type(const Value& found, std::string_view expected);
[[nodiscard]] ReadError invalid_value(const Value& found, std::string_view expected);
[[nodiscard]] ReadError missing_field(std::string_view name);
[[nodiscard]] ReadError duplicate_field(std::string_view name);
[[nodiscard]] ReadError unknown_variant(std::string_view found, std::span<const std::string_view> names);

[[nodiscard]] ReadResult<std::string> read_string(const Value& value);
// Null is absent.
[[nodiscard]] ReadResult<std::optional<std::string>> read_optional_string(const Value& value);
[[nodiscard]] ReadResult<bool> read_boolean(const Value& value);
[[nodiscard]] ReadResult<std::optional<bool>> read_optional_boolean(const Value& value);
// Integers only; one out of the type's range is an invalid value, expected "u8", "u32", "i32"
// or "i64".
[[nodiscard]] ReadResult<std::uint8_t> read_u8(const Value& value);
[[nodiscard]] ReadResult<std::uint32_t> read_u32(const Value& value);
[[nodiscard]] ReadResult<std::int32_t> read_i32(const Value& value);
[[nodiscard]] ReadResult<std::int64_t> read_i64(const Value& value);
// One of `names`, exactly, as an untagged string; its position. Nothing else is taken: no
// position number and no one-key mapping.
[[nodiscard]] ReadResult<std::size_t> read_name(const Value& value, std::span<const std::string_view> names,
                                                std::string_view expected = "string or map");

// A sequence item by item; null reads as empty; anything else is an invalid type.
[[nodiscard]] ReadStatus read_items(const Value& value, std::string_view expected,
                                    const std::function<ReadStatus(const Value& item)>& read_item);
// A mapping whose keys must be strings (else an invalid type, expected `key_expected`), entry by
// entry in document order; null reads as empty.
[[nodiscard]] ReadStatus read_string_entries(
    const Value& value, std::string_view expected, std::string_view key_expected,
    const std::function<ReadStatus(std::string key, const Value& value)>& read_entry);

using ValueEntries = std::vector<std::pair<Value, Value>>;
// Keys a record does not know, kept with their values; ordered by key bytes.
using ExtraKeys = std::map<std::string, Value>;

struct ValueField {
    std::string_view name;
    bool required = false;
    std::function<ReadStatus(const Value& value)> read;
};

// The entries of a struct, in document order: a key that is not a string is an invalid type
// (expected "field identifier"), a known key is read at once and refused the second time,
// other keys go to `extra` or, without one, are skipped unseen; after the last entry the first
// required field not met, in declaration order, is missing.
[[nodiscard]] ReadStatus read_fields(const ValueEntries& entries, std::span<const ValueField> fields,
                                     ExtraKeys* extra);
// `read_fields` over a mapping value; null counts as an empty mapping when `null_is_empty`;
// any other value is an invalid type, expected `expected` ("struct …").
[[nodiscard]] ReadStatus read_struct(const Value& value, std::string_view expected, std::span<const ValueField> fields,
                                     ExtraKeys* extra, bool null_is_empty = true);

struct TaggedContent {
    std::size_t variant = 0;
    ValueEntries entries;  // every entry but `kind`, in document order
};

struct TaggedUnionRules {
    // A tag on the `kind` value is looked through.
    bool kind_tag_ignored = false;
    // A tagged key or value among the other entries is refused ("untagged and internally tagged
    // enums do not support enum input"); otherwise entries the variant does not know are left
    // unseen.
    bool refuse_tagged_content = false;
};

// An internally tagged union: a mapping (else an invalid type, expected `expected`) whose
// `kind` may stand anywhere; it is read when met ("variant identifier" for a value that is not a
// string, an unknown variant for a name not in `variants`), a second one is a duplicate field,
// none a missing field.
[[nodiscard]] ReadResult<TaggedContent> read_tagged_union(const Value& value, std::string_view expected,
                                                          std::span<const std::string_view> variants,
                                                          TaggedUnionRules rules = {});

// Equality where mapping key order does not count: the same keys with equal values. Integers
// compare by value across the signed and unsigned kinds, never equal to a float; NaN equals NaN.
[[nodiscard]] bool equal_ignoring_key_order(const Value& a, const Value& b);

}  // namespace qvt::yaml
