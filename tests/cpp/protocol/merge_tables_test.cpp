// The fixed tables of the merge messages: the record's drift kinds in protocol order, the
// aggregate status of each state, the participant counts, and the recovery summary of an
// interrupted record.

#include "protocol/messages_merge_record.hpp"
#include "protocol/messages_merge_response.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace qvt::protocol {
namespace {

using Kind = MergeParticipantDriftKind;

// The record and the protocol number the same kinds differently, so casting a record value
// straight to the protocol enumeration would compile and give the wrong kind. The conversion has
// to go through the table.
TEST(MessageMergeTables, DriftKindsMapFromTheRecordByName) {
    // Record value -> protocol kind, as the two orders differ.
    const std::vector<std::pair<std::int64_t, Kind>> table{
        {0, Kind::BranchChanged},     {1, Kind::HeadAdvanced},           {2, Kind::HeadRewound},
        {3, Kind::HeadDiverged},      {4, Kind::ObjectMissing},          {5, Kind::TargetRefChanged},
        {6, Kind::WorktreeModified},  {7, Kind::IndexModified},          {8, Kind::MergeStateMissing},
        {9, Kind::MergeHeadChanged},  {10, Kind::NewIntegrationState},   {11, Kind::ForeignIntegrationState},
        {12, Kind::PendingActionAmbiguous}, {13, Kind::RepositoryMissing},
    };
    for (const auto& [record, kind] : table) {
        EXPECT_EQ(participant_drift_kind_from_record(record), kind) << record;
    }
    // These two lines pin the wire numbers themselves. Comparing enumerators, as the loop does,
    // would still pass if the protocol enumeration were reordered; here record value 3 must become
    // 10, and 5 must become 3.
    EXPECT_EQ(static_cast<int>(*participant_drift_kind_from_record(3)), 10);  // HeadDiverged encodes 10
    EXPECT_EQ(static_cast<int>(*participant_drift_kind_from_record(5)), 3);   // TargetRefChanged encodes 3
    // 13 is the last known record value. Values outside 0 to 13 give an empty optional, so a
    // caller must test the result before dereferencing it.
    EXPECT_FALSE(participant_drift_kind_from_record(14));
    EXPECT_FALSE(participant_drift_kind_from_record(-1));
}

// The four states in which work is still running report Accepted. Halted and RecoveryRequired both
// report Failed, and Aborted shares Noop with Idle, so the state cannot be recovered from the
// aggregate status alone.
TEST(MessageMergeTables, AggregateStatusFollowsState) {
    using S = MergeOperationState;
    const std::vector<std::pair<S, AggregateStatus>> table{
        {S::Executing, AggregateStatus::Accepted},         {S::Finalizing, AggregateStatus::Accepted},
        {S::Preserving, AggregateStatus::Accepted},        {S::RollingBack, AggregateStatus::Accepted},
        {S::AwaitingResolution, AggregateStatus::Conflicted}, {S::Halted, AggregateStatus::Failed},
        {S::RecoveryRequired, AggregateStatus::Failed},    {S::Completed, AggregateStatus::Ok},
        {S::Aborted, AggregateStatus::Noop},               {S::Idle, AggregateStatus::Noop},
    };
    for (const auto& [state, status] : table) {
        EXPECT_EQ(merge_aggregate_status(state), status) << static_cast<int>(state);
    }
}

TEST(MessageMergeTables, IdleResponseKeepsTheCallersMetadata) {
    ResponseEnvelope envelope;
    envelope.meta.request_id = "r7";
    envelope.meta.operation_id = "op_r7";
    // Starts from Ok so that the check below proves the status is overwritten with Noop, and not
    // merely left as the caller set it.
    envelope.meta.aggregate_status = AggregateStatus::Ok;
    const MergeResponse idle = idle_merge_response(envelope);
    EXPECT_EQ(idle.envelope.meta.request_id, "r7");
    EXPECT_EQ(idle.envelope.meta.operation_id, "op_r7");
    EXPECT_EQ(idle.envelope.meta.aggregate_status, AggregateStatus::Noop);
    EXPECT_EQ(idle.state, MergeOperationState::Idle);
    EXPECT_FALSE(idle.open);
    EXPECT_EQ(idle.counts, MergeParticipantCounts{});
}

TEST(MessageMergeTables, CountsSpreadRowsOverStates) {
    MergeParticipantCounts counts;
    // Merged appears twice to show that rows add up rather than set a flag: total 4 is 2 merged, 1
    // rolled back and 1 planned.
    for (const auto state : {MergeParticipantState::Merged, MergeParticipantState::Merged,
                             MergeParticipantState::RolledBack, MergeParticipantState::Planned}) {
        counts.add(state);
    }
    // Whole structs are compared, so bumping a wrong counter fails the test as well as missing the
    // right one.
    MergeParticipantCounts expected;
    expected.total = 4;
    expected.merged = 2;
    expected.rolled_back = 1;
    expected.planned = 1;
    EXPECT_EQ(counts, expected);
}

// These texts are compared word for word, and such a status detail is also written into merge
// responses, so rewording one changes the bytes sent.
TEST(MessageMergeTables, StatusTexts) {
    EXPECT_EQ(pending_action_status_detail(MergePendingActionStatus::AtRetryPoint),
              "live repository exactly matches the pending action's retry point");
    EXPECT_EQ(pending_action_status_detail(MergePendingActionStatus::Completed),
              "pending action completed exactly and can be adopted durably");
    EXPECT_EQ(crash_recovery_reason_text(MergeCrashRecoveryReason::NoDurableIdentity), "no durable filesystem identity");
    EXPECT_EQ(crash_recovery_reason_text(MergeCrashRecoveryReason::RemoteFilesystem), "remote filesystem");
}

using Step = MergePublicationStep;

TEST(MessageMergeTables, PublicationProgressOfTheRecoverySummary) {
    // Without publication facts the value depends just on whether a workspace was accepted: 0 if
    // not, 1 if so.
    EXPECT_EQ(recovery_publication_progress(false, {}), 0);
    EXPECT_EQ(recovery_publication_progress(true, {}), 1);
    struct Row {
        bool candidate;
        bool composition;
        Step step;
        std::int64_t value;
    };
    // The step alone does not decide the value. PublishingCandidate gives 2 with a candidate but
    // no composition, and 5 with both; CommittingEvidence gives 3 and 4. Complete gives 7 when
    // both are gone but 6 while both remain, the same as VerifyingPublication.
    const std::vector<Row> table{
        {false, false, Step::Complete, 7},           {false, true, Step::PreparingCandidate, 1},
        {true, false, Step::CommittingEvidence, 3},  {true, false, Step::PublishingCandidate, 2},
        {true, true, Step::PublishingCandidate, 5},  {true, true, Step::VerifyingPublication, 6},
        {true, true, Step::Complete, 6},             {true, true, Step::CommittingEvidence, 4},
    };
    for (const Row& row : table) {
        // An accepted workspace does not matter once there is publication progress.
        for (const bool accepted : {false, true}) {
            EXPECT_EQ(recovery_publication_progress(accepted,
                                                    PublicationProgressFacts{row.candidate, row.composition, row.step}),
                      row.value)
                << row.candidate << row.composition << static_cast<int>(row.step);
        }
    }
}

TEST(MessageMergeTables, ResumePointOfTheRecoverySummary) {
    using S = MergeOperationState;
    // Maps a missing projection to -1, which is outside the resume points 0 to 11 expected below,
    // so both outcomes can be compared as plain numbers.
    const auto resume = [](S state, bool accepted, bool pending, std::optional<PublicationProgressFacts> p) {
        const auto projection = project_recovery(RecoveryFacts{state, accepted, pending, p});
        return projection ? projection->resume_point : -1;
    };
    // A pending action moves Executing from 1 back to 0, but it makes no such difference for
    // Halted, which gives 1 even with one.
    EXPECT_EQ(resume(S::Executing, false, true, {}), 0);
    EXPECT_EQ(resume(S::Executing, false, false, {}), 1);
    EXPECT_EQ(resume(S::Halted, false, true, {}), 1);
    EXPECT_EQ(resume(S::AwaitingResolution, false, false, {}), 2);
    // While finalizing without publication facts, the accepted flag chooses between 3 and 4.
    EXPECT_EQ(resume(S::Finalizing, true, false, {}), 3);
    EXPECT_EQ(resume(S::Finalizing, false, false, {}), 4);
    // Once there are facts, a candidate moves the point from 5 to 6, a composition as well moves
    // it to 7, and the verifying step to 8.
    EXPECT_EQ(resume(S::Finalizing, true, false, PublicationProgressFacts{false, false, Step::PreparingCandidate}), 5);
    EXPECT_EQ(resume(S::Finalizing, true, false, PublicationProgressFacts{true, false, Step::PreparingCandidate}), 6);
    EXPECT_EQ(resume(S::Finalizing, true, false, PublicationProgressFacts{true, false, Step::CommittingEvidence}), 6);
    EXPECT_EQ(resume(S::Finalizing, true, false, PublicationProgressFacts{true, true, Step::CommittingEvidence}), 7);
    EXPECT_EQ(resume(S::Finalizing, true, false, PublicationProgressFacts{true, true, Step::PublishingCandidate}), 7);
    EXPECT_EQ(resume(S::Finalizing, true, false, PublicationProgressFacts{true, true, Step::VerifyingPublication}), 8);
    EXPECT_EQ(resume(S::Finalizing, true, false, PublicationProgressFacts{false, false, Step::Complete}), 9);
    // Complete with candidate and composition still present resumes at 8, as verifying does; 9
    // needs both to be gone.
    EXPECT_EQ(resume(S::Finalizing, true, false, PublicationProgressFacts{true, true, Step::Complete}), 8);
    // The steps before preparation give 3 even though nothing was accepted, where missing facts
    // would have given 4.
    EXPECT_EQ(resume(S::Finalizing, false, false, PublicationProgressFacts{true, false, Step::NotStarted}), 3);
    EXPECT_EQ(resume(S::Finalizing, false, false, PublicationProgressFacts{true, false, Step::ValidatingResults}), 3);
    EXPECT_EQ(resume(S::Preserving, false, false, {}), 10);
    EXPECT_EQ(resume(S::RollingBack, false, false, {}), 11);
    // Terminal and idle states have no recovery context to project.
    EXPECT_EQ(resume(S::Completed, true, false, {}), -1);
    EXPECT_EQ(resume(S::Idle, false, false, {}), -1);

    const auto full = project_recovery(RecoveryFacts{S::Finalizing, true, false,
                                                     PublicationProgressFacts{true, true, Step::PublishingCandidate}});
    ASSERT_TRUE(full);
    // The second value, 5, equals the progress listed for the same facts in the table of the
    // previous test, and the last, 7, is the resume point checked above.
    EXPECT_EQ(*full, (MergeRecoveryProjection{3, 5, 14, 7}));
}

}  // namespace
}  // namespace qvt::protocol
