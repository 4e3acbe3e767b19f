#include "merge/lifecycle/reduce.hpp"

#include <algorithm>

#include "merge/lifecycle/overlay.hpp"
#include "merge_record/v1/validate.hpp"
#include "merge_record/v1/validate_publication.hpp"

namespace qvt::merge::lifecycle {
namespace {

using OS = v1::OperationState;
using PS = v1::ParticipantState;
using authority::OperationTransition;
using authority::ParticipantTransition;
using authority::RecoveryTransition;
using authority::DriftTransition;
using authority::AcceptanceTransition;

// A transition kind this build does not reduce is refused with nothing written.
model::ModelError not_reduced(std::uint8_t kind) {
    return model::ModelError(model::ErrorCode::UnsupportedOperation,
                             "v1 transition kind " + std::to_string(kind) +
                                 " is not reduced by this qvt-core build; nothing was written");
}

model::Result<void> require(bool condition) {
    if (!condition) {
        return std::unexpected(reduce::mismatch());
    }
    return {};
}

bool no_journal(const v1::MergeOperationRecordV1& record) {
    return !record.pending_rollback && !record.pending_preservation;
}

bool state_in(OS state, std::initializer_list<OS> states) { return std::ranges::find(states, state) != states.end(); }

bool settled(const v1::MergeParticipantRecord& row) {
    return !row.pending_action && !row.error &&
           (row.state == PS::UpToDate || row.state == PS::FastForwarded || row.state == PS::Merged ||
            row.state == PS::Conflicted || row.state == PS::Continued);
}

bool integrated(const v1::MergeParticipantRecord& row) {
    return row.state == PS::UpToDate || row.state == PS::FastForwarded || row.state == PS::Merged ||
           row.state == PS::Continued;
}

bool selected_all_integrated(const v1::MergeOperationRecordV1& record) {
    if (record.selected_targets.empty() || record.participants.empty()) {
        return false;
    }
    return std::ranges::all_of(record.selected_targets, [&](const std::string& target) {
        const auto row = record.participants.find(target);
        return row != record.participants.end() && integrated(row->second);
    });
}

std::optional<v1::RecoveryOriginStateV1> live_origin(OS state) {
    switch (state) {
        case OS::Executing:
            return v1::RecoveryOriginStateV1::Executing;
        case OS::AwaitingResolution:
            return v1::RecoveryOriginStateV1::AwaitingResolution;
        case OS::Halted:
            return v1::RecoveryOriginStateV1::Halted;
        case OS::Finalizing:
            return v1::RecoveryOriginStateV1::Finalizing;
        case OS::Preserving:
            return v1::RecoveryOriginStateV1::Preserving;
        case OS::RollingBack:
            return v1::RecoveryOriginStateV1::RollingBack;
        default:
            return std::nullopt;
    }
}

OS state_of(v1::RecoveryOriginStateV1 origin) {
    switch (origin) {
        case v1::RecoveryOriginStateV1::Executing:
            return OS::Executing;
        case v1::RecoveryOriginStateV1::AwaitingResolution:
            return OS::AwaitingResolution;
        case v1::RecoveryOriginStateV1::Halted:
            return OS::Halted;
        case v1::RecoveryOriginStateV1::Finalizing:
            return OS::Finalizing;
        case v1::RecoveryOriginStateV1::Preserving:
            return OS::Preserving;
        case v1::RecoveryOriginStateV1::RollingBack:
            break;
    }
    return OS::RollingBack;
}

v1::MergeParticipantRecord* clone_row(v1::MergeOperationRecordV1& record, const std::string& member) {
    const auto row = record.participants.find(member);
    return row == record.participants.end() ? nullptr : &row->second;
}

model::Result<void> install_handoff(v1::MergeOperationRecordV1& clone, const authority::PublicationHandoffFact& fact) {
    const v1::PreservationPublicationHandoffV1 handoff = fact.to_record();
    QVT_TRY(require(!clone.preservation_publication_handoff && v1::preservation_handoff_is_compatible(clone, handoff)));
    clone.preservation_publication_handoff = handoff;
    return {};
}

// A rollback entry taken on `pred`, with its origin matching where the operation comes from.
model::Result<void> check_rollback_entry(const StoredV1Record& pred, const authority::PreparedRollbackEntry* entry,
                                         const v1::MergeOperationRecordV1& anticipated) {
    QVT_TRY(require(entry != nullptr && entry->matches(pred, "@operation", "begin_rollback", "preflight") &&
                    entry->anticipated_model_matches(anticipated)));
    const auto& record = pred.record;
    if (entry->entry().origin == authority::RollbackEntryOrigin::FromPreserving) {
        QVT_TRY(require(record.state == OS::Preserving && record.preservation_publication_handoff &&
                        authority::PublicationHandoffFact::from_record(*record.preservation_publication_handoff) ==
                            entry->entry().authority.publication));
    } else {
        QVT_TRY(require(record.state != OS::Preserving && !record.preservation_publication_handoff));
    }
    return {};
}

model::Result<void> reduce_operation(const StoredV1Record& snapshot, v1::MergeOperationRecordV1& clone,
                                     const OperationTransition& transition) {
    const v1::MergeOperationRecordV1& pred = snapshot.record;
    const bool quiet = reduce::no_forward(pred) && no_journal(pred);
    return std::visit(
        [&](const auto& variant) -> model::Result<void> {
            using T = std::decay_t<decltype(variant)>;
            if constexpr (std::is_same_v<T, OperationTransition::ResumeExecution>) {
                QVT_TRY(require(state_in(pred.state, {OS::AwaitingResolution, OS::Halted}) && no_journal(pred)));
                clone.state = OS::Executing;
            } else if constexpr (std::is_same_v<T, OperationTransition::AwaitResolution>) {
                const bool conflicted = std::ranges::any_of(
                    pred.participants, [](const auto& entry) { return entry.second.state == PS::Conflicted; });
                const bool all_settled =
                    std::ranges::all_of(pred.participants, [](const auto& entry) { return settled(entry.second); });
                QVT_TRY(require(pred.state == OS::Executing && no_journal(pred) && conflicted && all_settled));
                clone.state = OS::AwaitingResolution;
            } else if constexpr (std::is_same_v<T, OperationTransition::HaltExecution>) {
                QVT_TRY(require(pred.state == OS::Executing && !pred.participants.empty() &&
                                reduce::has_halt_cause(pred)));
                clone.state = OS::Halted;
            } else if constexpr (std::is_same_v<T, OperationTransition::EnterFinalizing>) {
                QVT_TRY(require(pred.state == OS::Executing && selected_all_integrated(pred) && quiet &&
                                variant.proof.matches(snapshot, "@operation", "enter_finalizing", "executing")));
                clone.state = OS::Finalizing;
            } else if constexpr (std::is_same_v<T, OperationTransition::BeginPreservation>) {
                QVT_TRY(require(state_in(pred.state, {OS::Executing, OS::AwaitingResolution, OS::Halted,
                                                      OS::Finalizing}) &&
                                quiet && variant.entry != nullptr &&
                                variant.entry->matches(snapshot, "@operation", "begin_preservation", "preflight") &&
                                variant.entry->anticipated_model_matches(pred)));
                QVT_TRY(install_handoff(clone, variant.entry->entry().authority.publication));
                clone.state = OS::Preserving;
            } else if constexpr (std::is_same_v<T, OperationTransition::BeginRollback>) {
                QVT_TRY(require(state_in(pred.state, {OS::Executing, OS::AwaitingResolution, OS::Halted,
                                                      OS::Finalizing, OS::Preserving}) &&
                                quiet));
                QVT_TRY(check_rollback_entry(snapshot, variant.entry.get(), pred));
                clone.state = OS::RollingBack;
            } else if constexpr (std::is_same_v<T, OperationTransition::PublicationComplete>) {
                QVT_TRY(require(pred.state == OS::Finalizing && pred.accepted_workspace && quiet &&
                                variant.proof.matches(snapshot, "@operation", "publication_complete", "verified")));
                clone.state = OS::Completed;
            } else {
                QVT_TRY(require(pred.state == OS::RollingBack && quiet &&
                                variant.proof.matches(snapshot, "@operation", "rollback_exhausted", "cursor_verified")));
                clone.state = OS::Aborted;
            }
            return {};
        },
        transition.value);
}

model::Result<void> reduce_recovery(const StoredV1Record& snapshot, v1::MergeOperationRecordV1& clone,
                                    const RecoveryTransition& transition) {
    const v1::MergeOperationRecordV1& pred = snapshot.record;
    if (const auto* enter = std::get_if<RecoveryTransition::EnterRecovery>(&transition.value)) {
        const auto origin = live_origin(pred.state);
        QVT_TRY(require(origin.has_value() && enter->proof.payload() == *origin &&
                        enter->proof.matches(snapshot, "@operation", "enter_recovery", "ambiguous")));
        QVT_TRY(require(pred.state != OS::Preserving || pred.pending_preservation.has_value()));
        QVT_TRY(require(pred.state != OS::RollingBack || pred.pending_rollback.has_value()));
        clone.state = OS::RecoveryRequired;
        clone.recovery_context = v1::RecoveryContextV1{*origin};
        return {};
    }
    const auto& resume = std::get<RecoveryTransition::ResumeRecovery>(transition.value);
    QVT_TRY(require(pred.state == OS::RecoveryRequired && pred.recovery_context &&
                    resume.proof.payload() == pred.recovery_context->origin_state &&
                    resume.proof.matches(snapshot, "@operation", "resume_recovery", "verified")));
    clone.state = state_of(pred.recovery_context->origin_state);
    clone.recovery_context.reset();
    return {};
}

model::Result<void> reduce_acceptance(const StoredV1Record& snapshot, v1::MergeOperationRecordV1& clone,
                                      const AcceptanceTransition& transition) {
    const v1::MergeOperationRecordV1& pred = snapshot.record;
    QVT_TRY(require(pred.state == OS::Finalizing && selected_all_integrated(pred) && !pred.accepted_workspace &&
                    !pred.publication && reduce::no_forward(pred) && no_journal(pred) &&
                    transition.proof.matches(snapshot, "@operation", "freeze_acceptance", "prepared")));
    clone.accepted_workspace = transition.proof.payload();
    return {};
}

// The publication progress advances one step per transition, each on its exact predecessor and
// under a token bound to "@publication"; one fixed refusal covers every mismatch.
namespace publication {

model::ModelError mismatch_error() {
    return model::ModelError(model::ErrorCode::MergeRecoveryRequired,
                             "v1 publication transition predecessor or authority mismatch");
}

model::Result<void> require(bool condition) {
    if (!condition) {
        return std::unexpected(mismatch_error());
    }
    return {};
}

model::Result<const v1::PublicationProgress*> progress(const v1::MergeOperationRecordV1& record) {
    QVT_TRY(require(record.publication.has_value()));
    return &*record.publication;
}

model::Result<v1::PublicationProgress*> progress_mut(v1::MergeOperationRecordV1& clone) {
    QVT_TRY(require(clone.publication.has_value()));
    return &*clone.publication;
}

template <typename Token>
model::Result<void> bound(const StoredV1Record& snapshot, const Token& token, std::string_view action,
                          std::string_view phase) {
    return require(token.matches(snapshot, "@publication", action, phase));
}

v1::PublicationProgress fresh(v1::PublicationStep step) {
    v1::PublicationProgress progress;
    progress.step = step;
    return progress;
}

model::Result<void> reduce(const StoredV1Record& snapshot, v1::MergeOperationRecordV1& clone,
                           const authority::PublicationTransition& transition) {
    using PT = authority::PublicationTransition;
    using Step = v1::PublicationStep;
    const v1::MergeOperationRecordV1& pred = snapshot.record;
    QVT_TRY(require(pred.state == OS::Finalizing && pred.accepted_workspace.has_value()));
    return std::visit(
        [&](const auto& variant) -> model::Result<void> {
            using T = std::decay_t<decltype(variant)>;
            if constexpr (std::is_same_v<T, PT::ClassifyPublicationRequired>) {
                QVT_TRY(require(!pred.publication && variant.proof.payload()));
                QVT_TRY(bound(snapshot, variant.proof, "classify_publication", "required"));
                clone.publication = fresh(Step::PreparingCandidate);
                return {};
            } else if constexpr (std::is_same_v<T, PT::ClassifyNoPublication>) {
                QVT_TRY(require(!pred.publication && !variant.proof.payload()));
                QVT_TRY(bound(snapshot, variant.proof, "classify_publication", "none"));
                clone.publication = fresh(Step::Complete);
                return {};
            } else {
                const v1::PublicationProgress& before = *QVT_TRY(progress(pred));
                v1::PublicationProgress& after = *QVT_TRY(progress_mut(clone));
                if constexpr (std::is_same_v<T, PT::BeginResultValidation>) {
                    QVT_TRY(require(before.step == Step::NotStarted));
                    after.step = Step::ValidatingResults;
                } else if constexpr (std::is_same_v<T, PT::ValidatedPublicationRequired>) {
                    QVT_TRY(require(before.step == Step::ValidatingResults && variant.proof.payload()));
                    QVT_TRY(bound(snapshot, variant.proof, "validate_migrated_results", "publication_required"));
                    after.step = Step::PreparingCandidate;
                } else if constexpr (std::is_same_v<T, PT::ValidatedNoPublication>) {
                    QVT_TRY(require(before.step == Step::ValidatingResults && !variant.proof.payload()));
                    QVT_TRY(bound(snapshot, variant.proof, "validate_migrated_results", "no_publication"));
                    after.step = Step::Complete;
                } else if constexpr (std::is_same_v<T, PT::PrepareCandidate>) {
                    QVT_TRY(require(before.step == Step::PreparingCandidate && !before.candidate));
                    QVT_TRY(bound(snapshot, variant.proof, "prepare_candidate", "prepared"));
                    const authority::CandidatePayload& payload = variant.proof.payload();
                    after.candidate = payload.candidate;
                    after.candidate_marker_path = payload.marker_path;
                    after.candidate_lock_sha256 = payload.lock_sha256;
                } else if constexpr (std::is_same_v<T, PT::BeginEvidence>) {
                    QVT_TRY(require(before.step == Step::PreparingCandidate && before.candidate &&
                                    !before.composition_commit));
                    QVT_TRY(bound(snapshot, variant.proof, "begin_evidence", "preflight"));
                    after.step = Step::CommittingEvidence;
                } else if constexpr (std::is_same_v<T, PT::RecordEvidence>) {
                    QVT_TRY(require(before.step == Step::CommittingEvidence && !before.composition_commit));
                    QVT_TRY(bound(snapshot, variant.proof, "record_evidence", "completed"));
                    const authority::EvidencePayload& payload = variant.proof.payload();
                    after.composition_commit = payload.composition_commit;
                    after.composition_tree = payload.composition_tree;
                    after.root_merge_commit = payload.root_merge_commit;
                    after.candidate_hashes = payload.candidate_hashes;
                } else if constexpr (std::is_same_v<T, PT::BeginCandidatePublication>) {
                    QVT_TRY(require(before.step == Step::CommittingEvidence && before.candidate &&
                                    before.composition_commit && before.composition_tree &&
                                    !before.candidate_hashes.empty()));
                    QVT_TRY(bound(snapshot, variant.proof, "begin_candidate_publication", "preflight"));
                    after.step = Step::PublishingCandidate;
                } else if constexpr (std::is_same_v<T, PT::CandidatePublished>) {
                    QVT_TRY(require(before.step == Step::PublishingCandidate));
                    QVT_TRY(bound(snapshot, variant.proof, "candidate_publication", "completed"));
                    after.step = Step::VerifyingPublication;
                } else {
                    static_assert(std::is_same_v<T, PT::PublicationVerified>);
                    QVT_TRY(require(before.step == Step::VerifyingPublication));
                    QVT_TRY(bound(snapshot, variant.proof, "publication", "verified"));
                    after.step = Step::Complete;
                }
                return {};
            }
        },
        transition.value);
}

}  // namespace publication

// Positions of the member's drift rows the identity matches, in order.
std::vector<std::size_t> matching_rows(const v1::MergeParticipantRecord& row,
                                       const authority::ParticipantDriftIdentity& identity) {
    std::vector<std::size_t> positions;
    for (std::size_t i = 0; i < row.drift.size(); ++i) {
        if (identity.matches(row.drift[i])) {
            positions.push_back(i);
        }
    }
    return positions;
}

model::Result<TransitionEffect> reduce_drift(const StoredV1Record& snapshot, v1::MergeOperationRecordV1& clone,
                                             const DriftTransition& transition, std::uint8_t kind) {
    const auto participant_drift = [&](const authority::BoundParticipantDrift& proof, bool record,
                                       std::string_view action, std::string_view phase) -> model::Result<TransitionEffect> {
        const authority::ParticipantDriftPayload& payload = proof.payload();
        QVT_TRY(require(proof.matches(snapshot, payload.member_id, action, phase) &&
                        payload.identity.matches(payload.drift)));
        v1::MergeParticipantRecord* row = clone_row(clone, payload.member_id);
        QVT_TRY(require(row != nullptr));
        const auto positions = matching_rows(*row, payload.identity);
        const auto occurrence = payload.identity.occurrence;
        if (record) {
            QVT_TRY(require(occurrence <= positions.size()));
            if (occurrence == positions.size()) {
                row->drift.push_back(payload.drift);
            } else {
                row->drift[positions[occurrence]] = payload.drift;
            }
        } else {
            QVT_TRY(require(occurrence < positions.size()));
            row->drift.erase(row->drift.begin() + static_cast<std::ptrdiff_t>(positions[occurrence]));
        }
        return TransitionEffect::participant_drift(kind, payload.member_id, payload.identity);
    };
    const auto operation_drift = [&](const authority::BoundOperationDrift& proof, bool record,
                                     std::string_view action, std::string_view phase) -> model::Result<TransitionEffect> {
        const v1::OperationDrift& drift = proof.payload();
        QVT_TRY(require(proof.matches(snapshot, "@operation", action, phase)));
        if (record) {
            const auto same_kind = std::ranges::find_if(clone.operation_drift,
                                                        [&](const auto& entry) { return entry.kind == drift.kind; });
            if (same_kind != clone.operation_drift.end()) {
                same_kind->message = drift.message;
            } else {
                clone.operation_drift.push_back(drift);
            }
        } else {
            const auto same = std::ranges::find(clone.operation_drift, drift);
            QVT_TRY(require(same != clone.operation_drift.end()));
            clone.operation_drift.erase(same);
        }
        return TransitionEffect{kind, TransitionEffect::OperationDrift{drift.kind}};
    };
    return std::visit(
        [&](const auto& variant) -> model::Result<TransitionEffect> {
            using T = std::decay_t<decltype(variant)>;
            if constexpr (std::is_same_v<T, DriftTransition::RecordParticipantDrift>) {
                return participant_drift(variant.proof, true, "record_drift", "observed");
            } else if constexpr (std::is_same_v<T, DriftTransition::ClearParticipantDrift>) {
                return participant_drift(variant.proof, false, "clear_drift", "verified");
            } else if constexpr (std::is_same_v<T, DriftTransition::RecordOperationDrift>) {
                return operation_drift(variant.proof, true, "record_drift", "observed");
            } else {
                return operation_drift(variant.proof, false, "clear_drift", "verified");
            }
        },
        transition.value);
}

// Clears a pending action that provably never started.
model::Result<std::string> clear_not_started(const StoredV1Record& snapshot, v1::MergeOperationRecordV1& clone,
                                   const authority::VerifiedParticipantNotStarted& token) {
    const std::string& member = token.member_id();
    QVT_TRY(require(state_in(snapshot.record.state, {OS::Executing, OS::Halted}) &&
                    token.matches_member(snapshot, member)));
    v1::MergeParticipantRecord* row = clone_row(clone, member);
    QVT_TRY(require(row != nullptr && row->pending_action.has_value()));
    row->pending_action.reset();
    return member;
}

bool preparable(PS state) {
    return state == PS::Planned || state == PS::Conflicted || state == PS::Failed || state == PS::Unattempted;
}

bool outcome_state(PS state) {
    return state == PS::UpToDate || state == PS::FastForwarded || state == PS::Merged || state == PS::Conflicted ||
           state == PS::Continued;
}

// Checks a verified outcome and stores its row; returns the member.
model::Result<std::string> store_outcome(const StoredV1Record& snapshot, v1::MergeOperationRecordV1& clone,
                                          const authority::VerifiedParticipantOutcome& token, bool must_be_halted) {
    const v1::MergeOperationRecordV1& pred = snapshot.record;
    const authority::ParticipantActionPayload& payload = token.payload();
    QVT_TRY(require(must_be_halted ? pred.state == OS::Halted : state_in(pred.state, {OS::Executing, OS::Halted})));
    QVT_TRY(require(token.matches(snapshot, payload.member_id, "participant_outcome", "completed")));
    const auto recorded = pred.participants.find(payload.member_id);
    QVT_TRY(require(recorded != pred.participants.end() && recorded->second.pending_action.has_value()));
    QVT_TRY(require(!payload.row.pending_action && outcome_state(payload.row.state)));
    clone.participants.at(payload.member_id) = payload.row;
    return payload.member_id;
}

// The planned targets after `member` in selection order; none when it is not selected.
std::optional<std::vector<std::string>> later_planned(const v1::MergeOperationRecordV1& record,
                                                      const std::string& member) {
    const auto at = std::ranges::find(record.selected_targets, member);
    if (at == record.selected_targets.end()) {
        return std::nullopt;
    }
    std::vector<std::string> later;
    for (auto next = std::next(at); next != record.selected_targets.end(); ++next) {
        const auto row = record.participants.find(*next);
        if (row != record.participants.end() && row->second.state == PS::Planned) {
            later.push_back(*next);
        }
    }
    return later;
}

// A failed preparation or owned action: the failed row, its later planned members unattempted,
// the operation halted. A halted predecessor stays halted with the row's error replaced, so a
// retry that fails again keeps its real error.
model::Result<TransitionEffect> failure_batch(const StoredV1Record& snapshot, v1::MergeOperationRecordV1& clone,
                                              const authority::PreparedFailureHaltBatch& token, std::string_view action,
                                              bool owned, bool resolution, std::uint8_t kind) {
    const v1::MergeOperationRecordV1& pred = snapshot.record;
    const authority::ParticipantFailurePayload& payload = token.payload();
    QVT_TRY(require(state_in(pred.state, {OS::Executing, OS::Halted})));
    const auto recorded = pred.participants.find(payload.member_id);
    QVT_TRY(require(recorded != pred.participants.end()));
    const v1::MergeParticipantRecord& old_row = recorded->second;
    const v1::MergeParticipantRecord& new_row = payload.row;
    QVT_TRY(require(old_row.pending_action.has_value() == owned && new_row.error.has_value()));
    if (resolution) {
        QVT_TRY(require(old_row.state == PS::Conflicted && new_row.state == PS::Conflicted &&
                        old_row.pending_action == new_row.pending_action));
    } else {
        QVT_TRY(require(new_row.state == PS::Failed &&
                        ((!old_row.pending_action && !new_row.pending_action) ||
                         (owned && new_row.pending_action && old_row.pending_action == new_row.pending_action))));
    }
    QVT_TRY(require(later_planned(pred, payload.member_id) == payload.later_unattempted));
    QVT_TRY(require(token.matches(snapshot, payload.member_id, action, "verified")));
    clone.participants.at(payload.member_id) = new_row;
    for (const std::string& later : payload.later_unattempted) {
        v1::MergeParticipantRecord* row = clone_row(clone, later);
        QVT_TRY(require(row != nullptr));
        row->state = PS::Unattempted;
    }
    clone.state = OS::Halted;
    return TransitionEffect{kind, TransitionEffect::ParticipantFailure{payload.member_id, payload.later_unattempted}};
}

model::Result<TransitionEffect> reduce_participant(const StoredV1Record& snapshot, v1::MergeOperationRecordV1& clone,
                                                   const ParticipantTransition& transition, std::uint8_t kind) {
    using PT = ParticipantTransition;
    const v1::MergeOperationRecordV1& pred = snapshot.record;
    const auto member_effect = [&](const model::Result<std::string>& member) -> model::Result<TransitionEffect> {
        if (!member) {
            return std::unexpected(member.error());
        }
        return TransitionEffect::participant(kind, *member);
    };
    return std::visit(
        [&](const auto& variant) -> model::Result<TransitionEffect> {
            using T = std::decay_t<decltype(variant)>;
            if constexpr (std::is_same_v<T, PT::PrepareParticipant>) {
                const authority::ParticipantActionPayload& payload = variant.proof.payload();
                QVT_TRY(require(pred.state == OS::Executing && reduce::no_forward(pred) &&
                                variant.proof.matches(snapshot, payload.member_id, "prepare_participant", "prepared")));
                const auto recorded = pred.participants.find(payload.member_id);
                QVT_TRY(require(recorded != pred.participants.end() && !recorded->second.pending_action &&
                                payload.row.pending_action && preparable(recorded->second.state)));
                clone.participants.at(payload.member_id) = payload.row;
                return TransitionEffect::participant(kind, payload.member_id);
            } else if constexpr (std::is_same_v<T, PT::RecordOutcome>) {
                auto member = store_outcome(snapshot, clone, variant.outcome, false);
                if (member && pred.state == OS::Halted) {
                    QVT_TRY(require(reduce::has_halt_cause(clone)));
                }
                return member_effect(member);
            } else if constexpr (std::is_same_v<T, PT::ResumeWithOutcome>) {
                auto member = store_outcome(snapshot, clone, variant.outcome, true);
                if (member) {
                    clone.state = OS::Executing;
                    QVT_TRY(require(!reduce::has_halt_cause(clone)));
                }
                return member_effect(member);
            } else if constexpr (std::is_same_v<T, PT::RollbackWithOutcome>) {
                auto member = store_outcome(snapshot, clone, variant.outcome, true);
                if (member) {
                    QVT_TRY(require(variant.entry != nullptr &&
                                    variant.entry->entry().origin == authority::RollbackEntryOrigin::Direct &&
                                    variant.entry->anticipated_model_matches(clone) &&
                                    variant.entry->matches(snapshot, "@operation", "begin_rollback", "preflight")));
                    clone.state = OS::RollingBack;
                }
                return member_effect(member);
            } else if constexpr (std::is_same_v<T, PT::PreserveWithOutcome>) {
                auto member = store_outcome(snapshot, clone, variant.outcome, true);
                if (member) {
                    QVT_TRY(require(variant.entry != nullptr && variant.entry->anticipated_model_matches(clone) &&
                                    variant.entry->matches(snapshot, "@operation", "begin_preservation", "preflight")));
                    QVT_TRY(install_handoff(clone, variant.entry->entry().authority.publication));
                    clone.state = OS::Preserving;
                }
                return member_effect(member);
            } else if constexpr (std::is_same_v<T, PT::RollbackWithAbandonment>) {
                auto member = clear_not_started(snapshot, clone, variant.not_started);
                if (member) {
                    // The entry anticipates the record as the abandonment leaves it, old state.
                    QVT_TRY(require(variant.entry != nullptr &&
                                    variant.entry->entry().origin == authority::RollbackEntryOrigin::Direct &&
                                    variant.entry->anticipated_model_matches(clone) &&
                                    variant.entry->matches(snapshot, "@operation", "begin_rollback", "preflight")));
                    clone.state = OS::RollingBack;
                }
                return member_effect(member);
            } else if constexpr (std::is_same_v<T, PT::PreserveWithAbandonment>) {
                auto member = clear_not_started(snapshot, clone, variant.not_started);
                if (member) {
                    QVT_TRY(require(variant.entry != nullptr && variant.entry->anticipated_model_matches(clone) &&
                                    variant.entry->matches(snapshot, "@operation", "begin_preservation", "preflight")));
                    QVT_TRY(install_handoff(clone, variant.entry->entry().authority.publication));
                    clone.state = OS::Preserving;
                }
                return member_effect(member);
            } else if constexpr (std::is_same_v<T, PT::PreparationFailure>) {
                return failure_batch(snapshot, clone, variant.failure, "preparation_failure", false, false, kind);
            } else if constexpr (std::is_same_v<T, PT::OwnedRetryFailure>) {
                return failure_batch(snapshot, clone, variant.failure, "owned_retry_failure", true, false, kind);
            } else if constexpr (std::is_same_v<T, PT::OwnedResolutionFailure>) {
                return failure_batch(snapshot, clone, variant.failure, "owned_resolution_failure", true, true, kind);
            } else {
                const std::string& member = variant.proof.member_id();
                QVT_TRY(require(variant.proof.matches_member(snapshot, member) && pred.state == OS::RollingBack));
                v1::MergeParticipantRecord* row = clone_row(clone, member);
                QVT_TRY(require(row != nullptr && (row->state == PS::Planned || row->state == PS::UpToDate ||
                                                   row->state == PS::Failed || row->state == PS::Unattempted)));
                row->state = PS::Aborted;
                return TransitionEffect::participant(kind, member);
            }
        },
        transition.value);
}


// The rollback journal: one pending row, opened at its first step, advanced one step at a time
// and closed at its last, each change authorised on the predecessor.
namespace journal {

model::ModelError mismatch_error() {
    return model::ModelError(model::ErrorCode::MergeRecoveryRequired,
                             "v1 journal transition predecessor or authority mismatch");
}

model::Result<void> require(bool condition) {
    if (!condition) {
        return std::unexpected(mismatch_error());
    }
    return {};
}

using Row = v1::PendingRollbackActionV1;

std::optional<v1::EvidenceRollbackStepV1> next_evidence_step(v1::EvidenceRollbackStepV1 step) {
    if (step == v1::EvidenceRollbackStepV1::Complete) {
        return std::nullopt;
    }
    return static_cast<v1::EvidenceRollbackStepV1>(static_cast<std::uint8_t>(step) + 1);
}

std::optional<v1::RootMetadataRollbackStepV1> next_root_step(v1::RootMetadataRollbackStepV1 step) {
    if (step == v1::RootMetadataRollbackStepV1::Complete) {
        return std::nullopt;
    }
    return static_cast<v1::RootMetadataRollbackStepV1>(static_cast<std::uint8_t>(step) + 1);
}

// Opens a row of kind `Kind` whose payload starts at `first`.
template <typename Kind, typename Token, typename Step>
model::Result<void> begin_row(const StoredV1Record& snapshot, v1::MergeOperationRecordV1& clone, const Token& token,
                              std::string_view scope, std::string_view action, Step first) {
    const auto* opened = std::get_if<Kind>(&token.payload().value);
    QVT_TRY(require(!snapshot.record.pending_rollback && opened != nullptr && opened->next_step == first &&
                    token.matches(snapshot, scope, action, "prepared")));
    clone.pending_rollback = token.payload();
    return {};
}

// Moves a row of kind `Kind` to the successor of its step; the token is bound to the step done.
template <typename Kind, typename Token, typename Next>
model::Result<void> advance_row(const StoredV1Record& snapshot, v1::MergeOperationRecordV1& clone, const Token& token,
                                std::string_view scope, std::string_view action, Next next) {
    const auto& row = snapshot.record.pending_rollback;
    const auto* standing = row ? std::get_if<Kind>(&row->value) : nullptr;
    const auto* advanced = std::get_if<Kind>(&token.payload().value);
    QVT_TRY(require(standing != nullptr && advanced != nullptr));
    const auto successor = next(standing->next_step);
    QVT_TRY(require(successor.has_value() && advanced->next_step == *successor &&
                    token.matches(snapshot, scope, action, v1::yaml_name(standing->next_step))));
    clone.pending_rollback = token.payload();
    return {};
}

// Closes a row of kind `Kind` standing at its complete step.
template <typename Kind, typename Token, typename Step>
model::Result<void> finish_row(const StoredV1Record& snapshot, v1::MergeOperationRecordV1& clone, const Token& token,
                               std::string_view scope, std::string_view action, Step complete) {
    const auto& row = snapshot.record.pending_rollback;
    const auto* standing = row ? std::get_if<Kind>(&row->value) : nullptr;
    QVT_TRY(require(standing != nullptr && standing->next_step == complete &&
                    token.matches(snapshot, scope, action, "complete")));
    clone.pending_rollback.reset();
    return {};
}

model::Result<TransitionEffect> rollback(const StoredV1Record& snapshot, v1::MergeOperationRecordV1& clone,
                                         const authority::RollbackTransition& transition, std::uint8_t kind) {
    const v1::MergeOperationRecordV1& pred = snapshot.record;
    QVT_TRY(require(pred.state == OS::RollingBack));
    using E = v1::EvidenceRollbackStepV1;
    using R = v1::RootMetadataRollbackStepV1;
    return std::visit(
        [&](const auto& token) -> model::Result<TransitionEffect> {
            using T = std::decay_t<decltype(token)>;
            if constexpr (std::is_same_v<T, authority::PreparedParticipantRollback>) {
                const auto* opened = std::get_if<Row::Participant>(&token.payload().value);
                QVT_TRY(require(!pred.pending_rollback && opened != nullptr &&
                                token.matches(snapshot, opened->member_id, "begin_participant_rollback", "prepared")));
                clone.pending_rollback = token.payload();
                return TransitionEffect::participant(kind, opened->member_id);
            } else if constexpr (std::is_same_v<T, authority::VerifiedParticipantRollback>) {
                const authority::ParticipantActionPayload& payload = token.payload();
                const auto* standing =
                    pred.pending_rollback ? std::get_if<Row::Participant>(&pred.pending_rollback->value) : nullptr;
                QVT_TRY(require(standing != nullptr && standing->member_id == payload.member_id &&
                                token.matches(snapshot, payload.member_id, "finish_participant_rollback", "completed")));
                clone.pending_rollback.reset();
                clone.participants.insert_or_assign(payload.member_id, payload.row);
                return TransitionEffect::participant(kind, payload.member_id);
            } else if constexpr (std::is_same_v<T, authority::PreparedEvidenceRollback>) {
                QVT_TRY(begin_row<Row::PublicationEvidence>(snapshot, clone, token, "@publication",
                                                            "begin_evidence_rollback", E::EvidenceCommit));
            } else if constexpr (std::is_same_v<T, authority::VerifiedEvidenceRollbackStep>) {
                QVT_TRY(advance_row<Row::PublicationEvidence>(snapshot, clone, token, "@publication",
                                                              "advance_evidence_rollback", next_evidence_step));
            } else if constexpr (std::is_same_v<T, authority::VerifiedEvidenceRollbackCompletion>) {
                QVT_TRY(finish_row<Row::PublicationEvidence>(snapshot, clone, token, "@publication",
                                                             "finish_evidence_rollback", E::Complete));
                QVT_TRY(require(clone.publication.has_value()));
                clone.publication->evidence_rolled_back = true;
            } else if constexpr (std::is_same_v<T, authority::PreparedRootMetadataRollback>) {
                QVT_TRY(begin_row<Row::SelectedRootMetadata>(snapshot, clone, token, "@root",
                                                             "begin_root_metadata_rollback", R::Manifest));
            } else if constexpr (std::is_same_v<T, authority::VerifiedRootMetadataRollbackStep>) {
                QVT_TRY(advance_row<Row::SelectedRootMetadata>(snapshot, clone, token, "@root",
                                                               "advance_root_metadata_rollback", next_root_step));
            } else {
                QVT_TRY(finish_row<Row::SelectedRootMetadata>(snapshot, clone, token, "@root",
                                                              "finish_root_metadata_rollback", R::Complete));
            }
            return TransitionEffect::operation_wide(kind);
        },
        transition.value);
}

}  // namespace journal

// The preservation journal: at most one owner's action pending, opened at its first legal phase,
// moved one phase at a time and closed at its last; the evidence a step leaves is stored once per
// owner and never contradicts what that owner already recorded.
namespace preserve_journal {

using Action = v1::PendingPreservationActionV1;
using Position = authority::PreservationCursorPosition;
using StashPhase = v1::PreservationStashPhaseV1;
using ResetPhase = v1::PreservationRefResetPhaseV1;

model::ModelError preserve_mismatch() {
    return model::ModelError(model::ErrorCode::MergeRecoveryRequired,
                             "v1 preservation transition predecessor or authority mismatch");
}

model::Result<void> preserve_require(bool condition) {
    if (!condition) {
        return std::unexpected(preserve_mismatch());
    }
    return {};
}

const v1::PreservationOwnerV1& action_owner(const Action& row) {
    return std::visit([](const auto& action) -> const v1::PreservationOwnerV1& { return action.owner; }, row.value);
}

bool progress_matches(const Action& before, const Action& after, bool stash_kind) {
    if (stash_kind) {
        const auto* a = std::get_if<Action::Stash>(&before.value);
        const auto* b = std::get_if<Action::Stash>(&after.value);
        if (a == nullptr || b == nullptr) {
            return false;
        }
        if (a->owner != b->owner || a->message != b->message || a->head_commit != b->head_commit ||
            a->preimage_sha256 != b->preimage_sha256 || a->root_publication_handoff != b->root_publication_handoff) {
            return false;
        }
        // Creating the stash is what fills in its identity.
        return a->phase == StashPhase::CreateStash ||
               (a->stash_id == b->stash_id && a->stash_object_id == b->stash_object_id);
    }
    const auto* a = std::get_if<Action::ResetAttachedRef>(&before.value);
    const auto* b = std::get_if<Action::ResetAttachedRef>(&after.value);
    return a != nullptr && b != nullptr && a->owner == b->owner && a->branch == b->branch &&
           a->expected_commit == b->expected_commit && a->restore_commit == b->restore_commit &&
           a->root_publication_handoff == b->root_publication_handoff;
}

const std::vector<v1::PreservationEvidence>* owner_list(const v1::MergeOperationRecordV1& record,
                                                        const v1::PreservationOwnerV1& owner) {
    if (const auto* member = std::get_if<v1::PreservationOwnerV1::Participant>(&owner.value)) {
        const auto row = record.participants.find(member->member_id);
        return row == record.participants.end() ? nullptr : &row->second.preservation;
    }
    return record.publication ? &record.publication->root_preservation : nullptr;
}

std::optional<v1::PreservationEvidence> owner_row(const v1::MergeOperationRecordV1& record,
                                                  const v1::PreservationOwnerV1& owner) {
    const auto* list = owner_list(record, owner);
    if (list == nullptr || list->size() != 1) {
        return std::nullopt;
    }
    return list->front();
}

bool marker_write_preserves_prior_row(const std::optional<v1::PreservationEvidence>& prior,
                                      const v1::PreservationEvidence& next) {
    if (!prior) {
        return !next.backup_ref && !next.backup_commit && !next.stash_id && !next.stash_object_id;
    }
    const auto kept = [](const std::optional<std::string>& had, const std::optional<std::string>& has) {
        return !had || had == has;
    };
    return prior->backup_ref == next.backup_ref && prior->backup_commit == next.backup_commit &&
           prior->stash_id == next.stash_id && prior->stash_object_id == next.stash_object_id &&
           kept(prior->noop_commit, next.noop_commit) && kept(prior->reset_commit, next.reset_commit);
}

model::Result<void> set_evidence(v1::MergeOperationRecordV1& clone, const v1::PreservationOwnerV1& owner,
                                 v1::PreservationEvidence evidence) {
    std::vector<v1::PreservationEvidence>* list = nullptr;
    if (const auto* member = std::get_if<v1::PreservationOwnerV1::Participant>(&owner.value)) {
        v1::MergeParticipantRecord* row = clone_row(clone, member->member_id);
        list = row == nullptr ? nullptr : &row->preservation;
    } else if (clone.publication) {
        list = &clone.publication->root_preservation;
    }
    QVT_TRY(preserve_require(list != nullptr && list->size() <= 1));
    if (list->empty()) {
        list->push_back(std::move(evidence));
    } else {
        list->front() = std::move(evidence);
    }
    return {};
}

struct StepLabels {
    std::string_view action;
    std::string_view phase;
};

constexpr StepLabels kStepLabels[authority::preservation_step_count] = {
    {"begin_backup_ref", "cursor_checked"},
    {"finish_backup_ref", "completed"},
    {"begin_stash", "cursor_checked"},
    {"advance_stash", "completed"},
    {"finish_stash", "completed"},
    {"begin_reset_attached_ref", "cursor_checked"},
    {"advance_reset_attached_ref", "completed"},
    {"finish_reset_attached_ref", "completed"},
    {"record_artifact_noop", "recorded"},
    {"record_reset_noop", "recorded"},
};

// The structural preconditions of one step, in the order the step states them; the token is
// checked by the caller once these hold.
using Step = authority::PreservationStep;

model::Result<void> preserve_step(const v1::MergeOperationRecordV1& pred, v1::MergeOperationRecordV1& clone,
                                  authority::PreservationStep step, const authority::PreservationPayload& payload) {
    const std::optional<Action>& row = pred.pending_preservation;
    const std::optional<Action>& next = payload.pending;
    const Position& observed = payload.observed_position;
    const auto owner_agrees = [&](const Action& action) { return action_owner(action) == payload.owner; };
    switch (step) {
        case Step::BeginBackupRef: {
            QVT_TRY(preserve_require(!row && !payload.evidence && next &&
                                     std::holds_alternative<Action::BackupRef>(next->value) && owner_agrees(*next) &&
                                     observed == Position::backup_ref()));
            clone.pending_preservation = next;
            return {};
        }
        case Step::FinishBackupRef: {
            QVT_TRY(preserve_require(row && std::holds_alternative<Action::BackupRef>(row->value) && owner_agrees(*row) &&
                                     observed == Position::backup_ref() && payload.evidence));
            clone.pending_preservation.reset();
            return set_evidence(clone, payload.owner, *payload.evidence);
        }
        case Step::BeginStash: {
            const auto* opened = next ? std::get_if<Action::Stash>(&next->value) : nullptr;
            QVT_TRY(preserve_require(!row && !payload.evidence && opened != nullptr && owner_agrees(*next)));
            const StashPhase first =
                opened->root_publication_handoff ? StashPhase::NormalizeParent : StashPhase::CreateStash;
            QVT_TRY(preserve_require(opened->phase == first && observed == Position::stash(first)));
            clone.pending_preservation = next;
            return {};
        }
        case Step::AdvanceStash: {
            const auto* standing = row ? std::get_if<Action::Stash>(&row->value) : nullptr;
            const auto* moved = next ? std::get_if<Action::Stash>(&next->value) : nullptr;
            QVT_TRY(preserve_require(standing != nullptr && moved != nullptr && owner_agrees(*row) &&
                                     owner_agrees(*next) && progress_matches(*row, *next, true) &&
                                     observed == Position::stash(standing->phase)));
            const auto successor = v1::next_stash(standing->phase, standing->root_publication_handoff.has_value());
            QVT_TRY(preserve_require(successor == moved->phase &&
                                     payload.evidence.has_value() == (standing->phase == StashPhase::CreateStash)));
            clone.pending_preservation = next;
            if (payload.evidence) {
                return set_evidence(clone, payload.owner, *payload.evidence);
            }
            return {};
        }
        case Step::FinishStash: {
            const auto* standing = row ? std::get_if<Action::Stash>(&row->value) : nullptr;
            QVT_TRY(preserve_require(standing != nullptr && owner_agrees(*row) &&
                                     observed == Position::stash(standing->phase) &&
                                     standing->phase == StashPhase::Complete && !payload.evidence));
            clone.pending_preservation.reset();
            return {};
        }
        case Step::BeginResetAttachedRef: {
            const auto* opened = next ? std::get_if<Action::ResetAttachedRef>(&next->value) : nullptr;
            QVT_TRY(preserve_require(!row && !payload.evidence && opened != nullptr && owner_agrees(*next)));
            const ResetPhase first =
                opened->root_publication_handoff ? ResetPhase::PrepareParent : ResetPhase::ResetRef;
            QVT_TRY(preserve_require(opened->phase == first && observed == Position::reset(first)));
            clone.pending_preservation = next;
            return {};
        }
        case Step::AdvanceResetAttachedRef: {
            const auto* standing = row ? std::get_if<Action::ResetAttachedRef>(&row->value) : nullptr;
            const auto* moved = next ? std::get_if<Action::ResetAttachedRef>(&next->value) : nullptr;
            QVT_TRY(preserve_require(standing != nullptr && moved != nullptr && owner_agrees(*row) &&
                                     owner_agrees(*next) && progress_matches(*row, *next, false) &&
                                     observed == Position::reset(standing->phase) && !payload.evidence));
            const auto successor = v1::next_reset(standing->phase, standing->root_publication_handoff.has_value());
            QVT_TRY(preserve_require(successor == moved->phase));
            clone.pending_preservation = next;
            return {};
        }
        case Step::FinishResetAttachedRef: {
            const auto* standing = row ? std::get_if<Action::ResetAttachedRef>(&row->value) : nullptr;
            QVT_TRY(preserve_require(standing != nullptr && owner_agrees(*row) &&
                                     observed == Position::reset(standing->phase) &&
                                     standing->phase == ResetPhase::Complete && payload.evidence &&
                                     payload.evidence->reset_commit &&
                                     marker_write_preserves_prior_row(owner_row(pred, payload.owner), *payload.evidence)));
            clone.pending_preservation.reset();
            return set_evidence(clone, payload.owner, *payload.evidence);
        }
        case Step::RecordArtifactNoop:
        case Step::RecordResetNoop: {
            const bool artifact = step == Step::RecordArtifactNoop;
            QVT_TRY(preserve_require(!row && !next && payload.evidence &&
                                     (artifact ? payload.evidence->noop_commit.has_value()
                                               : payload.evidence->reset_commit.has_value()) &&
                                     observed == (artifact ? Position::stash(StashPhase::Complete)
                                                           : Position::reset(ResetPhase::Complete)) &&
                                     marker_write_preserves_prior_row(owner_row(pred, payload.owner), *payload.evidence)));
            return set_evidence(clone, payload.owner, *payload.evidence);
        }
        default:
            return std::unexpected(preserve_mismatch());
    }
}

model::Result<TransitionEffect> preserve(const StoredV1Record& snapshot, v1::MergeOperationRecordV1& clone,
                                         const authority::PreservationTransition& transition, std::uint8_t kind) {
    const v1::MergeOperationRecordV1& pred = snapshot.record;
    QVT_TRY(preserve_require(pred.state == OS::Preserving && transition.proof != nullptr &&
                             std::to_underlying(transition.step) < std::size(kStepLabels)));
    const authority::PreservationPayload& payload = transition.proof->step();
    QVT_TRY(preserve_step(pred, clone, transition.step, payload));
    const StepLabels& labels = kStepLabels[std::to_underlying(transition.step)];
    QVT_TRY(preserve_require(
        transition.proof->matches(snapshot, authority::owner_scope(payload.owner), labels.action, labels.phase)));
    std::optional<std::string> member;
    if (const auto* participant = std::get_if<v1::PreservationOwnerV1::Participant>(&payload.owner.value)) {
        member = participant->member_id;
    }
    return TransitionEffect{kind, TransitionEffect::PreservationOwner{std::move(member)}};
}

}  // namespace preserve_journal

}  // namespace

// The effect of a prepared transition as the record store asks it.
class EffectFootprint final : public merge_record::store::RewriteFootprint {
public:
    explicit EffectFootprint(TransitionEffect effect) : effect_(std::move(effect)) {}
    [[nodiscard]] model::Result<void> verify_known_diff(const StoredV1Record& from,
                                                        const v1::MergeOperationRecordV1& next) const override {
        return effect_.verify_known_diff(from.record, next);
    }
    [[nodiscard]] model::Result<merge_record::unknown_fields::UnknownFieldManifest> overlay_unknown(
        const StoredV1Record& from, yaml::Value& next_value) const override {
        return unknown::overlay(from, effect_, next_value);
    }

private:
    TransitionEffect effect_;
};

merge_record::store::PreparedOpenRewrite PreparedV1Rewrite::into_store_rewrite() && {
    return {std::move(record), predecessor_sha256, std::make_shared<const EffectFootprint>(std::move(effect))};
}

namespace participant {

model::Result<std::string> record_outcome(const StoredV1Record& snapshot, v1::MergeOperationRecordV1& clone,
                                          const authority::VerifiedParticipantOutcome& outcome, bool must_be_halted) {
    return store_outcome(snapshot, clone, outcome, must_be_halted);
}

model::Result<std::string> abandon(const StoredV1Record& snapshot, v1::MergeOperationRecordV1& clone,
                                   const authority::VerifiedParticipantNotStarted& not_started) {
    return clear_not_started(snapshot, clone, not_started);
}

}  // namespace participant

namespace reduce {

model::ModelError mismatch() {
    return model::ModelError(model::ErrorCode::MergeRecoveryRequired, "v1 transition predecessor or authority mismatch");
}

bool no_forward(const v1::MergeOperationRecordV1& record) {
    return std::ranges::none_of(record.participants, [](const auto& entry) { return entry.second.pending_action.has_value(); });
}

bool has_halt_cause(const v1::MergeOperationRecordV1& record) {
    return std::ranges::any_of(record.participants, [](const auto& entry) {
        return entry.second.state == PS::Failed || (entry.second.state == PS::Conflicted && entry.second.error.has_value());
    });
}

model::Result<ReducedRecord> apply(const StoredV1Record& predecessor, V1Transition transition) {
    const std::uint8_t kind = transition.kind_number();
    v1::MergeOperationRecordV1 clone = predecessor.record;
    auto effect = std::visit(
        [&](const auto& family) -> model::Result<TransitionEffect> {
            using T = std::decay_t<decltype(family)>;
            if constexpr (std::is_same_v<T, OperationTransition>) {
                QVT_TRY(reduce_operation(predecessor, clone, family));
                return TransitionEffect::operation_wide(kind);
            } else if constexpr (std::is_same_v<T, RecoveryTransition>) {
                QVT_TRY(reduce_recovery(predecessor, clone, family));
                return TransitionEffect::operation_wide(kind);
            } else if constexpr (std::is_same_v<T, AcceptanceTransition>) {
                QVT_TRY(reduce_acceptance(predecessor, clone, family));
                return TransitionEffect::operation_wide(kind);
            } else if constexpr (std::is_same_v<T, DriftTransition>) {
                return reduce_drift(predecessor, clone, family, kind);
            } else if constexpr (std::is_same_v<T, ParticipantTransition>) {
                return reduce_participant(predecessor, clone, family, kind);
            } else if constexpr (std::is_same_v<T, authority::RollbackTransition>) {
                return journal::rollback(predecessor, clone, family, kind);
            } else if constexpr (std::is_same_v<T, authority::PreservationTransition>) {
                return preserve_journal::preserve(predecessor, clone, family, kind);
            } else if constexpr (std::is_same_v<T, authority::PublicationTransition>) {
                QVT_TRY(publication::reduce(predecessor, clone, family));
                return TransitionEffect::operation_wide(kind);
            } else {
                return std::unexpected(not_reduced(kind));
            }
        },
        transition.value);
    if (!effect) {
        return std::unexpected(std::move(effect).error());
    }
    clone.writer_version = std::string(current_writer_version());
    auto validated = v1::validate_v1_record(clone);
    if (!validated) {
        return std::unexpected(std::move(validated).error());
    }
    return ReducedRecord{std::move(clone), std::move(*effect)};
}

}  // namespace reduce

namespace transition {

model::Result<PreparedV1Rewrite> prepare(const OpenRecordWriteLease& lease, const StoredV1Record& snapshot,
                                         V1Transition transition) {
    if (!lease.covers(snapshot)) {
        return std::unexpected(model::ModelError(model::ErrorCode::MergeRecoveryRequired,
                                                 "v1 transition rejected: mutation lease does not cover the checked record"));
    }
    auto reduced = reduce::apply(snapshot, std::move(transition));
    if (!reduced) {
        return std::unexpected(std::move(reduced).error());
    }
    if (reduced->record.writer_version != current_writer_version()) {
        return std::unexpected(footprint::rejected("transition did not install the current writer version"));
    }
    QVT_TRY(footprint::verify(reduced->effect, snapshot.record, reduced->record));
    return PreparedV1Rewrite{std::move(reduced->record), std::move(reduced->effect), snapshot.source_sha256};
}

}  // namespace transition
}  // namespace qvt::merge::lifecycle
