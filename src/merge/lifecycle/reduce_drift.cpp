/*
 * Adds, updates or removes drift entries in the clone, for one member or for the operation as a
 * whole. A visit over the transition picks one of two lambdas and hands it the record or clear
 * flag together with the action and phase names its proof must match. The proof is checked against
 * the snapshot before the clone is edited, and the returned effect tells what was touched. Member
 * rows are addressed by identity plus occurrence, operation entries by kind.
 */
#include "merge/lifecycle/detail/reduce_rules.hpp"

// Drift a member or the operation shows, recorded and cleared.

namespace qvt::merge::lifecycle::detail {
namespace {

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

}  // namespace

model::Result<TransitionEffect> reduce_drift(const StoredV1Record& snapshot, v1::MergeOperationRecordV1& clone,
                                             const DriftTransition& transition, std::uint8_t kind) {
    const auto participant_drift = [&](const authority::BoundParticipantDrift& proof, bool record,
                                       std::string_view action, std::string_view phase) -> model::Result<TransitionEffect> {
        const authority::ParticipantDriftPayload& payload = proof.payload();
        // The identity must also match the drift it travels with; otherwise the stored row could
        // not be found again under that identity.
        QVT_TRY(require(proof.matches(snapshot, payload.member_id, action, phase) &&
                        payload.identity.matches(payload.drift)));
        v1::MergeParticipantRecord* row = clone_row(clone, payload.member_id);
        QVT_TRY(require(row != nullptr));
        const auto positions = matching_rows(*row, payload.identity);
        const auto occurrence = payload.identity.occurrence;
        if (record) {
            // Occurrence counts among the matching rows, not the whole list. With matches at
            // positions 1 and 4, occurrence 1 overwrites row 4, occurrence 2 appends a new row,
            // and 3 is refused because it would leave a gap.
            QVT_TRY(require(occurrence <= positions.size()));
            if (occurrence == positions.size()) {
                row->drift.push_back(payload.drift);
            } else {
                row->drift[positions[occurrence]] = payload.drift;
            }
        } else {
            // Strictly less here: an occurrence equal to the match count names no existing row, so
            // there is nothing to clear.
            QVT_TRY(require(occurrence < positions.size()));
            // Erasing moves later matches down by one occurrence, so identities taken before this
            // step may point at a different row afterwards.
            row->drift.erase(row->drift.begin() + static_cast<std::ptrdiff_t>(positions[occurrence]));
        }
        return TransitionEffect::participant_drift(kind, payload.member_id, payload.identity);
    };
    const auto operation_drift = [&](const authority::BoundOperationDrift& proof, bool record,
                                     std::string_view action, std::string_view phase) -> model::Result<TransitionEffect> {
        const v1::OperationDrift& drift = proof.payload();
        QVT_TRY(require(proof.matches(snapshot, "@operation", action, phase)));
        if (record) {
            // Recording keeps one entry per kind: a repeat replaces the message of the first entry
            // of that kind instead of adding another.
            const auto same_kind = std::ranges::find_if(clone.operation_drift,
                                                        [&](const auto& entry) { return entry.kind == drift.kind; });
            if (same_kind != clone.operation_drift.end()) {
                same_kind->message = drift.message;
            } else {
                clone.operation_drift.push_back(drift);
            }
        } else {
            // Clearing searches for an entry equal to the payload, not merely one of the same
            // kind, and is refused if none is found.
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
}  // namespace qvt::merge::lifecycle::detail
