/*
 * Sorts member rows into groups by branch label and reports how the other groups differ from the
 * largest. The label is the only key: it is made from a HEAD by one function, arrives in the rows,
 * and orders the map from which both result lists are filled. No state outlives a call.
 */
#include "commands/status/branch_groups.hpp"

#include <map>

namespace qvt::commands::status {

std::string branch_label(const git::GitHeadState& head) {
    if (head.branch) {
        return *head.branch;
    }
    if (!head.commit) {
        return "unborn";
    }
    return "detached@" + head.commit->substr(0, 12);
}

BranchGroupsAndDifferences branch_groups_and_differences(const std::vector<protocol::GitMemberBranchStatus>& rows) {
    // std::string orders byte by byte, a prefix before its extensions.
    std::map<std::string, protocol::GitBranchGroup> by_label;
    for (const protocol::GitMemberBranchStatus& row : rows) {
        // The first row with a label creates its group. Ids and paths are appended together, so
        // the same index in both lists means the same member.
        protocol::GitBranchGroup& group = by_label[row.branch_label];
        group.branch_label = row.branch_label;
        group.member_ids.push_back(row.member_id);
        group.member_paths.push_back(row.member_path);
    }
    BranchGroupsAndDifferences out;
    // Points into the map, whose nodes stay put, not into `out.groups`, which moves its elements
    // as it grows.
    const protocol::GitBranchGroup* reference = nullptr;
    for (const auto& [label, group] : by_label) {
        out.groups.push_back(group);
        // Strictly greater keeps the earlier label on a tie: with "dev" and "main" at two members
        // each, "dev" stays the reference.
        if (reference == nullptr || group.member_ids.size() > reference->member_ids.size()) {
            reference = &group;
        }
    }
    // Also covers no rows at all, where `reference` is still null and must not be read below.
    if (out.groups.size() < 2) {
        return out;
    }
    for (const protocol::GitBranchGroup& group : out.groups) {
        if (group.branch_label == reference->branch_label) {
            continue;
        }
        protocol::GitBranchDifference difference;
        difference.branch_label = group.branch_label;
        difference.majority_branch = reference->branch_label;
        difference.member_ids = group.member_ids;
        difference.member_paths = group.member_paths;
        std::string named;
        for (const std::string& path : group.member_paths) {
            named += (named.empty() ? "" : ", ") + path;
        }
        difference.message = named + " differs from majority branch " + reference->branch_label;
        out.differences.push_back(std::move(difference));
    }
    return out;
}

}  // namespace qvt::commands::status
