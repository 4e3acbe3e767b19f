#pragma once

// Planning a `log` request: options, root, manifest, operands, the lock and snapshots that
// operands name, the targets, the routing of paths and, in exact-tag mode, the narrowing to the
// repositories that hold the tags. Problems of the request fail it before anything is read;
// problems of one repository become that repository's degradation.

#include <filesystem>
#include <string>
#include <vector>

#include "filesystem/filesystem.hpp"
#include "commands/framework/membership_checks.hpp"
#include "commands/framework/selection.hpp"
#include "commit_log/endpoints.hpp"
#include "commit_log/history.hpp"
#include "diff/operands.hpp"
#include "git/git_reader.hpp"
#include "model/error.hpp"
#include "protocol/messages_log.hpp"

namespace qvt::commands::log {

struct CommitLogHistories {
    std::vector<commit_log::RepositoryHistory> histories;
    bool has_range_operand = false;
    bool strict = false;
};

[[nodiscard]] model::Result<CommitLogHistories> open_request_histories(const filesystem::FileSystem& fs,
                                                                       const git::GitReader& git,
                                                                       const std::filesystem::path& current_directory,
                                                                       const protocol::LogRequest& request);

[[nodiscard]] model::Result<commit_log::CommitLogFilters> request_filters(const protocol::LogRequest& request);

// One plan per target, a member's directory confined by `checkouts` (its PathEscape refuses the
// request).
[[nodiscard]] model::Result<std::vector<commit_log::TargetPlan>> selected_plans(
    const std::vector<framework::SelectedTarget>& targets, const std::filesystem::path& root,
    const framework::MemberCheckouts& checkouts);
[[nodiscard]] std::vector<commit_log::TargetPlan> validate_selected_operands(
    std::vector<commit_log::TargetPlan> plans, const std::vector<qvt::diff::ParsedRevisionArg>& operands,
    const std::vector<records::SnapshotArtifact>& snapshots, const records::LockArtifact* lock);
[[nodiscard]] bool uses_lock_endpoint(const std::vector<qvt::diff::ParsedRevisionArg>& operands);
[[nodiscard]] std::vector<std::string> snapshot_ids(const std::vector<qvt::diff::ParsedRevisionArg>& operands);
[[nodiscard]] model::Result<std::vector<commit_log::TargetPlan>> narrow_to_exact_tags(
    const git::GitReader& git, std::vector<commit_log::TargetPlan> plans, const std::vector<std::string>& tags);

// Paths given anywhere in the workspace, routed to the repositories that own them; only the
// repositories that some path touches stay (degraded plans always stay).
[[nodiscard]] model::Result<std::vector<commit_log::TargetPlan>> route_pathspecs(
    const std::filesystem::path& root, const std::vector<std::string>& member_paths, const std::filesystem::path& base,
    const std::vector<std::string>& paths, std::vector<commit_log::TargetPlan> plans);

}  // namespace qvt::commands::log
