#pragma once

// The one place an open v1 record changes in memory: a transition, checked against the tokens
// that authorise it and the predecessor it was decided on, applied to a copy, validated and then
// footprint-checked. Nothing here touches the disk, the clock or a repository.

#include <filesystem>
#include <utility>

#include "merge/authority/bound_value.hpp"
#include "merge/authority/transition.hpp"
#include "merge/lifecycle/effect.hpp"
#include "merge_record/store/open_store.hpp"

namespace qvt::merge::lifecycle {

using authority::StoredV1Record;
using authority::V1Transition;

// The held mutation lease, as far as a transition asks it: whether it covers the snapshot.
using merge_record::store::OpenRecordWriteLease;

struct ReducedRecord {
    v1::MergeOperationRecordV1 record;
    TransitionEffect effect;
};

struct PreparedV1Rewrite {
    v1::MergeOperationRecordV1 record;  // validated
    TransitionEffect effect;
    base::Sha256Digest predecessor_sha256{};
    // `transition::prepare` checked the footprint of `record` over that predecessor; a rewrite
    // whose record is changed after that must not claim it.
    bool footprint_checked = false;

    // The form the record store commits: the record, the predecessor's digest, and the effect as
    // the footprint the store carries unknown fields across with. The store checks the footprint
    // before it writes unless prepare checked it over the very predecessor the store is handed.
    [[nodiscard]] merge_record::store::PreparedOpenRewrite into_store_rewrite() &&;
};

namespace reduce {

// Applies the transition to a copy of the snapshot's record: tokens checked against the
// snapshot, the current writer version installed, the result validated.
[[nodiscard]] model::Result<ReducedRecord> apply(const StoredV1Record& predecessor, V1Transition transition);

// Hands back a record the caller is done with: the next `apply` on this thread builds its copy
// over that record's buffers.
void recycle(v1::MergeOperationRecordV1&& done);

// "v1 transition predecessor or authority mismatch" (MergeRecoveryRequired).
[[nodiscard]] model::ModelError mismatch();

// No participant row carries a pending action.
[[nodiscard]] bool no_forward(const v1::MergeOperationRecordV1& record);
// Some participant is failed, or conflicted with an error.
[[nodiscard]] bool has_halt_cause(const v1::MergeOperationRecordV1& record);

}  // namespace reduce

// The participant steps a reverse entry may come with, applied to `clone` as the reducer applies
// them; each answers the member it changed.
namespace participant {

[[nodiscard]] model::Result<std::string> record_outcome(const StoredV1Record& snapshot,
                                                        v1::MergeOperationRecordV1& clone,
                                                        const authority::VerifiedParticipantOutcome& outcome,
                                                        bool must_be_halted);
[[nodiscard]] model::Result<std::string> abandon(const StoredV1Record& snapshot, v1::MergeOperationRecordV1& clone,
                                                 const authority::VerifiedParticipantNotStarted& not_started);

}  // namespace participant

namespace transition {

// Lease coverage, reduction, writer version and footprint, in that order.
[[nodiscard]] model::Result<PreparedV1Rewrite> prepare(const OpenRecordWriteLease& lease, const StoredV1Record& snapshot,
                                                       V1Transition transition);

}  // namespace transition

}  // namespace qvt::merge::lifecycle
