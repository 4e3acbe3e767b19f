/*
 * Checks how the merge section of a marker is derived from a completed record, and how a changed
 * selected result is told from its acceptance. Tests start from a fresh copy of the completed
 * golden record, which the builder accepts, and change a few fields at most, so a refusal can be
 * traced to that change. The parameterized suite holds the refusals of the acceptance path as
 * table rows, each with its exact code, message and member. Separate tests pass an explicit set of
 * verified participants to the view builder, and ask about single targets.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "merge/integration/marker.hpp"
#include "records/marker.hpp"
#include "support/merge_records.hpp"

namespace qvt::merge::integration {
namespace {

namespace mv1 = merge_record::v1;
using model::ErrorCode;

// Returns a reference into the record, so a case can damage the evidence in place. The record
// needs an accepted workspace; at() throws for a member without an audit row, and std::get throws
// when that row is not of the Selected kind.
mv1::MemberAcceptanceV1::Selected& marker_selected_audit(mv1::MergeOperationRecordV1& record, const std::string& member) {
    return std::get<mv1::MemberAcceptanceV1::Selected>(record.accepted_workspace->member_audit.at(member).value);
}

// The completed record of the data folder publishes exactly the merge section this builder
// derives from its acceptance evidence.
TEST(MarkerMerge, CompletedRecordYieldsItsPublishedSection) {
    const auto record = test::completed_record();
    auto built = marker_merge_from_v1_acceptance(record);
    ASSERT_TRUE(built.has_value()) << built.error().display();
    // The published marker is parsed back and compared as a structure, so the layout of its YAML
    // text plays no part in the result.
    auto published = records::MarkerArtifact::from_yaml(record.publication->candidate->marker_yaml);
    ASSERT_TRUE(published.has_value()) << published.error().display();
    ASSERT_TRUE(published->merge.has_value());
    EXPECT_EQ(*built, *published->merge);
    EXPECT_EQ(built->root_merge_commit, record.participants.at("@root").resulting_commit);
    EXPECT_EQ(built->selected_targets, record.selected_targets);
}

// The root has to leave both the selected targets and the rows: a row without a target is refused
// as a mismatch, a target without a row as a missing participant.
TEST(MarkerMerge, MembersOnlyHaveNoRootMergeCommit) {
    auto record = test::completed_record();
    record.selected_targets = {"mem_a", "mem_b"};
    record.participants.erase("@root");
    auto built = marker_merge_from_v1_acceptance(record);
    ASSERT_TRUE(built.has_value()) << built.error().display();
    EXPECT_FALSE(built->root_merge_commit.has_value());
    ASSERT_EQ(built->participants.size(), 2U);
    // Compares with the acceptance audit, not the participant row; the builder requires the two to
    // agree, as the MemberResultDiffers case shows.
    EXPECT_EQ(built->participants.at("mem_a").resulting_commit, marker_selected_audit(record, "mem_a").integration.resulting_commit);
    EXPECT_EQ(built->participants.at("mem_b").target_kind, records::MarkerMergeTargetKind::Member);
}

// Continued counts as a success state next to the states of the golden record. The state alone
// changes here, so the resulting commit stays the recorded one of forty 'f' characters.
TEST(MarkerMerge, ContinuedParticipantIsAccepted) {
    auto record = test::completed_record();
    record.participants.at("mem_a").state = mv1::ParticipantState::Continued;
    auto built = marker_merge_from_v1_acceptance(record);
    ASSERT_TRUE(built.has_value()) << built.error().display();
    EXPECT_EQ(built->participants.at("mem_a").resulting_commit, std::string(40, 'f'));
}

// One refusal: `damage` is applied to a fresh completed record, and the other fields are what the
// builder must then answer. In this table the unreadable-record refusals carry no member id, while
// drift and recovery refusals name the participant at fault.
struct MarkerRefusalCase {
    const char* name;
    std::function<void(mv1::MergeOperationRecordV1&)> damage;
    ErrorCode code;
    std::string message;
    std::optional<std::string> member_id;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of the struct. It prints the row's name in place of a dump of the object's bytes.
void PrintTo(const MarkerRefusalCase& row, std::ostream* out) { *out << row.name; }

class MarkerMergeRefusal : public testing::TestWithParam<MarkerRefusalCase> {};

TEST_P(MarkerMergeRefusal, RefusesWithItsCodeMessageAndMember) {
    const auto& param = GetParam();
    auto record = test::completed_record();
    param.damage(record);
    auto built = marker_merge_from_v1_acceptance(record);
    // Stops the test here on an unexpected success, since error() below needs a result that holds
    // an error.
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().code(), param.code) << built.error().display();
    EXPECT_EQ(built.error().message(), param.message);
    EXPECT_EQ(built.error().member_id(), param.member_id);
}

// Refusals about one participant begin with its kind, id and recorded path. These prefixes
// therefore depend on the paths in the golden record: '.' for the root and 'apps/a' for mem_a.
const std::string kMarkerRootPrefix = "workspace root '@root' at '.': ";
const std::string kMarkerMemAPrefix = "member 'mem_a' at 'apps/a': ";

// The last argument turns each row's name into the suffix of its test name, so names must be
// unique and made of letters, digits or underscores. The generic lambdas convert to the
// std::function field, which fixes their parameter as the mutable record.
INSTANTIATE_TEST_SUITE_P(
    Cases, MarkerMergeRefusal,
    testing::Values(
        MarkerRefusalCase{"NoAcceptance", [](auto& r) { r.accepted_workspace.reset(); },
                          ErrorCode::MergeRecordUnreadable, "accepted workspace is missing", std::nullopt},
        MarkerRefusalCase{"SelectedWithoutRow", [](auto& r) { r.participants.erase("mem_b"); },
                          ErrorCode::MergeRecordUnreadable, "participant 'mem_b' is missing", std::nullopt},
        MarkerRefusalCase{"AuditRowMissing", [](auto& r) { r.accepted_workspace->member_audit.erase("mem_b"); },
                          ErrorCode::MergeRecordUnreadable, "acceptance row 'mem_b' is missing", std::nullopt},
        MarkerRefusalCase{"AuditRowAbsent",
                          [](auto& r) { r.accepted_workspace->member_audit.at("mem_b").value = mv1::MemberAcceptanceV1::Absent{}; },
                          ErrorCode::MergeRecordUnreadable, "acceptance row 'mem_b' is not selected", std::nullopt},
        MarkerRefusalCase{"MemberResultDiffers",
                          [](auto& r) { r.participants.at("mem_a").resulting_commit = std::string(40, 'e'); },
                          ErrorCode::MergeDrift, kMarkerMemAPrefix + "accepted participant differs from its durable result",
                          "mem_a"},
        MarkerRefusalCase{"FinalCheckoutOnOtherBranch",
                          [](auto& r) { marker_selected_audit(r, "mem_a").final_checkout.branch = "main"; },
                          ErrorCode::MergeDrift, kMarkerMemAPrefix + "accepted participant differs from its durable result",
                          "mem_a"},
        MarkerRefusalCase{"IntegrationBeforeDiffers",
                          [](auto& r) { marker_selected_audit(r, "mem_a").integration.before_commit = std::string(40, 'b'); },
                          ErrorCode::MergeDrift, kMarkerMemAPrefix + "accepted participant differs from its durable result",
                          "mem_a"},
        // The metadata source is judged before any commit is compared.
        MarkerRefusalCase{"RootFromOperationBaseline",
                          [](auto& r) {
                              // Two faults at once show the order of the checks. The differing
                              // commit alone gives MergeDrift, as in RootResultDiffers; here the
                              // inconsistent source must win and give MergeRecordUnreadable.
                              r.accepted_workspace->metadata_base.source.value = mv1::AcceptedMetadataSourceV1::OperationBaseline{};
                              r.participants.at("@root").resulting_commit = std::string(40, '9');
                          },
                          ErrorCode::MergeRecordUnreadable, "selected root acceptance metadata source is inconsistent",
                          std::nullopt},
        MarkerRefusalCase{"RootBaseDetached",
                          [](auto& r) { r.accepted_workspace->root.base.value = mv1::AcceptedRootBaseV1::BornDetached{std::string(40, 'a')}; },
                          ErrorCode::MergeRecordUnreadable, "selected root acceptance base is inconsistent", std::nullopt},
        MarkerRefusalCase{"RootPublicationBranchMissing",
                          [](auto& r) { r.accepted_workspace->root.publication_branch.reset(); },
                          ErrorCode::MergeDrift, kMarkerRootPrefix + "accepted root differs from its durable result", "@root"},
        MarkerRefusalCase{"RootResultDiffers",
                          [](auto& r) { r.participants.at("@root").resulting_commit = std::string(40, '9'); },
                          ErrorCode::MergeDrift, kMarkerRootPrefix + "accepted root differs from its durable result", "@root"},
        MarkerRefusalCase{"NoSelectedTargets", [](auto& r) { r.selected_targets.clear(); },
                          ErrorCode::MergeRecordUnreadable, "selected targets are empty", std::nullopt},
        // Both entries verify; only the set check sees the duplicate.
        MarkerRefusalCase{"DuplicateTarget", [](auto& r) { r.selected_targets.push_back("mem_a"); },
                          ErrorCode::MergeRecordUnreadable, "selected targets contain duplicates", std::nullopt},
        MarkerRefusalCase{"RowNotSelected",
                          [](auto& r) { r.participants.emplace("mem_z", r.participants.at("mem_b")); },
                          ErrorCode::MergeRecordUnreadable, "participant records do not exactly match selected targets",
                          std::nullopt},
        MarkerRefusalCase{"ExpectedMergeHeadLeft",
                          [](auto& r) { r.participants.at("mem_a").expected_merge_head = std::string(40, 'd'); },
                          ErrorCode::MergeDrift, kMarkerMemAPrefix + "participant has unresolved merge state", "mem_a"},
        MarkerRefusalCase{"DriftLeft",
                          [](auto& r) {
                              // One drift entry is enough for a refusal, although the state is
                              // still a success and the commits still agree with the acceptance.
                              mv1::ParticipantDrift drift;
                              drift.kind = mv1::ParticipantDriftKind::HeadAdvanced;
                              drift.message = "moved";
                              r.participants.at("mem_a").drift.push_back(drift);
                          },
                          ErrorCode::MergeDrift, kMarkerMemAPrefix + "participant has unresolved merge state", "mem_a"},
        MarkerRefusalCase{"Conflicted",
                          [](auto& r) { r.participants.at("mem_a").state = mv1::ParticipantState::Conflicted; },
                          ErrorCode::MergeRecoveryRequired, kMarkerMemAPrefix + "participant is in non-success state Conflicted",
                          "mem_a"},
        MarkerRefusalCase{"Failed",
                          [](auto& r) { r.participants.at("mem_a").state = mv1::ParticipantState::Failed; },
                          ErrorCode::MergeRecoveryRequired, kMarkerMemAPrefix + "participant is in non-success state Failed",
                          "mem_a"},
        MarkerRefusalCase{"MemberRowOfRootKind",
                          [](auto& r) { r.participants.at("mem_a").target_kind = mv1::MergeTargetKind::Root; },
                          ErrorCode::MergeRecordUnreadable, "participant 'mem_a' has an inconsistent target kind",
                          std::nullopt}),
    [](const testing::TestParamInfo<MarkerRefusalCase>& row) { return std::string(row.param.name); });

// This builder takes the verified participants from its caller instead of reading the acceptance,
// so the given set itself must be checked against the selection: no duplicate, no stranger, nobody
// missing, and the same branch and commit as the durable result.
TEST(MarkerMergeView, RefusesAnInconsistentVerifiedSet) {
    const auto record = test::completed_record();
    const VerifiedMergeParticipant root{"@root", "main", std::string(40, 'a')};
    const VerifiedMergeParticipant mem_a{"mem_a", "develop", std::string(40, 'f')};
    const VerifiedMergeParticipant mem_b{"mem_b", "main", std::string(40, 'b')};

    // The full set is accepted first, which ties each later refusal to the one entry that was
    // added, dropped or changed.
    auto whole = marker_merge_from_view(record, {mem_a, mem_b, root});
    ASSERT_TRUE(whole.has_value()) << whole.error().display();

    // All three targets are present here, so a check for missing participants would pass; the
    // repeated id has to be detected on its own.
    auto twice = marker_merge_from_view(record, {mem_a, mem_a, mem_b, root});
    ASSERT_FALSE(twice.has_value());
    EXPECT_EQ(twice.error().code(), ErrorCode::MergeRecoveryRequired);
    EXPECT_EQ(twice.error().message(), "verified participant 'mem_a' is duplicated");

    // The extra entry has the same branch and commit as mem_b. Its id alone makes it a stranger.
    auto stranger = marker_merge_from_view(record, {mem_a, mem_b, root, {"mem_z", "main", std::string(40, 'b')}});
    ASSERT_FALSE(stranger.has_value());
    EXPECT_EQ(stranger.error().message(), "verified participant 'mem_z' was not selected");

    // A missing participant is reported with its own path and id, taken from the record, since the
    // verified set has no entry to take them from.
    auto missing = marker_merge_from_view(record, {mem_a, root});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().code(), ErrorCode::MergeRecoveryRequired);
    EXPECT_EQ(missing.error().message(), "member 'mem_b' at 'libs/b': verified participant 'mem_b' is missing");
    EXPECT_EQ(missing.error().member_path(), "libs/b");

    // The commit is the right one and only the branch differs, 'develop' for 'main', which is
    // enough to count as drift.
    auto other_branch = marker_merge_from_view(record, {mem_a, {"mem_b", "develop", std::string(40, 'b')}, root});
    ASSERT_FALSE(other_branch.has_value());
    EXPECT_EQ(other_branch.error().code(), ErrorCode::MergeDrift);
    EXPECT_EQ(other_branch.error().message(),
              "member 'mem_b' at 'libs/b': verified branch or resulting commit differs from the durable result");
}

// The answer is a result that holds a bool, so comparing it with true or false also fails when the
// call refuses.
TEST(SelectedResultChanged, AnswersPerTargetFromTheAcceptance) {
    auto record = test::completed_record();
    EXPECT_EQ(selected_v1_result_changed(record, "mem_a"), true);
    EXPECT_EQ(selected_v1_result_changed(record, "mem_b"), false);  // up to date
    EXPECT_EQ(selected_v1_result_changed(record, "@root"), false);

    // The root's answer compares its accepted result with the row's before commit.
    record.participants.at("@root").before_commit = std::string(40, '7');
    // The accepted root result is forty 'a' characters and the before commit is now forty '7'
    // characters, so the answer turns from false to true without any change to the acceptance.
    EXPECT_EQ(selected_v1_result_changed(record, "@root"), true);

    // A member's answer is the acceptance's alone: the participant row is not consulted.
    record.participants.erase("mem_a");
    // Still true with the row gone, while the same removal for "@root" is refused in the next
    // test.
    EXPECT_EQ(selected_v1_result_changed(record, "mem_a"), true);
}

// Shows which evidence each kind of target needs: the root needs its row with a result, the
// accepted workspace and a matching metadata source, a member needs a selected audit row. Losing
// the whole accepted workspace is therefore worded differently for "@root" and for mem_a.
TEST(SelectedResultChanged, RefusesIncompleteEvidence) {
    struct Case {
        std::function<void(mv1::MergeOperationRecordV1&)> damage;
        std::string target;
        std::string message;
    };
    const std::vector<Case> cases = {
        {[](auto& r) { r.participants.erase("@root"); }, "@root", "selected root participant is missing"},
        {[](auto& r) { r.accepted_workspace.reset(); }, "@root", "accepted workspace is missing"},
        {[](auto& r) { r.accepted_workspace->metadata_base.source.value = mv1::AcceptedMetadataSourceV1::OperationBaseline{}; },
         "@root", "selected root acceptance metadata source is inconsistent"},
        {[](auto& r) { r.participants.at("@root").resulting_commit.reset(); }, "@root",
         "selected root acceptance differs from its durable result"},
        {[](auto& r) { r.accepted_workspace.reset(); }, "mem_a", "selected acceptance row 'mem_a' is missing"},
        {[](auto& r) { r.accepted_workspace->member_audit.erase("mem_a"); }, "mem_a",
         "selected acceptance row 'mem_a' is missing"},
        {[](auto& r) { r.accepted_workspace->member_audit.at("mem_a").value = mv1::MemberAcceptanceV1::Absent{}; },
         "mem_a", "acceptance row 'mem_a' is not selected"},
    };
    for (const auto& one : cases) {
        // Each case damages its own copy, so faults do not add up from one case to the next.
        auto record = test::completed_record();
        one.damage(record);
        auto answer = selected_v1_result_changed(record, one.target);
        ASSERT_FALSE(answer.has_value()) << one.message;
        EXPECT_EQ(answer.error().code(), ErrorCode::MergeRecordUnreadable);
        EXPECT_EQ(answer.error().message(), one.message);
        // The error carries no member id even when the target is a member; the id appears in the
        // message text alone.
        EXPECT_FALSE(answer.error().member_id().has_value());
    }
}

}  // namespace
}  // namespace qvt::merge::integration
