#pragma once

// The JSON writer of the agent settings file: two-space indentation, key order kept, a failure
// for anything JSON cannot hold (tags, non-text keys, non-finite floats).

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "yaml/value.hpp"

namespace qvt::commands::membership::detail {

// Appends the value at indentation `level`; on failure `out` is left as it was.
[[nodiscard]] bool push_json(const yaml::Value& value, std::size_t level, std::string& out);
void push_json_string(std::string_view text, std::string& out);

// The value tree of a JSON (or any YAML) text, tags kept; the failure is the reader's text.
[[nodiscard]] std::expected<yaml::Value, std::string> read_json_value(std::string_view text);

// What a rewrite must give back of a plain JSON text: its number literals, in document order.
struct PlainJson {
    std::vector<std::string> numbers;
};

// The text judged as strict JSON: no comments, unquoted or single-quoted keys, trailing commas
// or other syntax only YAML takes, and no key twice in one object. The failure is a reason for
// the user ("not plain JSON: ... at line L, column C").
[[nodiscard]] std::expected<PlainJson, std::string> read_plain_json(std::string_view text);

// A JSON number literal beyond the range of a double: no reader keeps it as a number.
[[nodiscard]] bool number_overflows(std::string_view literal);

}  // namespace qvt::commands::membership::detail
