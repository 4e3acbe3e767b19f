#pragma once

// How a member's checkout stands against its lock row, and the row of a member that has no
// checkout. Every member row that carries a lock comparison gets it from here.

#include <optional>
#include <vector>

#include "artifact/lock.hpp"
#include "artifact/manifest.hpp"
#include "git/types.hpp"
#include "protocol/envelope.hpp"
#include "workspace_ops/lock_comparison.hpp"

namespace qvt::status {

using workspace_ops::LockComparison;
using workspace_ops::lock_comparison;

// The comparison against the member's row (looked up by member id) when there is a lock.
[[nodiscard]] LockComparison lock_comparison_from_lock(const std::optional<artifact::LockArtifact>& lock,
                                                       const artifact::ManifestMember& member,
                                                       const std::optional<git::GitHeadState>& head,
                                                       const std::optional<git::GitStatus>& status);

// Puts a comparison into a member row: key 11 stays absent when there is no reason.
void apply_lock_comparison(protocol::MemberResponse& row, const LockComparison& comparison);

// The Noop row of a member whose directory is missing or is not a Git repository.
[[nodiscard]] protocol::MemberResponse member_not_materialized(const artifact::ManifestMember& member,
                                                               protocol::SourceKind source_kind,
                                                               const std::optional<artifact::LockArtifact>& lock);

}  // namespace qvt::status
