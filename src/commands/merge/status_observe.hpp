#pragma once

// The live side of an open merge's status: each selected participant's repository read as it is
// now and compared with its row of the record, and the operation drift of the workspace files
// against the recorded baseline. Everything here only reads: no repository, ref or file changes.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "filesystem/filesystem.hpp"
#include "git/git_repository.hpp"
#include "git/merge/merge_types.hpp"
#include "merge_record/status_view.hpp"
#include "merge_record/v1/record.hpp"
#include "model/error.hpp"

namespace qvt::commands::merge {

namespace mv1 = merge_record::v1;

enum class HeadRelation : std::uint8_t { Same = 0, Advanced = 1, Rewound = 2, Diverged = 3, NoHead = 4, Unknown = 5 };

struct MissingObject {
    std::string label;  // "before commit", …, "live HEAD"
    std::string oid;
    friend bool operator==(const MissingObject&, const MissingObject&) = default;
};

// The raw live facts of one participant's repository.
struct ParticipantLiveState {
    git::GitStatus status;
    std::vector<MissingObject> missing_objects;
    std::optional<std::string> branch;
    std::optional<std::string> head;
    std::optional<std::string> target_ref_commit;
    std::optional<git::GitNativeMergeState> native_merge;
    std::optional<std::string> native_merge_error;
    HeadRelation head_relation = HeadRelation::Unknown;
    git::GitRepositoryState repository_state = git::GitRepositoryState::None;
};

struct MergeParticipantObservation {
    std::vector<std::string> live_conflict_paths;
    std::vector<mv1::ParticipantDrift> drift;
    std::vector<mv1::ParticipantDriftKind> continue_blockers;
    bool ready_to_continue = false;
    std::vector<mv1::ParticipantDriftKind> abort_blockers;
    bool ready_to_abort = false;
    std::optional<std::string> live_head;
};

struct MergeStatusViewObservation {
    std::map<std::string, MergeParticipantObservation> participants;  // by target id
    std::vector<mv1::OperationDrift> operation_drift;
};

// The head a participant's repository should be at: its before commit until it has an outcome
// that moved it, its resulting commit after ("merge participant '{}' has no resulting commit").
[[nodiscard]] model::Result<std::string> expected_head(const mv1::MergeParticipantRecord& row);

[[nodiscard]] model::Result<ParticipantLiveState> read_live_participant(const git::GitRepository& git,
                                                                        const std::filesystem::path& repository,
                                                                        std::string_view target_id,
                                                                        const mv1::MergeParticipantRecord& row);

// The pure verdict on live facts: drift rows in their fixed order and the continue and abort
// readiness the row's state allows.
[[nodiscard]] MergeParticipantObservation classify_participant(std::string_view target_id,
                                                               const mv1::MergeParticipantRecord& row,
                                                               const ParticipantLiveState& live);
[[nodiscard]] MergeParticipantObservation missing_repository_observation(std::string_view target_id,
                                                                         const mv1::MergeParticipantRecord& row);

[[nodiscard]] model::Result<MergeParticipantObservation> observe_participant(const git::GitRepository& git,
                                                                             const std::filesystem::path& root,
                                                                             std::string_view target_id,
                                                                             const mv1::MergeParticipantRecord& row);

// Every selected participant observed, and the record's operation drift with what the workspace
// files add to it.
[[nodiscard]] model::Result<MergeStatusViewObservation> observe_status_view(
    const git::GitRepository& git, const filesystem::FileSystem& fs, const std::filesystem::path& root,
    const merge_record::MergeStatusRecordView& view);

}  // namespace qvt::commands::merge
