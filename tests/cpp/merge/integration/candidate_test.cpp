/*
 * Builds publication candidates from merge records and compares them with a golden completed
 * record. Records and inputs come from shared fixtures; build_v1_candidate turns them into a
 * payload, and freeze_candidate stores that payload back into a record so that the record's own
 * validators can judge it. Refusals are provoked by damaging a record or its inputs that would
 * otherwise build, then matching the error code and text. The remaining tests cover what is
 * derived from a frozen candidate: the list of files to commit, the commit message, and the
 * conf-integrity entries for the baseline and candidate sides.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "finished_records.hpp"
#include "merge/integration/acceptance.hpp"
#include "merge/integration/candidate.hpp"
#include "merge/integration/conf_integrity.hpp"
#include "merge_record/v1/candidate_rules.hpp"
#include "merge_record/v1/validate.hpp"
#include "records/marker.hpp"

namespace qvt::merge::integration {
namespace {

namespace mv1 = merge_record::v1;
using model::ErrorCode;
using test::integration::digest_of;
using test::integration::preparing_candidate_record;

// The inputs the golden completed record's candidate was built from.
CandidateInputs golden_candidate_inputs() {
    // Copied by value, so the fields read below do not depend on how long the record returned by
    // the call lives. Both dereferences rely on the completed record having a publication that
    // holds a candidate.
    const auto golden = *test::completed_record().publication->candidate;
    CandidateInputs inputs;
    inputs.marker_id = golden.marker_id;
    inputs.actor_id = golden.actor_id;
    // The head has to agree with the accepted root base: branch main, a commit of forty a's, not
    // detached. Changing any one of the three makes the build fail with MergeDrift, as the
    // HeadMoved, HeadDetached and HeadOnOtherBranch cases show.
    inputs.root_head = git::GitHeadState{"main", std::string(40, 'a'), false};
    inputs.baseline_boundary_text = golden.baseline_boundary_text;
    inputs.boundary_text = golden.boundary_text;
    return inputs;
}

// The payload frozen into the record's publication progress, with the composition evidence the
// record claims (its hashes in path order).
void freeze_candidate(mv1::MergeOperationRecordV1& record, const CandidatePayload& payload) {
    // The record must already have a publication; only its candidate fields are replaced here, and
    // the step and everything else stay as the caller set them.
    auto& progress = *record.publication;
    progress.candidate = payload.candidate;
    progress.candidate_marker_path = payload.marker_path;
    progress.candidate_lock_sha256 = payload.lock_sha256;
    progress.candidate_hashes.clear();
    // The file list is read back out of the record, so the candidate and its marker path have to
    // be stored first. With either one unset, candidate_files returns an error instead of a list.
    auto files = candidate_files(record);
    // A fatal assertion leaves only this helper, not the calling test, which then goes on with an
    // empty hash list.
    ASSERT_TRUE(files.has_value()) << files.error().display();
    // candidate_files lists the lock first, but in path order it comes last:
    // "qvt.conf/markers/..." sorts before "qvt.conf/qvt.lock.yml" because m precedes q. Hashing in
    // list order would therefore put the rows in the wrong sequence.
    std::ranges::sort(*files, {}, &git::GitCandidateFile::path);
    for (const auto& file : *files) {
        progress.candidate_hashes.push_back(mv1::PublicationCandidateHash{file.path, digest_of(file.bytes)});
    }
}

TEST(BuildCandidate, ReproducesTheGoldenCandidateAndPassesTheRecordValidation) {
    const auto golden_record = test::completed_record();
    const auto& golden = *golden_record.publication->candidate;
    auto built = build_v1_candidate(preparing_candidate_record(), golden_candidate_inputs());
    ASSERT_TRUE(built.has_value()) << built.error().display();
    EXPECT_EQ(built->candidate.marker_yaml, golden.marker_yaml);
    EXPECT_EQ(built->candidate.marker_sha256, golden.marker_sha256);
    EXPECT_EQ(built->candidate.lock_yaml, golden.lock_yaml);
    EXPECT_EQ(built->candidate.baseline_lock_yaml, golden.baseline_lock_yaml);
    EXPECT_EQ(built->candidate.boundary_sha256, golden.boundary_sha256);
    EXPECT_EQ(built->candidate.baseline_boundary_sha256, golden.baseline_boundary_sha256);
    EXPECT_EQ(built->candidate.root_branch, "main");
    EXPECT_EQ(built->marker_path, golden_record.publication->candidate_marker_path);
    EXPECT_EQ(built->lock_sha256, golden_record.publication->candidate_lock_sha256);
    ASSERT_TRUE(built->candidate.conf_integrity.has_value());
    // The golden inputs set no baseline_conf_integrity, so the section exists with its candidate
    // text but records that there was no marker before publication.
    EXPECT_FALSE(built->candidate.conf_integrity->baseline.has_value());

    // The committed targets: the changed member, then the root although it did not move.
    auto marker = records::MarkerArtifact::from_yaml(built->candidate.marker_yaml);
    ASSERT_TRUE(marker.has_value()) << marker.error().display();
    EXPECT_EQ(marker->committed_targets, (std::vector<std::string>{"mem_a", "@root"}));

    // Frozen into the completed record, the candidate (with its conf-integrity marker) passes
    // every validation pass of the record.
    auto record = golden_record;
    freeze_candidate(record, *built);
    // One hash each for the lock, the merge marker and the conf-integrity marker. The count also
    // catches a freeze_candidate that stopped early, since it clears the list before its own
    // assertion.
    EXPECT_EQ(record.publication->candidate_hashes.size(), 3U);
    auto semantics = mv1::validate_candidate_semantics_for_v1(record);
    EXPECT_TRUE(semantics.has_value()) << semantics.error().display();
    auto valid = mv1::validate_v1_record(record);
    EXPECT_TRUE(valid.has_value()) << valid.error().display();

    // The baseline marker captured before publication is carried as it was.
    auto inputs = golden_candidate_inputs();
    // These three bytes are no marker document, yet the build succeeds and returns them unchanged.
    // The baseline is kept as raw bytes, so that a rollback can put back exactly what was there.
    inputs.baseline_conf_integrity = std::vector<std::uint8_t>{'o', 'l', 'd'};
    auto with_baseline = build_v1_candidate(preparing_candidate_record(), inputs);
    ASSERT_TRUE(with_baseline.has_value());
    EXPECT_EQ(with_baseline->candidate.conf_integrity->baseline, inputs.baseline_conf_integrity);
    // The baseline has no influence on the new marker's text: with and without one, the yaml is
    // the same.
    EXPECT_EQ(with_baseline->candidate.conf_integrity->yaml, built->candidate.conf_integrity->yaml);
}

// An unborn root publishes members only: no base commit, and the head must have none either.
TEST(BuildCandidate, UnbornRootPublishesWithoutABaseCommit) {
    auto record = test::integration::members_only(test::integration::finished_record());
    // Cleared before the acceptance is built, because the accepted root base is derived from the
    // baseline. Clearing it afterwards would leave an accepted workspace that still expects a base
    // commit.
    record.baseline.root_head.reset();
    auto accepted = build_v1_acceptance(record, std::nullopt);
    ASSERT_TRUE(accepted.has_value()) << accepted.error().error.display();
    record.accepted_workspace = accepted->accepted;
    // Set by hand because build_v1_candidate takes only a record at this step; one still at
    // ValidatingResults is refused as not candidate-ready.
    record.publication->step = mv1::PublicationStep::PreparingCandidate;

    auto base = publication_base(record);
    ASSERT_TRUE(base.has_value());
    // The branch is still known for an unborn root; only the commit is empty.
    EXPECT_EQ(*base, (PublicationBase{"main", std::nullopt}));

    auto inputs = golden_candidate_inputs();
    inputs.root_head = git::GitHeadState{"main", std::nullopt, false};
    auto built = build_v1_candidate(record, inputs);
    ASSERT_TRUE(built.has_value()) << built.error().display();
    auto marker = records::MarkerArtifact::from_yaml(built->candidate.marker_yaml);
    ASSERT_TRUE(marker.has_value()) << marker.error().display();
    EXPECT_FALSE(marker->root.before_commit.has_value());
    // The root is listed as a committed target even though it has neither a commit before the
    // merge nor a root merge commit.
    EXPECT_EQ(marker->committed_targets, (std::vector<std::string>{"mem_a", "@root"}));
    EXPECT_FALSE(marker->merge->root_merge_commit.has_value());

    // The record stays the same and only the observed head gains a commit. A root that was
    // accepted as unborn and has since been born counts as moved, so the result is MergeDrift
    // rather than a candidate with a new base.
    inputs.root_head.commit = std::string(40, 'a');
    auto born = build_v1_candidate(record, inputs);
    ASSERT_FALSE(born.has_value());
    EXPECT_EQ(born.error().code(), ErrorCode::MergeDrift);
}

// Both halves of the starting pair are known to build from the golden test above, so the refusal
// in each case comes from its own damage. The messages are compared in full, which also pins down
// which check answers first when a record has more than one problem.
TEST(BuildCandidate, RefusesWhatIsNotReadyOrHasMoved) {
    struct Case {
        const char* name;
        // Receives the record and the inputs, since a refusal can come from either side: what the
        // record holds, or where the root head was observed.
        std::function<void(mv1::MergeOperationRecordV1&, CandidateInputs&)> damage;
        ErrorCode code;
        std::string message;
    };
    // Prefix of the refusals about the record itself. A moved root head is reported as drift at
    // the root's location instead, without this prefix.
    const std::string rejected = "merge 'merge-1' candidate rejected: ";
    const std::string root_moved = "workspace root '@root' at '.': workspace root changed after acceptance was frozen";
    const std::vector<Case> cases = {
        {"StillValidating",
         [](auto& r, auto&) {
             r.publication->step = mv1::PublicationStep::ValidatingResults;
             r.accepted_workspace.reset();  // readiness is judged first
         },
         ErrorCode::CandidateIntegrityMismatch, rejected + "record is not candidate-ready"},
        {"AlreadyHoldsOne", [](auto& r, auto&) { r.publication = test::completed_record().publication;
                                                  // The completed publication brings its candidate
                                                  // along, but also its later step. Setting the step
                                                  // back leaves the existing candidate as the reason
                                                  // for the refusal, so a second candidate is never
                                                  // built over a first.
                                                  r.publication->step = mv1::PublicationStep::PreparingCandidate; },
         ErrorCode::CandidateIntegrityMismatch, rejected + "record is not candidate-ready"},
        {"NotFinalizing", [](auto& r, auto&) { r.state = mv1::OperationState::Executing; },
         ErrorCode::CandidateIntegrityMismatch, rejected + "record is not candidate-ready"},
        {"NoAcceptance", [](auto& r, auto&) { r.accepted_workspace.reset(); }, ErrorCode::CandidateIntegrityMismatch,
         rejected + "accepted workspace is missing"},
        {"OtherWorkspace", [](auto& r, auto&) { r.workspace_id = "ws_other"; }, ErrorCode::CandidateIntegrityMismatch,
         rejected + "accepted metadata identifies a different workspace"},
        {"NoPublicationBranch", [](auto& r, auto&) { r.accepted_workspace->root.publication_branch.reset(); },
         ErrorCode::CandidateIntegrityMismatch, rejected + "accepted publication branch is missing"},
        {"OtherPublicationBranch", [](auto& r, auto&) { r.accepted_workspace->root.publication_branch = "release"; },
         ErrorCode::CandidateIntegrityMismatch, rejected + "accepted root cannot publish on the frozen branch"},
        {"DetachedBase",
         [](auto& r, auto&) { r.accepted_workspace->root.base.value = mv1::AcceptedRootBaseV1::BornDetached{std::string(40, 'a')}; },
         ErrorCode::CandidateIntegrityMismatch, rejected + "accepted root cannot publish on the frozen branch"},
        {"HeadMoved", [](auto&, auto& i) { i.root_head.commit = std::string(40, '1'); }, ErrorCode::MergeDrift, root_moved},
        {"HeadDetached", [](auto&, auto& i) { i.root_head.detached = true; }, ErrorCode::MergeDrift, root_moved},
        {"HeadOnOtherBranch", [](auto&, auto& i) { i.root_head.branch = "topic"; }, ErrorCode::MergeDrift, root_moved},
        // The merge section's own refusal passes unchanged.
        {"MemberResultDrifted", [](auto& r, auto&) { r.participants.at("mem_a").resulting_commit = std::string(40, 'e'); },
         ErrorCode::MergeDrift, "member 'mem_a' at 'apps/a': accepted participant differs from its durable result"},
    };
    for (const auto& one : cases) {
        // Record and inputs are made anew for each case, because the damage is done in place and
        // would otherwise carry over into the next one.
        auto record = preparing_candidate_record();
        auto inputs = golden_candidate_inputs();
        one.damage(record, inputs);
        auto built = build_v1_candidate(record, inputs);
        ASSERT_FALSE(built.has_value()) << one.name;
        EXPECT_EQ(built.error().code(), one.code) << one.name;
        EXPECT_EQ(built.error().message(), one.message) << one.name;
    }
}

TEST(CandidateFiles, ListTheLockTheMarkerAndTheConfIntegrityMarker) {
    auto record = test::completed_record();
    auto files = candidate_files(record);
    ASSERT_TRUE(files.has_value()) << files.error().display();
    const auto& candidate = *record.publication->candidate;
    // The order is part of the expectation: lock first, then the merge marker. No third entry
    // appears as long as the candidate has no conf-integrity section.
    EXPECT_EQ(*files, (std::vector<git::GitCandidateFile>{
                          {"qvt.conf/qvt.lock.yml", candidate.lock_yaml},
                          {*record.publication->candidate_marker_path, candidate.marker_yaml}}));

    // Only the yaml matters for this list. The missing baseline does not keep the marker out,
    // because the list describes the files the candidate writes, not what was there before.
    record.publication->candidate->conf_integrity = mv1::ConfIntegrityPublication{std::nullopt, "conf: marker\n", {}};
    files = candidate_files(record);
    ASSERT_TRUE(files.has_value());
    ASSERT_EQ(files->size(), 3U);
    EXPECT_EQ(files->back(), (git::GitCandidateFile{"qvt.conf/markers/conf-integrity.yml", "conf: marker\n"}));

    // The parts are taken away from the inside out, and each removal stays in effect. After the
    // second reset both the marker path and the candidate are gone, and the message names the
    // candidate, so that check comes before the one for the path.
    record.publication->candidate_marker_path.reset();
    EXPECT_EQ(candidate_files(record).error().message(), "merge 'merge-1' candidate rejected: candidate marker path is missing");
    record.publication->candidate.reset();
    EXPECT_EQ(candidate_files(record).error().message(), "merge 'merge-1' candidate rejected: publication candidate is missing");
    record.publication.reset();
    EXPECT_EQ(candidate_files(record).error().code(), ErrorCode::CandidateIntegrityMismatch);
}

TEST(CompositionMessage, NamesTheSourceAndCarriesTheTrailers) {
    auto record = test::completed_record();
    // The ref contains the same colon and space that end the subject's prefix, to show that it
    // goes into the subject verbatim. The trailers follow after one blank line, and the message
    // ends without a newline.
    record.source_ref = "refs/heads/feature: x";
    EXPECT_EQ(composition_message(record),
              "qvt merge: refs/heads/feature: x\n\nQVT-Merge-ID: merge-1\nQVT-Operation-ID: op_1");
}

TEST(ConfIntegrityLists, AppendTheMarkerFormOfEachSide) {
    mv1::PublicationCandidate candidate;
    std::vector<git::GitCandidateFile> expected;
    std::vector<std::string> absent;
    // Without a conf-integrity section both functions add nothing, neither a file to expect nor a
    // path that must be absent.
    integrity::append_candidate(candidate, expected);
    integrity::append_baseline(candidate, expected, absent);
    EXPECT_TRUE(expected.empty());
    EXPECT_TRUE(absent.empty());

    // A section without a baseline means that the marker did not exist before publication. The
    // baseline side then demands that the path be absent, instead of expecting a file with some
    // content.
    candidate.conf_integrity = mv1::ConfIntegrityPublication{std::nullopt, "new\n", {}};
    integrity::append_baseline(candidate, expected, absent);
    EXPECT_TRUE(expected.empty());
    EXPECT_EQ(absent, (std::vector<std::string>{"qvt.conf/markers/conf-integrity.yml"}));

    // With a baseline present, the same call puts the old bytes, turned into text, into the
    // expected files.
    candidate.conf_integrity->baseline = std::vector<std::uint8_t>{'o', 'l', 'd', '\n'};
    integrity::append_baseline(candidate, expected, absent);
    integrity::append_candidate(candidate, expected);
    // Both functions append to the list they are given, so the same path appears twice here, in
    // call order: the baseline's text, then the candidate's. A caller that wants a single side
    // must call only that side's function.
    EXPECT_EQ(expected, (std::vector<git::GitCandidateFile>{{"qvt.conf/markers/conf-integrity.yml", "old\n"},
                                                             {"qvt.conf/markers/conf-integrity.yml", "new\n"}}));
}

}  // namespace
}  // namespace qvt::merge::integration
