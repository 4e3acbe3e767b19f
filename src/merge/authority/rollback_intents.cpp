/*
 * Works out where a rollback stands from the checked record and turns the next step into an issued
 * token or proof. The position comes from the pending rollback row when there is one and otherwise
 * from the rollback cursor. From that position follow the targets already aborted or rolled back
 * that the caller can expect to find finished. The intent builders pair a first pending row with a
 * token for it, while the last two functions issue proofs that a member needs no mutation or that
 * the rollback has run out of steps. Failures come back as errors in the result, and the record is
 * only read.
 */
#include "merge/authority/rollback_intents.hpp"

#include <algorithm>

#include "merge_record/v1/validate_journal.hpp"

namespace qvt::merge::authority {
namespace {

using Cursor = v1::RollbackCursor;
using Position = RollbackAggregatePosition;
using PendingRow = v1::PendingRollbackActionV1;
using PS = v1::ParticipantState;

// Shared by the three intent builders, which differ only in token type, scope, action and first
// pending row. The state word "prepared" is the same for all of them, and an error from issuing is
// passed on unchanged.
template <typename Token>
model::Result<RollbackObservation> rollback_intent(const StoredV1Record& snapshot, std::string scope,
                                                   std::string action, PendingRow row) {
    auto token = Token::issue(AuthorityIssuer(snapshot), std::move(scope), std::move(action), "prepared", std::move(row));
    if (!token) {
        return std::unexpected(std::move(token).error());
    }
    return RollbackObservation{std::move(*token)};
}

// The row of `target` when it is already aborted or rolled back.
const v1::MergeParticipantRecord* done_row(const v1::MergeOperationRecordV1& record, const std::string& target) {
    // A target without a participant row gives null just like one in any other state, so callers
    // of this helper cannot tell the two apart.
    const auto row = record.participants.find(target);
    if (row == record.participants.end() || (row->second.state != PS::Aborted && row->second.state != PS::RolledBack)) {
        return nullptr;
    }
    return &row->second;
}

// The done targets after `member`, walking from the last target backwards.
std::vector<rollback_prefix::CompletedRow> done_behind(const v1::MergeOperationRecordV1& record,
                                                       const std::string& member) {
    // With targets a, b, c, d, member b, and c and d done, the result is d, c. The member itself
    // is never included. A target that is not done is skipped and does not end the walk, so with
    // only d done the result is d.
    std::vector<rollback_prefix::CompletedRow> done;
    done.reserve(record.selected_targets.size());
    for (auto target = record.selected_targets.rbegin(); target != record.selected_targets.rend(); ++target) {
        if (*target == member) {
            break;
        }
        if (const v1::MergeParticipantRecord* row = done_row(record, *target)) {
            // Both pointers refer into the record, so the rows are valid only while the record
            // lives and these containers stay unchanged.
            done.push_back({&*target, row});
        }
    }
    return done;
}

// Covers the whole selection in its forward order, unlike the walk above: with targets a, b, c and
// only b not done, the result is a, c.
std::vector<rollback_prefix::CompletedRow> done_in_order(const v1::MergeOperationRecordV1& record) {
    std::vector<rollback_prefix::CompletedRow> done;
    done.reserve(record.selected_targets.size());
    for (const std::string& target : record.selected_targets) {
        if (const v1::MergeParticipantRecord* row = done_row(record, target)) {
            done.push_back({&target, row});
        }
    }
    return done;
}

}  // namespace

namespace rollback {

// On success the pointer is never null and refers into the record, so it must not outlive it. An
// absent row is reported as an unreadable record.
model::Result<const v1::MergeParticipantRecord*> participant(const v1::MergeOperationRecordV1& record,
                                                             const std::string& member_id) {
    const auto row = record.participants.find(member_id);
    if (row == record.participants.end()) {
        return std::unexpected(model::ModelError(model::ErrorCode::MergeRecordUnreadable,
                                                 "rollback participant '" + member_id + "' is missing"));
    }
    return &row->second;
}

model::ModelError member_error(const std::string& member_id, const std::string& member_path, std::string_view message) {
    return model::ModelError(model::ErrorCode::MergeRecoveryRequired, std::string(message))
        .with_member(member_id, member_path);
}

// The terminal state travels in the pending row beside the kind, so the row itself names the state
// the member is to end in.
model::Result<RollbackObservation> participant_intent(const StoredV1Record& snapshot, const std::string& member_id,
                                                      v1::ParticipantRollbackKindV1 kind,
                                                      v1::ParticipantState terminal_state) {
    return rollback_intent<PreparedParticipantRollback>(snapshot, member_id, "begin_participant_rollback",
                                                        PendingRow{PendingRow::Participant{member_id, kind, terminal_state}});
}

// The row starts at the evidence commit step, the same step that position reports for an evidence
// rollback not yet begun.
model::Result<RollbackObservation> evidence_intent(const StoredV1Record& snapshot) {
    return rollback_intent<PreparedEvidenceRollback>(
        snapshot, "@publication", "begin_evidence_rollback",
        PendingRow{PendingRow::PublicationEvidence{v1::EvidenceRollbackStepV1::EvidenceCommit}});
}

// The row starts at the manifest step. Once it is the record's pending row, position reports its
// next step instead of the finished form used before the rollback begins.
model::Result<RollbackObservation> root_intent(const StoredV1Record& snapshot) {
    return rollback_intent<PreparedRootMetadataRollback>(
        snapshot, "@root", "begin_root_metadata_rollback",
        PendingRow{PendingRow::SelectedRootMetadata{v1::RootMetadataRollbackStepV1::Manifest}});
}

// The origin state is fixed to rolling back, so this suits only a record in that phase. If the
// proof cannot be issued, the caller gets that error and no ambiguous fact.
model::Result<ExactObservationFact> ambiguity(const StoredV1Record& snapshot) {
    auto origin = RecoveryEntryProof::issue(AuthorityIssuer(snapshot), "@operation", "enter_recovery", "ambiguous",
                                            v1::RecoveryOriginStateV1::RollingBack);
    if (!origin) {
        return std::unexpected(std::move(origin).error());
    }
    return ExactObservationFact{ExactObservationFact::Ambiguous{std::move(*origin), {}}};
}

}  // namespace rollback

namespace rollback_prefix {

RollbackAggregatePosition position(const v1::MergeOperationRecordV1& record) {
    Position position;
    // A pending row takes precedence: it holds the step actually reached, whereas the cursor is
    // consulted only when no action is under way.
    if (record.pending_rollback) {
        std::visit(
            [&](const auto& row) {
                using T = std::decay_t<decltype(row)>;
                if constexpr (std::is_same_v<T, PendingRow::PublicationEvidence>) {
                    position.kind = Position::Kind::EvidencePending;
                    position.evidence_step = row.next_step;
                } else if constexpr (std::is_same_v<T, PendingRow::SelectedRootMetadata>) {
                    position.kind = Position::Kind::SelectedRootMetadataPending;
                    position.root_step = row.next_step;
                } else {
                    // This branch takes every remaining row type, so a new one without a member id
                    // and an action would fail to compile here.
                    position.kind = Position::Kind::ParticipantPending;
                    position.member_id = row.member_id;
                    position.participant_kind = row.action;
                }
            },
            record.pending_rollback->value);
        return position;
    }
    const Cursor cursor = v1::rollback_cursor(record);
    std::visit(
        [&](const auto& next) {
            using T = std::decay_t<decltype(next)>;
            if constexpr (std::is_same_v<T, Cursor::EvidenceRollback>) {
                position.kind = Position::Kind::EvidencePending;
                position.evidence_step = v1::EvidenceRollbackStepV1::EvidenceCommit;
            } else if constexpr (std::is_same_v<T, Cursor::ParticipantRollback>) {
                // No participant kind is set here because nothing has begun; the member named is
                // the next one to roll back.
                position.kind = Position::Kind::BetweenParticipants;
                position.member_id = next.member_id;
            } else if constexpr (std::is_same_v<T, Cursor::NoMutationAbort>) {
                position.kind = Position::Kind::NoMutationParticipant;
                position.member_id = next.member_id;
            } else if constexpr (std::is_same_v<T, Cursor::RootMetadataRollback>) {
                // Not begun: the metadata is checked at its finished form.
                position.kind = Position::Kind::SelectedRootMetadataPending;
                position.root_step = v1::RootMetadataRollbackStepV1::Complete;
            } else {
                // Any cursor alternative not handled above ends up here, so a new one needs its
                // own branch to avoid being read as exhaustion.
                position.kind = Position::Kind::Exhaustion;
            }
        },
        cursor.value);
    return position;
}

// Recovery needs a pending row and never falls back to the cursor. The row is copied whole into
// the position, so completed_rows can later read the member from it.
model::Result<RollbackAggregatePosition> recovery_position(const v1::MergeOperationRecordV1& record) {
    if (!record.pending_rollback) {
        return std::unexpected(model::ModelError(model::ErrorCode::RecoveryEvidenceMismatch,
                                                 "rollback recovery has no exact pending action"));
    }
    Position position;
    position.kind = Position::Kind::RecoveryPending;
    position.recovery_row = *record.pending_rollback;
    return position;
}

// The order of the result depends on the position: reverse selection order while participants are
// being handled, forward order once the root metadata or exhaustion is reached. Evidence positions
// yield nothing, as no participant is counted as done at that stage.
std::vector<CompletedRow> completed_rows(const v1::MergeOperationRecordV1& record,
                                         const RollbackAggregatePosition& position) {
    switch (position.kind) {
        case Position::Kind::ReverseEntry:
        case Position::Kind::EvidencePending:
            return {};
        case Position::Kind::BetweenParticipants:
        case Position::Kind::ParticipantPending:
        case Position::Kind::NoMutationParticipant:
            return done_behind(record, position.member_id);
        case Position::Kind::SelectedRootMetadataPending:
        case Position::Kind::Exhaustion:
            return done_in_order(record);
        case Position::Kind::RecoveryPending:
            break;
    }
    // Only a recovery position gets this far. Its row is sorted by the same rule as the ordinary
    // kinds: a participant gives the targets after it, root metadata gives all done targets, and
    // publication evidence gives none.
    if (!position.recovery_row) {
        return {};
    }
    if (const auto* participant = std::get_if<PendingRow::Participant>(&position.recovery_row->value)) {
        return done_behind(record, participant->member_id);
    }
    if (std::holds_alternative<PendingRow::SelectedRootMetadata>(position.recovery_row->value)) {
        return done_in_order(record);
    }
    return {};
}

// Copies the names out, so unlike the rows the result does not depend on the record's lifetime.
std::vector<std::string> completed_prefix(const v1::MergeOperationRecordV1& record,
                                          const RollbackAggregatePosition& position) {
    const std::vector<CompletedRow> rows = completed_rows(record, position);
    std::vector<std::string> done;
    done.reserve(rows.size());
    for (const CompletedRow& row : rows) {
        done.push_back(*row.target);
    }
    return done;
}

}  // namespace rollback_prefix

namespace observe {

// The member comes from the cursor alone, never from the caller, so the proof cannot be issued for
// a different participant.
model::Result<VerifiedNoMutationAbort> no_mutation_abort(const StoredV1Record& snapshot) {
    const Cursor cursor = v1::rollback_cursor(snapshot.record);
    const auto* untouched = std::get_if<Cursor::NoMutationAbort>(&cursor.value);
    if (untouched == nullptr) {
        return std::unexpected(authority_error("rollback cursor does not identify a no-mutation participant"));
    }
    return VerifiedNoMutationAbort::issue(AuthorityIssuer(snapshot), untouched->member_id);
}

model::Result<VerifiedRollbackExhausted> rollback_exhausted(const StoredV1Record& snapshot,
                                                            VerifiedRollbackPrefix prefix,
                                                            const SelectedRootBaselineObserver& selected_root) {
    // The prefix proof is moved in and ends with this call, whether it succeeds or fails.
    const VerifiedRollbackPrefix consumed = std::move(prefix);
    // Checked before the cursor and the observer, so a proof that does not match this snapshot
    // fails without the selected root being observed.
    if (!consumed.matches(snapshot)) {
        return std::unexpected(authority_error("rollback exhaustion lacks its exact aggregate prefix proof"));
    }
    const Cursor cursor = v1::rollback_cursor(snapshot.record);
    RollbackExhaustedPayload payload;
    // A cursor still at root metadata also counts as exhausted, provided the baseline can be
    // observed; its two digests then go into the payload. With an exhausted cursor the observer is
    // not called and the digests keep their defaults.
    if (std::holds_alternative<Cursor::RootMetadataRollback>(cursor.value)) {
        auto baseline = selected_root();
        if (!baseline) {
            return std::unexpected(std::move(baseline).error());
        }
        payload.selected_root_manifest_sha256 = std::move(baseline->manifest_sha256);
        payload.selected_root_lock_sha256 = std::move(baseline->lock_sha256);
    } else if (!std::holds_alternative<Cursor::Exhausted>(cursor.value)) {
        return std::unexpected(authority_error("rollback cursor is not complete"));
    }
    return VerifiedRollbackExhausted::issue(AuthorityIssuer(snapshot), "@operation", "rollback_exhausted",
                                            "cursor_verified", std::move(payload));
}

}  // namespace observe

}  // namespace qvt::merge::authority
