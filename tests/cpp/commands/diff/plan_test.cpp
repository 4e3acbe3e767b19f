/*
 * Checks how a diff request becomes a list of targets, one per repository, plus a list of
 * exclusions with reasons. The fixture declares three members and hands plan_diff_at an oracle
 * that says which of them are checked out, so routing, skipping and snapshot lookup are tested
 * without member repositories. The last test uses real repositories, because narrowing a plan to
 * exact tags has to read the tags from Git. Several tests set a default run beside one that names
 * the same member, since naming it turns a skip into an error.
 */
#include "commands/diff/plan.hpp"

#include <gtest/gtest.h>

#include <set>

#include "git/git2_repository.hpp"
#include "support/hand_workspace.hpp"

namespace qvt::commands::diff {
namespace {

namespace fs = std::filesystem;
using qvt::diff::Endpoint;
using qvt::diff::ParsedComparison;

// Answers from the manifest entry alone and never looks at the disk, so the plain directories made
// by the fixture pass for checkouts.
MaterializationOracle all_materialized() {
    return [](const records::ManifestMember& member) { return member.type == records::ArtifactSourceKind::Git; };
}

class Plan : public ::testing::Test {
protected:
    void SetUp() override {
        // Two members share the parent "libs" and one lies outside it, so the pathspec "libs"
        // covers mem_a and mem_b but not mem_c.
        workspace.declare("mem_a", "libs/a");
        workspace.declare("mem_b", "libs/b");
        workspace.declare("mem_c", "tools/c");
        for (const char* path : {"libs/a/src", "libs/b", "tools/c"}) {
            fs::create_directories(workspace.root() / path);
        }
    }
    // The workspace root is passed for both directory arguments, so the tests' relative pathspecs
    // start there. The defaults stand for a plain diff: no selection, no snapshots, and every Git
    // member checked out. A test then spells out only what it varies.
    [[nodiscard]] model::Result<DiffPlan> plan(const std::vector<std::string>& pathspecs,
                                               const ParsedComparison& comparison = {},
                                               const std::optional<protocol::Selection>& selection = std::nullopt,
                                               const std::vector<records::SnapshotArtifact>& snapshots = {},
                                               const MaterializationOracle& oracle = all_materialized()) {
        return plan_diff_at(workspace.manifest(), selection, comparison, workspace.root(), workspace.root(), pathspecs,
                            snapshots, oracle);
    }
    test::HandWorkspace workspace{false};
};

// "@root" or the member id, with the target's pathspecs.
std::vector<std::pair<std::string, std::vector<std::string>>> routed(const DiffPlan& plan) {
    std::vector<std::pair<std::string, std::vector<std::string>>> out;
    for (const PlannedTarget& target : plan.targets) {
        out.emplace_back(target.scope.root ? "@root" : target.scope.id, target.pathspecs);
    }
    return out;
}

TEST_F(Plan, PathspecsRouteToTheRepositoriesThatOwnThem) {
    using Routed = std::vector<std::pair<std::string, std::vector<std::string>>>;
    struct Case {
        std::vector<std::string> pathspecs;
        Routed expected;
    };
    // An empty pathspec list on a target means its whole repository. "libs/a/x.txt" loses the
    // member's path and reaches mem_a as "x.txt", while "libs/b" is the member's own directory and
    // leaves nothing, hence {}. In the fourth row the two paths come back sorted, not in the order
    // given.
    const std::vector<Case> cases = {
        {{}, {{"@root", {}}, {"mem_a", {}}, {"mem_b", {}}, {"mem_c", {}}}},
        {{"."}, {{"@root", {}}, {"mem_a", {}}, {"mem_b", {}}, {"mem_c", {}}}},
        {{"libs/a/x.txt"}, {{"mem_a", {"x.txt"}}}},
        {{"libs/a/z.txt", "libs/a/src/y.txt"}, {{"mem_a", {"src/y.txt", "z.txt"}}}},
        {{"libs/b"}, {{"mem_b", {}}}},
        // A root pathspec covering members gives them their whole repository in either order.
        {{"libs/a/x.txt", "libs"}, {{"@root", {"libs"}}, {"mem_a", {}}, {"mem_b", {}}}},
        {{"libs", "libs/a/x.txt"}, {{"@root", {"libs"}}, {"mem_a", {}}, {"mem_b", {}}}},
        {{"README.md"}, {{"@root", {"README.md"}}}},
    };
    for (const Case& c : cases) {
        const auto planned = plan(c.pathspecs);
        ASSERT_TRUE(planned) << planned.error().message();
        EXPECT_EQ(routed(*planned), c.expected) << (c.pathspecs.empty() ? "" : c.pathspecs.front());
        // Repositories that the pathspecs do not reach are left out without being reported as
        // exclusions.
        EXPECT_TRUE(planned->excluded.empty());
    }
}

TEST_F(Plan, RootTargetDropsMemberAndPrivatePaths) {
    const auto planned = plan({});
    ASSERT_TRUE(planned);
    // The root is the first target. Member directories lie inside its work tree, so their paths
    // are excluded from its diff, in manifest order, followed by the workspace's private
    // directories.
    EXPECT_EQ(planned->targets.front().exclude_prefixes,
              (std::vector<std::string>{"libs/a", "libs/b", "tools/c", ".qvt", "qvt.conf/.tmp"}));
}

TEST_F(Plan, PathspecErrorsNameThePathspecAndTheMember) {
    const auto outside = plan({"../elsewhere"});
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error().code(), model::ErrorCode::PathEscape);

    // The oracle denies mem_b only. A pathspec inside it is an error, although the same missing
    // checkout is passed over when nothing names it.
    const auto unmaterialized = plan({"libs/b/x"}, {}, std::nullopt, {}, [](const records::ManifestMember& member) {
        return member.id != "mem_b";
    });
    ASSERT_FALSE(unmaterialized);
    EXPECT_EQ(unmaterialized.error().code(), model::ErrorCode::MemberNotFound);
    EXPECT_EQ(unmaterialized.error().message(), "pathspec 'libs/b/x' targets unmaterialized member 'libs/b'");
}

TEST_F(Plan, MissingCheckoutsAreSkippedSilentlyUnlessSelected) {
    auto not_b = [](const records::ManifestMember& member) { return member.id != "mem_b"; };
    const auto planned = plan({}, {}, std::nullopt, {}, not_b);
    ASSERT_TRUE(planned);
    // The root, mem_a and mem_c.
    EXPECT_EQ(planned->targets.size(), 3U);
    EXPECT_TRUE(planned->excluded.empty());

    protocol::Selection selection;
    selection.targets = {"mem_b"};
    // Same oracle as above, but the selection now names the missing member, so it can no longer be
    // skipped in silence.
    const auto refused = plan({}, {}, selection, {}, not_b);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "member 'mem_b' is not materialized; cannot diff");
}

TEST_F(Plan, SnapshotSidesBecomeRecordedCommitsOrExclusions) {
    records::SnapshotArtifact snapshot;
    snapshot.snapshot_id = "s1";
    records::ResolvedMemberArtifact row;
    row.path = "libs/a";
    row.commit = std::string(40, 'a');
    snapshot.members["mem_a"] = row;
    // The map holds its own copy of the row, so changing it for mem_b leaves mem_a's commit in
    // place. mem_c is never added, which gives the third kind of exclusion.
    row.path = "libs/b";
    row.commit.reset();
    snapshot.members["mem_b"] = row;
    // The old side is the snapshot and there is no new side: the recorded commit is compared with
    // the work tree.
    const ParsedComparison comparison{Endpoint::snapshot("s1"), std::nullopt, false, git::ComparisonKind::TreeToWorktree};

    const auto planned = plan({}, comparison, std::nullopt, {snapshot});
    ASSERT_TRUE(planned) << planned.error().message();
    // Of the four possible targets only mem_a has a recorded commit. The other three must each
    // turn up as an exclusion, the root first and then the members in manifest order.
    ASSERT_EQ(planned->targets.size(), 1U);
    EXPECT_EQ(planned->targets[0].scope.id, "mem_a");
    EXPECT_EQ(planned->targets[0].comparison.old_revision, std::string(40, 'a'));
    EXPECT_EQ(planned->targets[0].old_snapshot, "s1");
    ASSERT_EQ(planned->excluded.size(), 3U);
    EXPECT_EQ(planned->excluded[0].reason, protocol::DiffExclusionReason::RootNotInSnapshot);
    EXPECT_EQ(planned->excluded[0].message, "workspace root is not recorded in v0 snapshots");
    EXPECT_EQ(planned->excluded[1].reason, protocol::DiffExclusionReason::UnusableInSnapshot);
    EXPECT_EQ(planned->excluded[1].message, "member 'mem_b' in snapshot 's1' has no recorded commit");
    EXPECT_EQ(planned->excluded[2].reason, protocol::DiffExclusionReason::NotInSnapshot);
    EXPECT_EQ(planned->excluded[2].message, "member 'mem_c' is not recorded in snapshot 's1'");

    protocol::Selection root_named;
    root_named.targets = {"@root"};
    // In a default run the root is merely excluded; asked for by name, it makes the request
    // invalid. The same holds for mem_c below, with a different code.
    const auto refused = plan({}, comparison, root_named, {snapshot});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), model::ErrorCode::InvalidRequest);

    protocol::Selection member_named;
    member_named.targets = {"mem_c"};
    const auto explicit_missing = plan({}, comparison, member_named, {snapshot});
    ASSERT_FALSE(explicit_missing);
    EXPECT_EQ(explicit_missing.error().code(), model::ErrorCode::MemberNotFound);

    // The comparison still names s1, but the list of snapshots is empty, so the lookup fails the
    // whole plan instead of excluding targets one by one.
    const auto unknown = plan({}, comparison, std::nullopt, {});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message(), "snapshot 's1' not found");
}

// The root holds v1 and v2, the member only v1 at first. That is enough to tell a target that
// lacks one tag from a tag that no target has.
TEST(ExactTags, KeepsTargetsHoldingEveryTagAndNamesWhatIsMissing) {
    test::HandWorkspace workspace;
    test::HandWorkspace::git(workspace.root(), {"commit", "-q", "--allow-empty", "-m", "root"});
    test::HandWorkspace::git(workspace.root(), {"tag", "v1"});
    test::HandWorkspace::git(workspace.root(), {"tag", "v2"});
    workspace.declare("mem_a", "libs/a");
    workspace.make_member_repo("libs/a");
    test::HandWorkspace::git(workspace.member_dir("libs/a"), {"tag", "v1"});

    // A default PlannedTarget stands for the root, as the check of scope.root below confirms.
    // Narrowing changes the plan in place, so each call to it needs a fresh one.
    auto make_plan = [&] {
        DiffPlan plan;
        plan.targets.push_back(PlannedTarget{});
        PlannedTarget member;
        member.scope = PlanScope::of(workspace.manifest().members[0]);
        plan.targets.push_back(member);
        return plan;
    };
    const git::Git2Repository git = git::Git2Repository::create();
    DiffPlan plan = make_plan();
    // Both tags are required together: mem_a has v1 but lacks v2, so it moves from the targets to
    // the exclusions, and the message names only the missing tag.
    ASSERT_TRUE(narrow_plan_to_exact_tags(git, workspace.root(), plan, {"v1", "v2"}));
    ASSERT_EQ(plan.targets.size(), 1U);
    EXPECT_TRUE(plan.targets[0].scope.root);
    ASSERT_EQ(plan.excluded.size(), 1U);
    EXPECT_EQ(plan.excluded[0].reason, protocol::DiffExclusionReason::MissingLocalTags);
    EXPECT_EQ(plan.excluded[0].message, "member 'mem_a' at 'libs/a' does not contain local tag 'v2'");

    DiffPlan nowhere = make_plan();
    const auto missing = narrow_plan_to_exact_tags(git, workspace.root(), nowhere, {"v9"});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code(), model::ErrorCode::TagNotFound);
    EXPECT_EQ(missing.error().message(), "local tag 'v9' was not found in any selected diff target");

    test::HandWorkspace::git(workspace.member_dir("libs/a"), {"tag", "only-member"});
    DiffPlan split = make_plan();
    // Each tag exists somewhere, v2 in the root and only-member in mem_a, but no target has both.
    // This gets its own message, since "not found" would be untrue.
    const auto none_whole = narrow_plan_to_exact_tags(git, workspace.root(), split, {"v2", "only-member"});
    ASSERT_FALSE(none_whole);
    EXPECT_EQ(none_whole.error().message(),
              "no selected diff target contains all requested local tags 'v2', 'only-member'");
}

}  // namespace
}  // namespace qvt::commands::diff
