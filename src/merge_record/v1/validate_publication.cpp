/*
 * Judges the publication section of a merge record purely by reading it, and derives what
 * finalization does next and which handoff a preservation may hold. validate_v1_publication
 * narrows step by step: states that may lack a publication, the candidate against the claimed
 * step, the composition, and last the record state. composition_shape serves it twice, answering
 * recorded or not recorded and turning a half-written composition into an error. The next-action
 * and handoff queries read the same step and optional fields without validating them first, so
 * their answers mean most for a record that has passed validation.
 */
#include "merge_record/v1/validate_publication.hpp"

#include <algorithm>
#include <vector>

#include "base/hex.hpp"
#include "merge_record/v1/candidate_rules.hpp"

namespace qvt::merge_record::v1 {

using model::ErrorCode;
using model::Result;

// A participant without a resulting commit counts as unmoved, and so does one whose result equals
// its starting commit; a record with no participants therefore needs no publication.
bool publication_required_for_v1(const MergeOperationRecordV1& record) {
    return std::ranges::any_of(record.participants, [](const auto& entry) {
        const MergeParticipantRecord& row = entry.second;
        return row.resulting_commit && *row.resulting_commit != row.before_commit;
    });
}

// The returned views point at string literals, so they stay valid after the record is gone.
Result<std::string_view> finalization_next_action_for_v1(const MergeOperationRecordV1& record) {
    OperationState effective = record.state;
    // A record stopped for recovery is treated as finalizing only when its context says it came
    // from there; recovery from another state, or without a context, falls through to the error
    // below.
    if (record.state == OperationState::RecoveryRequired && record.recovery_context &&
        record.recovery_context->origin_state == RecoveryOriginStateV1::Finalizing) {
        effective = OperationState::Finalizing;
    }
    // Tested before the publication is looked at, so a completed record is archived whatever step
    // it carries.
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
            // The step alone cannot tell whether its work is done, but the candidate can:
            // PreparingCandidate with a candidate moves on to the evidence, and without one
            // repeats the preparation.
            return std::string_view(publication.candidate ? "create_or_adopt_evidence" : "prepare_candidate");
        case PublicationStep::CommittingEvidence:
            // Only the commit is tested, because composition_shape refuses a commit without its
            // tree.
            return std::string_view(publication.composition_commit ? "publish_candidate" : "create_or_adopt_evidence");
        case PublicationStep::PublishingCandidate:
            return std::string_view("publish_candidate");
        case PublicationStep::VerifyingPublication:
            return std::string_view("verify_publication");
        case PublicationStep::Complete:
            // A candidate still has to be verified at Complete as long as the record itself has
            // not reached the Completed state.
            return std::string_view(publication.candidate ? "verify_publication" : "complete_no_publication");
    }
    return model::fail(ErrorCode::MergeRecoveryRequired,
                       "merge '" + record.merge_id + "' is not ready for finalization");
}

// Works as a table of step against recorded fields. The handoff either has no candidate, waits for
// evidence, or carries a candidate part with a prefix and an index form; each step accepts just
// the forms that its recorded progress can explain.
bool preservation_handoff_is_compatible(const MergeOperationRecordV1& record,
                                        const PreservationPublicationHandoffV1& handoff) {
    using Handoff = PreservationPublicationHandoffV1;
    const bool no_candidate = std::holds_alternative<Handoff::NoCandidate>(handoff.value);
    const bool evidence_pending = std::holds_alternative<Handoff::EvidencePending>(handoff.value);
    const std::optional<PreservationPublicationCandidateV1> part = handoff.candidate_part();
    // False when the handoff carries no candidate part, so the dereferences never touch an empty
    // optional.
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
    // The staged forms accepted late in publishing. Boundary with a staged index passes in any
    // case; Marker with a staged index passes only while the lock and boundary texts equal their
    // baselines, so a changed lock rules it out.
    const bool staged_tail = is(PublicationPrefixV1::Boundary, PublicationIndexFormV1::Staged) ||
                             (texts_unchanged && is(PublicationPrefixV1::Marker, PublicationIndexFormV1::Staged));
    switch (publication.step) {
        case PublicationStep::NotStarted:
        case PublicationStep::ValidatingResults:
            return no_candidate;
        case PublicationStep::PreparingCandidate:
            // Once a candidate exists but no evidence has been composed, the root must still be at
            // the baseline with its index as it was before staging.
            return has_candidate ? is(PublicationPrefixV1::Baseline, PublicationIndexFormV1::Pre) : no_candidate;
        case PublicationStep::CommittingEvidence: {
            const bool commit = publication.composition_commit.has_value();
            const bool tree = publication.composition_tree.has_value();
            // With neither commit nor tree the evidence is still to come, so recorded hashes would
            // contradict the pending handoff.
            if (!commit && !tree) {
                return evidence_pending && publication.candidate_hashes.empty();
            }
            // With both recorded, publishing has not begun yet, so the root is still at the
            // baseline, while the hashes must already be there.
            if (commit && tree) {
                return is(PublicationPrefixV1::Baseline, PublicationIndexFormV1::Pre) &&
                       !publication.candidate_hashes.empty();
            }
            // A commit without a tree, or the reverse, matches no handoff.
            return false;
        }
        case PublicationStep::PublishingCandidate:
            // Publishing may have been interrupted anywhere, so an unstaged index is accepted with
            // any prefix; a staged one must be one of the staged tail forms.
            return has_candidate && ((part && part->index == PublicationIndexFormV1::Pre) || staged_tail);
        case PublicationStep::VerifyingPublication:
        case PublicationStep::Complete:
            // After publishing, the unstaged forms accepted one step earlier no longer fit.
            return has_candidate ? staged_tail : no_candidate;
    }
    return false;
}

namespace {

model::ModelError publication_error(const MergeOperationRecordV1& record, ErrorCode code, std::string_view subject,
                                   std::string_view detail) {
    return model::ModelError(code, "merge record '" + record.merge_id + "' " + std::string(subject) + ": " +
                                       std::string(detail));
}

// Used both for the legacy prefix field and for leftovers in a publication without a candidate, so
// the detail text names all of these.
model::ModelError unexpected_publication_evidence(const MergeOperationRecordV1& record) {
    return publication_error(
        record, ErrorCode::UnexpectedPublicationEvidence, "has unexpected publication evidence",
        "no-publication completion contains candidate, composition, hash, or published-prefix evidence");
}

// Every composition mismatch gives this same error; the message does not tell which field
// differed.
model::ModelError recorded_drift(const MergeOperationRecordV1& record) {
    return publication_error(record, ErrorCode::RecordedEvidenceDrift, "recorded evidence changed",
                             "recorded composition commit, tree, parent, message, files, or hashes changed");
}

// Full Git object names only: 40 digits for SHA-1 or 64 for SHA-256. Abbreviated and upper-case
// ids are refused.
bool is_commit_id(std::string_view value) {
    return (value.size() == 40 || value.size() == 64) && base::is_lower_hex(value);
}

// The candidate files in path order, as the evidence commit records them.
bool candidate_hashes_are_exact(const PublicationProgress& publication) {
    // The caller must have checked that the candidate and its marker path are present, since both
    // are dereferenced here.
    const PublicationCandidate& candidate = *publication.candidate;
    std::vector<std::pair<std::string, std::optional<std::string>>> expected;
    expected.emplace_back("qvt.conf/qvt.lock.yml", digest(candidate.lock_yaml));
    expected.emplace_back(*publication.candidate_marker_path, digest(candidate.marker_yaml));
    if (candidate.conf_integrity) {
        expected.emplace_back("qvt.conf/markers/conf-integrity.yml", digest(candidate.conf_integrity->yaml));
    }
    // Insertion order is not path order: "qvt.conf/markers/conf-integrity.yml" is added last but
    // sorts before "qvt.conf/qvt.lock.yml", because 'm' comes before 'q'.
    std::ranges::stable_sort(expected, {}, [](const auto& entry) { return entry.first; });
    // A missing or extra row makes the ranges unequal by length, and a digest that could not be
    // computed matches nothing.
    return std::ranges::equal(expected, publication.candidate_hashes, [](const auto& want, const auto& have) {
        return want.first == have.path && want.second && *want.second == have.sha256;
    });
}

}  // namespace

model::ModelError terminal_error(const MergeOperationRecordV1& record) {
    return publication_error(record, ErrorCode::TerminalEvidenceMismatch, "terminal evidence is invalid",
                             "completed record is not published or no-publication-complete");
}

model::ModelError terminal_rollback_error(const MergeOperationRecordV1& record) {
    return publication_error(record, ErrorCode::TerminalRollbackMismatch, "terminal rollback evidence is invalid",
                             "aborted record retains an incomplete or contradictory rollback action");
}

Result<bool> composition_shape(const MergeOperationRecordV1& record, const PublicationProgress& publication) {
    const auto drift = [&]() -> Result<bool> { return std::unexpected(recorded_drift(record)); };
    const bool commit = publication.composition_commit.has_value();
    const bool tree = publication.composition_tree.has_value();
    // Nothing composed yet is a valid answer, but hashes without a commit and tree are remains of
    // a composition and count as drift.
    if (!commit && !tree) {
        if (!publication.candidate_hashes.empty()) {
            return drift();
        }
        return false;
    }
    // The order of these tests matters. Both being absent was handled above, so once commit and
    // tree agree both can be dereferenced, and the candidate and marker path are tested before the
    // hash comparison that reads them.
    if (commit != tree || !is_commit_id(*publication.composition_commit) || !is_commit_id(*publication.composition_tree) ||
        !publication.candidate || !publication.candidate_marker_path || !candidate_hashes_are_exact(publication)) {
        return drift();
    }
    return true;
}

Result<void> validate_v1_publication(const MergeOperationRecordV1& record) {
    if (record.state == OperationState::Aborted) {
        // Checked even when there is no publication, because an aborted record must have no
        // rollback or preservation left to do.
        if (record.pending_rollback || record.pending_preservation) {
            return std::unexpected(terminal_rollback_error(record));
        }
        if (!record.publication) {
            return {};
        }
    } else if (!record.publication) {
        // Completion has to be backed by a publication section even if no branch moved; in the
        // other states its absence just means publishing has not started.
        if (record.state == OperationState::Completed) {
            return std::unexpected(terminal_error(record));
        }
        return {};
    }
    const PublicationProgress& publication = *record.publication;
    // A v1 record never carries the legacy published-prefix field.
    if (publication.preservation_prefix) {
        return std::unexpected(unexpected_publication_evidence(record));
    }
    const bool required = publication_required_for_v1(record);
    const PublicationStep step = publication.step;
    if (!publication.candidate) {
        // Without a candidate, everything derived from one must be absent too.
        const bool empty = !publication.candidate_lock_sha256 && !publication.candidate_marker_path &&
                           !publication.root_merge_commit && !publication.composition_commit &&
                           !publication.composition_tree && publication.candidate_hashes.empty() &&
                           publication.root_preservation.empty() && !publication.evidence_rolled_back;
        // Whether a publication is required decides which steps may lack a candidate. If no branch
        // moved, Complete is allowed and PreparingCandidate is not; if one moved, it is the other
        // way round.
        const bool allowed = step == PublicationStep::NotStarted || step == PublicationStep::ValidatingResults ||
                             (step == PublicationStep::PreparingCandidate && required) ||
                             (step == PublicationStep::Complete && !required);
        if (!empty || !allowed) {
            return std::unexpected(unexpected_publication_evidence(record));
        }
    } else {
        // A candidate is refused when no branch moved or when the step lies before its
        // preparation, even if its own contents are consistent.
        if (!required || step == PublicationStep::NotStarted || step == PublicationStep::ValidatingResults ||
            !validate_candidate_semantics_for_v1(record)) {
            return std::unexpected(publication_error(record, ErrorCode::CandidateIntegrityMismatch,
                                                     "candidate integrity check failed",
                                                     "candidate cross-field identity or hash validation failed"));
        }
        const bool recorded = QVT_TRY(composition_shape(record, publication));
        const bool published = step == PublicationStep::PublishingCandidate ||
                               step == PublicationStep::VerifyingPublication || step == PublicationStep::Complete;
        // From PublishingCandidate on the composition must be recorded, and during
        // PreparingCandidate it must not be. CommittingEvidence accepts both, since the
        // composition appears during that step.
        if ((published && !recorded) || (step == PublicationStep::PreparingCandidate && recorded)) {
            return std::unexpected(recorded_drift(record));
        }
    }
    const bool recorded = QVT_TRY(composition_shape(record, publication));
    // Evidence can only have been rolled back if it was recorded in the first place.
    if (publication.evidence_rolled_back && !recorded) {
        return std::unexpected(recorded_drift(record));
    }
    switch (record.state) {
        case OperationState::RollingBack:
            // Either value of the rolled-back flag fits here, as the rollback may or may not have
            // reached the evidence.
            return {};
        case OperationState::Completed: {
            const bool published = publication.candidate && step == PublicationStep::Complete &&
                                   !publication.evidence_rolled_back;
            const bool nothing_to_publish = !publication.candidate && step == PublicationStep::Complete && !required;
            // Both ways to complete also need the accepted workspace.
            if (record.accepted_workspace && (published || nothing_to_publish)) {
                return {};
            }
            return std::unexpected(terminal_error(record));
        }
        case OperationState::Aborted:
            // The flag must equal the presence of a composition. With a commit and tree recorded
            // and the flag unset, the abort left its evidence in place and is refused; without a
            // composition there was nothing to undo.
            if (publication.candidate && publication.evidence_rolled_back != recorded) {
                return std::unexpected(terminal_rollback_error(record));
            }
            return {};
        case OperationState::RecoveryRequired:
            // Recovery may carry rolled-back evidence only if it interrupted a rollback.
            if (publication.evidence_rolled_back &&
                !(record.recovery_context && record.recovery_context->origin_state == RecoveryOriginStateV1::RollingBack)) {
                return std::unexpected(recorded_drift(record));
            }
            return {};
        case OperationState::Executing:
        case OperationState::AwaitingResolution:
        case OperationState::Halted:
        case OperationState::Finalizing:
        case OperationState::Preserving:
            // None of these states is part of a rollback, so evidence marked as rolled back
            // contradicts them.
            if (publication.evidence_rolled_back) {
                return std::unexpected(recorded_drift(record));
            }
            return {};
    }
    return {};
}

}  // namespace qvt::merge_record::v1
