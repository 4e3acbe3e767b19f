/*
 * Judges a member's checkout against its lock row and carries the verdict into response rows. A
 * comparison passes its gates in order: no row, no observed state, then field by field, where the
 * collected reasons decide the outcome. `lock_comparison_from_lock` only adds the lookup by member
 * id, and `apply_lock_comparison` copies a result into a row. `member_not_materialized` compares
 * nothing: it builds a whole row from the manifest and the lock, with the same two outcomes as the
 * early gates.
 */
#include "commands/framework/lock_comparison.hpp"

namespace qvt::commands::framework {

using protocol::LockDifferenceReason;
using protocol::LockState;

LockComparison lock_comparison(const records::ResolvedMemberArtifact* row,
                               const std::optional<git::GitHeadState>& head,
                               const std::optional<git::GitStatus>& status) {
    // The row is tested before the checkout, so a member with neither is Unlocked, not
    // NotMaterialized.
    if (row == nullptr) {
        return {{LockDifferenceReason::NotLocked}, LockState::Unlocked};
    }
    if (!head || !status) {
        return {{LockDifferenceReason::NotMaterialized}, LockState::NotMaterialized};
    }
    LockComparison out;
    // Only the live status counts here. The row's own dirty flag is not read, so a row recorded as
    // dirty still differs from a dirty checkout.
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
    // A row without the flag counts as attached: it matches an attached head and differs from a
    // detached one.
    if (row->detached.value_or(false) != head->detached) {
        out.reasons.push_back(LockDifferenceReason::DetachedDiffers);
    }
    out.outcome = out.reasons.empty() ? LockState::Matches : LockState::Differs;
    return out;
}

namespace {

const records::ResolvedMemberArtifact* lock_row(const std::optional<records::LockArtifact>& lock,
                                                 const std::string& member_id) {
    // Null stands for both no lock and no row for this id, so callers treat the two alike. A
    // returned pointer reaches into `lock` and must not outlive it.
    if (!lock) {
        return nullptr;
    }
    const auto found = lock->members.find(member_id);
    return found == lock->members.end() ? nullptr : &found->second;
}

}  // namespace

LockComparison lock_comparison_from_lock(const std::optional<records::LockArtifact>& lock,
                                         const records::ManifestMember& member,
                                         const std::optional<git::GitHeadState>& head,
                                         const std::optional<git::GitStatus>& status) {
    return lock_comparison(lock_row(lock, member.id), head, status);
}

void apply_lock_comparison(protocol::MemberResponse& row, const LockComparison& comparison) {
    row.lock_state = comparison.outcome;
    if (comparison.reasons.empty()) {
        // Clears differences the row may already carry, so a reused row does not keep old reasons
        // beside a new outcome.
        row.lock_differences.reset();
    } else {
        row.lock_differences = comparison.reasons;
    }
}

protocol::MemberResponse member_not_materialized(const records::ManifestMember& member,
                                                 protocol::SourceKind source_kind,
                                                 const std::optional<records::LockArtifact>& lock) {
    const records::ResolvedMemberArtifact* row = lock_row(lock, member.id);

    protocol::ResolvedMemberState state;
    state.member_id = member.id;
    // The resolved state prefers the path in the lock, while `member_path` below is the
    // manifest's, so the two can differ within one response.
    state.path = row != nullptr ? row->path : member.path;
    state.source_id = member.source_id;
    state.source_kind = source_kind;
    if (row != nullptr) {
        state.commit = row->commit;
        state.branch = row->branch;
        state.detached = row->detached;
        state.upstream = row->upstream;
    }
    // Set whatever the lock row recorded, because this row describes a member without a checkout.
    state.materialized = false;
    for (const records::RemoteArtifact& remote : member.remotes) {
        state.remotes.push_back({remote.name, remote.url, remote.fetch, remote.push});
    }

    protocol::MemberResponse out;
    out.member_id = member.id;
    out.member_path = member.path;
    out.source_kind = source_kind;
    out.status = protocol::MemberStatus::Noop;
    out.resolved = std::move(state);
    out.target_kind = model::TargetKind::Member;
    if (row != nullptr) {
        out.lock_state = LockState::NotMaterialized;
        out.lock_differences = std::vector{LockDifferenceReason::NotMaterialized};
    } else {
        out.lock_state = LockState::Unlocked;
        out.lock_differences = std::vector{LockDifferenceReason::NotLocked};
    }
    return out;
}

}  // namespace qvt::commands::framework
