#pragma once

// The JSON writer of the agent settings file: two-space indentation, key order kept, a failure
// for anything JSON cannot hold (tags, non-text keys, non-finite floats).

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "yaml/value.hpp"

namespace qvt::commands::membership::detail {

// Appends the value at indentation `level`; on failure `out` is left as it was.
[[nodiscard]] bool push_json(const yaml::Value& value, std::size_t level, std::string& out);
void push_json_string(std::string_view text, std::string& out);

// The value tree of a JSON (or any YAML) text, tags kept; the failure is the reader's text.
[[nodiscard]] std::expected<yaml::Value, std::string> read_json_value(std::string_view text);

}  // namespace qvt::commands::membership::detail
