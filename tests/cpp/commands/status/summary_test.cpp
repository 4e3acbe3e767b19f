// The pure parts of status: labels, groups, the lock comparison, rows and the summary.

#include <gtest/gtest.h>

#include "commands/status/branch_groups.hpp"
#include "commands/framework/lock_comparison.hpp"
#include "commands/status/member_report.hpp"

namespace qvt::commands::status {
namespace {

using protocol::LockDifferenceReason;
using protocol::LockState;
using protocol::MemberStatus;
using R = LockDifferenceReason;

// An attached HEAD. The commit defaults to forty times 'a', for tests that care about the branch
// alone; passing nullopt gives an unborn branch. No repository is involved, as the functions under
// test here work on plain values.
git::GitHeadState on(std::string branch, std::optional<std::string> commit = std::string(40, 'a')) {
    return {std::move(branch), std::move(commit), false};
}
// The opposite of on(): a commit, no branch name, and the detached flag set.
git::GitHeadState detached_at(std::string commit) { return {std::nullopt, std::move(commit), true}; }

// Fills just the fields that grouping and its messages use; the rest keep their defaults.
protocol::GitMemberBranchStatus branch_row(std::string id, std::string path, std::string label) {
    protocol::GitMemberBranchStatus row;
    row.member_id = std::move(id);
    row.member_path = std::move(path);
    row.branch_label = std::move(label);
    return row;
}

// A branch name wins when there is one. Without a name, a detached commit gives the label, and
// with neither the label is "unborn".
TEST(BranchLabel, BranchUnbornOrDetached) {
    EXPECT_EQ(branch_label(on("main")), "main");
    EXPECT_EQ(branch_label(on("main", std::nullopt)), "main");  // unborn branch keeps its name
    EXPECT_EQ(branch_label(git::GitHeadState{}), "unborn");
    // Twenty characters are cut to the first twelve. The next case is shorter than that and is
    // kept whole.
    EXPECT_EQ(branch_label(detached_at("0123456789abcdef0123")), "detached@0123456789ab");
    EXPECT_EQ(branch_label(detached_at("abc")), "detached@abc");
}

// The label with the most members is the majority, and each other label yields one message naming
// its members' paths. Groups come out sorted by label, whatever the input order.
TEST(BranchGroups, MajorityAndDifferences) {
    // In the tie case "a" and "b" have two members each. "a" wins as the smaller label although
    // "b" came first, and the two members on "b" share one message. The prefix case is also a tie,
    // one against one, and "main" sorts before "main-2".
    struct Case {
        const char* name;
        std::vector<protocol::GitMemberBranchStatus> rows;
        std::vector<std::string> group_labels;
        std::vector<std::string> difference_messages;
    } cases[] = {
        {"no rows", {}, {}, {}},
        {"single group", {branch_row("mem_a", "a", "main"), branch_row("mem_b", "b", "main")}, {"main"}, {}},
        {"three on main, one on feature",
         {branch_row("mem_a", "a", "main"), branch_row("mem_f", "f", "feature"), branch_row("mem_b", "b", "main"),
          branch_row("mem_c", "c", "main")},
         {"feature", "main"},
         {"f differs from majority branch main"}},
        {"tie goes to the smaller label",
         {branch_row("mem_1", "x/1", "b"), branch_row("mem_2", "x/2", "a"), branch_row("mem_3", "x/3", "b"),
          branch_row("mem_4", "x/4", "a")},
         {"a", "b"},
         {"x/1, x/3 differs from majority branch a"}},
        {"prefix sorts first",
         {branch_row("mem_1", "p1", "main-2"), branch_row("mem_2", "p2", "main")},
         {"main", "main-2"},
         {"p1 differs from majority branch main"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const BranchGroupsAndDifferences got = branch_groups_and_differences(c.rows);
        std::vector<std::string> labels;
        for (const auto& group : got.groups) {
            labels.push_back(group.branch_label);
        }
        std::vector<std::string> messages;
        for (const auto& difference : got.differences) {
            messages.push_back(difference.message);
        }
        EXPECT_EQ(labels, c.group_labels);
        EXPECT_EQ(messages, c.difference_messages);
    }
}

// Sorting applies to the groups, not to their members: libs/b stays ahead of libs/a because it
// came first in the input.
TEST(BranchGroups, GroupAndDifferenceCarryMembersInInputOrder) {
    const auto got = branch_groups_and_differences({branch_row("mem_b", "libs/b", "topic"),
                                                    branch_row("mem_m", "m", "main"),
                                                    branch_row("mem_a", "libs/a", "topic"),
                                                    branch_row("mem_n", "n", "main"),
                                                    branch_row("mem_o", "o", "main")});
    ASSERT_EQ(got.groups.size(), 2u);
    // Index 1, because "main" sorts before "topic". Ids and paths are parallel lists, so the same
    // position means the same member.
    EXPECT_EQ(got.groups[1], (protocol::GitBranchGroup{"topic", {"mem_b", "mem_a"}, {"libs/b", "libs/a"}}));
    ASSERT_EQ(got.differences.size(), 1u);
    EXPECT_EQ(got.differences[0],
              (protocol::GitBranchDifference{"topic", "main", {"mem_b", "mem_a"}, {"libs/b", "libs/a"},
                                             "libs/b, libs/a differs from majority branch main"}));
}

// A lock row with a fixed path. The detached flag is left unset by default, so that the comparison
// has to treat an absent flag as false.
records::ResolvedMemberArtifact locked(std::optional<std::string> commit, std::optional<std::string> branch,
                                        std::optional<bool> detached = std::nullopt) {
    records::ResolvedMemberArtifact row;
    row.path = "a";
    row.commit = std::move(commit);
    row.branch = std::move(branch);
    row.detached = detached;
    row.materialized = true;
    return row;
}

// Sets the flag without any entries or counts, so a comparison that looked at those instead would
// miss the dirty cases.
git::GitStatus status_of(bool dirty) {
    git::GitStatus status;
    status.dirty = dirty;
    return status;
}

// The expected reasons are compared as an ordered list: dirty first, then commit or branch, with
// the detached flag after the branch.
TEST(LockComparison, ReasonsInOrder) {
    const std::string c1(40, '1');
    const std::string c2(40, '2');
    const auto row_main = locked(c1, "main");
    // An empty row means the member is not in the lock; an empty head or status means that there
    // was no checkout to observe. Either of the latter two is enough for NotMaterialized, and a
    // missing row takes precedence over a dirty tree.
    struct Case {
        const char* name;
        std::optional<records::ResolvedMemberArtifact> row;
        std::optional<git::GitHeadState> head;
        std::optional<git::GitStatus> status;
        std::vector<R> reasons;
        LockState outcome;
    } cases[] = {
        {"matches", row_main, on("main", c1), status_of(false), {}, LockState::Matches},
        {"dirty and another commit", row_main, on("main", c2), status_of(true), {R::Dirty, R::CommitDiffers},
         LockState::Differs},
        {"other branch", row_main, on("topic", c1), status_of(false), {R::BranchDiffers}, LockState::Differs},
        {"absent detached counts as false", row_main, detached_at(c1), status_of(false),
         {R::BranchDiffers, R::DetachedDiffers}, LockState::Differs},
        {"recorded detached matches detached", locked(c1, std::nullopt, true), detached_at(c1), status_of(false), {},
         LockState::Matches},
        {"no commit against unborn", locked(std::nullopt, "main"), on("main", std::nullopt), status_of(false), {},
         LockState::Matches},
        {"commit against unborn", row_main, on("main", std::nullopt), status_of(false), {R::CommitDiffers},
         LockState::Differs},
        {"no row", std::nullopt, on("main", c1), status_of(true), {R::NotLocked}, LockState::Unlocked},
        {"row without head", row_main, std::nullopt, status_of(false), {R::NotMaterialized},
         LockState::NotMaterialized},
        {"row without status", row_main, on("main", c1), std::nullopt, {R::NotMaterialized},
         LockState::NotMaterialized},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The comparison takes a pointer, with null standing for a member that has no lock row.
        const framework::LockComparison got = framework::lock_comparison(c.row ? &*c.row : nullptr, c.head, c.status);
        EXPECT_EQ(got.reasons, c.reasons);
        EXPECT_EQ(got.outcome, c.outcome);
    }
}

// An empty list of reasons must turn into an absent field, so that a response does not carry an
// empty list for a matching member.
TEST(LockComparison, AppliedToARowLeavesNoEmptyReasonList) {
    protocol::MemberResponse row;
    framework::apply_lock_comparison(row, framework::LockComparison{{}, LockState::Matches});
    EXPECT_EQ(row.lock_state, LockState::Matches);
    EXPECT_FALSE(row.lock_differences);
    // Applied to the same row a second time, now with a reason, which must fill the field left
    // unset before.
    framework::apply_lock_comparison(row, framework::LockComparison{{R::Dirty}, LockState::Differs});
    EXPECT_EQ(row.lock_differences, std::vector<R>{R::Dirty});
}

// Two remotes with opposite flags, so that a swapped or dropped flag shows up when the row's
// remotes are compared.
records::ManifestMember manifest_member() {
    records::ManifestMember member;
    member.id = "mem_a";
    member.path = "libs/a";
    member.source_id = "src_a";
    member.active = true;
    member.remotes = {{"origin", "https://example.invalid/a.git", true, false}, {"up", "u", false, true}};
    return member;
}

// A member without a checkout is described from the manifest, plus the lock if it has a row there.
// The two halves differ in lock state and in where the resolved values come from.
TEST(MemberNotMaterialized, RowFromManifestAndLock) {
    const records::ManifestMember member = manifest_member();
    const std::vector<protocol::RemoteSpec> remotes{{"origin", "https://example.invalid/a.git", true, false},
                                                    {"up", "u", false, true}};

    // No lock at all, so the state is Unlocked and not NotMaterialized.
    const protocol::MemberResponse unlocked = framework::member_not_materialized(member, protocol::SourceKind::Git, std::nullopt);
    EXPECT_EQ(unlocked.status, MemberStatus::Noop);
    EXPECT_EQ(unlocked.lock_state, LockState::Unlocked);
    EXPECT_EQ(unlocked.lock_differences, std::vector<R>{R::NotLocked});
    EXPECT_EQ(unlocked.target_kind, model::TargetKind::Member);
    EXPECT_FALSE(unlocked.error || unlocked.git_status || unlocked.planned || unlocked.url_resolution);
    ASSERT_TRUE(unlocked.resolved);
    // Without a lock row, identity, path, source and remotes come from the manifest. Commit,
    // branch and the other recorded values stay empty.
    EXPECT_EQ(*unlocked.resolved, (protocol::ResolvedMemberState{"mem_a", "libs/a", "src_a", protocol::SourceKind::Git,
                                                                  std::nullopt, std::nullopt, std::nullopt,
                                                                  std::nullopt, std::nullopt, false, remotes}));

    records::LockArtifact lock;
    auto row = locked(std::string(40, 'c'), "main", false);
    // Differs from the manifest path to show which source wins where: the row itself uses the
    // manifest's "libs/a", while the resolved state keeps the locked "old/a".
    row.path = "old/a";
    row.upstream = "origin/main";
    // Neither this flag nor the materialized flag set by locked() may reach the resolved state,
    // since the checkout they described is gone.
    row.dirty = true;
    lock.members["mem_a"] = row;
    const protocol::MemberResponse gone = framework::member_not_materialized(member, protocol::SourceKind::Git, lock);
    EXPECT_EQ(gone.status, MemberStatus::Noop);
    EXPECT_EQ(gone.member_path, "libs/a");
    EXPECT_EQ(gone.lock_state, LockState::NotMaterialized);
    EXPECT_EQ(gone.lock_differences, std::vector<R>{R::NotMaterialized});
    ASSERT_TRUE(gone.resolved);
    EXPECT_EQ(*gone.resolved, (protocol::ResolvedMemberState{"mem_a", "old/a", "src_a", protocol::SourceKind::Git,
                                                             std::string(40, 'c'), "main", false, "origin/main",
                                                             std::nullopt, false, remotes}));
}

// Without a dirty argument the row has no git status at all, as for a member that was not
// observed.
protocol::MemberResponse row_with(MemberStatus status, std::optional<bool> dirty = std::nullopt) {
    protocol::MemberResponse row;
    row.status = status;
    if (dirty) {
        row.git_status = protocol::GitStatus{};
        row.git_status->dirty = *dirty;
    }
    return row;
}

// The precedence is failed, rejected, dirty, ok, regardless of the order of the rows. The last
// case lists a rejected row first and still yields Failed. No-op rows and an empty list count as
// Ok.
TEST(AggregateStatus, FirstRuleWins) {
    using A = protocol::AggregateStatus;
    struct Case {
        std::vector<protocol::MemberResponse> rows;
        A expected;
    } cases[] = {
        {{}, A::Ok},
        {{row_with(MemberStatus::Ok, false), row_with(MemberStatus::Noop)}, A::Ok},
        {{row_with(MemberStatus::Ok, true), row_with(MemberStatus::Noop)}, A::Dirty},
        {{row_with(MemberStatus::Ok, true), row_with(MemberStatus::Rejected)}, A::Rejected},
        {{row_with(MemberStatus::Rejected), row_with(MemberStatus::Failed), row_with(MemberStatus::Ok, true)},
         A::Failed},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(aggregate_status(c.rows), c.expected);
    }
}

// A successful report built by hand. Row, head and status are set independently, and the row's own
// git status stays unset, so the summary has to work from the report's head and status.
StatusMemberReport observed(std::string id, std::string path, git::GitHeadState head, git::GitStatus status) {
    StatusMemberReport report;
    report.row.member_id = std::move(id);
    report.row.member_path = std::move(path);
    report.row.status = MemberStatus::Ok;
    report.head = std::move(head);
    report.status = std::move(status);
    return report;
}

// The dirty flag is passed in, not derived from the entries, and the counts stay zero unless the
// caller sets them.
git::GitStatus with_entries(std::vector<git::GitFileStatus> entries, bool dirty) {
    git::GitStatus status;
    status.entries = std::move(entries);
    status.dirty = dirty;
    return status;
}

// Runs the same two reports through different switch settings, then adds a root, to show which
// parts of the summary each setting removes or changes.
TEST(WorkspaceGitStatus, DisplayPathsAndFlags) {
    const std::vector<StatusMemberReport> reports{
        observed("mem_a", "libs/a", on("main"),
                 with_entries({{"src/x.c", " ", "M", std::nullopt}, {"", "?", "?", std::nullopt},
                               {"new.c", "R", " ", "old.c"}},
                              true)),
        observed("mem_b", "b", detached_at(std::string(40, 'b')), with_entries({}, false)),
    };
    const auto workspace_relative = workspace_git_status(std::nullopt, reports, true, true, true);
    ASSERT_EQ(workspace_relative.file_changes.size(), 3u);
    EXPECT_EQ(workspace_relative.file_changes[0],
              (protocol::GitFileChange{"mem_a", "libs/a", "src/x.c", "libs/a/src/x.c", " ", "M", std::nullopt}));
    // The entry's path is empty, so the display path is the member path alone, without a trailing
    // slash.
    EXPECT_EQ(workspace_relative.file_changes[1].display_path, "libs/a");
    EXPECT_EQ(workspace_relative.file_changes[2].rename_path, "old.c");
    EXPECT_FALSE(workspace_relative.clean);
    EXPECT_FALSE(workspace_relative.root);
    ASSERT_EQ(workspace_relative.member_branches.size(), 2u);
    EXPECT_EQ(workspace_relative.member_branches[1].branch_label, "detached@bbbbbbbbbbbb");
    EXPECT_FALSE(workspace_relative.member_branches[1].unborn);
    EXPECT_EQ(workspace_relative.branch_groups.size(), 2u);
    // One member on each label is a tie. The "detached@..." label sorts before "main" and becomes
    // the majority, so "main" is the one difference.
    EXPECT_EQ(workspace_relative.branch_differences.size(), 1u);

    // With the last two switches off, display paths are relative to the member, and branch rows
    // and groups disappear. The entry with the empty path then has an empty display path.
    const auto member_relative = workspace_git_status(std::nullopt, reports, true, false, false);
    EXPECT_EQ(member_relative.file_changes[0].display_path, "src/x.c");
    EXPECT_EQ(member_relative.file_changes[1].display_path, "");
    EXPECT_TRUE(member_relative.member_branches.empty());
    EXPECT_TRUE(member_relative.branch_groups.empty());

    RootStatusReport root{with_entries({{"notes.txt", "A", " ", std::nullopt}}, true), on("main", std::nullopt)};
    // Set by hand because with_entries does not count. The value reappears in the root status
    // expected below.
    root.status.staged = 1;
    // Turning files off empties the member and the root file lists, but the root's counts and
    // flags remain.
    const auto no_files = workspace_git_status(root, reports, false, true, true);
    EXPECT_TRUE(no_files.file_changes.empty());
    EXPECT_TRUE(no_files.root_file_changes.empty());
    ASSERT_TRUE(no_files.root);
    EXPECT_EQ(*no_files.root, (protocol::WorkspaceRootGitStatus{"main", false, std::nullopt, 1, 0, 0, true, true}));
    // With no members, the root is the sole source of changes. Its paths are already relative to
    // the workspace, so path and display path are equal.
    const auto with_files = workspace_git_status(root, {}, true, true, true);
    EXPECT_EQ(with_files.root_file_changes,
              (std::vector<protocol::WorkspaceRootFileChange>{{"notes.txt", "notes.txt", "A", " ", std::nullopt}}));
    EXPECT_FALSE(with_files.clean);  // the root alone is dirty
}

TEST(WorkspaceGitStatus, CleanNeedsEveryRowObservedAndClean) {
    git::GitStatus ignored_only = with_entries({}, false);
    // Ignored files do not make a tree dirty, so the workspace still counts as clean.
    ignored_only.ignored = 2;
    std::vector<StatusMemberReport> reports{observed("mem_a", "a", on("main"), ignored_only)};
    EXPECT_TRUE(workspace_git_status(std::nullopt, reports, true, true, true).clean);
    // Nothing observed and no root also counts as clean.
    EXPECT_TRUE(workspace_git_status(std::nullopt, {}, true, true, true).clean);
    // A member without a checkout has no status that could prove it clean, so adding it turns the
    // flag off although no change is reported.
    StatusMemberReport absent;
    absent.row = framework::member_not_materialized(manifest_member(), protocol::SourceKind::Git, std::nullopt);
    reports.push_back(absent);
    const auto summary = workspace_git_status(std::nullopt, reports, true, true, true);
    EXPECT_FALSE(summary.clean);
    EXPECT_EQ(summary.member_branches.size(), 1u);  // no head, no branch row
}

}  // namespace
}  // namespace qvt::commands::status
