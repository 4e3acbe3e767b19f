#pragma once

// The preservation cursor's decisions for one owner, and the phase arithmetic the cursor and the
// reverse executor share. Whether an owner's backup or no-op markers are already durable; the
// record-bound authority to begin a backup ref or a branch reset, or to record that the owner
// needed no stash or no reset; the cursor prefix those rest on. Reading only: the record, the
// repositories and the journal stay as observed.
//
// Two plan fields are read by meaning: the reset restores the owner's branch to the plan's
// `protected_commit` (the merge result), and the backup ref keeps its `rollback_anchor` (the
// user's own last commit when they committed on top of the merge).

#include <optional>
#include <string>
#include <vector>

#include "checked/root/preservation_steps.hpp"
#include "merge/authority/observation.hpp"
#include "merge/integration/preservation_owners.hpp"

namespace qvt::merge::integration::preserve_cursor {

namespace v1 = merge_record::v1;
using authority::ExactObservationFact;
using authority::StoredV1Record;
using preserve::V1PreservationOwnerPlan;

// Backed up when the evidence holds a backup ref or a no-op marker, or there is nothing to keep.
[[nodiscard]] model::Result<bool> backup_complete(const v1::MergeOperationRecordV1& record,
                                                  const V1PreservationOwnerPlan& plan);
[[nodiscard]] model::Result<bool> artifact_noop_needed(const v1::MergeOperationRecordV1& record,
                                                       const V1PreservationOwnerPlan& plan);
[[nodiscard]] model::Result<bool> reset_noop_needed(const v1::MergeOperationRecordV1& record,
                                                    const V1PreservationOwnerPlan& plan);

// The owner's evidence row (or an empty one) with the requested markers added; markers already
// present are kept.
[[nodiscard]] model::Result<v1::PreservationEvidence> marker_row(const v1::MergeOperationRecordV1& record,
                                                                 const V1PreservationOwnerPlan& plan, bool noop,
                                                                 bool reset);

[[nodiscard]] model::Result<authority::VerifiedPreservationCursorPrefix> issue_prefix(
    const StoredV1Record& snapshot, const V1PreservationOwnerPlan& plan, authority::PreservationCursorPosition position);

[[nodiscard]] model::Result<ExactObservationFact> backup_intent(const StoredV1Record& snapshot,
                                                                const V1PreservationOwnerPlan& plan);
// Refused without a recorded backup commit: the reset may only move a branch whose work is kept.
[[nodiscard]] model::Result<ExactObservationFact> reset_intent(const StoredV1Record& snapshot,
                                                               const V1PreservationOwnerPlan& plan);
[[nodiscard]] model::Result<ExactObservationFact> artifact_noop_intent(const StoredV1Record& snapshot,
                                                                       const V1PreservationOwnerPlan& plan);
[[nodiscard]] model::Result<ExactObservationFact> reset_noop_intent(const StoredV1Record& snapshot,
                                                                    const V1PreservationOwnerPlan& plan);

// An owner may not begin new work once a later owner already holds evidence.
[[nodiscard]] model::Result<void> reject_later_durable_owner(const v1::MergeOperationRecordV1& record,
                                                             const std::vector<V1PreservationOwnerPlan>& plans,
                                                             std::size_t index);

// --- phase steps ---------------------------------------------------------------------------------

// The successor phase; the long sequence only for an owner with a root publication candidate.
[[nodiscard]] model::Result<v1::PreservationStashPhaseV1> next_stash_phase(v1::PreservationStashPhaseV1 phase,
                                                                     bool root_candidate);
// The pre-image digest the stash creation must match, up to and including create_stash.
[[nodiscard]] std::optional<std::string> stash_guard(v1::PreservationStashPhaseV1 phase,
                                                     const std::string& preimage_sha256);
[[nodiscard]] model::Result<v1::PendingPreservationActionV1> with_reset_phase(
    const v1::PendingPreservationActionV1& row, v1::PreservationRefResetPhaseV1 phase);
[[nodiscard]] model::Result<v1::PendingPreservationActionV1> with_stash_phase(
    const v1::PendingPreservationActionV1& row, v1::PreservationStashPhaseV1 phase, std::optional<std::string> stash_id,
    std::optional<std::string> stash_object_id);
// The root's Git step of a phase. A stash normalizes the managed objects from the handoff form to
// the clean form of the commit it stands on, stashes, and restores them; a reset prepares them the
// same way, moves the branch, and restores them on the merge result. `preservation_id` names the
// stash. The bundle and complete phases have no Git step.
[[nodiscard]] model::Result<checked::root::GitRootPreservationStep> stash_step(v1::PreservationStashPhaseV1 phase,
                                                                               const std::string& preservation_id);
[[nodiscard]] model::Result<checked::root::GitRootPreservationStep> reset_step(v1::PreservationRefResetPhaseV1 phase);
// 40 characters: SHA-1; 64: SHA-256.
[[nodiscard]] model::Result<v1::GitObjectIdV1> evidence_oid(const std::string& text);

}  // namespace qvt::merge::integration::preserve_cursor
