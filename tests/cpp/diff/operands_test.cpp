/*
 * Checks how diff operands become a comparison: text is cut into ranges, ranges and flags are
 * lowered to two endpoints and a comparison kind, and tag names are qualified under refs/tags/.
 * Several tests walk a table of operand lists, and refused forms are matched by their exact
 * message text. The inputs are plain strings and no repository is opened, so a snapshot id counts
 * as known just by being in the list passed in.
 */
#include "diff/operands.hpp"

#include <gtest/gtest.h>

namespace qvt::diff {
namespace {

using git::ComparisonKind;

Endpoint rev(const std::string& text) { return Endpoint::revision(text); }
Endpoint snap(const std::string& id) { return Endpoint::snapshot(id); }

// The cut needs exactly two or three dots. One dot stays part of a name, so "a.b..c" gives "a.b"
// and "c", while the four dots of "a....b" make it no range at all. Empty sides stay empty here;
// parse_comparison_with_snapshot_ids is what turns them into HEAD.
TEST(SplitRange, ReadsGitsRangeForms) {
    struct Case {
        std::string text;
        std::optional<SplitRange> expected;
    };
    const std::vector<Case> cases = {
        {"a...b", SplitRange{"a", "b", true}},
        {"a.b..c", SplitRange{"a.b", "c", false}},
        {"a..", SplitRange{"a", "", false}},
        {"..b", SplitRange{"", "b", false}},
        {"..", SplitRange{"", "", false}},
        {"a.b", std::nullopt},
        {"a....b", std::nullopt},
        {"main", std::nullopt},
    };
    for (const Case& c : cases) {
        // Comparing whole optionals covers both the split values and std::nullopt, which marks
        // text that is not a range.
        EXPECT_EQ(split_range(c.text), c.expected) << c.text;
    }
}

// The kind follows from the operand count and the cached flag: none gives IndexToWorktree, one
// gives TreeToWorktree, two or a range give TreeToTree, and cached turns the first two into
// TreeToIndex. The third expected field is the merge-base flag: three dots set it even when the
// caller passed false, and a true from the caller is kept.
TEST(ParseComparison, LowersOperandCountsAndFlags) {
    struct Case {
        std::vector<std::string> operands;
        bool cached;
        bool merge_base;
        ParsedComparison expected;
    };
    const std::vector<Case> cases = {
        {{}, false, true, {std::nullopt, std::nullopt, false, ComparisonKind::IndexToWorktree}},
        {{}, true, true, {std::nullopt, std::nullopt, true, ComparisonKind::TreeToIndex}},
        {{"main"}, false, false, {rev("main"), std::nullopt, false, ComparisonKind::TreeToWorktree}},
        {{"main"}, true, false, {rev("main"), std::nullopt, false, ComparisonKind::TreeToIndex}},
        {{"main...topic"}, false, false, {rev("main"), rev("topic"), true, ComparisonKind::TreeToTree}},
        {{"main..topic"}, false, false, {rev("main"), rev("topic"), false, ComparisonKind::TreeToTree}},
        {{"..topic"}, false, false, {rev("HEAD"), rev("topic"), false, ComparisonKind::TreeToTree}},
        {{"main.."}, false, false, {rev("main"), rev("HEAD"), false, ComparisonKind::TreeToTree}},
        // The second operand is never split into a range.
        {{"a", "b..c"}, false, false, {rev("a"), rev("b..c"), false, ComparisonKind::TreeToTree}},
        {{"+s1", "HEAD"}, false, true, {snap("s1"), rev("HEAD"), true, ComparisonKind::TreeToTree}},
    };
    for (const Case& c : cases) {
        // The id list is empty, yet "+s1" still comes out as a snapshot, so the plus sign decides
        // that and not the list.
        const auto parsed = parse_comparison_with_snapshot_ids(c.operands, c.cached, c.merge_base, {});
        ASSERT_TRUE(parsed) << parsed.error().message();
        // front() on an empty vector is undefined, hence the guard for the two cases without
        // operands.
        EXPECT_EQ(*parsed, c.expected) << (c.operands.empty() ? "" : c.operands.front());
    }
}

// A range is looked for in the first operand, so "a..b" followed by "c" is refused, whereas {"a",
// "b..c"} is accepted above. The refusals share one error code, so the message is what tells them
// apart.
TEST(ParseComparison, RefusesTheFormsItDoesNotAccept) {
    struct Case {
        std::vector<std::string> operands;
        bool cached;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"a", "b", "c"}, false, "diff accepts at most two revision operands"},
        {{"a..b", "c"}, false, "a range operand cannot be combined with another revision"},
        {{"a..b"}, true, "--cached does not accept a range operand"},
        {{"a", "b"}, true, "--cached accepts at most one revision operand"},
    };
    for (const Case& c : cases) {
        const auto parsed = parse_comparison_with_snapshot_ids(c.operands, c.cached, false, {});
        ASSERT_FALSE(parsed) << c.message;
        EXPECT_EQ(parsed.error().code(), model::ErrorCode::InvalidRequest);
        EXPECT_EQ(parsed.error().message(), c.message);
    }
}

// A legacy id has dots of its own that could be taken for a range. Alone, "+old..one" equals a
// listed id and is kept whole instead of being cut into "+old" and "one". With "..main" after it
// the cut is no longer certain, and the parse is refused.
TEST(ParseComparison, LegacySnapshotIdsAreWholeAloneAndAmbiguousInRanges) {
    const std::vector<std::string> ids = {"old..one", "plain"};
    const auto alone = parse_comparison_with_snapshot_ids({"+old..one"}, false, false, ids);
    ASSERT_TRUE(alone);
    EXPECT_EQ(alone->old_side, snap("old..one"));
    EXPECT_EQ(alone->kind, ComparisonKind::TreeToWorktree);

    const auto ranged = parse_comparison_with_snapshot_ids({"+old..one..main"}, false, false, ids);
    ASSERT_FALSE(ranged);
    EXPECT_EQ(ranged.error().message(),
              "snapshot id 'old..one' is ambiguous as a revision-range endpoint; use '+old..one' standalone or "
              "create a range-safe snapshot id without adjacent, leading, or trailing dots");

    // An identifier that is not legacy never makes a range ambiguous, and an unknown one still
    // reads as a snapshot (its existence is checked later).
    const auto safe = parse_comparison_with_snapshot_ids({"+plain..main"}, false, false, ids);
    ASSERT_TRUE(safe);
    EXPECT_EQ(safe->old_side, snap("plain"));
    EXPECT_EQ(safe->new_side, rev("main"));
    const auto unknown = parse_comparison_with_snapshot_ids({"+nope"}, false, false, ids);
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->old_side, snap("nope"));
}

TEST(ParseComparison, TheLongestParticipatingLegacyIdIsNamed) {
    const std::vector<std::string> ids = {"a..b", "a..b.c"};
    const auto parsed = parse_comparison_with_snapshot_ids({"main..+a..b.c"}, false, false, ids);
    ASSERT_FALSE(parsed);
    // Both listed ids match after the plus sign, "a..b" as a prefix and "a..b.c" in full. The
    // closing quote in the searched text matters: a message naming 'a..b' would not contain it.
    EXPECT_NE(parsed.error().message().find("snapshot id 'a..b.c'"), std::string::npos);
}

// The tags list holds short names with repeats dropped, while the comparison holds full refs:
// "v1..v1" gives one tag but two endpoints, both refs/tags/v1. An empty side is refused here, not
// filled in with HEAD as in a plain comparison.
TEST(TaggedComparison, QualifiesTagsOnceAndRefusesOtherForms) {
    const auto one = parse_tagged_comparison({"v1"}, false, false);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->comparison.old_side, rev("refs/tags/v1"));
    EXPECT_EQ(one->tags, std::vector<std::string>{"v1"});

    const auto same = parse_tagged_comparison({"v1..v1"}, false, false);
    ASSERT_TRUE(same);
    EXPECT_EQ(same->tags, std::vector<std::string>{"v1"});
    EXPECT_EQ(same->comparison.new_side, rev("refs/tags/v1"));

    struct Case {
        std::vector<std::string> operands;
        std::string message;
    };
    const std::vector<Case> refused = {
        {{}, "--tagged requires at least one tag operand"},
        {{"v1.."}, "--tagged requires both sides of a range to name a tag"},
        {{"+snap"}, "--tagged does not accept QVT '+'-prefixed operands"},
        {{"a", "b", "c"}, "diff accepts at most two revision operands"},
    };
    for (const Case& c : refused) {
        const auto parsed = parse_tagged_comparison(c.operands, false, false);
        ASSERT_FALSE(parsed) << c.message;
        EXPECT_EQ(parsed.error().message(), c.message);
    }
}

TEST(TaggedRevisionArgs, QualifiesEveryOperandInOrder) {
    const auto parsed = parse_tagged_revision_args({"v2", "v1...v2"});
    ASSERT_TRUE(parsed);
    // Tags are gathered by first appearance, so the second v2 is dropped while args keeps one item
    // per operand. The parentheses stop the commas inside the braces from being read as extra
    // macro arguments.
    EXPECT_EQ(parsed->tags, (std::vector<std::string>{"v2", "v1"}));
    ASSERT_EQ(parsed->args.size(), 2U);
    // std::get throws when the variant holds the other alternative, so these lines check the kind
    // of each argument as well as its value.
    EXPECT_EQ(std::get<Endpoint>(parsed->args[0]), rev("refs/tags/v2"));
    EXPECT_EQ(std::get<RangeArg>(parsed->args[1]), (RangeArg{rev("refs/tags/v1"), rev("refs/tags/v2"), true}));
    EXPECT_FALSE(parse_tagged_revision_args({"v1", "..v2"}));
}

}  // namespace
}  // namespace qvt::diff
