/*
 * Connects lock comparison to member rows: it finds a member's lock row by id, has workspace_ops
 * compare it with the checkout, and copies the outcome into a response. For a member without a
 * checkout it builds the whole response from the manifest and whatever lock row exists.
 */
#include "status/lock_comparison.hpp"

namespace qvt::status {
namespace {

using protocol::LockDifferenceReason;
using protocol::LockState;

// A missing lock and a lock without this member both give null, so callers treat them alike. The
// pointer refers into the lock's own map and must not outlive `lock`.
const artifact::ResolvedMemberArtifact* lock_row(const std::optional<artifact::LockArtifact>& lock,
                                                 const std::string& member_id) {
    if (!lock) {
        return nullptr;
    }
    const auto found = lock->members.find(member_id);
    return found == lock->members.end() ? nullptr : &found->second;
}

}  // namespace

LockComparison lock_comparison_from_lock(const std::optional<artifact::LockArtifact>& lock,
                                         const artifact::ManifestMember& member,
                                         const std::optional<git::GitHeadState>& head,
                                         const std::optional<git::GitStatus>& status) {
    return lock_comparison(lock_row(lock, member.id), head, status);
}

void apply_lock_comparison(protocol::MemberResponse& row, const LockComparison& comparison) {
    row.lock_state = comparison.outcome;
    if (comparison.reasons.empty()) {
        // Clears reasons left from an earlier comparison, so a reused row cannot show a match
        // together with old differences.
        row.lock_differences.reset();
    } else {
        row.lock_differences = comparison.reasons;
    }
}

protocol::MemberResponse member_not_materialized(const artifact::ManifestMember& member,
                                                 protocol::SourceKind source_kind,
                                                 const std::optional<artifact::LockArtifact>& lock) {
    const artifact::ResolvedMemberArtifact* row = lock_row(lock, member.id);

    protocol::ResolvedMemberState state;
    state.member_id = member.id;
    // The resolved state prefers the locked path, while `member_path` below takes the manifest's:
    // if the lock says `libs/old` and the manifest `libs/new`, the response carries both.
    state.path = row != nullptr ? row->path : member.path;
    state.source_id = member.source_id;
    state.source_kind = source_kind;
    if (row != nullptr) {
        state.commit = row->commit;
        state.branch = row->branch;
        state.detached = row->detached;
        state.upstream = row->upstream;
    }
    state.materialized = false;
    for (const artifact::RemoteArtifact& remote : member.remotes) {
        state.remotes.push_back({remote.name, remote.url, remote.fetch, remote.push});
    }

    protocol::MemberResponse out;
    out.member_id = member.id;
    out.member_path = member.path;
    out.source_kind = source_kind;
    out.status = protocol::MemberStatus::Noop;
    out.resolved = std::move(state);
    out.target_kind = model::TargetKind::Member;
    // These pairs are the ones lock_comparison gives for a missing checkout and for a missing row,
    // so the two ways of filling a row agree.
    if (row != nullptr) {
        out.lock_state = LockState::NotMaterialized;
        out.lock_differences = std::vector{LockDifferenceReason::NotMaterialized};
    } else {
        out.lock_state = LockState::Unlocked;
        out.lock_differences = std::vector{LockDifferenceReason::NotLocked};
    }
    return out;
}

}  // namespace qvt::status
