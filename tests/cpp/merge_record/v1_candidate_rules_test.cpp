/*
 * Takes one valid completed record, alters chosen parts of it and checks what the v1 rules then
 * accept, refuse or report. The candidate tests cover the marker's merge section, accepted
 * results, the publication prefixes a step allows and the prefix that observed file hashes show.
 * The later tests call single validation passes and helpers directly, which lets them reach rules
 * that a full decode would not get to. completed_record returns a separate copy to each caller, so
 * changes in one test do not reach another.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "merge_record/v1/candidate_rules.hpp"
#include "merge_record/v1/record.hpp"
#include "merge_record/v1/validate.hpp"
#include "merge_record/v1/validate_acceptance.hpp"
#include "merge_record/v1/validate_publication.hpp"
#include "v1_validate_support.hpp"

namespace qvt::merge_record::v1 {
namespace {

using Prefix = PublicationPrefixV1;

// Uses EXPECT because gtest's ASSERT macros need a function returning void. After a failed read
// the caller gets a default record and continues, so the first failure reported here is the one to
// look at. Callers count on the publication, its candidate and the accepted workspace being set.
MergeOperationRecordV1 completed_record() {
    auto record = MergeOperationRecordV1::deserialize(test::parse_data("valid_completed.yaml"));
    EXPECT_TRUE(record.has_value());
    return record ? *record : MergeOperationRecordV1{};
}

TEST(CandidateRules, TheCompletedRecordIsExact) {
    const MergeOperationRecordV1 record = completed_record();
    EXPECT_TRUE(validate_v1_record(record).has_value());
    EXPECT_TRUE(validate_candidate_semantics_for_v1(record).has_value());
    auto marker = records::MarkerArtifact::from_yaml(record.publication->candidate->marker_yaml);
    ASSERT_TRUE(marker.has_value());
    EXPECT_TRUE(marker_merge_is_exact(record, *marker));
    // The additional participant is a clone of mem_a's entry, so only the surplus name can make
    // the marker inexact. Matching therefore has to notice entries the record lacks, not just
    // check those it has.
    records::MarkerArtifact extra = *marker;
    extra.merge->participants.emplace("mem_z", extra.merge->participants.at("mem_a"));
    EXPECT_FALSE(marker_merge_is_exact(record, extra));
    // A marker with no merge section is a plain mismatch and gives false.
    records::MarkerArtifact unmerged = *marker;
    unmerged.merge.reset();
    EXPECT_FALSE(marker_merge_is_exact(record, unmerged));
}

TEST(CandidateRules, AcceptedResults) {
    MergeOperationRecordV1 record = completed_record();
    EXPECT_EQ(accepted_result(record, "@root"), std::string(40, 'a'));
    EXPECT_EQ(accepted_result(record, "mem_a"), std::string(40, 'f'));
    EXPECT_FALSE(accepted_result(record, "mem_c").has_value());
    // The root's result depends on the metadata source. An operation baseline names no commit, so
    // the lookup for @root that succeeded above now fails, and the candidate check must pass on
    // the same message.
    record.accepted_workspace->metadata_base.source.value = AcceptedMetadataSourceV1::OperationBaseline{};
    auto root = accepted_result(record, "@root");
    ASSERT_FALSE(root.has_value());
    EXPECT_EQ(root.error().code(), model::ErrorCode::CandidateIntegrityMismatch);
    EXPECT_EQ(validate_candidate_semantics_for_v1(record).error().message(), root.error().message());
    // Without an accepted workspace even mem_a has no accepted result; there is no fallback to the
    // participant's own record.
    record.accepted_workspace.reset();
    EXPECT_FALSE(accepted_result(record, "mem_a").has_value());
}

TEST(CandidateRules, PrefixesTheProgressAllows) {
    MergeOperationRecordV1 record = completed_record();
    struct Case {
        PublicationStep step;
        bool baseline, marker, lock, boundary;
    };
    // Before publishing starts, only the untouched baseline is allowed. While the candidate is
    // being published any of the four prefixes may be found, and from verification onwards only
    // the finished boundary will do.
    const Case cases[] = {
        {PublicationStep::ValidatingResults, true, false, false, false},
        {PublicationStep::CommittingEvidence, true, false, false, false},
        {PublicationStep::PublishingCandidate, true, true, true, true},
        {PublicationStep::VerifyingPublication, false, false, false, true},
        {PublicationStep::Complete, false, false, false, true},
    };
    for (const Case& c : cases) {
        record.publication->step = c.step;
        const MergeStatusRecordView view = MergeStatusRecordView::of(record);
        EXPECT_EQ(publication_prefix_allowed_view(view, Prefix::Baseline), c.baseline);
        EXPECT_EQ(publication_prefix_allowed_view(view, Prefix::Marker), c.marker);
        EXPECT_EQ(publication_prefix_allowed_view(view, Prefix::Lock), c.lock);
        EXPECT_EQ(publication_prefix_allowed_view(view, Prefix::Boundary), c.boundary);
    }
    // A candidate that changes neither the lock nor the boundary publishes its marker alone.
    PublicationCandidate& candidate = *record.publication->candidate;
    // The recorded lock hash has to change together with the lock text, or the record would
    // contradict itself.
    candidate.lock_yaml = candidate.baseline_lock_yaml;
    record.publication->candidate_lock_sha256 = digest(candidate.baseline_lock_yaml);
    candidate.boundary_sha256 = candidate.baseline_boundary_sha256;
    // The loop left the step at Complete, where the table refuses Marker. The same question now
    // gives true, because with the lock and boundary unchanged the marker is the last thing to
    // publish.
    EXPECT_EQ(publication_prefix_allowed_view(MergeStatusRecordView::of(record), Prefix::Marker), true);
    // A missing candidate is an error, not a false answer. The `candidate` reference above must
    // not be used after this reset.
    record.publication->candidate.reset();
    auto missing = publication_prefix_allowed_view(MergeStatusRecordView::of(record), Prefix::Marker);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message(), "publication candidate is missing");
    record.publication.reset();
    EXPECT_EQ(publication_prefix_allowed_view(MergeStatusRecordView::of(record), Prefix::Baseline).error().message(),
              "publication progress is missing");
}

TEST(CandidateRules, PrefixAnObservedRootShows) {
    const MergeOperationRecordV1 record = completed_record();
    const PublicationCandidate& candidate = *record.publication->candidate;
    const std::optional<std::string> baseline_lock = digest(candidate.baseline_lock_yaml);
    const std::optional<std::string> candidate_lock = record.publication->candidate_lock_sha256;
    const std::optional<std::string> marker = candidate.marker_sha256;
    const std::optional<std::string> boundary = candidate.boundary_sha256;
    const std::optional<std::string> none;
    // The observation lists the hashes of the lock, marker and boundary in that order, with an
    // empty optional for a file that is not there. An empty `prefix` means the files match no
    // prefix, which is still a successful classification.
    struct Case {
        const char* name;
        CandidatePublicationObservation observed;
        std::optional<Prefix> prefix;
    };
    // Going down the first four rows, one more file moves from baseline to candidate: marker, then
    // lock, then boundary. A candidate lock without its marker breaks that order and matches
    // nothing.
    const Case cases[] = {
        // The baseline boundary text is empty, so a missing boundary file is the baseline's.
        {"nothing published", {baseline_lock, none, none}, Prefix::Baseline},
        {"marker written", {baseline_lock, marker, none}, Prefix::Marker},
        {"lock written", {candidate_lock, marker, none}, Prefix::Lock},
        {"boundary written", {candidate_lock, marker, boundary}, Prefix::Boundary},
        {"candidate lock without its marker", {candidate_lock, none, none}, std::nullopt},
        {"a foreign marker", {baseline_lock, std::string(64, '0'), none}, std::nullopt},
        {"lock file missing", {none, marker, boundary}, std::nullopt},
    };
    for (const Case& c : cases) {
        auto classified = classify_candidate_publication_for_v1(record, c.observed);
        ASSERT_TRUE(classified.has_value()) << c.name;
        EXPECT_EQ(*classified, c.prefix) << c.name;
    }
    // Same observation as the last table row, but now the record holds no candidate lock hash
    // either. Absent matches absent, so the result changes from no prefix to Boundary.
    MergeOperationRecordV1 unrecorded = record;
    unrecorded.publication->candidate_lock_sha256.reset();
    EXPECT_EQ(classify_candidate_publication_for_v1(unrecorded, {none, marker, boundary}), Prefix::Boundary);
}

// Rules the decoding entry cannot reach because an earlier pass or stage refuses first.
TEST(ValidationPasses, RulesShadowedByEarlierPasses) {
    MergeOperationRecordV1 envelope = completed_record();
    envelope.record_schema_version = 2;
    EXPECT_EQ(validate_common_v1_record(envelope).error().message(),
              "merge record 'merge-1' is unreadable: the v1 envelope is inconsistent");

    // An aborted operation may not have a rollback action still pending. With the action cleared
    // the pass accepts the record, even without publication progress.
    MergeOperationRecordV1 aborted = completed_record();
    aborted.state = OperationState::Aborted;
    aborted.pending_rollback = PendingRollbackActionV1{PendingRollbackActionV1::SelectedRootMetadata{}};
    auto rollback = validate_v1_publication(aborted);
    ASSERT_FALSE(rollback.has_value());
    EXPECT_EQ(rollback.error().code(), model::ErrorCode::TerminalRollbackMismatch);
    aborted.pending_rollback.reset();
    aborted.publication.reset();
    EXPECT_TRUE(validate_v1_publication(aborted).has_value());

    // A missing baseline manifest is reported through the general acceptance input error, built
    // here from the same record for comparison.
    MergeOperationRecordV1 no_manifest = completed_record();
    no_manifest.baseline.manifest_yaml.reset();
    EXPECT_EQ(validate_v1_acceptance(no_manifest).error().message(), acceptance_input_error(no_manifest).message());

    // Taking the root out means changing the targets, participants, base and both branch fields
    // together. pop_back removes by position, so this relies on the order of the targets in the
    // data file.
    MergeOperationRecordV1 detached = completed_record();
    detached.selected_targets.pop_back();
    detached.participants.erase("@root");
    detached.accepted_workspace->root.base.value = AcceptedRootBaseV1::BornDetached{std::string(40, 'a')};
    detached.accepted_workspace->root.publication_branch.reset();
    detached.baseline.root_branch.reset();
    // Detached roots cannot take a publication, and mem_a's result must be published.
    EXPECT_FALSE(validate_root(detached, *detached.accepted_workspace).has_value());
    // With its result equal to its starting commit, mem_a has nothing to publish, so the detached
    // root becomes acceptable.
    detached.participants.at("mem_a").resulting_commit = detached.participants.at("mem_a").before_commit;
    EXPECT_TRUE(validate_root(detached, *detached.accepted_workspace).has_value());
}

TEST(ValidationPasses, LegalAcceptedResults) {
    MergeParticipantRecord row;
    row.before_commit = std::string(40, 'a');
    const std::string moved(40, 'b');
    using S = ParticipantState;
    using O = OperationState;
    struct Case {
        S state;
        std::optional<std::string> result;
        O operation;
        std::optional<RecoveryOriginStateV1> origin;
        bool legal;
    };
    // An up-to-date member is legal with no result, and a merged one needs a commit other than its
    // starting one. An aborted member at its starting commit is legal only during a rollback,
    // either directly or when recovery is required and began from RollingBack; the same row with
    // origin Finalizing is refused.
    const Case cases[] = {
        {S::UpToDate, std::nullopt, O::Finalizing, std::nullopt, true},
        {S::UpToDate, moved, O::Finalizing, std::nullopt, false},
        {S::Merged, moved, O::Completed, std::nullopt, true},
        {S::Merged, row.before_commit, O::Completed, std::nullopt, false},
        {S::Aborted, row.before_commit, O::Finalizing, std::nullopt, false},
        {S::Aborted, row.before_commit, O::RollingBack, std::nullopt, true},
        {S::Aborted, row.before_commit, O::RecoveryRequired, RecoveryOriginStateV1::RollingBack, true},
        {S::Aborted, row.before_commit, O::RecoveryRequired, RecoveryOriginStateV1::Finalizing, false},
        {S::RolledBack, moved, O::Aborted, std::nullopt, true},
        {S::Conflicted, moved, O::RollingBack, std::nullopt, false},
    };
    for (const Case& c : cases) {
        // The row is reused, so both fields are set on each pass; before_commit stays fixed as the
        // value results are compared with.
        row.state = c.state;
        row.resulting_commit = c.result;
        EXPECT_EQ(accepted_result_state_is_legal(c.origin, c.operation, row), c.legal)
            << static_cast<int>(c.state) << " " << static_cast<int>(c.operation);
    }
}

TEST(ValidationPasses, LockRowsReadTheExactText) {
    const MergeOperationRecordV1 record = completed_record();
    // mem_a appears twice and the later entry wins, giving the path "later". The alias in mem_b
    // still refers to the first, anchored entry, so its path is "123", a plain number read as
    // text. The unknown `pinned` is kept as an unsigned 7, and unknown top-level keys are
    // tolerated.
    const std::string text =
        "schema: qvt.lock/v0\nextra: {any: thing}\nmembers:\n  mem_a: &row\n    path: 123\n    source_id: src_a\n"
        "    source_kind: git\n    detached: true\n    pinned: 7\n  mem_b: *row\n  mem_a:\n    path: later\n"
        "    source_id: src_x\n    source_kind: local\n";
    auto rows = parse_lock_rows(record, text);
    ASSERT_TRUE(rows.has_value()) << rows.error().message();
    ASSERT_EQ(rows->size(), 2U);
    EXPECT_EQ(rows->at("mem_a").path, "later");
    EXPECT_EQ(rows->at("mem_b").path, "123");
    EXPECT_EQ(rows->at("mem_b").detached, true);
    EXPECT_EQ(rows->at("mem_b").extra_fields.at("pinned"), yaml::Value::of_unsigned(7));
    // Refused are empty text, a second document, missing members, members as a sequence, a row
    // without its required fields and a repeated top-level `members`, although a repeated member
    // name was accepted above. All give the same general error, so the message does not tell them
    // apart.
    for (const char* refused : {"", "members: {}\n---\nmembers: {}\n", "schema: x\n", "members: [a]\n",
                                "members: {mem_a: {path: p}}\n", "members: {}\nmembers: {}\n"}) {
        auto refusal = parse_lock_rows(record, refused);
        ASSERT_FALSE(refusal.has_value()) << refused;
        EXPECT_EQ(refusal.error().message(), acceptance_input_error(record).message()) << refused;
    }
}

}  // namespace
}  // namespace qvt::merge_record::v1
