#pragma once

// The one place an open v1 record changes in memory: a transition, checked against the tokens
// that authorise it and the predecessor it was decided on, applied to a copy, validated and then
// footprint-checked. Nothing here touches the disk, the clock or a repository.

#include <filesystem>
#include <utility>

#include "merge/authority/bound_value.hpp"
#include "merge/authority/transition.hpp"
#include "merge/lifecycle/effect.hpp"

namespace qvt::merge::lifecycle {

using authority::StoredV1Record;
using authority::V1Transition;

// What the held mutation lease covers: the canonical workspace root it was taken on.
struct LeaseCoverage {
    std::filesystem::path canonical_root;
    // The snapshot was loaded under this root and its record file lies inside it.
    [[nodiscard]] bool covers(const StoredV1Record& snapshot) const;
};

struct ReducedRecord {
    v1::MergeOperationRecordV1 record;
    TransitionEffect effect;
};

struct PreparedV1Rewrite {
    v1::MergeOperationRecordV1 record;  // validated
    TransitionEffect effect;
    base::Sha256Digest predecessor_sha256{};
};

namespace reduce {

// Applies the transition to a copy of the snapshot's record: tokens checked against the
// snapshot, the current writer version installed, the result validated.
[[nodiscard]] model::Result<ReducedRecord> apply(const StoredV1Record& predecessor, V1Transition transition);

// "v1 transition predecessor or authority mismatch" (MergeRecoveryRequired).
[[nodiscard]] model::ModelError mismatch();

// No participant row carries a pending action.
[[nodiscard]] bool no_forward(const v1::MergeOperationRecordV1& record);
// Some participant is failed, or conflicted with an error.
[[nodiscard]] bool has_halt_cause(const v1::MergeOperationRecordV1& record);

}  // namespace reduce

namespace transition {

// Lease coverage, reduction, writer version and footprint, in that order.
[[nodiscard]] model::Result<PreparedV1Rewrite> prepare(const LeaseCoverage& lease, const StoredV1Record& snapshot,
                                                       V1Transition transition);

}  // namespace transition

}  // namespace qvt::merge::lifecycle
