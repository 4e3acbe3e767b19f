/*
 * Checks the read-only answers about a root's published evidence against a real `git` repository,
 * and the record views alone in the last test. The repository tests publish first, then change one
 * thing at a time (HEAD, a field of the record, a file in the worktree) and ask the same question
 * again. The fixture's record and repository are shared by all steps of a test, so a changed field
 * is put back before the next check; otherwise a later refusal could have two causes. Absent
 * evidence, mismatching evidence and an error are kept apart throughout.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "merge/integration/candidate.hpp"
#include "merge/integration/publication_view.hpp"
#include "cpp/merge/integration/published_root.hpp"
#include "support/merge_records.hpp"

namespace qvt::merge::integration {
namespace {

namespace mv1 = merge_record::v1;
using merge_record::MergeStatusRecordView;
using model::ErrorCode;

using test_support::PublishedRoot;

// Compared against an optional: an absent observation is not equal to it, so these checks also
// tell "mismatch" from "no evidence commit".
const RootEvidenceObservation kEvidenceMismatch{RootEvidenceObservation::Mismatch{}};

TEST(RootEvidence, AbsentAtTheParentExactAtTheCompositionCommitMismatchOtherwise) {
    PublishedRoot root;
    EXPECT_EQ(root.observe(), std::nullopt);

    const std::string evidence = root.publish();
    // The test has not yet set `composition_commit` here; the evidence commit is recognised at
    // HEAD without it.
    auto exact = root.observe();
    ASSERT_TRUE(exact.has_value());
    const auto* verified = std::get_if<RootEvidenceObservation::Exact>(&exact->value);
    ASSERT_NE(verified, nullptr);
    EXPECT_EQ(verified->commit.commit, evidence);

    root.record.publication->composition_commit = evidence;
    EXPECT_TRUE(std::holds_alternative<RootEvidenceObservation::Exact>(root.observe()->value));
    // A well-formed id that is not HEAD's: once an id is recorded, a matching commit is no longer
    // enough.
    root.record.publication->composition_commit = std::string(40, '1');
    EXPECT_EQ(root.observe(), kEvidenceMismatch);
    root.record.publication->composition_commit = evidence;

    // Another message is another commit.
    root.record.source_ref = "feature/other";
    EXPECT_EQ(root.observe(), kEvidenceMismatch);
    root.record.source_ref = test::completed_record().source_ref;

    // HEAD still names the very same commit, but no longer through `main`; the branch is part of
    // what must match.
    root.repo.git({"checkout", "-q", "--detach", evidence});
    EXPECT_EQ(root.observe(), kEvidenceMismatch);
    root.repo.git({"checkout", "-q", "main"});

    // Back at the root's result: no evidence commit, whatever the progress records.
    root.repo.git({"reset", "-q", "--soft", root.parent});
    // The soft reset moved only the branch: the candidate's files are still staged and
    // `composition_commit` is still set, yet the answer is absence, not a mismatch.
    EXPECT_EQ(root.observe(), std::nullopt);
}

TEST(RootFinalization, ExactOnlyWhileNothingButCandidateFilesIsTouched) {
    PublishedRoot root;
    EXPECT_EQ(root_finalization_is_exact_view(*root.service, root.git, root.repo.path(), root.view()), false);
    const std::string evidence = root.publish();
    root.record.publication->composition_commit = evidence;

    auto prefix = classify_candidate_publication_view(*root.service, root.repo.path(), root.view());
    ASSERT_TRUE(prefix.has_value()) << prefix.error().display();
    EXPECT_EQ(*prefix, mv1::PublicationPrefixV1::Boundary);
    auto exact = root_finalization_is_exact_view(*root.service, root.git, root.repo.path(), root.view());
    ASSERT_TRUE(exact.has_value()) << exact.error().display();
    EXPECT_TRUE(*exact);

    // An untracked file outside the candidate is a status entry: no longer exact.
    root.repo.write("stray.txt", "x\n");
    EXPECT_EQ(root_finalization_is_exact_view(*root.service, root.git, root.repo.path(), root.view()), false);
    std::filesystem::remove(root.repo.path() / "stray.txt");

    // A missing exclude file is an absent digest, not an error; the files then show no prefix.
    std::filesystem::remove(root.repo.path() / ".git/info/exclude");
    EXPECT_EQ(file_sha256(*root.service, root.repo.path() / ".git/info/exclude"), std::nullopt);
    EXPECT_EQ(root_finalization_is_exact_view(*root.service, root.git, root.repo.path(), root.view()), false);
}

TEST(InterruptedEvidenceRollback, ExactOnceTheEvidenceCommitIsUndone) {
    PublishedRoot root;
    const std::string evidence = root.publish();
    root.record.state = mv1::OperationState::RollingBack;
    root.record.publication->composition_commit = evidence;
    // An error fails the test here as well as returning false, so an `EXPECT_FALSE(exact())` below
    // cannot pass on an error unnoticed.
    const auto exact = [&] {
        auto answer = interrupted_evidence_rollback_is_exact_view(*root.service, root.git, root.repo.path(), root.view());
        EXPECT_TRUE(answer.has_value()) << answer.error().display();
        return answer && *answer;
    };
    // The evidence commit still stands.
    EXPECT_FALSE(exact());
    // `--soft` matters: the branch goes back while index and worktree keep the candidate's files,
    // as when a rollback stops right after its first step.
    root.repo.git({"reset", "-q", "--soft", root.parent});
    EXPECT_TRUE(exact());

    // Nothing in the repository changes for the next two refusals; the record's progress flag and
    // its state each suffice to refuse.
    root.record.publication->evidence_rolled_back = true;
    EXPECT_FALSE(exact());
    root.record.publication->evidence_rolled_back = false;
    root.record.state = mv1::OperationState::Finalizing;
    EXPECT_FALSE(exact());
    root.record.state = mv1::OperationState::RollingBack;

    root.repo.write("stray.txt", "x\n");
    EXPECT_FALSE(exact());
}

TEST(PublicationViews, CandidateAndParentRefusals) {
    auto record = test::completed_record();
    auto view = MergeStatusRecordView::of(record);
    EXPECT_EQ(composition_message_view(view), composition_message(record));
    auto files = candidate_files_view(view);
    ASSERT_TRUE(files.has_value());
    EXPECT_EQ(*files, *candidate_files(record));
    // With `@root` selected, the parent is that participant's resulting commit; clearing it
    // further down gives an error, not an empty parent.
    EXPECT_EQ(evidence_parent_view(view).value(), std::optional<std::string>(std::string(40, 'a')));

    record.publication->candidate_marker_path.reset();
    EXPECT_EQ(candidate_files_view(MergeStatusRecordView::of(record)).error().message(), "candidate marker path is missing");
    record.publication->candidate.reset();
    // The marker path is still missing too, so this message also shows that the candidate is
    // checked first.
    EXPECT_EQ(candidate_files_view(MergeStatusRecordView::of(record)).error().message(), "publication candidate is missing");
    record.publication.reset();
    auto none = candidate_view(MergeStatusRecordView::of(record).publication);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().code(), ErrorCode::MergeRecordUnreadable);
    EXPECT_EQ(none.error().message(), "publication progress is missing");

    record.participants.at("@root").resulting_commit.reset();
    auto parent = evidence_parent_view(MergeStatusRecordView::of(record));
    ASSERT_FALSE(parent.has_value());
    EXPECT_EQ(parent.error().code(), ErrorCode::MergeRecordUnreadable);

    // Without a selected root the parent is the baseline's HEAD, absent for an unborn root.
    record.selected_targets = {"mem_a", "mem_b"};
    record.participants.erase("@root");
    record.baseline.root_head.reset();
    // A successful result holding no commit. The publication is gone by now as well, so finding
    // the parent does not depend on it.
    EXPECT_EQ(evidence_parent_view(MergeStatusRecordView::of(record)).value(), std::optional<std::string>());
}

}  // namespace
}  // namespace qvt::merge::integration
