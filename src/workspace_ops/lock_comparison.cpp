/*
 * Compares a lock row with the observed head and status, settling the cases that allow no
 * comparison first and then collecting every difference instead of stopping at one.
 */
#include "workspace_ops/lock_comparison.hpp"

namespace qvt::workspace_ops {

using protocol::LockDifferenceReason;
using protocol::LockState;

LockComparison lock_comparison(const artifact::ResolvedMemberArtifact* row,
                               const std::optional<git::GitHeadState>& head,
                               const std::optional<git::GitStatus>& status) {
    // Tested before the checkout, so a member that is neither locked nor checked out counts as
    // Unlocked.
    if (row == nullptr) {
        return {{LockDifferenceReason::NotLocked}, LockState::Unlocked};
    }
    if (!head || !status) {
        return {{LockDifferenceReason::NotMaterialized}, LockState::NotMaterialized};
    }
    LockComparison out;
    if (status->dirty) {
        out.reasons.push_back(LockDifferenceReason::Dirty);
    }
    // Optional texts compare as values: both absent is equal, one absent is a difference.
    if (row->commit != head->commit) {
        out.reasons.push_back(LockDifferenceReason::CommitDiffers);
    }
    if (row->branch != head->branch) {
        out.reasons.push_back(LockDifferenceReason::BranchDiffers);
    }
    // A row that does not record `detached` counts as not detached, and so matches a head that is
    // on a branch.
    if (row->detached.value_or(false) != head->detached) {
        out.reasons.push_back(LockDifferenceReason::DetachedDiffers);
    }
    out.outcome = out.reasons.empty() ? LockState::Matches : LockState::Differs;
    return out;
}

}  // namespace qvt::workspace_ops
