/*
 * Checks the backup, stash, no-op and reset evidence recorded for a participant or for the
 * publication root. Expected values are computed anew from the record, names from the merge id and
 * commits from the owner's anchor, and then compared with what is stored. Evidence is kept as a
 * list, but an owner may have at most one row: the validator refuses more, and the lookups answer
 * null unless there is exactly one. The checks of pending preservation entries use the same
 * lookups, so finished and pending steps are measured alike.
 */
#include "merge_record/v1/validate_preservation.hpp"

#include "merge_record/v1/validate.hpp"
#include "merge_record/v1/detail/targets.hpp"

namespace qvt::merge_record::v1 {

using model::ErrorCode;
using model::ModelError;
using model::Result;

namespace {

using detail::root_target;

const PreservationOwnerV1::Participant* participant_owner(const PreservationOwnerV1& owner) {
    return std::get_if<PreservationOwnerV1::Participant>(&owner.value);
}

const MergeParticipantRecord* owner_participant(const MergeOperationRecordV1& record,
                                                const PreservationOwnerV1& owner) {
    const auto* participant = participant_owner(owner);
    if (participant == nullptr) {
        return nullptr;
    }
    auto row = record.participants.find(participant->member_id);
    return row == record.participants.end() ? nullptr : &row->second;
}

// Null means that the participant does not exist; an absent publication gives an empty list
// instead. That list is static because its address is returned.
const std::vector<PreservationEvidence>* owner_rows(const MergeOperationRecordV1& record,
                                                    const PreservationOwnerV1& owner) {
    static const std::vector<PreservationEvidence> none;
    if (participant_owner(owner) != nullptr) {
        const MergeParticipantRecord* row = owner_participant(record, owner);
        return row == nullptr ? nullptr : &row->preservation;
    }
    return record.publication ? &record.publication->root_preservation : &none;
}

ModelError preservation_error(const MergeOperationRecordV1& record, std::string_view detail) {
    std::string message = "merge record '" + record.merge_id + "' preservation evidence is invalid: ";
    message += detail;
    return ModelError(ErrorCode::PreservationEvidenceMismatch, std::move(message));
}

// Whether the owner's participant exists, or, for the publication root, whether a published
// candidate stands and no participant could own the same "root" name.
bool owner_exists(const MergeOperationRecordV1& record, const PreservationOwnerV1& owner) {
    if (participant_owner(owner) != nullptr) {
        return owner_participant(record, owner) != nullptr;
    }
    return !record.participants.contains(std::string(root_target)) && record.publication &&
           record.publication->candidate.has_value();
}

}  // namespace

ModelError preservation_exactness_error(const MergeOperationRecordV1& record) {
    return preservation_error(record, "preservation ref, stash, root handoff, bundle, or branch result is not exact");
}

ModelError preservation_owner_error(const MergeOperationRecordV1& record) {
    return preservation_error(record, "preservation evidence has no unique owner or action step");
}

// The root can appear as the publication root or as a participant with the root's member id, and
// both count.
bool is_root_owner(const PreservationOwnerV1& owner) {
    const auto* participant = participant_owner(owner);
    return participant == nullptr || participant->member_id == root_target;
}

// For merge id m1 and member lib this gives refs/qvt/merge/m1/lib/head. Both kinds of root owner
// share refs/qvt/merge/m1/root/head, so they must not both hold evidence in one record.
std::string expected_backup_ref(const MergeOperationRecordV1& record, const PreservationOwnerV1& owner) {
    const std::string name = is_root_owner(owner) ? "root" : participant_owner(owner)->member_id;
    return "refs/qvt/merge/" + record.merge_id + "/" + name + "/head";
}

std::string expected_stash_id(const MergeOperationRecordV1& record) { return stash_id_of_merge(record.merge_id); }

std::string stash_id_of_merge(std::string_view merge_id) { return "stash_" + std::string(merge_id); }

// The anchor is the commit that the merge left the owner at. For a root participant the
// composition commit replaces its own result once it exists: with result R and composition C the
// anchor is C, and before the composition it is R. It is empty if the row or its resulting commit
// is missing.
std::optional<std::string> owner_anchor(const MergeOperationRecordV1& record, const PreservationOwnerV1& owner) {
    const std::optional<std::string> composition =
        record.publication ? record.publication->composition_commit : std::nullopt;
    const auto* participant = participant_owner(owner);
    if (participant == nullptr) {
        return composition;
    }
    if (participant->member_id == root_target && composition) {
        return composition;
    }
    const MergeParticipantRecord* row = owner_participant(record, owner);
    return row == nullptr ? std::nullopt : row->resulting_commit;
}

const PreservationEvidence* owner_evidence(const MergeOperationRecordV1& record, const PreservationOwnerV1& owner) {
    const std::vector<PreservationEvidence>* rows = owner_rows(record, owner);
    return rows != nullptr && rows->size() == 1 ? &rows->front() : nullptr;
}

bool has_noop_marker(const MergeOperationRecordV1& record, const PreservationOwnerV1& owner) {
    const PreservationEvidence* row = owner_evidence(record, owner);
    return row != nullptr && row->noop_commit.has_value();
}

// A backup under any other ref name is treated as no backup, so callers never take its commit as a
// starting point.
std::optional<std::string> recorded_backup_target(const MergeOperationRecordV1& record,
                                                  const PreservationOwnerV1& owner) {
    const PreservationEvidence* row = owner_evidence(record, owner);
    if (row == nullptr || row->backup_ref != expected_backup_ref(record, owner)) {
        return std::nullopt;
    }
    return row->backup_commit;
}

// For an owner other than the root the result is empty, and callers that compare with it thereby
// demand that such an entry carries no handoff.
std::optional<PreservationPublicationCandidateV1> expected_root_handoff(
    const std::optional<PreservationPublicationHandoffV1>& handoff, const PreservationOwnerV1& owner) {
    if (!is_root_owner(owner) || !handoff) {
        return std::nullopt;
    }
    return handoff->candidate_part();
}

Result<void> validate_owner_evidence(const MergeOperationRecordV1& record, const PreservationOwnerV1& owner,
                                     const std::vector<PreservationEvidence>& rows) {
    // No evidence passes before the owner is looked at, so an owner that does not exist is an
    // error only if it has rows.
    if (rows.empty()) {
        return {};
    }
    const std::optional<std::string> anchor = owner_anchor(record, owner);
    if (rows.size() > 1 || !anchor || !owner_exists(record, owner)) {
        return std::unexpected(preservation_owner_error(record));
    }
    const PreservationEvidence& row = rows.front();
    const auto not_exact = [&]() -> Result<void> { return std::unexpected(preservation_exactness_error(record)); };
    // The ref and its commit go together: one without the other is refused.
    if (!row.backup_ref) {
        if (row.backup_commit) {
            return not_exact();
        }
    } else if (!row.backup_commit || *row.backup_ref != expected_backup_ref(record, owner) ||
               !is_lower_object_id(*row.backup_commit)) {
        return not_exact();
    }
    if (!row.stash_id) {
        // A row without a stash must not hold a stash object id and must show something else, be
        // it a backup, a no-op or a reset; an entirely empty row is refused.
        if (row.stash_object_id || !(row.backup_ref || row.noop_commit || row.reset_commit)) {
            return not_exact();
        }
    } else if (!row.stash_object_id || *row.stash_id != expected_stash_id(record) ||
               !is_lower_object_id(*row.stash_object_id)) {
        return not_exact();
    }
    return validate_markers(record, owner, row, row.backup_ref.has_value(), row.stash_id.has_value());
}

// Expects the backup and stash pairs to be complete already, since it takes only their presence as
// flags.
Result<void> validate_markers(const MergeOperationRecordV1& record, const PreservationOwnerV1& owner,
                              const PreservationEvidence& row, bool has_backup, bool has_stash) {
    const std::optional<std::string> anchor = owner_anchor(record, owner);
    bool exact = true;
    if (has_stash) {
        // A stash means there were changes to keep, so a no-op marker beside it is a
        // contradiction.
        exact = !row.noop_commit.has_value();
    } else {
        // Without a stash, a reset is accepted only together with a no-op marker.
        if (row.reset_commit && !row.noop_commit) {
            exact = false;
        }
        if (row.noop_commit) {
            // The no-op marker names the commit the owner stood at, the reset the commit it
            // returns to. With anchor A and backup B, noop_commit must be B and reset_commit must
            // be A; without a backup both must be A.
            const std::optional<std::string>& expected = has_backup ? row.backup_commit : anchor;
            exact = exact && is_lower_object_id(*row.noop_commit) && expected == row.noop_commit;
        }
    }
    if (row.reset_commit) {
        exact = exact && is_lower_object_id(*row.reset_commit) && anchor == row.reset_commit;
    }
    if (!exact) {
        return std::unexpected(preservation_exactness_error(record));
    }
    return {};
}

}  // namespace qvt::merge_record::v1
