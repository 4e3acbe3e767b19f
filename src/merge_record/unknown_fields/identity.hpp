#pragma once

// Reading the record's tree for unknown-field addressing, and the semantic identities of the
// list rows and identity-bearing mappings a kept key may sit under. A tag is looked through
// wherever a mapping, a list, a string, a key or a null is expected; only `scalar_identity`
// refuses a tagged value. Failures are bare message texts.

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "merge_record/unknown_fields/manifest.hpp"
#include "yaml/value.hpp"

namespace qvt::merge_record::unknown_fields {

// The value a chain of tags wraps; the value itself when untagged.
[[nodiscard]] const yaml::Value& untagged(const yaml::Value& value);
[[nodiscard]] yaml::Value& untagged(yaml::Value& value);
// Whether a (tag-looked-through) key is the string `name`.
[[nodiscard]] bool is_key(const yaml::Value& key, std::string_view name);

namespace support {

// The value under `name`, or none (also none when `mapping` is not a mapping).
[[nodiscard]] const yaml::Value* field(const yaml::Value& mapping, std::string_view name);
// "{label}.{name} is missing".
[[nodiscard]] Checked<const yaml::Value*> required_field(const yaml::Value& mapping, std::string_view name,
                                                         std::string_view label);
// "{label}.{name} is missing" / "{label}.{name} is not a string".
[[nodiscard]] Checked<std::string> string_field(const yaml::Value& mapping, std::string_view name,
                                                std::string_view label);
// "{label} is not a mapping".
[[nodiscard]] Checked<const yaml::Value*> mapping(const yaml::Value& value, std::string_view label);
// "{name} is not a scalar identity field" for a list, a mapping or a tagged value.
[[nodiscard]] Checked<IdentityValue> scalar_identity(const yaml::Value& value, std::string_view name);
// Absent is null; otherwise `scalar_identity` named "{label}.{name}".
[[nodiscard]] Checked<IdentityValue> optional_identity(const yaml::Value& mapping, std::string_view name,
                                                       std::string_view label);
[[nodiscard]] SemanticIdentity identity(std::string_view kind,
                                        std::vector<std::pair<std::string, IdentityValue>> fields,
                                        std::uint64_t occurrence = 0);

}  // namespace support

namespace identity {

using Fields = std::vector<std::pair<std::string, IdentityValue>>;

// For each name: (name, scalar_identity(value, name)); "{label}.{name} is missing" when absent.
[[nodiscard]] Checked<Fields> required_scalars(const yaml::Value& mapping, std::initializer_list<std::string_view> names,
                                               std::string_view label);

[[nodiscard]] Checked<SemanticIdentity> candidate_hash(const yaml::Value& row);
[[nodiscard]] Checked<SemanticIdentity> conflict(const yaml::Value& row);
[[nodiscard]] Checked<SemanticIdentity> operation_drift(const yaml::Value& row);
[[nodiscard]] Checked<SemanticIdentity> participant_drift(const yaml::Value& row);
[[nodiscard]] Checked<SemanticIdentity> participant_error(const yaml::Value& error);
[[nodiscard]] Checked<SemanticIdentity> participant_error_scope(const yaml::Value& participant);
[[nodiscard]] Checked<SemanticIdentity> pending_action(const yaml::Value& action);
[[nodiscard]] Checked<SemanticIdentity> pending_rollback(const yaml::Value& rollback);
[[nodiscard]] Checked<SemanticIdentity> pending_preservation(const yaml::Value& preservation);
[[nodiscard]] Checked<SemanticIdentity> recovery_context(const yaml::Value& context);
// "participant:<key>" or "publication-root": one preservation row per owner.
[[nodiscard]] SemanticIdentity preservation_owner(std::string_view owner);

// Equal rows of one participant's drift list are told apart by how many equal ones precede
// them; `seen` holds the identities (occurrence 0) computed so far in list order.
[[nodiscard]] std::uint64_t occurrence_among(const std::vector<SemanticIdentity>& seen, const SemanticIdentity& row);

}  // namespace identity

namespace overlay {

// The identity of `mapping` as a row of the kind of `expected`.
[[nodiscard]] Checked<SemanticIdentity> identity_for_mapping(const yaml::Value& mapping,
                                                             const SemanticIdentity& expected);

}  // namespace overlay

}  // namespace qvt::merge_record::unknown_fields
