// The merge responses built without a running merge, the rows every merge response carries, and
// the projections of records into protocol messages.

#include <gtest/gtest.h>

#include "archive_support.hpp"
#include "merge_record/archive/decode.hpp"
#include "merge_record/archive/v1_project.hpp"
#include "merge_record/response/record_projection.hpp"
#include "merge_record/response/rows.hpp"
#include "merge_record/response/status_response.hpp"
#include "support/merge_context.hpp"

namespace qvt::merge_record::response {
namespace {

namespace p = protocol;

// The suffix of the operation id doubles as the request id: "op_r1" gives request "r1", which the
// idle test checks in the envelope.
operation::OperationContext context() { return qvt::test::merge_context("op_r1"); }

// Builds a row with valid-looking forty-character commit ids. Target kind, error and conflict
// paths keep their defaults, and the tests that need others set them afterwards.
v1::MergeParticipantRecord participant(std::string path, v1::ParticipantState state,
                                       std::vector<v1::PreservationEvidence> preservation = {}) {
    v1::MergeParticipantRecord row;
    row.path = std::move(path);
    row.state = state;
    row.target_branch = "main";
    row.before_commit = std::string(40, 'a');
    row.source_commit = std::string(40, 'b');
    row.preservation = std::move(preservation);
    return row;
}

// Only the stash id varies between rows, so it is what tells them apart when a test checks their
// order.
v1::PreservationEvidence stash_row(std::string id) {
    v1::PreservationEvidence row;
    row.stash_id = std::move(id);
    row.stash_object_id = std::string(40, 'c');
    row.noop_commit = std::string(40, 'd');
    return row;
}

TEST(RecordRows, PreservationRowsFollowTheSelectionThenTheRoot) {
    v1::ParticipantMap participants;
    // mem_b is inserted and later selected before mem_a, against alphabetical order, so rows that
    // came out sorted by key would fail the order check.
    participants.emplace("mem_b", participant("libs/b", v1::ParticipantState::Merged, {stash_row("s1"), stash_row("s2")}));
    participants.emplace("mem_a", participant("apps/a", v1::ParticipantState::UpToDate, {stash_row("s3")}));
    participants.emplace("mem_z", participant("z", v1::ParticipantState::Failed));  // not selected
    v1::PublicationProgress publication;
    publication.step = v1::PublicationStep::CommittingEvidence;
    publication.root_preservation = {stash_row("s4")};
    // The last argument is the merge source, which ends up as source_ref in the summaries because
    // participant rows hold only the source commit.
    const auto rows = record_rows({"mem_b", "mem_a"}, participants, publication, "feature");
    ASSERT_TRUE(rows.has_value());
    ASSERT_EQ(rows->summaries.size(), 2U);
    EXPECT_EQ(rows->summaries[0].target_id, "mem_b");
    EXPECT_EQ(rows->summaries[0].source_ref, "feature");
    EXPECT_EQ(rows->summaries[0].target_kind, model::TargetKind::Member);
    ASSERT_TRUE(rows->preservations.has_value());
    // Each row is flattened to target:path:stash, so one comparison covers the owner, the path and
    // the sequence together.
    std::vector<std::string> order;
    for (const p::MergePreservation& row : *rows->preservations) {
        order.push_back(row.target_id + ":" + row.path + ":" + *row.stash_id);
    }
    // Rows follow the selection, and within one participant the order of its own list. The root's
    // evidence comes from the publication, goes last and is labelled "@root" with path ".".
    EXPECT_EQ(order, (std::vector<std::string>{"mem_b:libs/b:s1", "mem_b:libs/b:s2", "mem_a:apps/a:s3", "@root:.:s4"}));
    // The total counts the two selected members only. The root's preservation row adds nothing to
    // it, and the failed mem_z is left out, which is why failed stays 0.
    EXPECT_EQ(rows->counts.total, 2);
    EXPECT_EQ(rows->counts.merged, 1);
    EXPECT_EQ(rows->counts.up_to_date, 1);
    EXPECT_EQ(rows->counts.failed, 0);
    EXPECT_EQ(rows->publication_step, p::MergePublicationStep::CommittingEvidence);
}

TEST(RecordRows, EmptyAndMissingRows) {
    const auto empty = record_rows({}, {}, std::nullopt, "x");
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->summaries.empty());
    // With no evidence at all the list is absent, not present and empty. Callers can therefore
    // test the optional itself.
    EXPECT_FALSE(empty->preservations.has_value());
    EXPECT_EQ(empty->counts, p::MergeParticipantCounts{});
    EXPECT_FALSE(empty->publication_step.has_value());

    // A default publication stands at NotStarted. Its presence alone makes the step appear in the
    // result, while a missing publication leaves the step unset.
    v1::PublicationProgress publication;
    const auto step_only = record_rows({}, {}, publication, "x");
    ASSERT_TRUE(step_only.has_value());
    EXPECT_FALSE(step_only->preservations.has_value());
    EXPECT_EQ(step_only->publication_step, p::MergePublicationStep::NotStarted);

    // A selected id without a participant row makes the whole call fail. Skipping it would give
    // counts that do not match the selection.
    const auto missing = record_rows({"mem_a"}, {}, std::nullopt, "x");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().code(), model::ErrorCode::MergeRecordUnreadable);
    EXPECT_EQ(missing.error().message(), "merge record is missing participant 'mem_a'");
}

TEST(RecordProjection, ParticipantSummaryOfARootRowWithAnError) {
    v1::MergeParticipantRecord root = participant(".", v1::ParticipantState::Aborted);
    root.target_kind = v1::MergeTargetKind::Root;
    // The record's error holds a code, a message and a detail, but not whose error it is. The
    // projection has to add the id, path and target kind from the row and from the "@root"
    // argument, as the checks below require.
    root.error = v1::MergeRecordError{model::ErrorCode::MergeDrift, "moved", "detail"};
    root.conflict_paths = {"a.txt"};
    const p::MergeRepoSummary summary = record_projection::to_protocol(root, "@root", "feature");
    EXPECT_EQ(summary.target_kind, model::TargetKind::Root);
    EXPECT_EQ(summary.state, p::MergeParticipantState::Aborted);
    EXPECT_EQ(summary.conflict_paths, std::vector<std::string>{"a.txt"});
    ASSERT_TRUE(summary.error.has_value());
    EXPECT_EQ(summary.error->code, model::ErrorCode::MergeDrift);
    EXPECT_EQ(summary.error->member_id, "@root");
    EXPECT_EQ(summary.error->member_path, ".");
    EXPECT_EQ(summary.error->detail, "detail");
    EXPECT_EQ(summary.error->target_kind, model::TargetKind::Root);
    // Live head and readiness stay unset when a summary is made from the record row alone.
    EXPECT_FALSE(summary.live_head.has_value());
    EXPECT_FALSE(summary.ready.has_value());
}

TEST(StatusResponses, IdleAnswer) {
    // No record is passed in, so everything about a merge must come out absent or empty, while the
    // envelope is still filled from the context.
    const auto idle = idle_status_response(context());
    ASSERT_TRUE(idle.has_value()) << idle.error().message();
    EXPECT_FALSE(idle->merge_id.has_value());
    EXPECT_EQ(idle->state, p::MergeOperationState::Idle);
    EXPECT_FALSE(idle->open);
    EXPECT_EQ(idle->counts, p::MergeParticipantCounts{});
    EXPECT_TRUE(idle->participants.empty() && idle->operation_drift.empty());
    // These are optionals, so the check is that they are absent, which is stricter than checking
    // that they hold nothing.
    EXPECT_FALSE(idle->preservations || idle->publication_step || idle->projection || idle->crash_recovery);
    EXPECT_EQ(idle->envelope.meta.aggregate_status, p::AggregateStatus::Noop);
    EXPECT_EQ(idle->envelope.meta.request_id, "r1");
    EXPECT_EQ(idle->envelope.meta.operation_id, "op_r1");
    EXPECT_EQ(idle->envelope.meta.action, p::ActionKind::Merge);
}

TEST(StatusResponses, ArchivedOutcomeDecidesStateAndStatus) {
    // The projection is otherwise left at its defaults, so the two halves of this test differ in
    // the outcome alone. Aborted must give the status Noop and Completed the status Ok.
    archive::ArchivedMergeProjection projection;
    projection.outcome = archive::ArchivedOutcome::Aborted;
    auto aborted = archived_status_response("m1", projection, context());
    ASSERT_TRUE(aborted.has_value());
    EXPECT_EQ(aborted->state, p::MergeOperationState::Aborted);
    EXPECT_EQ(aborted->envelope.meta.aggregate_status, p::AggregateStatus::Noop);
    ASSERT_TRUE(aborted->projection.has_value());
    EXPECT_TRUE(aborted->projection->archived);
    EXPECT_EQ(aborted->projection->outcome, p::MergeArchivedOutcome::Aborted);
    // An archive with no accepted result still carries an acceptance object. Its kind,
    // NoAcceptance, says so, and its list of gaps is empty.
    ASSERT_TRUE(aborted->projection->acceptance.has_value());
    EXPECT_EQ(aborted->projection->acceptance->kind, p::MergeAcceptanceKind::NoAcceptance);
    EXPECT_TRUE(aborted->projection->acceptance->gaps.empty());

    projection.outcome = archive::ArchivedOutcome::Completed;
    const auto completed = archived_status_response("m1", projection, context());
    ASSERT_TRUE(completed.has_value());
    EXPECT_EQ(completed->state, p::MergeOperationState::Completed);
    EXPECT_EQ(completed->envelope.meta.aggregate_status, p::AggregateStatus::Ok);
    EXPECT_EQ(completed->merge_id, "m1");
}

TEST(StatusResponses, ArchivedTerminalResponseCarriesTheRecordsRows) {
    // The id given to the decoder and the one given to the response are the same, as both describe
    // the one archive.
    const auto decoded = archive::decode_archived(archive::test::archive_text("v1_aborted_backup_ref.yaml"), "merge-kept");
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
    const auto response = archived_terminal_response("merge-kept", *decoded, context());
    ASSERT_TRUE(response.has_value()) << response.error().message();
    EXPECT_EQ(response->state, p::MergeOperationState::Aborted);
    // Summaries and preservations must equal those the decoder already built, so the response
    // passes them on without a second derivation. Both participants were aborted, hence the counts
    // of 2 below.
    EXPECT_EQ(response->participants, decoded->rows.summaries);
    EXPECT_EQ(response->preservations, decoded->rows.preservations);
    EXPECT_EQ(response->counts.aborted, 2);
    EXPECT_EQ(response->counts.total, 2);
    EXPECT_EQ(response->projection, record_projection::project_archived(decoded->projection));
}

TEST(RecordProjection, LegacyGapsComeOutAscendingOnce) {
    archive::LegacyEvidence evidence;
    // The gaps are written here in the reverse of the expected order, so the projection cannot
    // pass by echoing this list. The protocol also names them differently: LockDigestUnrecorded
    // comes out as AcceptedLockDigestMissing.
    evidence.gaps = {archive::LegacyAcceptanceGap::PublicationEvidenceIncomplete,
                     archive::LegacyAcceptanceGap::LockDigestUnrecorded};
    archive::ArchivedMergeProjection projection;
    projection.record_version = 0;
    projection.acceptance = evidence;
    const p::MergeRecordProjection out = record_projection::project_archived(projection);
    EXPECT_EQ(out.record_version, 0);
    ASSERT_TRUE(out.acceptance.has_value());
    EXPECT_EQ(out.acceptance->kind, p::MergeAcceptanceKind::LegacyEvidence);
    EXPECT_EQ(out.acceptance->gaps, (std::vector<p::MergeLegacyAcceptanceGap>{
                                        p::MergeLegacyAcceptanceGap::AcceptedLockDigestMissing,
                                        p::MergeLegacyAcceptanceGap::CompositionEvidenceIncomplete}));
    // Only the part that belongs to the LegacyEvidence kind is filled; the parts for the other
    // legacy kinds must stay empty.
    EXPECT_TRUE(out.acceptance->legacy_evidence.has_value());
    EXPECT_FALSE(out.acceptance->legacy_workspace.has_value());
    EXPECT_FALSE(out.acceptance->legacy_source.has_value());
}

TEST(RecordProjection, OpenRecordWithRecoveryContext) {
    v1::MergeOperationRecordV1 record;
    record.state = v1::OperationState::RecoveryRequired;
    // A record in RecoveryRequired keeps the state it came from here, so the projection can report
    // how far the merge had got before recovery became necessary.
    record.recovery_context = v1::RecoveryContextV1{v1::RecoveryOriginStateV1::Finalizing};
    v1::PublicationProgress publication;
    publication.step = v1::PublicationStep::CommittingEvidence;
    publication.candidate = v1::PublicationCandidate{};
    record.publication = publication;
    const p::MergeRecordProjection out = record_projection::project_open_v1(record);
    EXPECT_EQ(out.record_version, 1);
    // An open record has no outcome yet, and this one holds no accepted workspace, so both fields
    // stay absent while the recovery part is present.
    EXPECT_FALSE(out.archived);
    EXPECT_FALSE(out.outcome.has_value());
    EXPECT_FALSE(out.acceptance.has_value());
    ASSERT_TRUE(out.recovery.has_value());
    // The whole struct is compared in one go, in field order, so a change to any of the four
    // values or to their order fails here.
    EXPECT_EQ(*out.recovery, (p::MergeRecoveryProjection{3, 3, 14, 6}));
}

TEST(RecordProjection, OpenRecordProjectsItsAcceptanceAsItsArchiveDoes) {
    const auto record = v1::MergeOperationRecordV1::deserialize(archive::test::archive_tree("v1_completed.yaml"));
    ASSERT_TRUE(record.has_value());
    // The same record is projected along two roads, directly as an open record and through its
    // archive projection. Their acceptance must be equal, so a change made to one road alone
    // breaks this test.
    const auto archived = archive::project_v1(*record);
    ASSERT_TRUE(archived.has_value());
    const p::MergeRecordProjection open = record_projection::project_open_v1(*record);
    ASSERT_TRUE(open.acceptance.has_value());
    EXPECT_EQ(open.acceptance, record_projection::project_archived(*archived).acceptance);
    EXPECT_EQ(open.acceptance->kind, p::MergeAcceptanceKind::Installed);
    // Both levels are optional and must be checked before the reference below is taken.
    ASSERT_TRUE(open.acceptance->installed && open.acceptance->installed->workspace);
    const p::MergeAcceptedWorkspaceV1Projection& workspace = *open.acceptance->installed->workspace;
    ASSERT_EQ(workspace.member_audit.size(), 2U);
    EXPECT_EQ(workspace.member_audit[0].member_id, "mem_a");
    EXPECT_EQ(workspace.member_audit[1].kind, p::MergeMemberAcceptanceKind::Selected);
    EXPECT_EQ(workspace.metadata_base.source_kind, p::MergeMetadataSourceKind::OperationBaseline);
    EXPECT_EQ(workspace.root.publication_branch, "main");
}

TEST(StatusResponses, OpenRecordStatus) {
    v1::MergeOperationRecordV1 record;
    record.merge_id = "m1";
    record.state = v1::OperationState::AwaitingResolution;
    // The selection and the participant map are separate and must agree: each selected id needs a
    // row, or no response can be built.
    record.selected_targets = {"mem_a"};
    record.participants.emplace("mem_a", participant("apps/a", v1::ParticipantState::Conflicted));
    record.operation_drift = {v1::OperationDrift{v1::OperationDriftKind::RecordUnreadable, "x"}};
    const auto response = to_v1_response(record, context());
    ASSERT_TRUE(response.has_value()) << response.error().message();
    EXPECT_TRUE(response->open);
    EXPECT_EQ(response->state, p::MergeOperationState::AwaitingResolution);
    // The conflicted participant shows up twice, in the aggregate status and in its count, while
    // the record's own state remains AwaitingResolution.
    EXPECT_EQ(response->envelope.meta.aggregate_status, p::AggregateStatus::Conflicted);
    EXPECT_EQ(response->counts.conflicted, 1);
    ASSERT_EQ(response->operation_drift.size(), 1U);
    EXPECT_EQ(response->operation_drift[0].kind, p::MergeOperationDriftKind::RecordUnreadable);
    // mem_b is selected without a participant row. The response must then be an error and not a
    // status with one member silently missing.
    record.selected_targets.push_back("mem_b");
    EXPECT_FALSE(to_v1_response(record, context()).has_value());
}

}  // namespace
}  // namespace qvt::merge_record::response
