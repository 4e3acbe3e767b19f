#pragma once

// One participant's repository read as it is now and compared with its row of the merge record:
// the raw live facts, the drift rows they give and the continue and abort readiness the row's
// state allows. Everything here only reads: no repository, ref or file changes.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "checked/volume_ways.hpp"
#include "filesystem/filesystem.hpp"
#include "git/git_reader.hpp"
#include "git/merge/merge_types.hpp"
#include "merge_record/v1/record.hpp"
#include "model/error.hpp"

namespace qvt::merge::authority::way_back {
// The merge command that goes on (way_back.hpp).
enum class Command : std::uint8_t;
}  // namespace qvt::merge::authority::way_back

namespace qvt::merge::authority::observe {

namespace mv1 = merge_record::v1;

enum class HeadRelation : std::uint8_t { Same = 0, Advanced = 1, Rewound = 2, Diverged = 3, NoHead = 4, Unknown = 5 };

struct MissingObject {
    std::string label;  // "before commit", …, "live HEAD"
    std::string oid;
    friend bool operator==(const MissingObject&, const MissingObject&) = default;
};

// An index entry whose mark hides its file's state from git's own status: assume-unchanged or
// skip-worktree, or added with its content not staged (intent-to-add).
struct FlaggedEntry {
    std::string path;
    bool intent_to_add = false;
    bool assume_unchanged = false;
    bool skip_worktree = false;
    friend bool operator==(const FlaggedEntry&, const FlaggedEntry&) = default;
};

// The index entries of the repository at `path` marked so that git's status hides their files.
[[nodiscard]] model::Result<std::vector<FlaggedEntry>> flagged_entries(const git::GitReader& git,
                                                                       const std::string& path);

// The raw live facts of one participant's repository.
struct ParticipantLiveState {
    git::GitStatus status;
    // Entries whose changes the status cannot show: the member is not clean while any is there.
    std::vector<FlaggedEntry> flagged;
    std::vector<MissingObject> missing_objects;
    std::optional<std::string> branch;
    std::optional<std::string> head;
    std::optional<std::string> target_ref_commit;
    std::optional<git::GitNativeMergeState> native_merge;
    std::optional<std::string> native_merge_error;
    HeadRelation head_relation = HeadRelation::Unknown;
    git::GitRepositoryState repository_state = git::GitRepositoryState::None;
    // From a settled read of a merge stopped in conflict: its conflicted files as it wrote them.
    std::optional<git::GitMergeConflictSnapshot> written_conflict;
};

// How the live repository relates to a row's pending action, in wire order.
enum class PendingReconciliationOutcome : std::uint8_t { RetryPoint = 0, ExpectedConflict = 1, CompletedExactly = 2, Ambiguous = 3 };

struct PendingActionObservation {
    std::optional<std::string> message;
    mv1::PendingMergeActionKind kind = mv1::PendingMergeActionKind::VerifyUpToDate;
    PendingReconciliationOutcome outcome = PendingReconciliationOutcome::Ambiguous;
    friend bool operator==(const PendingActionObservation&, const PendingActionObservation&) = default;
};

struct MergeParticipantObservation {
    std::vector<std::string> live_conflict_paths;
    std::vector<mv1::ParticipantDrift> drift;
    std::vector<mv1::ParticipantDriftKind> continue_blockers;
    bool ready_to_continue = false;
    std::vector<mv1::ParticipantDriftKind> abort_blockers;
    bool ready_to_abort = false;
    std::optional<std::string> live_head;
    // A conflicted row without drift whose native merge index and worktree are exactly the
    // recorded conflict (aborting would overwrite nothing else).
    bool recorded_conflict_intact = false;
    std::optional<PendingActionObservation> pending_action;  // exactly when the row has one
};

// A Git error about one participant's repository, tagged with the target id and the row's path
// (the message unchanged) unless it already names a member.
[[nodiscard]] model::ModelError tag_participant_error(model::ModelError error, std::string_view target_id,
                                                      const mv1::MergeParticipantRecord& row);
template <typename T>
[[nodiscard]] model::Result<T> tag_participant_read(model::Result<T> read, std::string_view target_id,
                                                    const mv1::MergeParticipantRecord& row) {
    if (!read) {
        return std::unexpected(tag_participant_error(std::move(read).error(), target_id, row));
    }
    return read;
}

// The head a participant's repository should be at: its before commit until it has an outcome
// that moved it, its resulting commit after ("merge participant '{}' has no resulting commit").
[[nodiscard]] model::Result<std::string> expected_head(const mv1::MergeParticipantRecord& row);

// One drift row: the participant and its path named in the message, the expected and live
// branch, head and merge head beside it.
[[nodiscard]] mv1::ParticipantDrift participant_drift(mv1::ParticipantDriftKind kind, std::string_view target_id,
                                                      const mv1::MergeParticipantRecord& row,
                                                      const ParticipantLiveState& live, std::string_view detail);

// With `settled`, HEAD, the native operation state and the status are taken from that read of
// the repository instead of read again; the caller answers for nothing having changed them since.
[[nodiscard]] model::Result<ParticipantLiveState> read_live_participant(const git::GitReader& git,
                                                                        const std::filesystem::path& repository,
                                                                        std::string_view target_id,
                                                                        const mv1::MergeParticipantRecord& row,
                                                                        const git::GitSettledRead* settled = nullptr);

// The pure verdict on live facts: drift rows in their fixed order and the continue and abort
// readiness the row's state allows.
[[nodiscard]] MergeParticipantObservation classify_participant(std::string_view target_id,
                                                               const mv1::MergeParticipantRecord& row,
                                                               const ParticipantLiveState& live);
// `volume` is where the abort it names runs.
[[nodiscard]] MergeParticipantObservation missing_repository_observation(std::string_view target_id,
                                                                         const mv1::MergeParticipantRecord& row,
                                                                         const checked::AbortVolume& volume = {});

// Whether `repository` is a directory Git opens as a repository; an error of Git's answer is
// tagged with the participant.
[[nodiscard]] model::Result<bool> participant_repository_present(const git::GitReader& git,
                                                                 const filesystem::FileSystem& fs,
                                                                 const std::filesystem::path& repository,
                                                                 std::string_view target_id,
                                                                 const mv1::MergeParticipantRecord& row);

// The participant's repository found under `root` (its path checked), read and classified; a row
// with a pending action carries that action's reconciliation. Each drift row's way ends with every
// merge command that goes on, or with `only` where just that one does (an abort under way).
[[nodiscard]] model::Result<MergeParticipantObservation> observe_participant(
    const git::GitReader& git, const filesystem::FileSystem& fs, const std::filesystem::path& root,
    std::string_view target_id, const mv1::MergeParticipantRecord& row,
    std::optional<way_back::Command> only = std::nullopt);

}  // namespace qvt::merge::authority::observe
