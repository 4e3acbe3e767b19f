#pragma once

// Where a participant's live repository stands against its journalled merge action: still at
// the point the action can be run (again), at the exact native conflict a true merge was expected
// to stop at, at the exact result of the completed action, or at none of these. Nothing is
// repaired here; every state that is not one of the exact ones is ambiguous, with its drift.
//
// Two crashes inside one Git mutation leave a state that is exact but not finished: a checkout
// that landed before its branch moved (fast-forward or merge commit), and a resolution commit
// whose branch moved before the native merge's state files were cleared. Both name the half-step
// left, which the executor finishes under the lease when the pending action is exactly that step.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "filesystem/filesystem.hpp"
#include "git/git_reader.hpp"
#include "merge/authority/participant_live.hpp"
#include "merge/authority/way_back.hpp"
#include "merge_record/v1/record.hpp"
#include "model/error.hpp"

namespace qvt::merge::authority::pending {

namespace mv1 = merge_record::v1;

// The second half of a participant action cut short between its two halves.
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

struct PendingActionReconciliation {
    // The repository is exactly before the action (or at the half-step `finish` the action was
    // taking): the action can be run.
    struct RetryPoint {
        std::optional<ParticipantActionFinish> finish;
    };
    // The true merge stopped exactly at its expected native conflict.
    struct ExpectedConflict {
        std::vector<std::string> conflict_paths;
        // The conflict's snapshot, or why none could be taken, read with the check that found it.
        model::Result<git::GitMergeConflictSnapshot> snapshot;
    };
    // The action's result is exactly in place at `commit` (once `finish`, when present, is done).
    struct CompletedExactly {
        std::string commit;
        std::optional<ParticipantActionFinish> finish;
    };
    struct Ambiguous {
        std::string message;
        std::vector<mv1::ParticipantDrift> drift;
        // What differs between the row and the live repository, and the commands that put the
        // repository back where the action starts, each run as written; none where the repository
        // could not be read.
        std::string differs;
        std::optional<way_back::Way> way;
    };
    std::variant<RetryPoint, ExpectedConflict, CompletedExactly, Ambiguous> value;

    [[nodiscard]] observe::PendingReconciliationOutcome outcome() const;
    // The half-step left to finish, for a retry point or a completed action.
    [[nodiscard]] const std::optional<ParticipantActionFinish>* finish() const;
};

// An ambiguous state as the user is told it when `command` refused it: what was found, what
// differs, then, where they are known, the commands that put the repository back where its action
// starts and the merge command that goes on from there.
[[nodiscard]] inline std::string ambiguity_detail(const PendingActionReconciliation::Ambiguous& ambiguous,
                                                  way_back::Command command) {
    if (!ambiguous.way) return ambiguous.message;
    return ambiguous.message + "; " + ambiguous.differs + "; " + ambiguous.way->towards(command).text();
}

// The commands that go on from a conflict resolution committed in a member without losing it.
inline constexpr std::string_view kCommittedResolutionWayOut =
    "`qvt merge --abort --preserve` keeps it under a backup ref, `qvt merge --continue` finishes the merge";

// Why a plain abort refuses a member whose conflict resolution is committed as `commit`, and the
// commands that go on.
[[nodiscard]] inline std::string committed_resolution_would_be_lost(std::string_view commit) {
    return "the conflict resolution committed as " + std::string(commit) + " would be discarded; " +
           std::string(kCommittedResolutionWayOut);
}

inline constexpr std::string_view kPendingRepositoryMissing = "recorded participant repository is missing";
inline constexpr std::string_view kNoPendingAction = "participant has no pending action to reconcile";
inline constexpr std::string_view kNoPendingRecoveryPoint =
    "live repository does not exactly match a pending-action recovery point";

// Finds the participant's repository under `root` (its path checked) and reads it; a missing
// repository is ambiguous, not an error. Fails only on a path refusal, a Git read error of the
// live read, an error of `is_repository` and an error of matching the prepared commit.
// `settled`, when given, is passed on to `read_live_participant`.
[[nodiscard]] model::Result<PendingActionReconciliation> reconcile_pending_action(
    const git::GitReader& git, const filesystem::FileSystem& fs, const std::filesystem::path& root,
    std::string_view target_id, const mv1::MergeParticipantRecord& row, const git::GitSettledRead* settled = nullptr);

// The same against a live state already read from `repository`; `fs` reads what an ambiguous
// state's way back names (lock files, untracked files).
[[nodiscard]] model::Result<PendingActionReconciliation> reconcile_pending_action_from_live(
    const git::GitReader& git, const filesystem::FileSystem& fs, const std::filesystem::path& repository,
    std::string_view target_id, const mv1::MergeParticipantRecord& row, const observe::ParticipantLiveState& live);

// The observation of a row with a pending action adjusted by its reconciliation: the exact states
// clear the drift they explain and set readiness; an ambiguous one adds its drift and blocks both.
[[nodiscard]] model::Result<void> apply_pending_observation(const mv1::MergeParticipantRecord& row,
                                                        const PendingActionReconciliation& reconciliation,
                                                        observe::MergeParticipantObservation& observation);

}  // namespace qvt::merge::authority::pending
