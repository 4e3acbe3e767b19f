/*
 * Sets the common shape of the reducers: each takes the stored snapshot read-only, and a separate
 * clone that it changes in place. Preconditions go through `require` and the record predicates, so
 * a broken one comes back as an error value. Some reducers also return a TransitionEffect that
 * says what they changed; the others report only success or failure.
 */
#pragma once

// What the reducer's families share: the refusal a broken precondition answers, the record
// predicates more than one family states, and each family's reducer, one source per family.
// Every name here is in `detail`, so a family's source finds these before any file-local name of
// the area's other sources when a build compiles them in one batch.

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string>

#include "merge/lifecycle/reduce.hpp"
#include "merge_record/v1/validate_publication.hpp"

namespace qvt::merge::lifecycle::detail {

using OS = v1::OperationState;
using PS = v1::ParticipantState;
using authority::OperationTransition;
using authority::ParticipantTransition;
using authority::RecoveryTransition;
using authority::DriftTransition;
using authority::AcceptanceTransition;

// Every false condition gives the same mismatch error, so joining several tests in one call loses
// nothing in the answer. The result must be passed on, as `install_handoff` does, or the reduction
// would carry on.
inline model::Result<void> require(bool condition) {
    if (!condition) {
        return std::unexpected(reduce::mismatch());
    }
    return {};
}

inline bool no_journal(const v1::MergeOperationRecordV1& record) {
    return !record.pending_rollback && !record.pending_preservation;
}

inline bool state_in(OS state, std::initializer_list<OS> states) { return std::ranges::find(states, state) != states.end(); }

// A row in a state other than these four counts as not integrated.
inline bool integrated(const v1::MergeParticipantRecord& row) {
    return row.state == PS::UpToDate || row.state == PS::FastForwarded || row.state == PS::Merged ||
           row.state == PS::Continued;
}

inline bool selected_all_integrated(const v1::MergeOperationRecordV1& record) {
    // Needed because `all_of` is true for an empty range; without it, a record with no selected
    // targets would count as fully integrated.
    if (record.selected_targets.empty() || record.participants.empty()) {
        return false;
    }
    // Goes by the selected targets, not by the rows: with targets "a" and "b" and a Merged row for
    // "a" alone, the missing "b" makes it false, while rows of unselected members are ignored.
    return std::ranges::all_of(record.selected_targets, [&](const std::string& target) {
        const auto row = record.participants.find(target);
        return row != record.participants.end() && integrated(row->second);
    });
}

// Points into the clone itself, so writes through it change the record being reduced. It is null
// for an unknown member and valid only while that row stays in place.
inline v1::MergeParticipantRecord* clone_row(v1::MergeOperationRecordV1& record, const std::string& member) {
    const auto row = record.participants.find(member);
    return row == record.participants.end() ? nullptr : &row->second;
}

inline model::Result<void> install_handoff(v1::MergeOperationRecordV1& clone, const authority::PublicationHandoffFact& fact) {
    const v1::PreservationPublicationHandoffV1 handoff = fact.to_record();
    // Tested against the clone, so changes made earlier in the same reduction count. A handoff
    // already present is refused even if it equals the new one, and on refusal the clone is left
    // as it was.
    QVT_TRY(require(!clone.preservation_publication_handoff && v1::preservation_handoff_is_compatible(clone, handoff)));
    clone.preservation_publication_handoff = handoff;
    return {};
}

// The families' reducers: each checks its transition against the snapshot and applies it to `clone`.
[[nodiscard]] model::Result<void> reduce_operation(const StoredV1Record& snapshot, v1::MergeOperationRecordV1& clone,
                                                   const OperationTransition& transition);
[[nodiscard]] model::Result<void> reduce_recovery(const StoredV1Record& snapshot, v1::MergeOperationRecordV1& clone,
                                                  const RecoveryTransition& transition);
[[nodiscard]] model::Result<void> reduce_acceptance(const StoredV1Record& snapshot, v1::MergeOperationRecordV1& clone,
                                                    const AcceptanceTransition& transition);
// The returned effect has to match the changes made to the clone: the footprint check refuses a
// record in which other fields changed than those the effect names.
[[nodiscard]] model::Result<TransitionEffect> reduce_drift(const StoredV1Record& snapshot,
                                                           v1::MergeOperationRecordV1& clone,
                                                           const DriftTransition& transition, std::uint8_t kind);
[[nodiscard]] model::Result<TransitionEffect> reduce_participant(const StoredV1Record& snapshot,
                                                                 v1::MergeOperationRecordV1& clone,
                                                                 const ParticipantTransition& transition,
                                                                 std::uint8_t kind);

namespace publication {
[[nodiscard]] model::Result<void> reduce(const StoredV1Record& snapshot, v1::MergeOperationRecordV1& clone,
                                         const authority::PublicationTransition& transition);
}  // namespace publication

namespace journal {
// As with drift and participant transitions, the kind number is passed in beside the transition,
// and an effect is returned.
[[nodiscard]] model::Result<TransitionEffect> rollback(const StoredV1Record& snapshot, v1::MergeOperationRecordV1& clone,
                                                       const authority::RollbackTransition& transition,
                                                       std::uint8_t kind);
}  // namespace journal

namespace preserve_journal {
[[nodiscard]] model::Result<TransitionEffect> preserve(const StoredV1Record& snapshot, v1::MergeOperationRecordV1& clone,
                                                       const authority::PreservationTransition& transition,
                                                       std::uint8_t kind);
}  // namespace preserve_journal

}  // namespace qvt::merge::lifecycle::detail
