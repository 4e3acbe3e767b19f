// `stage -A` with a selection inside an open merge: the selected participants become whole-
// repository targets, and a token that names no participant of the merge is refused.

#include <gtest/gtest.h>

#include "commands/member_git/stage.hpp"

namespace qvt::commands::member_git {
namespace {

namespace v1 = merge_record::v1;

// Gives both tests one merge in which a member sits inside another: `libs/outer/inner` lies under
// `libs/outer`, so a lookup by path prefix would confuse the two. The root has the path `.` and
// its own target kind, and its state stays at the default.
v1::MergeOperationRecordV1 merge_of_a_nested_member_and_the_root() {
    v1::MergeOperationRecordV1 record;
    record.merge_id = "m7";
    record.selected_targets = {"mem_outer", "mem_inner", "@root"};
    v1::MergeParticipantRecord outer;
    outer.path = "libs/outer";
    outer.state = v1::ParticipantState::Conflicted;
    // The copy is taken after `outer` got its state, so `inner` is conflicted as well; only its
    // path is then replaced.
    v1::MergeParticipantRecord inner = outer;
    inner.path = "libs/outer/inner";
    v1::MergeParticipantRecord root;
    root.path = ".";
    root.target_kind = v1::MergeTargetKind::Root;
    record.participants = {{"mem_outer", outer}, {"mem_inner", inner}, {"@root", root}};
    return record;
}

// Fills the target and exclude lists only. The separate `members` list of a selection stays empty
// here, which is why the refusal test builds that case by hand.
protocol::Selection selecting(std::vector<std::string> targets, std::vector<std::string> exclude = {}) {
    protocol::Selection selection;
    selection.targets = std::move(targets);
    selection.exclude = std::move(exclude);
    return selection;
}

TEST(OpenMergeStageSelection, SelectedParticipantsAreStagedWhole) {
    const v1::MergeOperationRecordV1 record = merge_of_a_nested_member_and_the_root();
    const auto view = merge_record::MergeStatusRecordView::of(record);

    // One token is a path and the other an id, and both must resolve. Choosing the inner member by
    // path must not bring in the outer one that contains it.
    auto nested = selected_open_merge_targets(view, selecting({"libs/outer/inner", "@root"}));
    ASSERT_TRUE(nested) << nested.error().display();
    EXPECT_EQ(*nested, (std::vector<StageTarget>{{{"."}, "libs/outer/inner", true}, {{"."}, std::nullopt, true}}));

    // `@all` stands for the three participants; taking away `mem_outer` leaves the same two
    // targets as the explicit selection above.
    auto all_but_outer = selected_open_merge_targets(view, selecting({"@all"}, {"mem_outer"}));
    ASSERT_TRUE(all_but_outer) << all_but_outer.error().display();
    EXPECT_EQ(*all_but_outer,
              (std::vector<StageTarget>{{{"."}, "libs/outer/inner", true}, {{"."}, std::nullopt, true}}));
}

TEST(OpenMergeStageSelection, TokensOutsideTheMergeAreRefused) {
    const v1::MergeOperationRecordV1 record = merge_of_a_nested_member_and_the_root();
    const auto view = merge_record::MergeStatusRecordView::of(record);
    struct Case {
        protocol::Selection selection;
        std::string token;
    };
    // `mem_outer` does take part in the merge, so this case shows that one valid entry does not
    // let the unknown one beside it through.
    protocol::Selection by_member_list;
    by_member_list.members = {"mem_outer", "mem_other"};
    const Case cases[] = {
        {selecting({"mem_other"}), "mem_other"},
        // A directory of a participant is not the participant.
        {selecting({"libs/outer/"}), "libs/outer/"},
        {selecting({"libs"}), "libs"},
        // The root is a participant by its id only.
        {selecting({"."}), "."},
        // Exclusions are checked too, even when they would exclude nothing.
        {selecting({"mem_outer"}, {"mem_other"}), "mem_other"},
        {selecting({"mem_other"}, {"mem_other"}), "mem_other"},
        {by_member_list, "mem_other"},
    };
    // Each refusal must name the offending token exactly as it was given, trailing slash included,
    // and the merge it was checked against.
    for (const Case& c : cases) {
        auto refused = selected_open_merge_targets(view, c.selection);
        ASSERT_FALSE(refused) << c.token;
        EXPECT_EQ(refused.error().code(), model::ErrorCode::OpenOperation);
        EXPECT_EQ(refused.error().message(),
                  "merge 'm7' is open; selected add target '" + c.token + "' is not a frozen merge participant");
    }
}

}  // namespace
}  // namespace qvt::commands::member_git
