#pragma once

// The strict loader of merge records: one UTF-8 document whose root is a mapping, scalars
// resolved by the core schema, and no anchors, aliases, merge keys or duplicate keys.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "yaml/value.hpp"

namespace qvt::yaml {

enum class StrictYamlErrorKind : std::uint8_t {
    InvalidEncoding = 0,
    InvalidSyntax = 1,
    MultipleDocuments = 2,
    RootNotMapping = 3,
    DuplicateKey = 4,
    Anchor = 5,
    Alias = 6,
    MergeKey = 7,
};

struct StrictYamlError {
    StrictYamlErrorKind kind = StrictYamlErrorKind::InvalidSyntax;
    std::optional<std::size_t> line;    // from 1
    std::optional<std::size_t> column;  // from 0
    std::string detail;

    friend bool operator==(const StrictYamlError&, const StrictYamlError&) = default;
};

// The root mapping of the one document in `bytes`, or the first refusal.
[[nodiscard]] std::expected<Value, StrictYamlError> parse_strict_yaml(std::string_view bytes);

}  // namespace qvt::yaml
