// A participant's integration journalled and read back: what preparation froze becomes a pending
// action, and that action decodes against the same participant row into the same integration.

#include <gtest/gtest.h>

#include "merge_record/integration/intent.hpp"

namespace qvt::merge_record::integration {
namespace {

using git::GitMergeClass;
using git::GitPreparedCommit;
using git::GitPreparedMerge;
using v1::PendingMergeActionKind;
using v1::PendingMergeExpectedResult;

// The baseline row that intents are built from. The source and before commits use different
// repeated letters, so an intent that swapped the two would not compare equal.
v1::MergeParticipantRecord intent_row() {
    v1::MergeParticipantRecord row;
    row.path = "libs/core";
    row.target_branch = "main";
    row.before_commit = std::string(40, 'a');
    row.source_commit = std::string(40, 'b');
    // The message carries newlines, quotes and trailer lines, so the round trip has to preserve
    // all of them byte for byte.
    row.commit_message = "Merge 'feature' into 'main'\n\nQVT-Merge-ID: merge_op_1_0001\nQVT-Operation-ID: op_1";
    return row;
}

// Author and committer differ in name, address, time and offset, so mixing up the two signatures
// breaks equality. The offsets are minutes from UTC with opposite signs: 120 is +02:00 and -330 is
// -05:30, which also exercises a negative offset that is not a whole hour.
GitPreparedCommit intent_commit() {
    return GitPreparedCommit{std::string(40, 'c'), {"Ann", "ann@example.invalid", 1700000000, 120},
                             {"Bob", "bob@example.invalid", 1700000060, -330}};
}

TEST(IntegrationIntent, EveryPreparedKindJournalsAndDecodesBackToItself) {
    struct Case {
        GitMergeClass merge_class;
        GitPreparedMerge prepared;
        PendingMergeActionKind kind;
        PendingMergeExpectedResult result;
        bool has_commit;
    };
    // TrueMerge stands here twice because the class alone does not settle the outcome: the
    // prepared value decides between ExpectedConflict without a commit and Commit with one. The
    // action kind is TrueMerge in both rows.
    const Case cases[] = {
        {GitMergeClass::UpToDate, GitPreparedMerge::up_to_date(), PendingMergeActionKind::VerifyUpToDate,
         PendingMergeExpectedResult::Unchanged, false},
        {GitMergeClass::FastForward, GitPreparedMerge::fast_forward(), PendingMergeActionKind::FastForward,
         PendingMergeExpectedResult::FastForward, false},
        {GitMergeClass::TrueMerge, GitPreparedMerge::conflict(), PendingMergeActionKind::TrueMerge,
         PendingMergeExpectedResult::ExpectedConflict, false},
        {GitMergeClass::TrueMerge, GitPreparedMerge::merge_commit(intent_commit()), PendingMergeActionKind::TrueMerge,
         PendingMergeExpectedResult::Commit, true},
    };
    const v1::MergeParticipantRecord row = intent_row();
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.prepared.kind));
        auto prepared = PreparedIntegration::from_merge(IntegrationIntent::from_record(row), c.merge_class, c.prepared);
        // A fatal assertion, because the next line dereferences the result.
        ASSERT_TRUE(prepared) << prepared.error();
        const v1::PendingMergeAction action = prepared->to_pending();
        EXPECT_EQ(action.kind, c.kind);
        EXPECT_EQ(action.expected_result, c.result);
        EXPECT_EQ(action.commit_spec.has_value(), c.has_commit);
        EXPECT_TRUE(action.extra.empty());
        // The intent can be rebuilt from the action alone and equals the one taken from the row.
        // This equality is what decoding against the participant depends on.
        EXPECT_EQ(IntegrationIntent::from_pending(action), IntegrationIntent::from_record(row));
        auto decoded = decode_for_participant(action, row);
        ASSERT_TRUE(decoded) << decoded.error();
        // index() compares only which alternative the variant holds, not its contents. The commit
        // case therefore compares the payload separately below.
        EXPECT_EQ(decoded->value.index(), prepared->value.index());
        if (c.has_commit) {
            EXPECT_EQ(prepared_commit(std::get<PreparedIntegration::MergeCommit>(decoded->value).commit),
                      intent_commit());
        }
    }
}

TEST(IntegrationIntent, ClassAndPreparedKindThatDisagreeAreRefused) {
    // Pairs whose class and prepared kind contradict each other. UpToDate with a fast-forward, for
    // example, would leave it open whether the target branch should move, so from_merge must
    // return an error instead of picking one side.
    const std::pair<GitMergeClass, GitPreparedMerge> mismatched[] = {
        {GitMergeClass::UpToDate, GitPreparedMerge::fast_forward()},
        {GitMergeClass::FastForward, GitPreparedMerge::merge_commit(intent_commit())},
        {GitMergeClass::FastForward, GitPreparedMerge::up_to_date()},
        {GitMergeClass::TrueMerge, GitPreparedMerge::fast_forward()},
        {GitMergeClass::TrueMerge, GitPreparedMerge::up_to_date()},
        // A commit kind whose frozen commit went missing is no exact result either.
        {GitMergeClass::TrueMerge, GitPreparedMerge{git::GitPreparedMergeKind::Commit, std::nullopt}},
    };
    for (const auto& [merge_class, prepared] : mismatched) {
        auto result = PreparedIntegration::from_merge(IntegrationIntent::from_record(intent_row()), merge_class, prepared);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), intent_prepared_kind_mismatch);
    }
}

// A resolution has its own factory, which takes no merge class and returns the value directly
// rather than a result that can fail. The test follows it through to_pending and
// decode_for_participant to the Resolution alternative.
TEST(IntegrationIntent, ResolutionJournalsItsExactCommitAndSignaturesRoundTrip) {
    v1::MergeParticipantRecord row = intent_row();
    // The intent is taken from the row after this assignment, and the same row is passed to the
    // decoder later, so both sides see the same expected merge head.
    row.expected_merge_head = row.source_commit;
    const PreparedIntegration resolution =
        PreparedIntegration::resolution(IntegrationIntent::from_record(row), intent_commit());
    const v1::PendingMergeAction action = resolution.to_pending();
    EXPECT_EQ(action.kind, PendingMergeActionKind::ResolveConflict);
    EXPECT_EQ(action.expected_result, PendingMergeExpectedResult::Commit);
    ASSERT_TRUE(action.commit_spec);
    // The negative offset is checked on the journalled form itself, so a sign lost on the way in
    // cannot be hidden by a matching error on the way back.
    EXPECT_EQ(action.commit_spec->committer.timezone_offset_minutes, -330);
    EXPECT_EQ(prepared_commit(*action.commit_spec), intent_commit());

    auto decoded = decode_for_participant(action, row);
    ASSERT_TRUE(decoded) << decoded.error();
    // Resolution and MergeCommit both journal the result Commit, so the alternative held after
    // decoding shows that the action kind was honoured.
    EXPECT_TRUE(std::holds_alternative<PreparedIntegration::Resolution>(decoded->value));

    // A recorded signature's unknown keys never reach the commit that is made.
    v1::PendingCommitSpec with_extra = *action.commit_spec;
    with_extra.author.extra.emplace("future", yaml::Value::of_string("x"));
    EXPECT_EQ(prepared_commit(with_extra), intent_commit());
}

TEST(IntegrationIntent, JournalledMessageDifferingByOneByteIsRefused) {
    const v1::MergeParticipantRecord row = intent_row();
    v1::PendingMergeAction action =
        PreparedIntegration::from_merge(IntegrationIntent::from_record(row), GitMergeClass::FastForward,
                                        GitPreparedMerge::fast_forward())
            ->to_pending();
    // One trailing space is the smallest difference that trimming or whitespace folding would
    // hide. The row stays unchanged, so the message is the only input that disagrees.
    action.commit_message += " ";
    auto decoded = decode_for_participant(action, row);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), intent_inputs_mismatch);
}

}  // namespace
}  // namespace qvt::merge_record::integration
