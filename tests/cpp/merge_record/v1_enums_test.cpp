/*
 * Checks the enumerations of a merge record from two sides: against the snake_case names that
 * stand for them in YAML, and against the numbering the protocol uses. The name tests go through
 * write_enum and read_enum, with check_names running one table for each enumeration, and further
 * tests pin the error texts and display_name. The last two tests run to_wire and from_wire in both
 * directions, since the record and the protocol do not number their target kinds alike and a plain
 * cast would turn one into the other. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "merge_record/v1/enums.hpp"
#include "merge_record/v1/wire_kinds.hpp"

namespace qvt::merge_record::v1 {
namespace {

// Takes a table in the declaration order of E and checks each row three ways: the value equals the
// row index, writing gives the name as a YAML string, and reading that string gives the value
// back. The size check comes first, so a name added to EnumNames fails until it has a row here.
// The caller has to spell out E, because it cannot be deduced from a braced list.
template <typename E>
void check_names(const std::vector<std::pair<E, std::string>>& table) {
    // Every written name is one the table lists, and the positions follow the table.
    ASSERT_EQ(EnumNames<E>::names.size(), table.size());
    for (std::size_t i = 0; i < table.size(); ++i) {
        const auto& [value, name] = table[i];
        // The position is pinned as well as the name: Halted is row 2 of the OperationState table,
        // so its value has to be 2. Moving an enumerator fails here even if its name still reads
        // and writes correctly.
        EXPECT_EQ(static_cast<std::size_t>(value), i) << name;
        EXPECT_EQ(write_enum(value), yaml::Value::of_string(name));
        auto read = read_enum<E>(yaml::Value::of_string(name));
        // Stops before the dereference below, which needs a value. The ASSERT leaves check_names
        // only, so the calling test still goes on to its next table.
        ASSERT_TRUE(read.has_value()) << name;
        EXPECT_EQ(*read, value);
    }
}

TEST(MergeRecordV1Enums, NamesAndPositions) {
    check_names<OperationState>({{OperationState::Executing, "executing"},
                                 {OperationState::AwaitingResolution, "awaiting_resolution"},
                                 {OperationState::Halted, "halted"},
                                 {OperationState::Finalizing, "finalizing"},
                                 {OperationState::Preserving, "preserving"},
                                 {OperationState::RollingBack, "rolling_back"},
                                 {OperationState::Completed, "completed"},
                                 {OperationState::Aborted, "aborted"},
                                 {OperationState::RecoveryRequired, "recovery_required"}});
    // The text `aborted` also belongs to OperationState but at another position, 8 here and 7
    // there, so a number from one enumeration means nothing in the other.
    check_names<ParticipantState>({{ParticipantState::Planned, "planned"},
                                   {ParticipantState::UpToDate, "up_to_date"},
                                   {ParticipantState::FastForwarded, "fast_forwarded"},
                                   {ParticipantState::Merged, "merged"},
                                   {ParticipantState::Conflicted, "conflicted"},
                                   {ParticipantState::Failed, "failed"},
                                   {ParticipantState::Unattempted, "unattempted"},
                                   {ParticipantState::Continued, "continued"},
                                   {ParticipantState::Aborted, "aborted"},
                                   {ParticipantState::RolledBack, "rolled_back"}});
    check_names<PublicationStep>({{PublicationStep::NotStarted, "not_started"},
                                  {PublicationStep::ValidatingResults, "validating_results"},
                                  {PublicationStep::PreparingCandidate, "preparing_candidate"},
                                  {PublicationStep::CommittingEvidence, "committing_evidence"},
                                  {PublicationStep::PublishingCandidate, "publishing_candidate"},
                                  {PublicationStep::VerifyingPublication, "verifying_publication"},
                                  {PublicationStep::Complete, "complete"}});
    check_names<MergeExecutionMode>(
        {{MergeExecutionMode::Normal, "normal"}, {MergeExecutionMode::FfOnly, "ff_only"}, {MergeExecutionMode::NoFf, "no_ff"}});
    check_names<MergeTargetKind>({{MergeTargetKind::Member, "member"}, {MergeTargetKind::Root, "root"}});
    // These are the first six states of OperationState, with the same names at the same positions.
    // A recovery cannot originate in completed, aborted or recovery_required, so those three have
    // no row.
    check_names<RecoveryOriginStateV1>({{RecoveryOriginStateV1::Executing, "executing"},
                                        {RecoveryOriginStateV1::AwaitingResolution, "awaiting_resolution"},
                                        {RecoveryOriginStateV1::Halted, "halted"},
                                        {RecoveryOriginStateV1::Finalizing, "finalizing"},
                                        {RecoveryOriginStateV1::Preserving, "preserving"},
                                        {RecoveryOriginStateV1::RollingBack, "rolling_back"}});
}

TEST(MergeRecordV1Enums, OnlyTheExactTextReads) {
    // Each text differs from `executing` only in case or by a blank character at one end, so
    // reading must neither fold case nor trim.
    for (const char* text : {"Executing", "EXECUTING", "executing ", " executing", "Executing\n"}) {
        auto read = read_enum<OperationState>(yaml::Value::of_string(text));
        ASSERT_FALSE(read.has_value()) << text;
        // The message repeats the refused text unchanged, blanks and line break included, then
        // lists the names in table order.
        EXPECT_EQ(read.error().message,
                  "unknown variant `" + std::string(text) +
                      "`, expected one of `executing`, `awaiting_resolution`, `halted`, `finalizing`, "
                      "`preserving`, `rolling_back`, `completed`, `aborted`, `recovery_required`");
    }
    // With just two names the message joins them with `or`, where the nine above are introduced by
    // `one of`.
    EXPECT_EQ(read_enum<MergeTargetKind>(yaml::Value::of_string("Member")).error().message,
              "unknown variant `Member`, expected `member` or `root`");
    // 0 is the position of Planned, yet it does not read as a state: in YAML only the name counts.
    EXPECT_EQ(read_enum<ParticipantState>(yaml::Value::of_unsigned(0)).error().message,
              "invalid type: integer `0`, expected string or map");
    // A tag that spells a variant name does not replace the string.
    EXPECT_EQ(read_enum<ParticipantState>(yaml::Value::tagged("!aborted", yaml::Value::null())).error().message,
              "invalid type: enum, expected string or map");
    // One text, two enumerations, two values.
    EXPECT_EQ(read_enum<ParticipantState>(yaml::Value::of_string("aborted")).value(), ParticipantState::Aborted);
    EXPECT_EQ(read_enum<OperationState>(yaml::Value::of_string("aborted")).value(), OperationState::Aborted);
    // `rolled_back` is a participant's state; the operation's own name is `rolling_back`, and
    // neither enumeration borrows from the other.
    EXPECT_FALSE(read_enum<OperationState>(yaml::Value::of_string("rolled_back")).has_value());
}

TEST(MergeRecordV1Enums, DisplayNames) {
    // display_name gives the spelling of the enumerator, so `AwaitingResolution` here stands
    // against `awaiting_resolution` in a written record.
    EXPECT_EQ(display_name(OperationState::AwaitingResolution), "AwaitingResolution");
    EXPECT_EQ(display_name(OperationState::RecoveryRequired), "RecoveryRequired");
    EXPECT_EQ(display_name(ParticipantState::RolledBack), "RolledBack");
    EXPECT_EQ(display_name(ParticipantState::UpToDate), "UpToDate");
    EXPECT_EQ(display_name(ParticipantState::FastForwarded), "FastForwarded");
}

TEST(MergeRecordV1Enums, DriftKindsConvertBetweenRecordAndWireNumbering) {
    using W = protocol::MergeParticipantDriftKind;
    // The wire numbers do not follow the row order: TargetRefChanged has 3, while HeadDiverged,
    // two rows before it, has 10. The rows cover 0 to 13 with each number used once.
    const struct {
        ParticipantDriftKind record;
        W wire;
        int wire_value;
    } participant[] = {
        {ParticipantDriftKind::BranchChanged, W::BranchChanged, 0},
        {ParticipantDriftKind::HeadAdvanced, W::HeadAdvanced, 1},
        {ParticipantDriftKind::HeadRewound, W::HeadRewound, 2},
        {ParticipantDriftKind::HeadDiverged, W::HeadDiverged, 10},
        {ParticipantDriftKind::ObjectMissing, W::ObjectMissing, 11},
        {ParticipantDriftKind::TargetRefChanged, W::TargetRefChanged, 3},
        {ParticipantDriftKind::WorktreeModified, W::WorktreeModified, 4},
        {ParticipantDriftKind::IndexModified, W::IndexModified, 5},
        {ParticipantDriftKind::MergeStateMissing, W::MergeStateMissing, 6},
        {ParticipantDriftKind::MergeHeadChanged, W::MergeHeadChanged, 7},
        {ParticipantDriftKind::NewIntegrationState, W::NewIntegrationState, 8},
        {ParticipantDriftKind::ForeignIntegrationState, W::ForeignIntegrationState, 12},
        {ParticipantDriftKind::PendingActionAmbiguous, W::PendingActionAmbiguous, 13},
        {ParticipantDriftKind::RepositoryMissing, W::RepositoryMissing, 9},
    };
    for (const auto& c : participant) {
        SCOPED_TRACE(yaml_name(c.record));
        EXPECT_EQ(to_wire(c.record), c.wire);
        // Compares with a literal number because the enumerator check above would still pass if
        // the protocol enumeration were renumbered.
        EXPECT_EQ(static_cast<int>(to_wire(c.record)), c.wire_value);
        EXPECT_EQ(from_wire(c.wire), c.record);
        // The protocol's own table by record position agrees.
        EXPECT_EQ(protocol::participant_drift_kind_from_record(static_cast<std::int64_t>(c.record)), c.wire);
    }
    using O = protocol::MergeOperationDriftKind;
    // These rows pair enumerators only and pin no wire numbers.
    const std::pair<OperationDriftKind, O> operation[] = {
        {OperationDriftKind::BaselineLockChanged, O::BaselineLockChanged},
        {OperationDriftKind::BaselineManifestChanged, O::BaselineManifestChanged},
        {OperationDriftKind::RootCandidateMetadataInvalid, O::RootCandidateMetadataInvalid},
        {OperationDriftKind::RootCandidateStateChanged, O::RootCandidateStateChanged},
        {OperationDriftKind::RecordUnreadable, O::RecordUnreadable},
    };
    for (const auto& [record, wire] : operation) {
        EXPECT_EQ(to_wire(record), wire);
        EXPECT_EQ(from_wire(wire), record);
    }
}

TEST(MergeRecordV1Enums, TargetKindsConvertBetweenRecordAndWireNumbering) {
    // The record numbers member first, the protocol root first.
    EXPECT_EQ(static_cast<int>(MergeTargetKind::Member), 0);
    EXPECT_EQ(to_wire(MergeTargetKind::Member), model::TargetKind::Member);
    // Member is 0 in the record and 1 in the protocol, so casting instead of calling to_wire would
    // turn a member into the root.
    EXPECT_EQ(static_cast<int>(to_wire(MergeTargetKind::Member)), 1);
    EXPECT_EQ(to_wire(MergeTargetKind::Root), model::TargetKind::Root);
    EXPECT_EQ(static_cast<int>(to_wire(MergeTargetKind::Root)), 0);
    EXPECT_EQ(from_wire(model::TargetKind::Member), MergeTargetKind::Member);
    EXPECT_EQ(from_wire(model::TargetKind::Root), MergeTargetKind::Root);
}

}  // namespace
}  // namespace qvt::merge_record::v1
