#pragma once

// Merge planning: everything a merge start freezes before anything is written. The baseline
// (the exact manifest and lock texts with their digests, the root's checkout), then one
// participant plan per selected target, members in manifest order and the root last, each with
// the commits it starts from and merges in and what the merge will do there. Every target that
// cannot start a coordinated merge is refused with a message naming it. Planning only reads: no
// file is written and no repository changes.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "filesystem/filesystem.hpp"
#include "git/git_reader.hpp"
#include "merge_record/v1/baseline.hpp"
#include "merge_record/v1/enums.hpp"
#include "model/error.hpp"
#include "protocol/messages_merge_request.hpp"
#include "records/lock.hpp"
#include "records/manifest.hpp"

namespace qvt::commands::merge {

inline constexpr std::string_view root_target_id = "@root";
inline constexpr std::string_view root_target_path = ".";

struct MergeParticipantPlan {
    std::string target_id;  // a member id, or "@root"
    std::string path;       // the member path, or "."
    std::string target_branch;
    std::string before_commit;
    std::string source_commit;
    // Empty unless a dry run simulated the merge.
    std::vector<std::string> predicted_conflicts;
    // Provisional "Merge {} into {}"; the durable start freezes the final text.
    std::string commit_message;
    bool is_root = false;
    // True when no merge commit is needed or a simulation reported the conflicts.
    bool conflicts_known = true;
    git::GitMergeClass prediction = git::GitMergeClass::UpToDate;

    friend bool operator==(const MergeParticipantPlan&, const MergeParticipantPlan&) = default;
};

struct MergePlan {
    std::string source_ref;
    merge_record::v1::MergeBaseline baseline;
    std::vector<MergeParticipantPlan> participants;  // members in manifest order, then the root
    merge_record::v1::MergeExecutionMode mode = merge_record::v1::MergeExecutionMode::Normal;
};

// What planning reads through: the workspace files and the repositories.
struct PlanningView {
    const filesystem::FileSystem& fs;
    const git::GitReader& git;
};

[[nodiscard]] model::Result<MergePlan> plan_merge(const PlanningView& view, const std::filesystem::path& root,
                                                  const protocol::MergeRequest& request);

// A member's checks in a fixed order; the first refusal names the member.
[[nodiscard]] model::Result<MergeParticipantPlan> preflight_member(const PlanningView& view,
                                                                   const std::filesystem::path& root,
                                                                   const records::LockArtifact& lock,
                                                                   const records::ManifestMember& member,
                                                                   const std::string& source_ref);

// The root's checks; the manifest and lock committed at its HEAD must be those the baseline's
// commit digests froze.
[[nodiscard]] model::Result<MergeParticipantPlan> preflight_root(const PlanningView& view,
                                                                 const std::filesystem::path& root,
                                                                 const std::string& source_ref,
                                                                 const merge_record::v1::MergeBaseline& baseline);

// Under ff_only, the first participant that needs a merge commit refuses the whole plan.
[[nodiscard]] model::Result<void> enforce_mode(merge_record::v1::MergeExecutionMode mode,
                                               const std::vector<MergeParticipantPlan>& participants);

// Dry run only: the conflicts an in-memory merge predicts for every participant that needs a
// merge commit. A repository that cannot simulate leaves its conflicts unknown.
[[nodiscard]] model::Result<void> complete_predictions(const PlanningView& view, const std::filesystem::path& root,
                                                       std::vector<MergeParticipantPlan>& participants);

struct FileTextAndDigest {
    std::string text;
    std::string sha256;  // lowercase hex
};
[[nodiscard]] model::Result<FileTextAndDigest> file_text_and_sha256(const filesystem::FileSystem& fs,
                                                                    const std::filesystem::path& path);

// The repository of a participant: the root itself, or the root joined with the member path.
[[nodiscard]] std::filesystem::path participant_repository(const std::filesystem::path& root,
                                                           const MergeParticipantPlan& participant);

}  // namespace qvt::commands::merge
