/*
 * Turns observed Git state into the protocol values of a status answer. File entries and HEADs are
 * first converted per member; `workspace_git_status` then joins those results, in the order of the
 * reports, with the root's own section and the branch groups. `aggregate_status` works separately,
 * from the response rows alone. Absent observations stay absent or give empty lists, so missing
 * data raises no error here.
 */
#include "commands/status/member_report.hpp"

#include <algorithm>

#include "base/strings.hpp"
#include "commands/status/branch_groups.hpp"

namespace qvt::commands::status {
namespace {

std::int64_t count(std::size_t value) { return static_cast<std::int64_t>(value); }

// An unborn HEAD is on a branch that has no commit yet; a detached HEAD always has one.
bool unborn(const git::GitHeadState& head) { return !head.commit && !head.detached; }

// A file's name as the stored records hold it: a name that is not UTF-8 comes back in Git's quotes,
// so it reads back to its bytes and never answers as the UTF-8 name its escapes spell.
std::string answered(const std::string& path) { return base::stored_path(path); }

// Keeps an absent old path absent, so an entry without a rename is not given an empty rename path.
std::optional<std::string> answered(const std::optional<std::string>& path) {
    return path ? std::optional<std::string>(answered(*path)) : std::nullopt;
}

}  // namespace

// `dirty` is carried over as observed, not worked out from the three counts, and
// `status.conflicted` is not passed on as a count.
protocol::GitStatus protocol_git_status(const records::ManifestMember& member, const git::GitHeadState& head,
                                        const git::GitStatus& status) {
    protocol::GitStatus out;
    out.member_id = member.id;
    out.branch = head.branch;
    out.detached = head.detached;
    out.commit = head.commit;
    out.staged = count(status.staged);
    out.unstaged = count(status.unstaged);
    out.untracked = count(status.untracked);
    out.dirty = status.dirty;
    return out;
}

std::vector<protocol::GitFileChange> report_file_changes(const StatusMemberReport& report,
                                                         bool workspace_relative_paths) {
    std::vector<protocol::GitFileChange> out;
    // An unobserved member gives the same empty list as one without changes; only the row can tell
    // the two apart.
    if (!report.status) {
        return out;
    }
    for (const git::GitFileStatus& entry : report.status->entries) {
        protocol::GitFileChange change;
        change.member_id = report.row.member_id;
        change.member_path = report.row.member_path;
        change.path = answered(entry.path);
        // The flag affects `display_path` only; `path` stays relative to the member. For member
        // "libs/a" and file "src/x.c", the display path is "libs/a/src/x.c" with the flag and
        // "src/x.c" without it.
        if (!workspace_relative_paths) {
            change.display_path = answered(entry.path);
        } else if (entry.path.empty()) {
            // Joining would leave a trailing slash here.
            change.display_path = report.row.member_path;
        } else {
            // The path is joined before it is converted, so any quotes enclose the whole path
            // instead of starting in the middle of it.
            change.display_path = answered(report.row.member_path + "/" + entry.path);
        }
        change.index_status = entry.index_status;
        change.worktree_status = entry.worktree_status;
        change.rename_path = answered(entry.old_path);
        out.push_back(std::move(change));
    }
    return out;
}

std::vector<protocol::WorkspaceRootFileChange> root_file_changes(const git::GitStatus& status) {
    std::vector<protocol::WorkspaceRootFileChange> out;
    for (const git::GitFileStatus& entry : status.entries) {
        // The root is the workspace itself, so path and display path are the same. The values are
        // matched to the fields by position, so their order must follow the protocol struct.
        out.push_back({answered(entry.path), answered(entry.path), entry.index_status, entry.worktree_status,
                       answered(entry.old_path)});
    }
    return out;
}

// Without an observed HEAD there is no branch row, which also keeps the member out of the branch
// groups.
std::optional<protocol::GitMemberBranchStatus> report_branch_status(const StatusMemberReport& report) {
    if (!report.head) {
        return std::nullopt;
    }
    const git::GitHeadState& head = *report.head;
    protocol::GitMemberBranchStatus out;
    out.member_id = report.row.member_id;
    out.member_path = report.row.member_path;
    out.branch_label = branch_label(head);
    out.branch = head.branch;
    out.detached = head.detached;
    // Needed beside the label: an unborn HEAD that has a branch name is labelled with that name,
    // just like a branch with commits.
    out.unborn = unborn(head);
    out.head_commit = head.commit;
    return out;
}

protocol::WorkspaceGitStatus workspace_git_status(const std::optional<RootStatusReport>& root,
                                                  const std::vector<StatusMemberReport>& reports,
                                                  bool include_file_changes, bool include_branches,
                                                  bool workspace_relative_paths) {
    protocol::WorkspaceGitStatus out;
    // The row must be Ok as well, because a member that failed before it was observed has no
    // status and would otherwise pass as clean. An absent root does not count against the result,
    // and with no reports either the workspace is clean. Neither include flag affects this.
    out.clean = (!root || !root->status.dirty) &&
                std::ranges::all_of(reports, [](const StatusMemberReport& report) {
                    return report.row.status == protocol::MemberStatus::Ok &&
                           (!report.status || !report.status->dirty);
                });
    if (include_file_changes) {
        for (const StatusMemberReport& report : reports) {
            std::ranges::move(report_file_changes(report, workspace_relative_paths),
                              std::back_inserter(out.file_changes));
        }
        if (root) {
            out.root_file_changes = root_file_changes(root->status);
        }
    }
    if (include_branches) {
        for (const StatusMemberReport& report : reports) {
            if (auto branch = report_branch_status(report)) {
                out.member_branches.push_back(std::move(*branch));
            }
        }
        // Grouping reads the finished list, so it has to follow the loop. The root is not in that
        // list and so has no influence on which branch is the majority.
        BranchGroupsAndDifferences grouped = branch_groups_and_differences(out.member_branches);
        out.branch_groups = std::move(grouped.groups);
        out.branch_differences = std::move(grouped.differences);
    }
    // Filled whenever the root was observed, whatever the include flags say.
    if (root) {
        protocol::WorkspaceRootGitStatus section;
        section.branch = root->head.branch;
        section.detached = root->head.detached;
        section.head_commit = root->head.commit;
        section.staged = count(root->status.staged);
        section.unstaged = count(root->status.unstaged);
        section.untracked = count(root->status.untracked);
        section.dirty = root->status.dirty;
        section.unborn = unborn(root->head);
        out.root = section;
    }
    return out;
}

// Each check scans all rows before the next one runs, so severity decides and not row order: a
// dirty row followed by a Rejected one gives Rejected. A row without `git_status` cannot make the
// result Dirty, and an empty list gives Ok.
protocol::AggregateStatus aggregate_status(const std::vector<protocol::MemberResponse>& rows) {
    const auto any = [&](auto predicate) { return std::ranges::any_of(rows, predicate); };
    if (any([](const protocol::MemberResponse& row) { return row.status == protocol::MemberStatus::Failed; })) {
        return protocol::AggregateStatus::Failed;
    }
    if (any([](const protocol::MemberResponse& row) { return row.status == protocol::MemberStatus::Rejected; })) {
        return protocol::AggregateStatus::Rejected;
    }
    if (any([](const protocol::MemberResponse& row) { return row.git_status && row.git_status->dirty; })) {
        return protocol::AggregateStatus::Dirty;
    }
    return protocol::AggregateStatus::Ok;
}

}  // namespace qvt::commands::status
