/*
 * Drives the parts of a pull that turn values into answers, using hand-built plans, lock rows and
 * statuses and opening no repository. A plan is followed from its dry-run row, through the row
 * reported once it has been applied, to the one status that sums up a whole pull. The last test
 * covers the rules that stand before a plan: which branch and remote a member pulls from, and when
 * uncommitted work stops it. Messages are compared whole, so a change of wording fails here too.
 */
#include <gtest/gtest.h>

#include <string_view>

#include "commands/pull/plan.hpp"
#include "commands/pull/validation.hpp"

namespace qvt::commands::pull {
namespace {

using model::ErrorCode;
using protocol::AggregateStatus;
using protocol::MemberStatus;
using protocol::PlannedChangeKind;
using protocol::SyncBehavior;

// The commit ids need not exist, because these tests look nothing up in a repository; the rows are
// expected not to show them.
PullHeadSource source() { return {"refs/remotes/origin/main", "aaa", "bbb"}; }

// Wraps an action in a plan for the one member these tests share. The commit goes into the plan's
// lock row, which is where the "c0ffee" expected below comes from; passing nullopt gives a row
// without a recorded commit.
PullHeadPlan plan_of(PullHeadAction action, std::optional<std::string> commit = "c0ffee") {
    records::ResolvedMemberArtifact row;
    row.path = "libs/a";
    row.source_id = "src_a";
    row.commit = std::move(commit);
    row.branch = "main";
    return PullHeadPlan{std::move(action), "mem_a", "main", row};
}

// `planned_response` takes no arguments, so the row must follow from the plan alone. `planned` is
// filled in even when there is nothing to do, and its kind then says NoChange.
TEST(PullPlannedRow, EachActionShowsItsStatusKindAndDescription) {
    struct Case {
        PullHeadAction action;
        MemberStatus status;
        PlannedChangeKind kind;
        std::optional<std::string> description;
    };
    // The integrating actions carry no description; a text is expected just where the pull stops
    // short for a reason the kind doesn't give. The Merge case holds a prepared merge that is up
    // to date and is still reported as Merge, so the action's type decides and not what was
    // prepared. Skipped paths "a" and "b" are joined as "a, b".
    const std::vector<Case> cases = {
        {LocalOnly{}, MemberStatus::Noop, PlannedChangeKind::NoChange, std::nullopt},
        {UpToDate{std::nullopt, source()}, MemberStatus::Noop, PlannedChangeKind::NoChange, std::nullopt},
        {NoFetchRemote{}, MemberStatus::Noop, PlannedChangeKind::NoChange, "no fetch remote configured; skipping pull"},
        {FetchOnly{}, MemberStatus::Planned, PlannedChangeKind::Fetch, "fetched; not integrated (fetch-only)"},
        {FastForward{git::GitPreparedMerge::fast_forward(), source()}, MemberStatus::Planned,
         PlannedChangeKind::FastForward, std::nullopt},
        {Merge{git::GitPreparedMerge::up_to_date(), source()}, MemberStatus::Planned, PlannedChangeKind::Merge,
         std::nullopt},
        {SkippedConflict{{"a", "b"}}, MemberStatus::Skipped, PlannedChangeKind::NoChange,
         "skipped predicted merge conflict in: a, b"},
        {Rebase{source()}, MemberStatus::Planned, PlannedChangeKind::Rebase, std::nullopt},
        {Reset{source()}, MemberStatus::Planned, PlannedChangeKind::Reset, std::nullopt},
    };
    for (const Case& c : cases) {
        const PullHeadPlan plan = plan_of(c.action);
        const protocol::MemberResponse row = plan.planned_response();
        SCOPED_TRACE(action_value(c.action));
        EXPECT_EQ(row.member_id, "mem_a");
        EXPECT_EQ(row.member_path, "libs/a");
        EXPECT_EQ(row.status, c.status);
        // Must be an ASSERT: the lines below dereference `planned`, which an EXPECT would let them
        // do while empty.
        ASSERT_TRUE(row.planned.has_value());
        EXPECT_EQ(row.planned->kind, c.kind);
        EXPECT_EQ(row.planned->commit, "c0ffee");
        EXPECT_EQ(row.planned->summary, c.description);
        // Nothing has been applied yet, so there is no resolved row or lock state to report. The
        // branch is left out as well, although the plan holds "main".
        EXPECT_FALSE(row.planned->branch.has_value());
        EXPECT_FALSE(row.resolved.has_value());
        EXPECT_FALSE(row.lock_state.has_value());
        EXPECT_EQ(row.target_kind, model::TargetKind::Member);
    }
    // Without a recorded commit the planned change is still there, empty.
    const protocol::MemberResponse bare = plan_of(UpToDate{std::nullopt, source()}, std::nullopt).planned_response();
    ASSERT_TRUE(bare.planned.has_value());
    EXPECT_FALSE(bare.planned->commit.has_value());
}

// The last argument of `pull_result_response` lists the paths left in conflict by applying the
// plan. When it is empty the action decides the status; when it isn't, the row becomes Conflicted.
TEST(PullAppliedRow, ConflictsTurnTheRowConflictedWithoutTheLockCode) {
    records::ManifestMember member;
    member.id = "mem_a";
    member.path = "libs/a";
    member.source_id = "src_a";
    records::ResolvedMemberArtifact row;
    row.path = "libs/a";
    // Differs from the "c0ffee" in `plan_of`, so the checks below prove that the commit is taken
    // from the row passed in and not from the plan's own row.
    row.commit = "d00d";

    // The dry run showed this action as Planned and Fetch. Afterwards it is Ok and NoChange, as
    // the fetch is over and the branch stayed put, while the summary keeps its text.
    const protocol::MemberResponse fetched = pull_result_response(member, row, plan_of(FetchOnly{}), {});
    EXPECT_EQ(fetched.status, MemberStatus::Ok);
    ASSERT_TRUE(fetched.planned.has_value());
    EXPECT_EQ(fetched.planned->kind, PlannedChangeKind::NoChange);
    EXPECT_EQ(fetched.planned->commit, "d00d");
    EXPECT_EQ(fetched.planned->summary, "fetched; not integrated (fetch-only)");
    EXPECT_EQ(fetched.lock_state, protocol::LockState::Matches);
    ASSERT_TRUE(fetched.resolved.has_value());
    EXPECT_EQ(fetched.resolved->commit, "d00d");

    // A finished integration has no planned change left to show, so `planned` is gone and the
    // status alone speaks.
    const protocol::MemberResponse forwarded =
        pull_result_response(member, row, plan_of(FastForward{git::GitPreparedMerge::fast_forward(), source()}), {});
    EXPECT_EQ(forwarded.status, MemberStatus::Ok);
    EXPECT_FALSE(forwarded.planned.has_value());

    // Two paths give the count 2 and are listed in the order passed. The lock state stays empty,
    // since a half-finished rebase can't claim to match the lock.
    const protocol::MemberResponse stopped =
        pull_result_response(member, row, plan_of(Rebase{source()}), {"x.txt", "y.txt"});
    EXPECT_EQ(stopped.status, MemberStatus::Conflicted);
    ASSERT_TRUE(stopped.planned.has_value());
    EXPECT_EQ(stopped.planned->summary, "integration left 2 conflicted path(s); resolve and continue: x.txt, y.txt");
    EXPECT_FALSE(stopped.lock_state.has_value());

    // A predicted conflict was avoided, not left behind: the conflict list is empty and the row
    // stays Skipped.
    const protocol::MemberResponse skipped =
        pull_result_response(member, row, plan_of(SkippedConflict{{"a"}}), {});
    EXPECT_EQ(skipped.status, MemberStatus::Skipped);
    EXPECT_EQ(skipped.planned->summary, "skipped predicted merge conflict in: a");
}

TEST(PullAggregate, DryRunsLookAtPlansAndAppliedPullsAtRows) {
    const auto plans = [](std::vector<PullHeadAction> actions) {
        std::vector<PullHeadPlan> out;
        for (PullHeadAction& action : actions) {
            out.push_back(plan_of(std::move(action)));
        }
        return out;
    };
    // No plans, or just plans with nothing to do, add up to Noop. One plan with work makes it
    // Accepted, and one skipped member makes it Partial even beside a Reset.
    EXPECT_EQ(pull_aggregate_status({}), AggregateStatus::Noop);
    EXPECT_EQ(pull_aggregate_status(plans({LocalOnly{}, NoFetchRemote{}, UpToDate{}})), AggregateStatus::Noop);
    EXPECT_EQ(pull_aggregate_status(plans({UpToDate{}, FetchOnly{}})), AggregateStatus::Accepted);
    EXPECT_EQ(pull_aggregate_status(plans({Reset{source()}, SkippedConflict{{"p"}}})), AggregateStatus::Partial);

    struct Case {
        std::vector<MemberStatus> rows;
        bool root_changed;
        AggregateStatus expected;
    };
    // The rows rank Conflicted over Skipped over Ok over Noop. A changed root lifts Noop to Ok,
    // even with no members, but doesn't soften a conflict: Skipped, Conflicted and Ok with a
    // changed root is still Conflicted.
    const std::vector<Case> cases = {
        {{}, false, AggregateStatus::Noop},
        {{}, true, AggregateStatus::Ok},
        {{MemberStatus::Noop, MemberStatus::Noop}, false, AggregateStatus::Noop},
        {{MemberStatus::Noop, MemberStatus::Noop}, true, AggregateStatus::Ok},
        {{MemberStatus::Noop, MemberStatus::Ok}, false, AggregateStatus::Ok},
        {{MemberStatus::Ok, MemberStatus::Skipped}, false, AggregateStatus::Partial},
        {{MemberStatus::Skipped, MemberStatus::Conflicted, MemberStatus::Ok}, true, AggregateStatus::Conflicted},
    };
    for (const Case& c : cases) {
        std::vector<protocol::MemberResponse> rows;
        for (const MemberStatus status : c.rows) {
            protocol::MemberResponse row;
            row.status = status;
            rows.push_back(row);
        }
        EXPECT_EQ(pull_response_aggregate(rows, c.root_changed), c.expected) << rows.size() << c.root_changed;
    }
}

TEST(PullRules, BranchRemoteAndDirtyGuard) {
    records::ManifestMember member;
    member.id = "mem_a";
    records::ResolvedMemberArtifact row;
    // The branch is looked for in the lock row first, then in the manifest's desired ref, and
    // falls back to "main". The three checks climb that order: nothing set, then "develop", then
    // "topic".
    EXPECT_EQ(pull_branch(member, row), "main");
    member.desired = records::DesiredRefArtifact{};
    member.desired->branch = "develop";
    EXPECT_EQ(pull_branch(member, row), "develop");
    row.branch = "topic";
    EXPECT_EQ(pull_branch(member, row), "topic");

    EXPECT_EQ(pull_fetch_remote_name(member, std::nullopt), std::nullopt);
    // The first declared remote with fetch enabled is chosen: "mirror" has it off, and "upstream"
    // comes before "origin", whose name earns it no preference.
    member.remotes = {{"mirror", "u0", false, true}, {"upstream", "u1", true, false}, {"origin", "u2", true, true}};
    EXPECT_EQ(pull_fetch_remote_name(member, std::nullopt), "upstream");
    protocol::OperationPolicy policy;
    // A remote named by the policy wins and is handed back even though the member doesn't declare
    // it; this function does not check that it exists.
    policy.remote = "elsewhere";
    EXPECT_EQ(pull_fetch_remote_name(member, policy), "elsewhere");

    // Seven changed files, one ignored file and a nested repository: five files are named, the other two
    // counted, and what never makes a repository dirty is left out.
    git::GitStatus dirty;
    dirty.dirty = true;
    for (const char* path : {"a.txt", "ignored.log", "b.txt", "nested/", "new\nline.txt", "d.txt", "e.txt", "f.txt",
                             "g.txt"}) {
        git::GitFileStatus entry;
        entry.path = path;
        // "!" marks the ignored file. The nested repository keeps the status "M", so it's the
        // `repository` flag alone that takes it out of the list.
        entry.worktree_status = std::string_view(path) == "ignored.log" ? "!" : "M";
        entry.repository = std::string_view(path) == "nested/";
        dirty.entries.push_back(entry);
    }
    // The name with a line break is quoted and escaped, which keeps the message on one line.
    // "f.txt" and "g.txt" are the 2 more files.
    const std::string named = "member 'mem_a' at 'libs/a': has uncommitted changes in 'a.txt', 'b.txt', "
                              "'\"new\\nline.txt\"', 'd.txt', 'e.txt' and 2 more files";
    struct Case {
        SyncBehavior mode;
        bool force;
        std::optional<std::string> refusal;
    };
    // Fetch-only is let through because it leaves the working tree alone. Force opens the way for
    // Reset and for no other mode here: Auto with force is refused with the same text as without.
    const std::vector<Case> cases = {
        {SyncBehavior::FetchOnly, false, std::nullopt},
        {SyncBehavior::Auto, false, named},
        {SyncBehavior::Auto, true, named},
        {SyncBehavior::Merge, false, named},
        {SyncBehavior::Rebase, false, named},
        {SyncBehavior::FastForward, false, named},
        {SyncBehavior::Reset, false, named + "; reset would discard them"},
        {SyncBehavior::Reset, true, std::nullopt},
    };
    for (const Case& c : cases) {
        protocol::OperationPolicy asked;
        asked.destructive = c.force ? protocol::DestructiveBehavior::Force : protocol::DestructiveBehavior::Refuse;
        const auto refusal = pull_dirty_guard(c.mode, dirty, asked, "mem_a", "libs/a");
        // Presence has to agree before the texts are compared, or `*c.refusal` could dereference
        // an empty optional.
        ASSERT_EQ(refusal.has_value(), c.refusal.has_value()) << static_cast<int>(c.mode);
        if (refusal) {
            EXPECT_EQ(refusal->message(), *c.refusal);
            EXPECT_EQ(refusal->code(), ErrorCode::DirtyMember);
            EXPECT_EQ(refusal->member_id(), "mem_a");
            EXPECT_EQ(refusal->member_path(), "libs/a");
        }
        // A clean status passes in every mode of the table, with force and without.
        EXPECT_FALSE(pull_dirty_guard(c.mode, git::GitStatus{}, asked, "mem_a", "libs/a").has_value());
    }
    // A status that counts a change it cannot list (a name that is not UTF-8) still refuses, naming no file.
    git::GitStatus unlisted;
    unlisted.dirty = true;
    unlisted.unstaged = 1;
    // The id "@root" changes the subject from a member to the workspace root. Having no policy at
    // all counts as not forcing.
    EXPECT_EQ(pull_dirty_guard(SyncBehavior::Auto, unlisted, std::nullopt, "@root", ".")->message(),
              "workspace root '@root' at '.': has uncommitted changes");
}

}  // namespace
}  // namespace qvt::commands::pull
