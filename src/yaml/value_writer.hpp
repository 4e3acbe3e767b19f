#pragma once

// Writing the strict value tree as YAML text: the layout of `emit_document`, every text scalar
// (key or value) quoted where a YAML 1.2 core-schema or a YAML 1.1 reader could take it for
// anything but that text, floats written so that they read back as floats, tags kept, keys of
// any kind. Text written from a value reads back through `parse_strict_yaml` as an equal value.

#include <expected>
#include <string>

#include "yaml/node.hpp"
#include "yaml/value.hpp"

namespace qvt::yaml {

// ".nan", ".inf", "-.inf"; otherwise the shortest text that reads back as the same double, with
// a decimal point ("1.0", "-0.0", "1.5e+300").
[[nodiscard]] std::string float_text(double value);

[[nodiscard]] Node value_to_node(const Value& value);

[[nodiscard]] std::expected<std::string, std::string> emit_value(const Value& root);

}  // namespace qvt::yaml
