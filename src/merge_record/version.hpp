#pragma once

// Which record version a merge's semantics need, decided before its first record is written.
// Only version 1 is writable; the semantics of later waves are refused.

#include <cstdint>
#include <variant>

#include "model/error.hpp"

namespace qvt::merge_record {

struct V1Semantics {
    bool no_ff = false;  // the execution mode is `no_ff`
};
struct BranchLifecycleSemantics {};
struct SnapshotSourceSemantics {};
struct PartialCompositionSemantics {};

using RequestedMergeSemantics =
    std::variant<V1Semantics, BranchLifecycleSemantics, SnapshotSourceSemantics, PartialCompositionSemantics>;

// 1, or UnsupportedRecordVersion "the requested merge semantics require {wave}; use a compatible
// newer QVT".
[[nodiscard]] model::Result<std::uint32_t> select_record_version(const RequestedMergeSemantics& semantics);

}  // namespace qvt::merge_record
