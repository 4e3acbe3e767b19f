/*
 * Exercises the family rules as plain functions on values: a view and a change go into
 * validate_transition, and either a new view or a refusal message comes out. Most tests start from
 * one small fixture view that holds one ready, one creating and one disposing member. The
 * lifecycle test feeds the view from each accepted step into the next one, so order matters there,
 * while the refusal table checks each change against the same unchanged view. The remaining tests
 * check whole-view validation, the projection of rows and observations into list states, and the
 * lookup of remote tokens.
 */
#include "family/transition.hpp"

#include <gtest/gtest.h>

#include "family_fixture.hpp"

namespace qvt::family {
namespace {

using test::allocation;
using test::name;
using test::row;

// One member stands in each row state, so a case picks its state by picking a name. Refusal texts
// quote these paths, allocations and the owner word for word; changing one here means changing the
// expected messages too.
FamilyView base_view() {
    FamilyView view{test::family("fam_1"), allocation("alloc_root"), {}};
    MemberRow a = row("../a/b", RowState::Ready, "alloc_a");
    // Only `a` has an owner, which is why a clash on `a` ends in "(owner `agent-1`)" while a clash
    // on `c` has no such ending.
    a.owner = *OwnerToken::parse(std::string_view("agent-1"));
    view.members.emplace(name("a"), a);
    view.members.emplace(name("c"), row("../c", RowState::Creating, "alloc_c"));
    view.members.emplace(name("d"), row("../d", RowState::Disposing, "alloc_d"));
    return view;
}

// The defaults are the accepted values: a new row must be creating, and "." names the root as its
// source. A case overrides them only to be refused, or to copy from another member.
FamilyChange reserve(const std::string& who, const std::string& path, const std::string& alloc,
                     RowState state = RowState::Creating, const std::string& source = ".") {
    return Reserve{name(who), row(path, state, alloc, source)};
}

TEST(Transitions, Refusals) {
    // Cases aim at one rule each by keeping the other fields valid. Reserving `n` at `../a` uses a
    // free name and allocation, so only the nesting with `../a/b` can refuse it. An equal path
    // gets its own message, distinct from nesting. The `x` case is nested with `.` because a path
    // without `..` lies inside the root.
    struct Case {
        const char* label;
        FamilyChange change;
        std::string message;
    } cases[] = {
        {"name taken with owner", reserve("a", "../z", "alloc_z"), "name `a` already holds ../a/b (owner `agent-1`)"},
        {"name taken", reserve("c", "../z", "alloc_z"), "name `c` already holds ../c"},
        {"path contains member", reserve("n", "../a", "alloc_n"), "path `../a` is nested with family member path `../a/b`"},
        {"path inside member", reserve("n", "../c/x", "alloc_n"), "path `../c/x` is nested with family member path `../c`"},
        {"path taken", reserve("n", "../d", "alloc_n"), "path `../d` is already a family member (d)"},
        {"inside root", reserve("n", "x", "alloc_n"), "path `x` is nested with family member path `.`"},
        {"not normalised", reserve("n", "../n/", "alloc_n"), "row `n`: member path `../n/` is not normalised (`../n`)"},
        {"root allocation", reserve("n", "../n", "alloc_root"), "row `n`: allocation is already held by the root"},
        {"member allocation", reserve("n", "../n", "alloc_c"), "row `n`: allocation is already held by member `c`"},
        {"reserve ready", reserve("n", "../n", "alloc_n", RowState::Ready),
         "row `n`: an allocation must be creating, not ready"},
        {"own source", reserve("n", "../n", "alloc_n", RowState::Creating, "../n"),
         "row `n`: member path `../n` is also its own source path"},
        {"bad source", reserve("n", "../n", "alloc_n", RowState::Creating, "/abs"),
         "row `n`: source member path `/abs` must be root-relative, not absolute"},
        {"absolute", reserve("n", "/n", "alloc_n"), "row `n`: member path `/n` must be root-relative, not absolute"},
        {"ready twice", MarkReady{name("a"), allocation("alloc_a")}, "member `a` is ready (expected creating)"},
        {"wrong allocation", MarkReady{name("c"), allocation("alloc_x")}, "member `c` allocation alloc_c does not match alloc_x"},
        {"dispose creating", BeginDisposal{name("c"), allocation("alloc_c")}, "member `c` is creating (expected ready)"},
        {"record on ready", RecordError{name("a"), "x"}, "member `a` is ready (expected creating)"},
        {"remove ready", RemoveRow{name("a"), false}, "member `a` is ready and was not being disposed"},
        {"missing", RemoveRow{name("zz"), true}, "no family member named `zz`"},
        {"missing ready", MarkReady{name("zz"), allocation("q")}, "no family member named `zz`"},
    };
    const FamilyView view = base_view();
    for (const Case& c : cases) {
        auto result = validate_transition(view, c.change);
        // An accepted change carries no error to read, so the test stops here instead of going on
        // to compare messages.
        ASSERT_FALSE(result) << c.label;
        EXPECT_EQ(result.error().message, c.message) << c.label;
    }
}

TEST(Transitions, RowLifecycle) {
    FamilyView view = base_view();
    // The source is the path of member `c`, which is still creating: a source may equal another
    // member's path, though the new row's own path may not.
    auto reserved = validate_transition(view, reserve("n", "../n", "alloc_n", RowState::Creating, "../c"));
    ASSERT_TRUE(reserved) << reserved.error().message;
    // Recording an error leaves the row creating, which is what lets the later MarkReady through;
    // that step then clears the error.
    auto errored = validate_transition(reserved->view, RecordError{name("n"), "copy failed"});
    ASSERT_TRUE(errored);
    EXPECT_EQ(errored->view.members.at(name("n")).last_error, "copy failed");
    auto ready = validate_transition(errored->view, MarkReady{name("n"), allocation("alloc_n")});
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->view.members.at(name("n")).state, RowState::Ready);
    EXPECT_FALSE(ready->view.members.at(name("n")).last_error);
    auto disposing = validate_transition(ready->view, BeginDisposal{name("n"), allocation("alloc_n")});
    ASSERT_TRUE(disposing);
    EXPECT_EQ(disposing->view.members.at(name("n")).state, RowState::Disposing);
    // The false flag is enough here because the row is already disposing. The refusal table shows
    // the same flag failing on a ready row.
    auto removed = validate_transition(disposing->view, RemoveRow{name("n"), false});
    ASSERT_TRUE(removed);
    // After reserve, error, ready, disposal and removal the view equals the starting one, so a
    // finished row leaves nothing behind.
    EXPECT_EQ(removed->view, view);
    // With the flag set to true, a ready row goes without passing through disposal. A name that is
    // not in the view is still refused, as the "missing" case shows.
    auto forced = validate_transition(view, RemoveRow{name("a"), true});
    ASSERT_TRUE(forced);
    EXPECT_FALSE(forced->view.members.contains(name("a")));
    // Disbanding drops rows in all three states at once and keeps the family id.
    auto disband = validate_transition(view, Disband{});
    ASSERT_TRUE(disband);
    EXPECT_TRUE(disband->view.members.empty());
    EXPECT_EQ(disband->view.family_id, view.family_id);
}

TEST(Transitions, ValidateViewWalksRowsInNameOrder) {
    FamilyView view = base_view();
    // The result is a refusal, so an empty one means that the view is valid.
    EXPECT_FALSE(validate_view(view));
    // Two faults are planted: `b` at `../a` contains the path of `a`, and `e` reuses the
    // allocation of `a`. Which one is reported shows the order of the walk.
    view.members.emplace(name("b"), row("../a", RowState::Ready, "alloc_b"));
    view.members.emplace(name("e"), row("../e", RowState::Ready, "alloc_a"));
    auto refusal = validate_view(view);
    ASSERT_TRUE(refusal);
    // Rows are examined in name order: `a` meets the clash with `e` before `b` is looked at.
    EXPECT_EQ(refusal->message, "row `a`: allocation is already held by member `e`");
    view.members.erase(name("e"));
    EXPECT_EQ(validate_view(view)->message, "path `../a` is nested with family member path `../a/b`");
}

// For a ready row the pointer and marker decide together: an absent pointer counts as removed
// unless the marker mismatches. For creating and disposing rows a present target gives the
// interrupted state, but a missing or malformed target takes precedence over the row state.
TEST(ListProjection, StatesFromRowsAndObservations) {
    FamilyView view{test::family("f"), allocation("r"), {}};
    struct Case {
        std::string name;
        RowState state;
        // Left empty, the member gets no entry in the observations map, which must give Unobserved
        // and not Missing.
        std::optional<TargetObservation> seen;
        ListState expected;
    } cases[] = {
        {"a1", RowState::Ready, TargetPresent{PointerObservation::Matches, MarkerObservation::Matches}, ListState::Ready},
        {"a2", RowState::Ready, TargetPresent{PointerObservation::Absent, MarkerObservation::Matches},
         ListState::PointerRemoved},
        {"a3", RowState::Ready, TargetPresent{PointerObservation::Absent, MarkerObservation::Absent},
         ListState::PointerRemoved},
        {"a4", RowState::Ready, TargetPresent{PointerObservation::Matches, MarkerObservation::Absent},
         ListState::Mismatched},
        {"a5", RowState::Ready, TargetPresent{PointerObservation::Absent, MarkerObservation::Mismatch},
         ListState::Mismatched},
        {"a6", RowState::Ready, TargetPresent{PointerObservation::IsIndex, MarkerObservation::Matches},
         ListState::Mismatched},
        {"b1", RowState::Creating, TargetPresent{}, ListState::Incomplete},
        {"b2", RowState::Creating, TargetMissing{}, ListState::Missing},
        {"b3", RowState::Disposing, TargetPresent{}, ListState::InterruptedDisposal},
        {"b4", RowState::Disposing, TargetMalformed{"x"}, ListState::Malformed},
        {"c1", RowState::Ready, std::nullopt, ListState::Unobserved},
    };
    std::map<MemberName, TargetObservation> observations;
    int n = 0;
    for (const Case& c : cases) {
        // The counter gives each row its own allocation. The case names must stay in ascending
        // order, since the results are compared by position below.
        view.members.emplace(name(c.name), row("../" + c.name, c.state, "alloc" + std::to_string(n++)));
        if (c.seen) {
            observations.emplace(name(c.name), *c.seen);
        }
    }
    auto rows = project_list(view, observations);
    // The extra row is the root, which comes first and is listed as ready although no observation
    // was supplied for it.
    ASSERT_EQ(rows.size(), std::size(cases) + 1);
    EXPECT_EQ(rows[0].name, "root");
    EXPECT_EQ(rows[0].path, ".");
    EXPECT_EQ(rows[0].list_state, ListState::Ready);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(rows[i + 1].name, cases[i].name);
        EXPECT_EQ(word(rows[i + 1].list_state), word(cases[i].expected)) << cases[i].name;
    }
}

// Only a ready member or the root binds. A row in another state yields NotAMember with that state,
// while an unknown name or an absent view yields it without one. A wrong alternative makes
// std::get throw, which fails the test.
TEST(Resolution, Tokens) {
    FamilyView view = base_view();
    EXPECT_TRUE(std::holds_alternative<NoToken>(resolve_remote_token(view, std::nullopt)));
    auto root = std::get<BoundMember>(resolve_remote_token(view, "root"));
    EXPECT_TRUE(root.is_root);
    EXPECT_EQ(root.path, ".");
    EXPECT_EQ(std::get<BoundMember>(resolve_remote_token(view, "a")).path, "../a/b");
    EXPECT_EQ(std::get<NotAMember>(resolve_remote_token(view, "c")).state, RowState::Creating);
    EXPECT_FALSE(std::get<NotAMember>(resolve_remote_token(std::nullopt, "a")).state);
    EXPECT_FALSE(std::get<NotAMember>(resolve_remote_token(view, "zz")).state);
}

}  // namespace
}  // namespace qvt::family
