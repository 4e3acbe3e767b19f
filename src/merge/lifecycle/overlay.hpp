#pragma once

// Carrying a newer writer's fields across a rewrite: the kept unknown fields go back into the
// rewritten record at their semantic places, and every one that does not come back must have
// lived in a container the transition removed.

#include "merge/authority/bound_value.hpp"
#include "merge/lifecycle/effect.hpp"
#include "merge_record/unknown_fields/manifest.hpp"

namespace qvt::merge::lifecycle::unknown {

namespace uf = merge_record::unknown_fields;

// Puts the surviving unknown fields of `snapshot` into `value` (the reduced record's tree) and
// returns the manifest applied.
[[nodiscard]] model::Result<uf::UnknownFieldManifest> overlay(const authority::StoredV1Record& snapshot,
                                                              const TransitionEffect& effect, yaml::Value& value);

// The row identity a participant drift row is addressed by.
[[nodiscard]] uf::SemanticIdentity semantic_drift_identity(const ParticipantDriftIdentity& identity);

// Whether the retired container holds the field the locator names.
[[nodiscard]] bool covers(const RetiredContainer& container, const uf::UnknownFieldLocator& locator);

}  // namespace qvt::merge::lifecycle::unknown
