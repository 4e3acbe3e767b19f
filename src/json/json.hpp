#pragma once

// JSON over the YAML value model: a writer with two-space indentation that keeps key order and
// fails for anything JSON cannot hold (tags, non-text keys, non-finite floats); a reader of any
// JSON (or YAML) text into values; and a strict judge of plain JSON, for a caller that may
// rewrite a file only when its text was plain JSON.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "yaml/value.hpp"

namespace qvt::json {

// Appends the value at indentation `level`; on failure `out` is left as it was.
[[nodiscard]] bool append_value(const yaml::Value& value, std::size_t level, std::string& out);
// A double-quoted JSON string: quote, backslash and control characters escaped, the rest as is.
void append_string(std::string_view text, std::string& out);

// The value tree of a JSON (or any YAML) text, tags kept; the failure is the reader's text.
[[nodiscard]] std::expected<yaml::Value, std::string> read_value(std::string_view text);

// What a rewrite must give back of a plain JSON text: its number literals, in document order.
struct PlainJson {
    std::vector<std::string> numbers;
};

// The text judged as strict JSON: no comments, unquoted or single-quoted keys, trailing commas
// or other syntax only YAML takes, and no key twice in one object. The failure is a reason for
// the user ("not plain JSON: ... at line L, column C").
[[nodiscard]] std::expected<PlainJson, std::string> read_plain(std::string_view text);

// A JSON number literal beyond the range of a double: no reader keeps it as a number.
[[nodiscard]] bool number_overflows(std::string_view literal);

}  // namespace qvt::json
