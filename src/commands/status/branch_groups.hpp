#pragma once

// Members grouped by where their HEAD stands, and every group that is not on the branch most
// members share ("majority branch"), with a ready-made sentence for the user.

#include <string>
#include <vector>

#include "git/types.hpp"
#include "protocol/messages_membership.hpp"

namespace qvt::commands::status {

// The branch name (also for an unborn branch), else "unborn" without a commit, else
// "detached@" and the first 12 characters of the commit.
[[nodiscard]] std::string branch_label(const git::GitHeadState& head);

struct BranchGroupsAndDifferences {
    std::vector<protocol::GitBranchGroup> groups;
    std::vector<protocol::GitBranchDifference> differences;
};

// Groups in byte order of their labels; the reference group is the largest, the smallest
// label breaking ties; one difference per other group when there are two or more.
[[nodiscard]] BranchGroupsAndDifferences branch_groups_and_differences(
    const std::vector<protocol::GitMemberBranchStatus>& rows);

}  // namespace qvt::commands::status
