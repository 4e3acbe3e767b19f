/*
 * Applies one rollback transition to the clone of a record that is RollingBack. The journal holds
 * at most one pending row: a prepared token opens it, and only a verified token of the same kind
 * moves or closes it. Evidence and root metadata rows walk through ordered steps by way of shared
 * templates, while a participant row is opened and closed with nothing in between. Checks read the
 * stored snapshot and changes go to the clone. The returned effect tells whether the transition
 * concerned one member or the whole operation.
 */
#include "merge/lifecycle/detail/reduce_rules.hpp"

namespace qvt::merge::lifecycle::detail {

// The rollback journal: one pending row, opened at its first step, advanced one step at a time
// and closed at its last, each change authorised on the predecessor.
namespace journal {
namespace {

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

// Relies on the enumerators having consecutive values in the order the steps are done, with
// Complete last; a gap would make the cast yield a value that names no step. Complete has no
// successor, which is what makes advance_row refuse a row that is ready to be finished.
std::optional<v1::EvidenceRollbackStepV1> next_evidence_step(v1::EvidenceRollbackStepV1 step) {
    if (step == v1::EvidenceRollbackStepV1::Complete) {
        return std::nullopt;
    }
    return static_cast<v1::EvidenceRollbackStepV1>(static_cast<std::uint8_t>(step) + 1);
}

// The same rule of consecutive values holds for the root steps.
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
    // `opened` is null when the token carries a row of another kind, so it is tested before its
    // next_step is read.
    const auto* opened = std::get_if<Kind>(&token.payload().value);
    // A pending row of whatever kind blocks a new one, so the standing row has to be finished
    // first.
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
    // The kind is looked up in the stored row too: a root metadata token cannot advance an
    // evidence row, or the reverse, because `standing` would be null.
    const auto* standing = row ? std::get_if<Kind>(&row->value) : nullptr;
    const auto* advanced = std::get_if<Kind>(&token.payload().value);
    QVT_TRY(require(standing != nullptr && advanced != nullptr));
    // If the stored next_step has the value 1 and is not Complete, the successor is 2, and a
    // payload carrying 1 or 3 is refused. Steps can be neither repeated nor skipped.
    const auto successor = next(standing->next_step);
    // The phase is the name of the stored step, not of its successor, since the proof is about the
    // step that has just ended.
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
    // The token's payload is not read here; the stored row standing at `complete` and the token's
    // binding decide.
    QVT_TRY(require(standing != nullptr && standing->next_step == complete &&
                    token.matches(snapshot, scope, action, "complete")));
    clone.pending_rollback.reset();
    return {};
}

}  // namespace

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
                // The scope is the member id from the token's own payload, so the token must be
                // bound to the very member whose row it opens.
                QVT_TRY(require(!pred.pending_rollback && opened != nullptr &&
                                token.matches(snapshot, opened->member_id, "begin_participant_rollback", "prepared")));
                clone.pending_rollback = token.payload();
                return TransitionEffect::participant(kind, opened->member_id);
            } else if constexpr (std::is_same_v<T, authority::VerifiedParticipantRollback>) {
                const authority::ParticipantActionPayload& payload = token.payload();
                const auto* standing =
                    pred.pending_rollback ? std::get_if<Row::Participant>(&pred.pending_rollback->value) : nullptr;
                // The payload must name the member of the pending row: with member A pending, a
                // proof for member B is refused even if it matches the snapshot.
                QVT_TRY(require(standing != nullptr && standing->member_id == payload.member_id &&
                                token.matches(snapshot, payload.member_id, "finish_participant_rollback", "completed")));
                // The row is closed and the member's entry replaced in one transition, so no
                // result has the row gone without the payload's row in place. insert_or_assign
                // also adds the entry if the member has none.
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
                // finish_row has already reset the row in the clone, so a refusal here returns
                // with the clone partly changed; it must not be kept after an error.
                QVT_TRY(require(clone.publication.has_value()));
                clone.publication->evidence_rolled_back = true;
            } else if constexpr (std::is_same_v<T, authority::PreparedRootMetadataRollback>) {
                QVT_TRY(begin_row<Row::SelectedRootMetadata>(snapshot, clone, token, "@root",
                                                             "begin_root_metadata_rollback", R::Manifest));
            } else if constexpr (std::is_same_v<T, authority::VerifiedRootMetadataRollbackStep>) {
                QVT_TRY(advance_row<Row::SelectedRootMetadata>(snapshot, clone, token, "@root",
                                                               "advance_root_metadata_rollback", next_root_step));
            } else {
                // This arm takes whatever alternative is left, so a new one needs its own branch
                // above it.
                QVT_TRY(finish_row<Row::SelectedRootMetadata>(snapshot, clone, token, "@root",
                                                              "finish_root_metadata_rollback", R::Complete));
            }
            // Only the evidence and root metadata arms get here; the participant arms have already
            // returned with their member id.
            return TransitionEffect::operation_wide(kind);
        },
        transition.value);
}

}  // namespace journal
}  // namespace qvt::merge::lifecycle::detail
