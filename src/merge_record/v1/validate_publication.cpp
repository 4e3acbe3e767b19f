#include "merge_record/v1/validate_publication.hpp"

#include <algorithm>

namespace qvt::merge_record::v1 {

using model::ErrorCode;
using model::Result;

bool publication_required_for_v1(const MergeOperationRecordV1& record) {
    return std::ranges::any_of(record.participants, [](const auto& entry) {
        const MergeParticipantRecord& row = entry.second;
        return row.resulting_commit && *row.resulting_commit != row.before_commit;
    });
}

Result<std::string_view> finalization_next_action_for_v1(const MergeOperationRecordV1& record) {
    OperationState effective = record.state;
    if (record.state == OperationState::RecoveryRequired && record.recovery_context &&
        record.recovery_context->origin_state == RecoveryOriginStateV1::Finalizing) {
        effective = OperationState::Finalizing;
    }
    if (effective == OperationState::Completed) {
        return std::string_view("archive_completed");
    }
    if (effective != OperationState::Finalizing) {
        return model::fail(ErrorCode::MergeRecoveryRequired,
                           "merge '" + record.merge_id + "' is not ready for finalization");
    }
    if (!record.publication) {
        return std::string_view("validate_results");
    }
    const PublicationProgress& publication = *record.publication;
    switch (publication.step) {
        case PublicationStep::NotStarted:
        case PublicationStep::ValidatingResults:
            return std::string_view("validate_results");
        case PublicationStep::PreparingCandidate:
            return std::string_view(publication.candidate ? "create_or_adopt_evidence" : "prepare_candidate");
        case PublicationStep::CommittingEvidence:
            return std::string_view(publication.composition_commit ? "publish_candidate" : "create_or_adopt_evidence");
        case PublicationStep::PublishingCandidate:
            return std::string_view("publish_candidate");
        case PublicationStep::VerifyingPublication:
            return std::string_view("verify_publication");
        case PublicationStep::Complete:
            return std::string_view(publication.candidate ? "verify_publication" : "complete_no_publication");
    }
    return model::fail(ErrorCode::MergeRecoveryRequired,
                       "merge '" + record.merge_id + "' is not ready for finalization");
}

bool preservation_handoff_is_compatible(const MergeOperationRecordV1& record,
                                        const PreservationPublicationHandoffV1& handoff) {
    using Handoff = PreservationPublicationHandoffV1;
    const bool no_candidate = std::holds_alternative<Handoff::NoCandidate>(handoff.value);
    const bool evidence_pending = std::holds_alternative<Handoff::EvidencePending>(handoff.value);
    const std::optional<PreservationPublicationCandidateV1> part = handoff.candidate_part();
    const auto is = [&](PublicationPrefixV1 prefix, PublicationIndexFormV1 index) {
        return part && part->prefix == prefix && part->index == index;
    };
    if (!record.publication) {
        return no_candidate;
    }
    const PublicationProgress& publication = *record.publication;
    const bool has_candidate = publication.candidate.has_value();
    // A staged marker is only safe to restore when publishing changed neither the lock nor the
    // boundary, since the staged index then holds exactly the baseline texts.
    const bool texts_unchanged = has_candidate &&
                                 publication.candidate->lock_yaml == publication.candidate->baseline_lock_yaml &&
                                 publication.candidate->boundary_text == publication.candidate->baseline_boundary_text;
    const bool staged_tail = is(PublicationPrefixV1::Boundary, PublicationIndexFormV1::Staged) ||
                             (texts_unchanged && is(PublicationPrefixV1::Marker, PublicationIndexFormV1::Staged));
    switch (publication.step) {
        case PublicationStep::NotStarted:
        case PublicationStep::ValidatingResults:
            return no_candidate;
        case PublicationStep::PreparingCandidate:
            return has_candidate ? is(PublicationPrefixV1::Baseline, PublicationIndexFormV1::Pre) : no_candidate;
        case PublicationStep::CommittingEvidence: {
            const bool commit = publication.composition_commit.has_value();
            const bool tree = publication.composition_tree.has_value();
            if (!commit && !tree) {
                return evidence_pending && publication.candidate_hashes.empty();
            }
            if (commit && tree) {
                return is(PublicationPrefixV1::Baseline, PublicationIndexFormV1::Pre) &&
                       !publication.candidate_hashes.empty();
            }
            return false;
        }
        case PublicationStep::PublishingCandidate:
            return has_candidate && ((part && part->index == PublicationIndexFormV1::Pre) || staged_tail);
        case PublicationStep::VerifyingPublication:
        case PublicationStep::Complete:
            return has_candidate ? staged_tail : no_candidate;
    }
    return false;
}

}  // namespace qvt::merge_record::v1
