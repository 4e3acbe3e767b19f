#pragma once

// Resolution of scalars to typed values: the YAML 1.2 core schema with binary integers, signs
// before "0x", "0o" and "0b", leading-zero digit strings kept as strings, "+.nan", finite
// decimals only and integers up to the unsigned 64-bit range.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "yaml/node.hpp"
#include "yaml/value.hpp"

namespace qvt::yaml {

inline constexpr std::string_view core_tag_handle = "tag:yaml.org,2002:";

struct ResolvedScalar {
    Value value;
    bool merge_key = false;
};

// `tag` is the full tag text (handle and suffix), absent for an untagged scalar.
[[nodiscard]] std::expected<ResolvedScalar, std::string> parse_scalar(std::string_view text,
                                                                       ScalarStyle style,
                                                                       std::optional<std::string_view> tag);
[[nodiscard]] std::optional<bool> parse_bool(std::string_view text);
// An unsigned value for a non-negative integer, a signed one for a negative integer.
[[nodiscard]] std::optional<Value> parse_integer(std::string_view text);
[[nodiscard]] std::optional<double> parse_float(std::string_view text);
[[nodiscard]] bool digits_but_not_number(std::string_view text);
[[nodiscard]] Value tagged_value(Value value, std::optional<std::string_view> tag);

}  // namespace qvt::yaml
