/*
 * Turns a decoded v0 or v1 merge record into a worklist of backup refs plus a flag for a
 * preservation stash, checking the record's fields only. Both entry points go through one walk
 * that feeds the participants, then the publication's root rows, to a per-owner check filling a
 * shared accumulator. The first failure ends the walk and drops what was gathered, so a caller
 * gets a full worklist or none.
 */
#include "merge_record/archive/cleanup.hpp"

#include <set>
#include <utility>

#include "merge_record/v0/evidence.hpp"

namespace qvt::merge_record::archive {
namespace {

struct Collected {
    std::set<ArchivedBackupRefOwner> owners;
    // Kept apart from `owners` so that two owners claiming one ref at one path collide even when
    // their keys or commits differ.
    std::set<std::pair<std::string, std::string>> claimed;  // (path, backup ref)
    bool stash = false;
};

// An owner may have no row, which adds nothing, or one; a second row is refused even if it equals
// the first.
std::expected<void, CleanupFailure> collect_owner(std::string_view merge_id, const std::string& owner,
                                                  const std::string& path, std::string_view segment,
                                                  const std::vector<v1::PreservationEvidence>& rows, bool allow_noop,
                                                  Collected& collected) {
    if (rows.size() > 1) {
        return std::unexpected(CleanupFailure::DuplicateOwner);
    }
    if (rows.empty()) {
        return {};
    }
    const v1::PreservationEvidence& row = rows.front();
    // Each name must come with its object id; the dereferences of `stash_object_id` and
    // `backup_commit` below rely on this.
    if (row.backup_ref.has_value() != row.backup_commit.has_value() ||
        row.stash_id.has_value() != row.stash_object_id.has_value()) {
        return std::unexpected(CleanupFailure::Contradictory);
    }
    // With `allow_noop`, a row holding just a no-op or reset commit is valid but adds no work;
    // without it, such a row is contradictory.
    const bool names_noop = allow_noop && (row.noop_commit || row.reset_commit);
    if (!row.backup_ref && !row.stash_id && !names_noop) {
        return std::unexpected(CleanupFailure::Contradictory);
    }
    if (row.stash_id) {
        if (*row.stash_id != "stash_" + std::string(merge_id) || !v0::is_commit_id(*row.stash_object_id)) {
            return std::unexpected(CleanupFailure::Contradictory);
        }
        collected.stash = true;
    }
    // A stash-only row ends here: it has set the flag but yields no backup ref.
    if (!row.backup_ref) {
        return {};
    }
    if (*row.backup_ref != backup_ref_name(merge_id, segment)) {
        return std::unexpected(CleanupFailure::OutsideNamespace);
    }
    if (!v0::is_commit_id(*row.backup_commit)) {
        return std::unexpected(CleanupFailure::Contradictory);
    }
    // For example, a Root participant at path "." and the publication's root rows both map to
    // segment "root", so if both hold a backup ref the second is refused.
    if (!collected.claimed.emplace(path, *row.backup_ref).second) {
        return std::unexpected(CleanupFailure::DuplicateOwner);
    }
    if (!collected.owners.insert({owner, path, *row.backup_ref, *row.backup_commit}).second) {
        return std::unexpected(CleanupFailure::DuplicateOwner);
    }
    return {};
}

std::expected<ArchivedCleanupWorklist, CleanupFailure> collect(
    std::string_view merge_id, const v1::ParticipantMap& participants,
    const std::optional<v1::PublicationProgress>& publication, bool allow_noop) {
    Collected collected;
    for (const auto& [key, participant] : participants) {
        // Both arms views: with a literal on one side the conditional would build a temporary string
        // and the view would outlive it.
        const std::string_view segment =
            participant.target_kind == v1::MergeTargetKind::Root ? std::string_view("root") : std::string_view(key);
        if (auto status = collect_owner(merge_id, key, participant.path, segment, participant.preservation,
                                        allow_noop, collected);
            !status) {
            return std::unexpected(status.error());
        }
    }
    if (publication) {
        if (auto status = collect_owner(merge_id, std::string(v0::root_target), ".", "root",
                                        publication->root_preservation, allow_noop, collected);
            !status) {
            return std::unexpected(status.error());
        }
    }
    // The refs come out in the set's order, not in the order the owners were visited.
    ArchivedCleanupWorklist out;
    out.backup_refs.assign(collected.owners.begin(), collected.owners.end());
    out.has_preservation_stash = collected.stash;
    return out;
}

}  // namespace

std::string_view cleanup_failure_text(CleanupFailure failure) {
    switch (failure) {
        case CleanupFailure::Contradictory:
            return "archive envelope or terminal state is contradictory";
        case CleanupFailure::OutsideNamespace:
            return "archive preservation ref is outside the canonical merge-owned namespace";
        case CleanupFailure::DuplicateOwner:
            return "archive contains duplicate or colliding preservation owners";
    }
    // Reached only by a value outside the enumerators.
    return "archive envelope or terminal state is contradictory";
}

// Merge id "m1" and segment "root" give "refs/qvt/merge/m1/root/head"; a recorded ref must match
// this exactly.
std::string backup_ref_name(std::string_view merge_id, std::string_view segment) {
    return "refs/qvt/merge/" + std::string(merge_id) + "/" + std::string(segment) + "/head";
}

std::expected<ArchivedCleanupWorklist, CleanupFailure> cleanup_from_v1(const v1::MergeOperationRecordV1& record) {
    return collect(record.merge_id, record.participants, record.publication, true);
}

std::expected<ArchivedCleanupWorklist, CleanupFailure> cleanup_from_v0(const v0::MergeOperationRecordV0& record) {
    return collect(record.merge_id, record.participants, record.publication, false);
}

}  // namespace qvt::merge_record::archive
