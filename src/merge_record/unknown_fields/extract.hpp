#pragma once

// Collecting, from a merge record's strict tree, every key this version does not know, each at
// its locator with a copy of its value. Not a validation: it refuses only what it cannot walk
// or address (a wrong shape, a non-string key, an unknown kind, a row without its identity
// fields, a repeated identity or preservation owner). The tree is not changed.

#include <expected>
#include <set>
#include <span>
#include <string_view>

#include "merge_record/unknown_fields/manifest.hpp"
#include "yaml/value.hpp"

namespace qvt::merge_record::unknown_fields {

[[nodiscard]] std::expected<UnknownFieldManifest, UnknownFieldManifestError> extract_v1(const yaml::Value& root);
[[nodiscard]] std::expected<UnknownFieldManifest, UnknownFieldManifestError> extract_v0(const yaml::Value& root);

namespace support {

[[nodiscard]] Container child(const Container& container, std::string_view name);
[[nodiscard]] Container map_child(const Container& container, std::string_view key);
[[nodiscard]] Container identity_child(const Container& container, SemanticIdentity identity);

// Records the keys of `mapping` outside `known` under `container`.
[[nodiscard]] Checked<void> collect_unknown(const yaml::Value& mapping, std::span<const std::string_view> known,
                                            const Container& container, UnknownFieldManifest& manifest);
// "{label} identity is duplicated" on a repeat.
[[nodiscard]] Checked<void> require_unique(std::set<SemanticIdentity>& seen, const SemanticIdentity& identity,
                                           std::string_view label);

}  // namespace support

}  // namespace qvt::merge_record::unknown_fields
