#include "merge_record/v1/validate_journal.hpp"

#include <algorithm>

#include "base/strings.hpp"
#include "records/conf_integrity.hpp"

namespace qvt::merge_record::v1 {

using model::ErrorCode;
using model::Result;

namespace {

constexpr std::string_view root_target = "@root";

bool evidence_standing(const MergeOperationRecordV1& record) {
    return record.publication && record.publication->candidate && record.publication->composition_commit &&
           !record.publication->evidence_rolled_back;
}

Result<void> rollback_error(const MergeOperationRecordV1& record, std::string_view detail) {
    std::string message = "merge record '" + record.merge_id + "' rollback evidence is invalid: ";
    message += detail;
    return model::fail(ErrorCode::RollbackEvidenceMismatch, std::move(message));
}

constexpr std::string_view no_unique_owner = "rollback evidence has no unique owner or action step";
constexpr std::string_view result_not_exact = "participant, evidence, or selected-root rollback result is not exact";

bool text_matches_digest(const std::optional<std::string>& text, const std::string& digest) {
    if (!text) {
        return false;
    }
    auto computed = records::conf_integrity::sha256_hex(base::bytes_of(*text));
    return computed && *computed == digest;
}

bool cursor_names(const RollbackCursor& cursor, const PendingRollbackActionV1& pending) {
    using Pending = PendingRollbackActionV1;
    if (std::holds_alternative<RollbackCursor::EvidenceRollback>(cursor.value)) {
        return std::holds_alternative<Pending::PublicationEvidence>(pending.value);
    }
    if (std::holds_alternative<RollbackCursor::RootMetadataRollback>(cursor.value)) {
        return std::holds_alternative<Pending::SelectedRootMetadata>(pending.value);
    }
    const auto* expected = std::get_if<RollbackCursor::ParticipantRollback>(&cursor.value);
    const auto* participant = std::get_if<Pending::Participant>(&pending.value);
    return expected != nullptr && participant != nullptr && expected->member_id == participant->member_id &&
           expected->action == participant->action && expected->terminal_state == participant->terminal_state;
}

}  // namespace

RollbackCursor rollback_cursor(const MergeOperationRecordV1& record) {
    if (evidence_standing(record)) {
        return {RollbackCursor::EvidenceRollback{}};
    }
    if (record.selected_targets.empty()) {
        return {RollbackCursor::Exhausted{}};
    }
    for (auto target = record.selected_targets.rbegin(); target != record.selected_targets.rend(); ++target) {
        auto row = record.participants.find(*target);
        if (row == record.participants.end()) {
            return {RollbackCursor::NoMutationAbort{*target}};
        }
        switch (row->second.state) {
            case ParticipantState::Aborted:
            case ParticipantState::RolledBack:
                continue;
            case ParticipantState::Planned:
            case ParticipantState::UpToDate:
            case ParticipantState::Failed:
            case ParticipantState::Unattempted:
                return {RollbackCursor::NoMutationAbort{*target}};
            case ParticipantState::FastForwarded:
            case ParticipantState::Merged:
            case ParticipantState::Continued:
                return {RollbackCursor::ParticipantRollback{*target, ParticipantRollbackKindV1::ResetIntegrated,
                                                            ParticipantState::RolledBack}};
            case ParticipantState::Conflicted:
                return {RollbackCursor::ParticipantRollback{*target, ParticipantRollbackKindV1::AbortConflict,
                                                            ParticipantState::Aborted}};
        }
    }
    if (std::ranges::find(record.selected_targets, root_target) != record.selected_targets.end()) {
        return {RollbackCursor::RootMetadataRollback{}};
    }
    return {RollbackCursor::Exhausted{}};
}

Result<void> validate_pending_rollback(const MergeOperationRecordV1& record) {
    if (!record.pending_rollback) {
        return {};
    }
    const PendingRollbackActionV1& pending = *record.pending_rollback;
    if (!cursor_names(rollback_cursor(record), pending)) {
        return rollback_error(record, no_unique_owner);
    }
    if (std::holds_alternative<PendingRollbackActionV1::PublicationEvidence>(pending.value)) {
        if (!record.publication) {
            return rollback_error(record, no_unique_owner);
        }
        const PublicationProgress& publication = *record.publication;
        const bool exact = publication.candidate && publication.composition_commit && publication.composition_tree &&
                           !publication.candidate_hashes.empty() &&
                           publication.step >= PublicationStep::CommittingEvidence && !publication.evidence_rolled_back;
        return exact ? Result<void>{} : rollback_error(record, result_not_exact);
    }
    if (const auto* participant = std::get_if<PendingRollbackActionV1::Participant>(&pending.value)) {
        auto row = record.participants.find(participant->member_id);
        if (row == record.participants.end()) {
            return rollback_error(record, no_unique_owner);
        }
        const ParticipantState state = row->second.state;
        bool fits = false;
        if (participant->action == ParticipantRollbackKindV1::ResetIntegrated) {
            fits = participant->terminal_state == ParticipantState::RolledBack &&
                   (state == ParticipantState::FastForwarded || state == ParticipantState::Merged ||
                    state == ParticipantState::Continued) &&
                   row->second.resulting_commit.has_value();
        } else {
            fits = participant->terminal_state == ParticipantState::Aborted && state == ParticipantState::Conflicted;
        }
        return fits ? Result<void>{} : rollback_error(record, no_unique_owner);
    }
    // The root metadata goes back only once the publication evidence no longer stands, which is
    // the cursor's own rule: a candidate without its evidence commit counts as not standing, so
    // an abort that stopped before the evidence commit can still finish.
    const auto root = std::string(root_target);
    const bool root_selected = std::ranges::find(record.selected_targets, root) != record.selected_targets.end() &&
                               record.participants.contains(root);
    const bool baseline_exact = text_matches_digest(record.baseline.manifest_yaml, record.baseline.manifest_sha256) &&
                                text_matches_digest(record.baseline.lock_yaml, record.baseline.lock_sha256);
    const bool source_fits =
        !record.accepted_workspace || std::holds_alternative<AcceptedMetadataSourceV1::SelectedRootResult>(
                                          record.accepted_workspace->metadata_base.source.value);
    const bool exact = root_selected && baseline_exact && source_fits && !evidence_standing(record);
    return exact ? Result<void>{} : rollback_error(record, result_not_exact);
}

}  // namespace qvt::merge_record::v1
