#pragma once

// How a member's checkout stands against its lock row, and the row of a member that has no
// checkout. Member rows of every command take their lock state and differences from here.

#include <optional>
#include <vector>

#include "records/lock.hpp"
#include "records/manifest.hpp"
#include "git/types.hpp"
#include "protocol/envelope.hpp"

namespace qvt::commands::framework {

struct LockComparison {
    std::vector<protocol::LockDifferenceReason> reasons;
    protocol::LockState outcome = protocol::LockState::NotMaterialized;
};

// No row: Unlocked (NotLocked). No head or status: NotMaterialized. Otherwise Matches, or
// Differs with the reasons in the order dirty, commit, branch, detached.
[[nodiscard]] LockComparison lock_comparison(const records::ResolvedMemberArtifact* row,
                                             const std::optional<git::GitHeadState>& head,
                                             const std::optional<git::GitStatus>& status);

// The comparison against the member's row (looked up by member id) when there is a lock.
[[nodiscard]] LockComparison lock_comparison_from_lock(const std::optional<records::LockArtifact>& lock,
                                                       const records::ManifestMember& member,
                                                       const std::optional<git::GitHeadState>& head,
                                                       const std::optional<git::GitStatus>& status);

// Puts a comparison into a member row: key 11 stays absent when there is no reason.
void apply_lock_comparison(protocol::MemberResponse& row, const LockComparison& comparison);

// The Noop row of a member whose directory is missing or is not a Git repository.
[[nodiscard]] protocol::MemberResponse member_not_materialized(const records::ManifestMember& member,
                                                               protocol::SourceKind source_kind,
                                                               const std::optional<records::LockArtifact>& lock);

}  // namespace qvt::commands::framework
