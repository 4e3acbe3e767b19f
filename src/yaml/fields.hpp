/*
 * Builds the table entries that `read_struct` works from: each builder returns a `Field` holding a
 * key name, a required flag and a lambda that reads one value into the caller's variable. The
 * lambda keeps that variable by reference, so it must stay alive and in place for as long as the
 * field is used. Single values go straight to their target, while lists and maps clear theirs and
 * then fill it through `read_sequence` or `read_entries`. Errors travel back as the returned
 * status. `text_list_node` goes the other way, from texts to a node.
 */
#pragma once

// Field readers for `read_struct`, so that each record's reader is a table of its keys.

#include <array>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/strings.hpp"
#include "yaml/reader.hpp"

namespace qvt::yaml {

// Turns a result carrying a value into a plain status, so a lambda can read and store in one
// expression. On failure the error is moved out and `out` keeps its former value.
template <typename T>
ReadStatus assign(ReadResult<T>&& result, T& out) {
    if (!result) {
        return std::unexpected(std::move(result).error());
    }
    out = std::move(*result);
    return {};
}

inline Field text_field(std::string_view name, std::string& out) {
    return {name, true, [&out](const Node& v, const std::string& p) { return assign(read_text(v, p), out); }};
}

inline Field optional_text_field(std::string_view name, std::optional<std::string>& out) {
    return {name, false,
            [&out](const Node& v, const std::string& p) { return assign(read_optional_text(v, p), out); }};
}

// `out` is left alone unless the lambda runs and succeeds, so with `required` false the caller
// should set its default beforehand.
inline Field bool_field(std::string_view name, bool& out, bool required = true) {
    return {name, required, [&out](const Node& v, const std::string& p) { return assign(read_bool(v, p), out); }};
}

inline Field optional_bool_field(std::string_view name, std::optional<bool>& out) {
    return {name, false,
            [&out](const Node& v, const std::string& p) { return assign(read_optional_bool(v, p), out); }};
}

inline Field text_list_field(std::string_view name, std::vector<std::string>& out, bool required = true) {
    return {name, required, [&out](const Node& v, const std::string& p) -> ReadStatus {
                // Cleared first so that a repeated read replaces the list instead of extending it.
                // Items stored before a failing one remain in `out`, so its content counts only
                // when the status is success.
                out.clear();
                return read_sequence(v, p, [&out](const Node& item, const std::string& ip) -> ReadStatus {
                    std::string text;
                    auto status = assign(read_text(item, ip), text);
                    if (status) {
                        out.push_back(std::move(text));
                    }
                    return status;
                });
            }};
}

// The index is cast to `E` without a further check, so the enumerators must be numbered from 0 in
// the order of `words`: index 1 becomes the enumerator whose value is 1. `words` is captured by
// reference and must outlive the field, which a temporary array would not.
template <typename E, std::size_t N>
Field variant_field(std::string_view name, E& out, const std::array<std::string_view, N>& words, bool accept_index) {
    return {name, true, [&out, &words, accept_index](const Node& v, const std::string& p) -> ReadStatus {
                auto index = read_variant(v, p, words, accept_index);
                if (!index) {
                    return std::unexpected(std::move(index).error());
                }
                out = static_cast<E>(*index);
                return {};
            }};
}

// A nested record read by `read(node, path, T&)`.
template <typename T, typename Reader>
Field record_field(std::string_view name, T& out, Reader read) {
    // `read` works directly on `out`, so a failure midway can leave it partly filled.
    return {name, true, [&out, read](const Node& v, const std::string& p) { return read(v, p, out); }};
}

// An optional nested record: null is absent.
template <typename T, typename Reader>
Field optional_record_field(std::string_view name, std::optional<T>& out, Reader read) {
    return {name, false, [&out, read](const Node& v, const std::string& p) -> ReadStatus {
                // Tested before `read` runs, so the record reader never sees a null, and a value
                // left from earlier is dropped.
                if (v.is_null()) {
                    out.reset();
                    return {};
                }
                // Read into a local first: if the reader fails, `out` keeps what it held before.
                T value{};
                auto status = read(v, p, value);
                if (status) {
                    out = std::move(value);
                }
                return status;
            }};
}

template <typename T, typename Reader>
Field record_list_field(std::string_view name, std::vector<T>& out, Reader read, bool required = true) {
    return {name, required, [&out, read](const Node& v, const std::string& p) -> ReadStatus {
                out.clear();
                return read_sequence(v, p, [&out, read](const Node& item, const std::string& ip) -> ReadStatus {
                    // A fresh value for each item, so a key missing from one item cannot inherit
                    // the setting of the item before it.
                    T value{};
                    auto status = read(item, ip, value);
                    if (status) {
                        out.push_back(std::move(value));
                    }
                    return status;
                });
            }};
}

// A mapping of text keys to records; a key given twice keeps the later record.
template <typename T, typename Reader>
Field record_map_field(std::string_view name, std::map<std::string, T>& out, Reader read) {
    return {name, true, [&out, read](const Node& v, const std::string& p) -> ReadStatus {
                out.clear();
                return read_entries(v, p, [&out, read](std::string key, const Node& value,
                                                             const std::string& ep) -> ReadStatus {
                    T record{};
                    auto status = read(value, ep, record);
                    if (status) {
                        // With keys a, b, a the map ends with two entries, and a holds the third
                        // record.
                        out.insert_or_assign(std::move(key), std::move(record));
                    }
                    return status;
                });
            }};
}

// The same where a key given twice is refused, naming it (`what` says what a key names: "member"):
// a document whose writer never repeats a key is not read as the later entry's.
template <typename T, typename Reader>
Field unique_record_map_field(std::string_view name, std::map<std::string, T>& out, Reader read,
                              std::string_view what) {
    // `what` is captured as a view, so its characters must live as long as the field; a string
    // literal does.
    return {name, true, [&out, read, what](const Node& v, const std::string& p) -> ReadStatus {
                out.clear();
                return read_entries(v, p, [&out, read, what](std::string key, const Node& value,
                                                             const std::string& ep) -> ReadStatus {
                    // Checked before the value is read, so a repeated key is reported as such even
                    // when its record is malformed too.
                    if (out.contains(key)) {
                        return std::unexpected(
                            ReadError{std::string(what) + " '" + base::shown_name(key) + "' is named twice"});
                    }
                    T record{};
                    auto status = read(value, ep, record);
                    if (status) {
                        out.emplace(std::move(key), std::move(record));
                    }
                    return status;
                });
            }};
}

// Items are made with `Node::string`, so a text such as "true" or "5" is written in a form that
// reads back as text. An empty vector gives an empty sequence.
inline Node text_list_node(const std::vector<std::string>& texts) {
    Node node = Node::sequence();
    for (const std::string& text : texts) {
        node.push(Node::string(text));
    }
    return node;
}

}  // namespace qvt::yaml
