/*
 * Resolves selections against small manifests and checks the outcome for a given action: an
 * ordered list of members and the root, or an error with an exact code and text. A shared manifest
 * and a few helpers build the input, and results are reduced to plain ids so that order and
 * content are compared together. The action is part of the input because it decides the default
 * set and how the root is treated. Further tests cover the form that also needs lock rows, the
 * cost of naming many members, and the separate rule that repo attach and detach take one literal
 * selector.
 */
#include <gtest/gtest.h>

#include <map>

#include "commands/framework/selection.hpp"
#include "manifest_builders.hpp"
#include "support/cost_growth.hpp"

namespace qvt::commands::framework {
namespace {

using model::ErrorCode;
using protocol::ActionKind;
using protocol::Selection;

using test_support::manifest_of;
using test_support::member;

// a, b and c active, d inactive at its own path.
records::ManifestArtifact standard() {
    // The inactive mem_d stands between active members, so expanding a default must skip it and go
    // on to mem_c.
    return manifest_of({member("mem_a", "libs/a"), member("mem_b", "libs/b"), member("mem_d", "old/d", false),
                        member("mem_c", "c")});
}

// Fills only targets and exclude. Tests that need the all flag, paths or members set those fields
// themselves.
Selection include(std::vector<std::string> targets, std::vector<std::string> exclude = {}) {
    Selection s;
    s.targets = std::move(targets);
    s.exclude = std::move(exclude);
    return s;
}

// Reduces a result to its ids in the order given. A failed result yields an empty list, but the
// check inside has already marked the test as failed, so an error cannot pass for an expected
// empty selection.
std::vector<std::string> keys(const model::Result<std::vector<SelectedTarget>>& targets) {
    // The streamed text is evaluated only when the check fails, so error() is not called on a
    // result that holds targets.
    EXPECT_TRUE(targets) << targets.error().display();
    std::vector<std::string> out;
    if (targets) {
        for (const SelectedTarget& t : *targets) {
            out.push_back(target_key(t));
        }
    }
    return out;
}

using Keys = std::vector<std::string>;

TEST(TargetSelection, SelectionsResolveToOrderedTargets) {
    const records::ManifestArtifact manifest = standard();
    Selection all_flag;
    all_flag.all = true;
    Selection id_and_path;
    id_and_path.members = {"mem_b"};
    id_and_path.paths = {"libs/b"};
    // Each list holds one token, so the result reveals the reading order: targets, then paths,
    // then members, which gives mem_c, mem_a, @root.
    Selection three_lists;
    three_lists.targets = {"c"};
    three_lists.paths = {"libs/a"};
    three_lists.members = {"@root"};
    // Without tokens the action chooses the set: Status and Commit take the root and the active
    // members, Materialize and Ls the members alone. @default stands for that same set, so for Tag
    // @all minus @default leaves only the root, while for Commit excluding @default from the
    // default leaves nothing.
    struct Case {
        const char* name;
        std::optional<Selection> selection;
        ActionKind action;
        // Compared in order. A target keeps the place of its first mention: mem_c, c and @default
        // for Ls give mem_c first, c adds nothing, and @default then adds mem_a and mem_b.
        Keys expected;
    } cases[] = {
        {"status default includes the root first", std::nullopt, ActionKind::Status,
         {"@root", "mem_a", "mem_b", "mem_c"}},
        {"materialize default is the active members", std::nullopt, ActionKind::Materialize,
         {"mem_a", "mem_b", "mem_c"}},
        {"ls default leaves the root out", std::nullopt, ActionKind::Ls, {"mem_a", "mem_b", "mem_c"}},
        {"empty selection is the default", Selection{}, ActionKind::Commit, {"@root", "mem_a", "mem_b", "mem_c"}},
        {"flag for snapshot drops the root silently", all_flag, ActionKind::Snapshot, {"mem_a", "mem_b", "mem_c"}},
        {"flag for ls includes the root", all_flag, ActionKind::Ls, {"@root", "mem_a", "mem_b", "mem_c"}},
        {"id and path of one member give one target", id_and_path, ActionKind::Status, {"mem_b"}},
        {"lists are read in key order", three_lists, ActionKind::Status, {"mem_c", "mem_a", "@root"}},
        {"@all minus one member", include({"@all"}, {"mem_b"}), ActionKind::Status, {"@root", "mem_a", "mem_c"}},
        {"@default excluded removes everything for commit", include({}, {"@default"}), ActionKind::Commit, {}},
        {"@all minus @default leaves the root for tag", include({"@all"}, {"@default"}), ActionKind::Tag,
         {"@root"}},
        {"@root included and excluded for snapshot is empty", include({"@root"}, {"@root"}), ActionKind::Snapshot,
         {}},
        {"explicit root allowed for ls", include({"@root"}), ActionKind::Ls, {"@root"}},
        {"repeated tokens are deduplicated", include({"mem_c", "c", "@default"}), ActionKind::Ls,
         {"mem_c", "mem_a", "mem_b"}},
        {"a path token selects its active member", include({"libs/a"}),
         ActionKind::Ls, {"mem_a"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(keys(resolve_action_targets(manifest, c.selection, c.action)), c.expected);
    }
}

TEST(TargetSelection, RefusalsCarryTheirCodesAndTexts) {
    records::ManifestArtifact manifest = standard();
    // A second entry with mem_a's id (inactive) and an active/inactive pair sharing a path.
    manifest.members.push_back(member("mem_a", "elsewhere", false));
    manifest.members.push_back(member("mem_e", "shared"));
    manifest.members.push_back(member("mem_f", "shared", false));
    // Two active members on one path make the token "twice" ambiguous. An inactive second holder
    // would not, as PathHeldByActiveAndInactiveSelectsTheActive shows.
    manifest.members.push_back(member("mem_g", "twice"));
    manifest.members.push_back(member("mem_h", "twice"));
    // The form of a token decides how it is read: "@" starts a selector, matched with its case,
    // "mem_" starts an id, and the rest are paths. So mem_x/y is refused as a malformed id and
    // never tried as a path. An id is ambiguous even if its second entry is inactive, as with
    // mem_a, whereas a path needs two active holders.
    struct Case {
        Selection selection;
        // Snapshot refuses a root that was named and is still selected. In the table of the
        // previous test, a root that came from the all flag was dropped without an error, and one
        // that was named and also excluded gave an empty list. For AttachRepoMember, an exclusion
        // alone is enough to be refused.
        ActionKind action;
        ErrorCode code;
        std::string message;
    } cases[] = {
        {include({"@ALL"}), ActionKind::Status, ErrorCode::InvalidRequest, "unknown target selector '@ALL'"},
        {include({"@members"}), ActionKind::Status, ErrorCode::InvalidRequest, "unknown target selector '@members'"},
        {include({"mem_"}), ActionKind::Status, ErrorCode::InvalidRequest,
         "id must start with mem_ and contain only portable characters"},
        {include({"mem_x/y"}), ActionKind::Status, ErrorCode::InvalidRequest,
         "id must start with mem_ and contain only portable characters"},
        {include({"mem_a"}), ActionKind::Status, ErrorCode::InvalidRequest, "member id selection is ambiguous"},
        {include({"mem_d"}), ActionKind::Status, ErrorCode::MemberInactive, "selected member is inactive"},
        {include({"mem_zz"}), ActionKind::Status, ErrorCode::MemberNotFound, "member id not found"},
        {include({"old/d"}), ActionKind::Status, ErrorCode::MemberInactive,
         "selected member path has only inactive designations"},
        {include({"twice"}), ActionKind::Status, ErrorCode::InvalidRequest,
         "active member path selection is ambiguous"},
        {include({"nowhere"}), ActionKind::Status, ErrorCode::MemberNotFound, "member path not found"},
        {include({"../up"}), ActionKind::Status, ErrorCode::PathEscape, "member path escapes the workspace"},
        {include({"qvt.conf"}), ActionKind::Status, ErrorCode::PathReserved, "member path uses a reserved QVT prefix"},
        {include({"@root"}), ActionKind::Snapshot, ErrorCode::InvalidRequest,
         "snapshot does not support an explicit @root target; select members instead"},
        {include({"@root", "c"}), ActionKind::PullSnapshot, ErrorCode::InvalidRequest,
         "pull snapshot does not support an explicit @root target; select members instead"},
        {include({"c"}), ActionKind::CreateWorkspace, ErrorCode::InvalidRequest,
         "CreateWorkspace operates on a whole workspace and does not accept target selection"},
        {include({}, {"c"}), ActionKind::AttachRepoMember, ErrorCode::InvalidRequest,
         "AttachRepoMember operates on a whole workspace and does not accept target selection"},
        // An error in the exclusions fails too.
        {include({"c"}, {"@nope"}), ActionKind::Status, ErrorCode::InvalidRequest, "unknown target selector '@nope'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        auto resolved = resolve_action_targets(manifest, c.selection, c.action);
        ASSERT_FALSE(resolved);
        EXPECT_EQ(resolved.error().code(), c.code);
        EXPECT_EQ(resolved.error().message(), c.message);
        // The error's member id field stays empty even when the token named a known member, such
        // as mem_d.
        EXPECT_FALSE(resolved.error().member_id());
    }
}

TEST(TargetSelection, PathHeldByActiveAndInactiveSelectsTheActive) {
    // The inactive holder is listed first, so a look-up that stopped at the first match on the
    // path would not reach mem_new.
    const records::ManifestArtifact manifest =
        manifest_of({member("mem_old", "shared", false), member("mem_new", "shared")});
    EXPECT_EQ(keys(resolve_action_targets(manifest, include({"shared"}), ActionKind::Status)), Keys{"mem_new"});
}

TEST(TargetSelection, WholeWorkspaceActionsWithoutSelectionHaveNoTargets) {
    const records::ManifestArtifact manifest = standard();
    // The manifest has active members, yet these actions default to no targets. An absent
    // selection and an empty one must both be accepted.
    EXPECT_EQ(keys(resolve_action_targets(manifest, std::nullopt, ActionKind::ListSnapshots)), Keys{});
    EXPECT_EQ(keys(resolve_action_targets(manifest, Selection{}, ActionKind::LocalFamily)), Keys{});
}

TEST(TargetSelection, LockedSelectionPutsTheRootLastAndNeedsLockRows) {
    const records::ManifestArtifact manifest = standard();
    // mem_c is active but gets no lock row, which causes the failure further down. The first call
    // passes because rows are needed only for the members selected, and the root needs none.
    records::LockArtifact lock;
    lock.members["mem_a"].path = "libs/a";
    lock.members["mem_b"].path = "libs/b";
    auto ids = resolve_locked_action_selection(manifest, lock, include({"@root", "mem_b", "mem_a"}), ActionKind::Status);
    ASSERT_TRUE(ids) << ids.error().display();
    // Members keep their token order, mem_b before mem_a, while the root moves from first to last.
    EXPECT_EQ(*ids, (Keys{"mem_b", "mem_a", "@root"}));

    // The default for Materialize is mem_a, mem_b and mem_c. The first two have rows, so the error
    // names mem_c; mem_d has none either, but it is inactive and not selected.
    auto missing = resolve_locked_action_selection(manifest, lock, std::nullopt, ActionKind::Materialize);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code(), ErrorCode::LockNotFound);
    EXPECT_EQ(missing.error().message(), "lock record missing for member 'mem_c'");

    // Removing @default from itself selects nothing, so the absent row of mem_c does not matter
    // and the call succeeds with an empty list.
    auto empty = resolve_locked_action_selection(manifest, lock, include({"@default"}, {"@default"}),
                                                 ActionKind::Materialize);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

TEST(TargetSelection, ActionIdsFollowTargets) {
    // Merge accepts a named root. The path c becomes the id mem_c, and the ids keep the order of
    // the tokens.
    auto ids = resolve_action_ids(standard(), include({"c", "@root"}), ActionKind::Merge);
    ASSERT_TRUE(ids);
    EXPECT_EQ(*ids, (Keys{"mem_c", "@root"}));
    // With no selection, merge falls back to its default: the root first, then the active members.
    EXPECT_EQ(keys(resolve_merge_targets(standard(), std::nullopt)), (Keys{"@root", "mem_a", "mem_b", "mem_c"}));
}

TEST(TargetSelection, ExplicitSelectionNeedsATokenOrTheFlag) {
    EXPECT_FALSE(has_explicit_target_selection(std::nullopt));
    EXPECT_FALSE(has_explicit_target_selection(Selection{}));
    Selection flag_false;
    // The flag is optional, so false is a state of its own; it must count the same as unset.
    flag_false.all = false;
    EXPECT_FALSE(has_explicit_target_selection(flag_false));
    // An exclusion alone makes a selection explicit. No manifest is passed, so x need not name an
    // existing member.
    EXPECT_TRUE(has_explicit_target_selection(include({}, {"x"})));
    Selection flag;
    flag.all = true;
    EXPECT_TRUE(has_explicit_target_selection(flag));
}

// Naming every member, by id or by path, and leaving some out costs each token one look-up, not
// a scan of the members.
TEST(TargetSelection, NamingManyMembersCostsEachNameOneLookUp) {
    // Names each member once, even numbers by id and odd numbers by path, so both kinds of look-up
    // carry half the load.
    const auto workspace = [](std::size_t count) {
        std::vector<records::ManifestMember> members;
        Selection named;
        for (std::size_t n = 0; n < count; ++n) {
            const std::string id = "mem_" + std::to_string(n);
            const std::string path = "libs/m" + std::to_string(n);
            members.push_back(member(id, path));
            (n % 2 == 0 ? named.members : named.paths).push_back(n % 2 == 0 ? id : path);
            // These members were named by path but are excluded by id, so exclusion has to compare
            // members, not token text. For 2000 members that removes 500 and leaves 1500.
            if (n % 4 == 1) {
                named.exclude.push_back(id);
            }
        }
        return std::pair{manifest_of(std::move(members)), named};
    };
    // Built before the measurement, so that making ids and manifests does not count towards the
    // growth. The keys must match the sizes asked for below, 2000 and four times that, because
    // at() throws on an absent key.
    const std::map<std::size_t, std::pair<records::ManifestArtifact, Selection>> sets{{2000, workspace(2000)},
                                                                                      {8000, workspace(8000)}};
    const double growth = test::cost_growth(
        [&](std::size_t count) {
            const auto& [manifest, named] = sets.at(count);
            const auto targets = resolve_action_targets(manifest, named, ActionKind::Status);
            // A failed ASSERT returns from this lambda only, not from the test, and it compiles
            // here only because the lambda returns void.
            ASSERT_TRUE(targets) << targets.error().display();
            EXPECT_EQ(targets->size(), count - count / 4);
        },
        2000, 4);
    // For four times the members, one look-up per token costs about 4 times as much and a scan per
    // token about 16 times; 10 lies between the two.
    EXPECT_LT(growth, 10.0) << "naming four times the members grew the cost " << growth << " times";
    const auto& [manifest, named] = sets.at(2000);
    const Keys selected = keys(resolve_action_targets(manifest, named, ActionKind::Status));
    // The size has to be right before the indexed reads below, which would be undefined on a
    // shorter list.
    ASSERT_EQ(selected.size(), 1500U);
    // The paths list comes before the members list; what is left out is gone from both.
    EXPECT_EQ(Keys(selected.begin(), selected.begin() + 3), (Keys{"mem_3", "mem_7", "mem_11"}));
    // Of the odd numbers, those with remainder 3 modulo 4 survive: 500 paths at indexes 0 to 499.
    // Index 500 is therefore the first member named by id.
    EXPECT_EQ(selected[500], "mem_0");
    EXPECT_EQ(selected.back(), "mem_1998");
}

TEST(SingleLiteralSelector, AttachAndDetachRules) {
    auto with = [](std::vector<std::string> targets, std::vector<std::string> paths) {
        Selection s;
        s.targets = std::move(targets);
        s.paths = std::move(paths);
        return s;
    };
    // A single valid id does not help once the all flag is set: the selection then counts as a
    // set.
    Selection flagged = with({"mem_a"}, {});
    flagged.all = true;
    // Attach is stricter than detach: it refuses libs/a from the paths list and from the targets
    // list, each with its own text, while detach returns the path. For attach the token must begin
    // with mem_, so "mem" without the underscore is refused. @root names no member and is refused
    // as if no literal had been given.
    struct Case {
        std::optional<Selection> selection;
        bool attach;
        std::optional<std::string> token;  // none: the expected failure message follows
        std::string message;
    } cases[] = {
        {std::nullopt, true, std::nullopt, "repo attach requires exactly one literal member id"},
        {std::nullopt, false, std::nullopt, "repo detach requires exactly one literal member id or path"},
        {flagged, false, std::nullopt, "repo lifecycle selectors do not support sets or exclusions"},
        {include({"mem_a"}, {"mem_b"}), true, std::nullopt,
         "repo lifecycle selectors do not support sets or exclusions"},
        {with({}, {"libs/a"}), false, "libs/a", ""},
        {with({}, {"libs/a"}), true, std::nullopt, "repo attach requires a literal member id, not a path"},
        {with({"libs/a"}, {}), true, std::nullopt, "repo attach requires a literal mem_... member id"},
        {with({"mem"}, {}), true, std::nullopt, "repo attach requires a literal mem_... member id"},
        {with({"mem_a"}, {}), true, "mem_a", ""},
        {with({"mem_a", "mem_b"}, {}), true, std::nullopt, "repo attach requires exactly one literal member id"},
        {with({"@root"}, {}), false, std::nullopt, "repo detach requires exactly one literal member id or path"},
        {with({""}, {}), false, "", ""},
    };
    for (const Case& c : cases) {
        // Rows that expect success have an empty message, so the token is added to the trace for
        // them.
        SCOPED_TRACE(c.message + (c.token ? *c.token : std::string()));
        auto got = validate_single_literal_selector(c.selection, c.attach);
        // A row with a token expects that token back unchanged. No manifest is passed, so whether
        // such a member exists is not decided here.
        if (c.token) {
            ASSERT_TRUE(got) << got.error().display();
            EXPECT_EQ(*got, *c.token);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().code(), ErrorCode::InvalidRequest);
            EXPECT_EQ(got.error().message(), c.message);
        }
    }
}

}  // namespace
}  // namespace qvt::commands::framework
