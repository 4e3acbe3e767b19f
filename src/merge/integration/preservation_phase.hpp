#pragma once

// The judge of one journalled preservation row against the live repositories: exactly before the
// row's current phase (not started), exactly after it (completed, with the proof of the next
// transition), or neither (ambiguous, with the proof that enters recovery). It never changes a
// repository or a file and never guesses.
//
// A root with a publication handoff walks its managed objects through their own phases around the
// stash and the reset; those are judged by the checked root step observer against the root's
// preservation spec.

#include <filesystem>
#include <optional>
#include <vector>

#include "filesystem/filesystem.hpp"
#include "git/git_reader.hpp"
#include "merge/authority/observation.hpp"
#include "merge/integration/preservation_owners.hpp"

namespace qvt::merge::integration::preserve_phase {

namespace v1 = merge_record::v1;
using authority::ExactObservationFact;
using authority::StoredV1Record;
using preserve::V1PreservationOwnerPlan;

struct PhaseServices {
    const git::GitReader* git = nullptr;
    const filesystem::FileSystem* fs = nullptr;
    // What this command read of the owners' repositories since it last changed one; may be null.
    preserve::OwnerReads* reads = nullptr;
};

// Whether the owner's uncommitted work is kept (a recorded stash no longer pending, a no-op
// marker) or there is none.
// Where it had to look at the checkout, `seen` (if given) holds what it saw from the plan's head.
[[nodiscard]] model::Result<bool> stash_complete(const PhaseServices& services, const v1::MergeOperationRecordV1& record,
                                                 const V1PreservationOwnerPlan& plan,
                                                 std::optional<git::GitPreservationImage>* seen = nullptr);
// Whether the owner's branch stands back at the merge result with nothing of the user's left in
// its checkout, or the reset is recorded.
[[nodiscard]] model::Result<bool> reset_complete(const PhaseServices& services, const v1::MergeOperationRecordV1& record,
                                                 const V1PreservationOwnerPlan& plan);

// HEAD attached to the plan's branch at `commit`, the branch at `commit`, no operation in progress.
[[nodiscard]] model::Result<bool> exact_attached_head(const git::GitReader& git,
                                                      const V1PreservationOwnerPlan& plan, const std::string& commit);

// The evidence row a completed stash creation leaves: the owner's row with the native stash's
// identity. Refused unless exactly one native stash of the merge matches the row.
[[nodiscard]] model::Result<v1::PreservationEvidence> stash_evidence(const git::GitReader& git,
                                                                     const v1::MergeOperationRecordV1& record,
                                                                     const V1PreservationOwnerPlan& plan,
                                                                     const v1::PendingPreservationActionV1& row);

// The fact for `row`, whose owner is `plan`; the prefix proof is taken over.
[[nodiscard]] model::Result<ExactObservationFact> observe_pending(const PhaseServices& services,
                                                                  const StoredV1Record& snapshot,
                                                                  const std::vector<V1PreservationOwnerPlan>& plans,
                                                                  const V1PreservationOwnerPlan& plan,
                                                                  const v1::PendingPreservationActionV1& row,
                                                                  authority::VerifiedPreservationCursorPrefix prefix);

}  // namespace qvt::merge::integration::preserve_phase
