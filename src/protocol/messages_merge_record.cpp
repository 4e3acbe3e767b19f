/*
 * Condenses the facts of an open merge record into the numbers of a `MergeRecoveryProjection`.
 * `project_recovery` picks the resume point from the origin state, asks `finalizing_resume_point`
 * only for `Finalizing`, and takes the progress number from `recovery_publication_progress` for
 * each state it accepts. The functions keep no state, so equal facts give equal results.
 */
#include "protocol/messages_merge_record.hpp"

namespace qvt::protocol {
namespace {

std::int64_t finalizing_resume_point(const RecoveryFacts& facts) {
    if (!facts.publication) {
        return facts.accepted_workspace ? 3 : 4;
    }
    const PublicationProgressFacts& p = *facts.publication;
    switch (p.step) {
        case MergePublicationStep::NotStarted:
        case MergePublicationStep::ValidatingResults:
            return 3;
        case MergePublicationStep::PreparingCandidate:
            // A step can end with its product already there, so the product moves the resume point
            // on: 5 without a candidate, 6 with one.
            return p.candidate ? 6 : 5;
        case MergePublicationStep::CommittingEvidence:
            return p.composition_commit ? 7 : 6;
        case MergePublicationStep::PublishingCandidate:
            return 7;
        case MergePublicationStep::VerifyingPublication:
            return 8;
        case MergePublicationStep::Complete:
            return p.candidate ? 8 : 9;
    }
    // Reached only by a step value outside the enumerators; it falls back to the earliest point
    // used with publication facts.
    return 3;
}

}  // namespace

std::int64_t recovery_publication_progress(bool accepted_workspace,
                                           const std::optional<PublicationProgressFacts>& publication) {
    if (!publication) {
        return accepted_workspace ? 1 : 0;
    }
    const PublicationProgressFacts& p = *publication;
    // Without a candidate `composition_commit` is not consulted: the result is 7 for `Complete`,
    // otherwise 1.
    if (!p.candidate) {
        return p.step == MergePublicationStep::Complete ? 7 : 1;
    }
    if (!p.composition_commit) {
        return p.step == MergePublicationStep::CommittingEvidence ? 3 : 2;
    }
    switch (p.step) {
        case MergePublicationStep::PublishingCandidate:
            return 5;
        case MergePublicationStep::VerifyingPublication:
        case MergePublicationStep::Complete:
            return 6;
        // The commit exists but publishing has not begun, so `CommittingEvidence` gives 4 here,
        // against 3 before the commit.
        default:
            return 4;
    }
}

std::optional<MergeRecoveryProjection> project_recovery(const RecoveryFacts& facts) {
    std::int64_t resume = 0;
    switch (facts.origin_state) {
        case MergeOperationState::Executing:
            resume = facts.pending_action ? 0 : 1;
            break;
        case MergeOperationState::Halted:
            resume = 1;
            break;
        case MergeOperationState::AwaitingResolution:
            resume = 2;
            break;
        case MergeOperationState::Finalizing:
            resume = finalizing_resume_point(facts);
            break;
        case MergeOperationState::Preserving:
            resume = 10;
            break;
        case MergeOperationState::RollingBack:
            resume = 11;
            break;
        // States without a recovery give no projection, so callers have to test the result.
        default:
            return std::nullopt;
    }
    MergeRecoveryProjection out;
    out.origin_state = static_cast<std::int64_t>(facts.origin_state);
    out.publication_progress = recovery_publication_progress(facts.accepted_workspace, facts.publication);
    out.recovery_code = 14;
    out.resume_point = resume;
    return out;
}

}  // namespace qvt::protocol
