#pragma once

// Field readers and writers shared by the v1 record types, so that each type's reader is a
// table of its keys and its writer a list of them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/strings.hpp"
#include "merge_record/v1/enums.hpp"
#include "yaml/value_reader.hpp"

namespace qvt::merge_record::v1::detail {

using yaml::ReadResult;
using yaml::ReadStatus;
using yaml::Value;
using yaml::ValueField;

template <typename T>
ReadStatus store(ReadResult<T>&& result, T& out) {
    if (!result) {
        return std::unexpected(std::move(result).error());
    }
    out = std::move(*result);
    return {};
}

// An empty mapping holding only its `kind`, where a tagged union's writer starts.
inline Value tagged_mapping(std::string_view kind) {
    Value out = Value::mapping();
    out.add("kind", Value::of_string(std::string(kind)));
    return out;
}

inline ValueField text(std::string_view name, std::string& out) {
    return {name, true, [&out](const Value& v) { return store(yaml::read_string(v), out); }};
}

inline ValueField optional_text(std::string_view name, std::optional<std::string>& out) {
    return {name, false, [&out](const Value& v) { return store(yaml::read_optional_string(v), out); }};
}

inline ValueField optional_boolean(std::string_view name, std::optional<bool>& out) {
    return {name, false, [&out](const Value& v) { return store(yaml::read_optional_boolean(v), out); }};
}

template <typename E>
ValueField enumeration(std::string_view name, E& out) {
    return {name, true, [&out](const Value& v) { return store(read_enum<E>(v), out); }};
}

template <typename E>
ValueField optional_enumeration(std::string_view name, std::optional<E>& out) {
    return {name, false, [&out](const Value& v) -> ReadStatus {
                if (v.kind == yaml::ValueKind::Null) {
                    out.reset();
                    return {};
                }
                E value{};
                auto status = store(read_enum<E>(v), value);
                if (status) {
                    out = value;
                }
                return status;
            }};
}

// A nested record read by `T::deserialize`.
template <typename T>
ValueField record(std::string_view name, T& out) {
    return {name, true, [&out](const Value& v) { return store(T::deserialize(v), out); }};
}

// An optional nested record: null is absent.
template <typename T>
ValueField optional_record(std::string_view name, std::optional<T>& out) {
    return {name, false, [&out](const Value& v) -> ReadStatus {
                if (v.kind == yaml::ValueKind::Null) {
                    out.reset();
                    return {};
                }
                auto read = T::deserialize(v);
                if (!read) {
                    return std::unexpected(std::move(read).error());
                }
                out = std::move(*read);
                return {};
            }};
}

// A list of records; null is empty.
template <typename T>
ValueField record_list(std::string_view name, std::vector<T>& out, bool required = false) {
    return {name, required, [&out](const Value& v) -> ReadStatus {
                out.clear();
                return yaml::read_items(v, "a sequence", [&out](const Value& item) -> ReadStatus {
                    auto read = T::deserialize(item);
                    if (!read) {
                        return std::unexpected(std::move(read).error());
                    }
                    out.push_back(std::move(*read));
                    return {};
                });
            }};
}

inline ValueField text_list(std::string_view name, std::vector<std::string>& out, bool required = false) {
    return {name, required, [&out](const Value& v) -> ReadStatus {
                out.clear();
                return yaml::read_items(v, "a sequence", [&out](const Value& item) -> ReadStatus {
                    auto text = yaml::read_string(item);
                    if (!text) {
                        return std::unexpected(std::move(text).error());
                    }
                    out.push_back(std::move(*text));
                    return {};
                });
            }};
}

// The loader holds a non-negative integer as unsigned; a written tree holds it the same way, so
// that it equals the tree read back from its text.
inline Value integer_value(std::int64_t number) {
    return number >= 0 ? Value::of_unsigned(static_cast<std::uint64_t>(number)) : Value::of_signed(number);
}

inline Value text_value(const std::string& text) { return Value::of_string(text); }

inline Value text_or_null(const std::optional<std::string>& text) {
    return text ? Value::of_string(*text) : Value::null();
}

inline Value boolean_or_null(const std::optional<bool>& flag) { return flag ? Value::of_bool(*flag) : Value::null(); }

// Writes the key only when the text is present.
inline void put_present(Value& mapping, std::string_view name, const std::optional<std::string>& text) {
    if (text) {
        mapping.add(std::string(name), Value::of_string(*text));
    }
}

template <typename T>
Value list_value(const std::vector<T>& items) {
    Value sequence = Value::sequence();
    sequence.items.reserve(items.size());
    for (const T& item : items) {
        sequence.items.push_back(item.serialize());
    }
    return sequence;
}

inline Value text_list_value(const std::vector<std::string>& texts) {
    Value sequence = Value::sequence();
    for (const std::string& text : texts) {
        sequence.items.push_back(Value::of_string(text));
    }
    return sequence;
}

// A path of a member's files as the record holds it (`base::stored_path`): a name that is not UTF-8
// is written with its bytes escaped and read back to the same bytes.
inline Value path_value(const std::string& path) { return Value::of_string(base::stored_path(path)); }

inline Value path_list_value(const std::vector<std::string>& paths) {
    Value sequence = Value::sequence();
    for (const std::string& path : paths) {
        sequence.items.push_back(path_value(path));
    }
    return sequence;
}

inline ValueField path_text(std::string_view name, std::string& out) {
    return {name, true, [&out](const Value& v) -> ReadStatus {
                auto text = yaml::read_string(v);
                if (!text) {
                    return std::unexpected(std::move(text).error());
                }
                out = base::path_from_stored(*text);
                return {};
            }};
}

inline ValueField path_list(std::string_view name, std::vector<std::string>& out) {
    return {name, false, [&out](const Value& v) -> ReadStatus {
                out.clear();
                return yaml::read_items(v, "a sequence", [&out](const Value& item) -> ReadStatus {
                    auto text = yaml::read_string(item);
                    if (!text) {
                        return std::unexpected(std::move(text).error());
                    }
                    out.push_back(base::path_from_stored(*text));
                    return {};
                });
            }};
}

// The kept keys go after a record's own, in ascending byte order (the map's order).
inline void put_extra(Value& mapping, const yaml::ExtraKeys& extra) {
    for (const auto& [key, value] : extra) {
        mapping.add(key, value);
    }
}

}  // namespace qvt::merge_record::v1::detail
