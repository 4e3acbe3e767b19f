#pragma once

// The forward lane's observer: given the open record and one bound observation request, what the
// live participant repositories show, classified exactly as not started (the action may be
// authorised), completed (a record transition) or ambiguous (the merge enters recovery), or a
// refusal that leaves the record untouched. It only reads repositories, never changes them.
//
// Also the two checks the forward runtime runs outside an observation: a participant action
// re-checked just before its Git mutation, and every sibling's readiness before a `continue`.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "filesystem/filesystem.hpp"
#include "git/git_repository.hpp"
#include "merge/authority/bound_value.hpp"
#include "merge/authority/observation.hpp"
#include "merge_record/v1/record.hpp"
#include "model/attribution.hpp"
#include "model/error.hpp"

namespace qvt::merge::authority::forward {

// The request's kind picks the branch: ParticipantPreparation, ParticipantAction or Recovery;
// any other kind is refused (MergePhaseUnsupported "v1 forward runtime received a non-forward
// observation"). `attribution` reaches the backend's two prepare calls, which take the commit
// signatures from it. `keep_conflict_evidence` is true only when this run itself executed the
// member's action: a conflict found after a restart is recorded without file evidence. The
// participants' repositories are found under the snapshot's canonical root through `fs`.
[[nodiscard]] model::Result<BoundExactObservation> observe_forward(
    const git::GitRepository& git, const filesystem::FileSystem& fs,
    const std::optional<model::OperationAttribution>& attribution, const StoredV1Record& snapshot,
    const BoundObservationRequest& request, bool keep_conflict_evidence);

// The second half of a participant action whose Git mutation was cut short between its two
// halves by a crash. The executor finishes it, under the lease, instead of running the action.
struct ParticipantActionFinish {
    enum class Kind : std::uint8_t {
        // Index and worktree are already exactly `to_commit`'s tree, no merge in progress, while
        // `branch` still points at `from_commit`: move the branch (checked from `from_commit`).
        MoveRef = 0,
        // `branch` already points at the resolution commit `to_commit` (= `from_commit`), the index
        // and worktree are its tree, but the native merge's state files were left behind: clear them.
        ClearMergeState = 1,
    };
    Kind kind = Kind::MoveRef;
    std::string branch;
    std::string from_commit;
    std::string to_commit;
    friend bool operator==(const ParticipantActionFinish&, const ParticipantActionFinish&) = default;
};

// Run immediately before a participant's Git mutation: the row's persisted action must still be
// `action` field by field and its repository still exactly at the action's retry point (nothing
// to finish: run the action) or at the half-step that action was taking (the finish to run
// instead); anything else is MergeRecoveryRequired with the member named.
[[nodiscard]] model::Result<std::optional<ParticipantActionFinish>> verify_participant_action(const git::GitRepository& git,
                                                            const filesystem::FileSystem& fs,
                                                            const StoredV1Record& snapshot,
                                                            std::string_view member_id,
                                                            const merge_record::v1::PendingMergeAction& action);

// Once per `continue` run, before its first preparation: every selected participant other than
// `member_id`, in selection order, must be ready to continue; the first that is not is refused
// (MergeDrift "participant is not ready to continue; blockers: [...]", with the member named).
[[nodiscard]] model::Result<void> preflight_continue_siblings(const git::GitRepository& git,
                                                              const filesystem::FileSystem& fs,
                                                              const StoredV1Record& snapshot,
                                                              std::string_view member_id);

}  // namespace qvt::merge::authority::forward
