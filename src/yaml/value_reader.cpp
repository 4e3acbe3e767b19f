/*
 * Turns a value tree into typed results, or into a message for the first thing that does not fit.
 * The scalar readers check the kind before the range or the name, and the optional ones turn null
 * into an absent result and pass the rest to the plain reader. The container readers walk their
 * entries in order and stop at the first refusal. `read_tagged_union` splits a mapping into its
 * variant's position and the remaining entries, in the form `read_fields` takes. The container
 * walkers also catch a failed allocation and return it as an ordinary refusal.
 */
#include "yaml/value_reader.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <new>
#include <type_traits>

#include "base/strings.hpp"

namespace qvt::yaml {
namespace {

std::string float_description(double value) {
    if (std::isnan(value)) {
        return "NaN";
    }
    if (std::isinf(value)) {
        return value < 0 ? "-inf" : "inf";
    }
    char buffer[64];
    // The shortest text that reads back as the same double has at most 24 characters, so the
    // buffer cannot run out and the error code is not looked at.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, result.ptr);
    // A whole number comes without a point: 2.0 gives "2" and becomes "2.0", so the message does
    // not show it as an integer. "1e+30" has an exponent and stays as it is.
    if (text.find_first_of(".e") == std::string::npos) {
        text += ".0";
    }
    return text;
}

// A signed view of an integer value, none when it does not fit.
std::optional<std::int64_t> as_signed(const Value& value) {
    if (value.kind == ValueKind::Signed) {
        return value.signed_value;
    }
    // The limit is tested before the cast: 9223372036854775807 still fits, one more gives none.
    if (value.kind == ValueKind::Unsigned &&
        value.unsigned_value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return static_cast<std::int64_t>(value.unsigned_value);
    }
    return std::nullopt;
}

bool is_integer(const Value& value) { return value.kind == ValueKind::Unsigned || value.kind == ValueKind::Signed; }

// Kind comes before range: for u8 the float 3.0 is an invalid type, while the integer 300 is an
// invalid value.
template <typename T>
ReadResult<T> read_ranged(const Value& value, std::string_view type_name) {
    if (!is_integer(value)) {
        return std::unexpected(invalid_type(value, type_name));
    }
    if constexpr (std::is_unsigned_v<T>) {
        // A signed value is refused for its kind alone, even a non-negative one built by hand.
        // `unsigned_value` is compared only once the kind is known to be unsigned.
        if (value.kind == ValueKind::Signed || value.unsigned_value > std::numeric_limits<T>::max()) {
            return std::unexpected(invalid_value(value, type_name));
        }
        return static_cast<T>(value.unsigned_value);
    } else {
        const auto number = as_signed(value);
        // For i32 the unsigned 2147483648 has a signed view and fails the upper limit. For i64
        // both limits hold for any number, so the refusal comes from `as_signed` finding no signed
        // view.
        if (!number || *number < std::numeric_limits<T>::min() || *number > std::numeric_limits<T>::max()) {
            return std::unexpected(invalid_value(value, type_name));
        }
        return static_cast<T>(*number);
    }
}

}  // namespace

std::string describe_value(const Value& value) {
    switch (value.kind) {
        case ValueKind::Null: return "unit value";
        case ValueKind::Boolean: return value.boolean ? "boolean `true`" : "boolean `false`";
        case ValueKind::Unsigned: return "integer `" + std::to_string(value.unsigned_value) + "`";
        case ValueKind::Signed: return "integer `" + std::to_string(value.signed_value) + "`";
        case ValueKind::Float: return "floating point `" + float_description(value.float_value) + "`";
        case ValueKind::String: return "string " + base::debug_quoted(value.string);
        case ValueKind::Sequence: return "sequence";
        case ValueKind::Mapping: return "map";
        case ValueKind::Tagged: return "enum";
    }
    return "unit value";
}

ReadError invalid_type(const Value& found, std::string_view expected) {
    return ReadError{"invalid type: " + describe_value(found) + ", expected " + std::string(expected)};
}

ReadError invalid_value(const Value& found, std::string_view expected) {
    return ReadError{"invalid value: " + describe_value(found) + ", expected " + std::string(expected)};
}

ReadError missing_field(std::string_view name) { return ReadError{"missing field `" + std::string(name) + "`"}; }

ReadError duplicate_field(std::string_view name) { return ReadError{"duplicate field `" + std::string(name) + "`"}; }

ReadError unknown_variant(std::string_view found, std::span<const std::string_view> names) {
    return ReadError{"unknown variant `" + std::string(found) + "`, expected " + variant_list(names)};
}

ReadResult<std::string> read_string(const Value& value) {
    if (value.kind != ValueKind::String) {
        return std::unexpected(invalid_type(value, "a string"));
    }
    return value.string;
}

ReadResult<std::optional<std::string>> read_optional_string(const Value& value) {
    if (value.kind == ValueKind::Null) {
        // This is a success without a text, not a refusal.
        return std::optional<std::string>{};
    }
    auto text = read_string(value);
    if (!text) {
        // The plain and the optional result are different types, so the refusal is wrapped anew.
        return std::unexpected(std::move(text).error());
    }
    return std::optional<std::string>(std::move(*text));
}

ReadResult<bool> read_boolean(const Value& value) {
    if (value.kind != ValueKind::Boolean) {
        return std::unexpected(invalid_type(value, "a boolean"));
    }
    return value.boolean;
}

ReadResult<std::optional<bool>> read_optional_boolean(const Value& value) {
    if (value.kind == ValueKind::Null) {
        return std::optional<bool>{};
    }
    auto flag = read_boolean(value);
    if (!flag) {
        return std::unexpected(std::move(flag).error());
    }
    return std::optional<bool>(*flag);
}

ReadResult<std::uint8_t> read_u8(const Value& value) { return read_ranged<std::uint8_t>(value, "u8"); }
ReadResult<std::uint32_t> read_u32(const Value& value) { return read_ranged<std::uint32_t>(value, "u32"); }
ReadResult<std::int32_t> read_i32(const Value& value) { return read_ranged<std::int32_t>(value, "i32"); }
ReadResult<std::int64_t> read_i64(const Value& value) { return read_ranged<std::int64_t>(value, "i64"); }

ReadResult<std::size_t> read_name(const Value& value, std::span<const std::string_view> names,
                                  std::string_view expected) {
    if (value.kind != ValueKind::String) {
        return std::unexpected(invalid_type(value, expected));
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == value.string) {
            // The result is an index into `names`, so reordering that list changes what a caller's
            // result stands for.
            return i;
        }
    }
    return std::unexpected(unknown_variant(value.string, names));
}

// The try covers the whole body, so an allocation that fails inside `read_item` is returned as a
// refusal too. Items before a refused one have already gone through the callback.
ReadStatus read_items(const Value& value, std::string_view expected,
                      const std::function<ReadStatus(const Value& item)>& read_item) try {
    if (value.kind == ValueKind::Null) {
        return {};
    }
    if (value.kind != ValueKind::Sequence) {
        return std::unexpected(invalid_type(value, expected));
    }
    for (const Value& item : value.items) {
        if (auto status = read_item(item); !status) {
            return status;
        }
    }
    return {};
} catch (const std::bad_alloc&) {
    return std::unexpected(out_of_memory_error());
}

ReadStatus read_string_entries(const Value& value, std::string_view expected, std::string_view key_expected,
                               const std::function<ReadStatus(std::string key, const Value& value)>& read_entry) try {
    if (value.kind == ValueKind::Null) {
        return {};
    }
    if (value.kind != ValueKind::Mapping) {
        return std::unexpected(invalid_type(value, expected));
    }
    for (const auto& [key, item] : value.entries) {
        // Each key is checked just before its own entry is read, so entries ahead of a bad key
        // have already been handed on. Repeated keys are not looked for here.
        if (key.kind != ValueKind::String) {
            return std::unexpected(invalid_type(key, key_expected));
        }
        if (auto status = read_entry(key.string, item); !status) {
            return status;
        }
    }
    return {};
} catch (const std::bad_alloc&) {
    return std::unexpected(out_of_memory_error());
}

ReadStatus read_fields(const ValueEntries& entries, std::span<const ValueField> fields, ExtraKeys* extra) try {
    // `seen[i]` belongs to `fields[i]` and serves both the duplicate check in the loop and the
    // missing check after it. With `a` and `b` required and the entries `b`, `x`, the loop reads
    // `b`, puts `x` into `extra`, and the last pass reports `a` as missing.
    std::vector<bool> seen(fields.size(), false);
    for (const auto& [key, value] : entries) {
        if (key.kind != ValueKind::String) {
            return std::unexpected(invalid_type(key, "field identifier"));
        }
        bool known = false;
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (fields[i].name != key.string) {
                continue;
            }
            known = true;
            // Tested before the read, so a second occurrence cannot overwrite what the first one
            // stored.
            if (seen[i]) {
                return std::unexpected(duplicate_field(fields[i].name));
            }
            seen[i] = true;
            if (auto status = fields[i].read(value); !status) {
                return status;
            }
            break;
        }
        if (!known && extra != nullptr) {
            // Unlike a known key, a repeated unknown one is not refused: the later value replaces
            // the earlier.
            extra->insert_or_assign(key.string, value);
        }
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].required && !seen[i]) {
            return std::unexpected(missing_field(fields[i].name));
        }
    }
    return {};
} catch (const std::bad_alloc&) {
    return std::unexpected(out_of_memory_error());
}

ReadStatus read_struct(const Value& value, std::string_view expected, std::span<const ValueField> fields,
                       ExtraKeys* extra, bool null_is_empty) {
    if (value.kind == ValueKind::Null && null_is_empty) {
        // Null still passes through the field check with no entries, so a required field is
        // reported as missing.
        return read_fields({}, fields, extra);
    }
    if (value.kind != ValueKind::Mapping) {
        return std::unexpected(invalid_type(value, expected));
    }
    return read_fields(value.entries, fields, extra);
}

ReadResult<TaggedContent> read_tagged_union(const Value& value, std::string_view expected,
                                            std::span<const std::string_view> variants, TaggedUnionRules rules) try {
    if (value.kind != ValueKind::Mapping) {
        return std::unexpected(invalid_type(value, expected));
    }
    TaggedContent content;
    bool have_kind = false;
    for (const auto& [key, item] : value.entries) {
        // A tagged key is of another kind than a string, so it does not count as `kind` even when
        // it wraps that text.
        if (key.kind == ValueKind::String && key.string == "kind") {
            if (have_kind) {
                return std::unexpected(duplicate_field("kind"));
            }
            const Value* name = &item;
            // Tags may be nested, hence a loop; the test for an empty `items` keeps `front` from
            // being called on nothing. Without the rule, a tagged name reaches `read_name` as it
            // is and is refused as an invalid type.
            while (rules.kind_tag_ignored && name->kind == ValueKind::Tagged && !name->items.empty()) {
                name = &name->items.front();
            }
            auto variant = read_name(*name, variants, "variant identifier");
            if (!variant) {
                return std::unexpected(std::move(variant).error());
            }
            content.variant = *variant;
            have_kind = true;
            continue;
        }
        // Looks at the key and the value themselves, not inside them: a tag on an item of a
        // sequence passes. Entries are judged in document order, so a tagged one ahead of `kind`
        // is refused before the variant is read.
        if (rules.refuse_tagged_content && (key.kind == ValueKind::Tagged || item.kind == ValueKind::Tagged)) {
            return std::unexpected(ReadError{"untagged and internally tagged enums do not support enum input"});
        }
        // Entries may come before `kind`, so they are gathered without knowing the variant. They
        // are copies, and the result does not depend on `value` staying alive.
        content.entries.emplace_back(key, item);
    }
    if (!have_kind) {
        return std::unexpected(missing_field("kind"));
    }
    return content;
} catch (const std::bad_alloc&) {
    return std::unexpected(out_of_memory_error());
}

bool equal_ignoring_key_order(const Value& a, const Value& b) {
    // Integers go ahead of the kind test below, which would call a signed 5 and an unsigned 5
    // different.
    if (is_integer(a) && is_integer(b)) {
        if (a.kind == b.kind) {
            return a == b;
        }
        // A signed value here is negative (the loader keeps non-negative integers unsigned),
        // or a non-negative one built by hand.
        const auto left = as_signed(a);
        const auto right = as_signed(b);
        // An unsigned value above the signed maximum has no signed view, and no signed value can
        // equal it.
        return left && right && *left == *right;
    }
    if (a.kind != b.kind) {
        return false;
    }
    switch (a.kind) {
        case ValueKind::Sequence:
            if (a.items.size() != b.items.size()) {
                return false;
            }
            for (std::size_t i = 0; i < a.items.size(); ++i) {
                if (!equal_ignoring_key_order(a.items[i], b.items[i])) {
                    return false;
                }
            }
            return true;
        case ValueKind::Tagged:
            // The sizes agree by the time the items are compared, so `b` has a first item whenever
            // `a` has one.
            return a.string == b.string && a.items.size() == b.items.size() &&
                   (a.items.empty() || equal_ignoring_key_order(a.items.front(), b.items.front()));
        case ValueKind::Mapping: {
            if (a.entries.size() != b.entries.size()) {
                return false;
            }
            // Keys are unique in a mapping, so the same size and every key of `a` found in `b`
            // with an equal value is the same set.
            for (const auto& [key, item] : a.entries) {
                // Keys are matched by this same function, so a signed key 1 finds an unsigned key
                // 1 and key order inside a mapping used as a key does not count. The search starts
                // over for each key, which makes the work grow with the square of the entry count.
                const Value* other = nullptr;
                for (const auto& [other_key, other_item] : b.entries) {
                    if (equal_ignoring_key_order(key, other_key)) {
                        other = &other_item;
                        break;
                    }
                }
                if (other == nullptr || !equal_ignoring_key_order(item, *other)) {
                    return false;
                }
            }
            return true;
        }
        default:
            // Null, booleans, floats and strings end here; two integers were settled above.
            return a == b;
    }
}

}  // namespace qvt::yaml
