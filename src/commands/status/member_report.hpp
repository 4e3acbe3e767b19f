#pragma once

// What the status command observed, turned into protocol values: the member rows' Git status,
// the workspace-wide summary, and the status of the whole response. Pure functions.

#include <optional>
#include <vector>

#include "records/manifest.hpp"
#include "git/types.hpp"
#include "protocol/envelope.hpp"
#include "protocol/messages_membership.hpp"

namespace qvt::commands::status {

// One member target: its row, and its status and head exactly when it was observed.
struct StatusMemberReport {
    protocol::MemberResponse row;
    std::optional<git::GitStatus> status;
    std::optional<git::GitHeadState> head;
};

struct RootStatusReport {
    git::GitStatus status;
    git::GitHeadState head;
};

[[nodiscard]] protocol::GitStatus protocol_git_status(const records::ManifestMember& member,
                                                      const git::GitHeadState& head, const git::GitStatus& status);

// "{member path}/{file path}" for workspace-relative display (the member path alone for an
// empty file path); the file path for member-relative display.
[[nodiscard]] std::vector<protocol::GitFileChange> report_file_changes(const StatusMemberReport& report,
                                                                       bool workspace_relative_paths);
[[nodiscard]] std::vector<protocol::WorkspaceRootFileChange> root_file_changes(const git::GitStatus& status);
[[nodiscard]] std::optional<protocol::GitMemberBranchStatus> report_branch_status(const StatusMemberReport& report);

[[nodiscard]] protocol::WorkspaceGitStatus workspace_git_status(const std::optional<RootStatusReport>& root,
                                                                const std::vector<StatusMemberReport>& reports,
                                                                bool include_file_changes, bool include_branches,
                                                                bool workspace_relative_paths);

// Failed before Rejected before Dirty before Ok; Noop rows change nothing.
[[nodiscard]] protocol::AggregateStatus aggregate_status(const std::vector<protocol::MemberResponse>& rows);

}  // namespace qvt::commands::status
