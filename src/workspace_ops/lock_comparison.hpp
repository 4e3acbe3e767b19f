#pragma once

// How a member's checkout stands against its lock row. Member rows of every command take their
// lock state and differences from here.

#include <optional>
#include <vector>

#include "artifact/lock.hpp"
#include "git/types.hpp"
#include "protocol/envelope.hpp"

namespace qvt::workspace_ops {

struct LockComparison {
    std::vector<protocol::LockDifferenceReason> reasons;
    protocol::LockState outcome = protocol::LockState::NotMaterialized;
};

// No row: Unlocked (NotLocked). No head or status: NotMaterialized. Otherwise Matches, or
// Differs with the reasons in the order dirty, commit, branch, detached.
[[nodiscard]] LockComparison lock_comparison(const artifact::ResolvedMemberArtifact* row,
                                             const std::optional<git::GitHeadState>& head,
                                             const std::optional<git::GitStatus>& status);

}  // namespace qvt::workspace_ops
