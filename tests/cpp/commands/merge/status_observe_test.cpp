#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/strings.hpp"
#include "base/hex.hpp"
#include "base/sha256.hpp"
#include "commands/merge/status_observe.hpp"
#include "cpp/merge/integration/published_root.hpp"
#include "support/merge_records.hpp"

namespace qvt::commands::merge {
namespace {

using qvt::merge::integration::test_support::PublishedRoot;
using DK = mv1::ParticipantDriftKind;
using OK = mv1::OperationDriftKind;
using Step = mv1::PublicationStep;

constexpr const char* kPrefixDrift = "workspace root candidate artifacts do not match an allowed publication prefix";
constexpr const char* kHeadDrift = "workspace root HEAD does not match the recorded merge publication state";

// The live answer of status over the published root, with the record as it stands.
MergeStatusViewObservation observed(const PublishedRoot& root) {
    auto answer = observe_status_view(root.git, *root.service, root.repo.path(), root.view());
    EXPECT_TRUE(answer.has_value()) << answer.error().display();
    return answer ? *answer : MergeStatusViewObservation{};
}

std::vector<mv1::OperationDrift> drift_rows(std::initializer_list<std::pair<OK, const char*>> rows) {
    std::vector<mv1::OperationDrift> out;
    for (const auto& [kind, message] : rows) out.push_back({kind, message});
    return out;
}

std::vector<DK> kinds_of(const MergeParticipantObservation& observation) {
    std::vector<DK> kinds;
    for (const auto& drift : observation.drift) kinds.push_back(drift.kind);
    return kinds;
}

void write_candidate_file(PublishedRoot& root, const std::string& path) {
    for (const auto& file : root.files()) {
        if (file.path == path) root.repo.write(file.path, file.bytes);
    }
}

std::string marker_path(const PublishedRoot& root) { return *root.record.publication->candidate_marker_path; }

// The publication at each journal state a finalizing merge can be stopped in, and what the user
// could have done to it in between: the operation drift status adds, and whether the root's own
// row reads clean (an exact finalization) or keeps its drift.
TEST(OpenMergeStatus, APublishingMergeIsObservedAtEachJournalState) {
    struct Case {
        const char* name;
        Step step;
        // Brings the root to the state; answers the commit to record as the composition commit
        // (empty: none recorded).
        std::function<std::string(PublishedRoot&)> arrange;
        std::vector<mv1::OperationDrift> drift;
        bool root_row_clean;
    };
    const std::vector<Case> cases = {
        {"candidate prepared, nothing written", Step::PreparingCandidate, [](PublishedRoot&) { return std::string(); },
         {}, true},
        {"candidate prepared, its marker already written", Step::PreparingCandidate,
         [](PublishedRoot& root) {
             write_candidate_file(root, marker_path(root));
             return std::string();
         },
         drift_rows({{OK::RootCandidateStateChanged, kPrefixDrift}}), false},
        {"evidence committed, not yet recorded", Step::CommittingEvidence,
         [](PublishedRoot& root) {
             root.commit_evidence();
             return std::string();
         },
         {}, true},
        {"evidence recorded, marker and lock written", Step::PublishingCandidate,
         [](PublishedRoot& root) {
             const std::string evidence = root.commit_evidence();
             write_candidate_file(root, marker_path(root));
             write_candidate_file(root, "qvt.conf/qvt.lock.yml");
             return evidence;
         },
         {}, true},
        {"published and verifying", Step::VerifyingPublication, [](PublishedRoot& root) { return root.publish(); }, {},
         true},
        {"evidence recorded, root reset back to its parent", Step::PublishingCandidate,
         [](PublishedRoot& root) {
             const std::string evidence = root.commit_evidence();
             root.repo.git({"reset", "-q", "--hard", root.parent});
             return evidence;
         },
         drift_rows({{OK::RootCandidateStateChanged, kHeadDrift}}), true},
        {"a user commit on top of the recorded evidence", Step::VerifyingPublication,
         [](PublishedRoot& root) {
             const std::string evidence = root.publish();
             root.repo.git({"reset", "-q", "--hard", evidence});
             root.repo.commit_file("notes.txt", "mine\n", "user work");
             return evidence;
         },
         drift_rows({{OK::RootCandidateStateChanged, kHeadDrift}}), false},
        {"another evidence commit than the recorded one", Step::VerifyingPublication,
         [](PublishedRoot& root) {
             root.publish();
             return std::string(40, '1');
         },
         drift_rows({{OK::RootCandidateStateChanged, kHeadDrift}}), false},
        {"a lock edited by hand after the publication", Step::VerifyingPublication,
         [](PublishedRoot& root) {
             const std::string evidence = root.publish();
             root.repo.write("qvt.conf/qvt.lock.yml", "schema: qvt.lock/v0\n# edited\n");
             return evidence;
         },
         drift_rows({{OK::RootCandidateStateChanged, kPrefixDrift}}), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PublishedRoot root;
        root.record.state = mv1::OperationState::Finalizing;
        root.record.publication->step = c.step;
        if (const std::string recorded = c.arrange(root); !recorded.empty()) {
            root.record.publication->composition_commit = recorded;
        }
        const MergeStatusViewObservation answer = observed(root);
        EXPECT_EQ(answer.operation_drift, c.drift);
        ASSERT_EQ(answer.participants.size(), 3U);
        const MergeParticipantObservation& root_row = answer.participants.at("@root");
        EXPECT_EQ(root_row.drift.empty(), c.root_row_clean) << ::testing::PrintToString(kinds_of(root_row));
        EXPECT_EQ(root_row.ready_to_continue, c.root_row_clean);
        EXPECT_EQ(root_row.live_head, root.repo.git({"rev-parse", "HEAD"}));
        // The members of the golden record are not on disk: their rows say so whatever the root shows.
        EXPECT_EQ(kinds_of(answer.participants.at("mem_a")), std::vector<DK>{DK::RepositoryMissing});
    }
}

// The root's row is measured against its merge result, which the composition commit moved past:
// only an exact finalization clears it, and the operation drift stays.
TEST(OpenMergeStatus, AnExactFinalizationClearsTheRootRowButNotTheOperationDrift) {
    PublishedRoot root;
    root.record.state = mv1::OperationState::Finalizing;
    root.record.publication->step = Step::VerifyingPublication;
    root.record.publication->composition_commit = root.publish();
    const std::vector<mv1::OperationDrift> stored =
        drift_rows({{OK::BaselineLockChanged, "recorded by an earlier observation"}});
    root.record.operation_drift = stored;

    const MergeStatusViewObservation exact = observed(root);
    EXPECT_EQ(exact.operation_drift, stored);
    const MergeParticipantObservation& cleared = exact.participants.at("@root");
    EXPECT_TRUE(cleared.drift.empty());
    EXPECT_TRUE(cleared.continue_blockers.empty());
    EXPECT_TRUE(cleared.abort_blockers.empty());
    EXPECT_TRUE(cleared.ready_to_continue);
    EXPECT_TRUE(cleared.ready_to_abort);
    EXPECT_EQ(cleared.live_head, root.record.publication->composition_commit);

    // One untracked file outside the candidate: no longer exact, and the row shows what it is
    // measured against.
    root.repo.write("stray.txt", "x\n");
    const MergeParticipantObservation measured = observed(root).participants.at("@root");
    // (The fixture's evidence commit left the index at the baseline, as publication does until
    // its last step stages it.)
    EXPECT_EQ(kinds_of(measured), (std::vector<DK>{DK::TargetRefChanged, DK::HeadAdvanced, DK::IndexModified,
                                                   DK::WorktreeModified}));
    EXPECT_FALSE(measured.ready_to_continue);
    EXPECT_EQ(measured.continue_blockers, kinds_of(measured));
}

// A rollback that undid the evidence commit and stopped before recording it: the root reads at
// its recorded result and abortable, and no root candidate drift is left.
TEST(OpenMergeStatus, AnInterruptedEvidenceRollbackIsNormalized) {
    PublishedRoot root;
    root.record.state = mv1::OperationState::RollingBack;
    root.record.publication->step = Step::VerifyingPublication;
    root.record.publication->composition_commit = root.publish();
    root.record.operation_drift = drift_rows({{OK::RootCandidateStateChanged, kHeadDrift},
                                              {OK::BaselineManifestChanged, "kept"}});
    root.repo.git({"reset", "-q", "--soft", root.parent});

    const MergeStatusViewObservation normalized = observed(root);
    EXPECT_EQ(normalized.operation_drift, drift_rows({{OK::BaselineManifestChanged, "kept"}}));
    const MergeParticipantObservation& row = normalized.participants.at("@root");
    EXPECT_EQ(row.live_head, root.parent);
    EXPECT_TRUE(row.drift.empty());
    EXPECT_TRUE(row.abort_blockers.empty());
    EXPECT_TRUE(row.ready_to_abort);
    // What it says about continuing stays as observed: the candidate files are still in the
    // worktree.
    EXPECT_FALSE(row.ready_to_continue);
    EXPECT_FALSE(row.continue_blockers.empty());

    // The evidence commit still standing is not an interrupted rollback: nothing is normalized.
    root.repo.git({"reset", "-q", "--soft", *root.record.publication->composition_commit});
    const MergeStatusViewObservation standing = observed(root);
    EXPECT_EQ(standing.operation_drift, root.record.operation_drift);
    EXPECT_EQ(standing.participants.at("@root").live_head, root.record.publication->composition_commit);
}

// An abort that rolled the evidence back and then the root keeps the candidate in its record; the
// root row is then neither finalized nor inconsistent, and the root files are held to the
// baseline whatever step the publication had reached.
TEST(OpenMergeStatus, ARootRolledBackAfterItsEvidenceIsAnswered) {
    PublishedRoot root;
    root.record.state = mv1::OperationState::RollingBack;
    root.record.publication->step = Step::VerifyingPublication;
    root.record.publication->composition_commit = root.commit_evidence();
    root.record.publication->evidence_rolled_back = true;
    root.repo.git({"reset", "-q", "--hard", root.parent});
    root.record.participants.at("@root").state = mv1::ParticipantState::RolledBack;

    auto answer = observe_status_view(root.git, *root.service, root.repo.path(), root.view());
    ASSERT_TRUE(answer.has_value()) << answer.error().display();
    EXPECT_EQ(answer->operation_drift, std::vector<mv1::OperationDrift>{});
    const MergeParticipantObservation& row = answer->participants.at("@root");
    EXPECT_TRUE(row.drift.empty()) << ::testing::PrintToString(kinds_of(row));
    EXPECT_TRUE(row.ready_to_abort);

    // The evidence is rolled back, so the candidate's files left behind are drift.
    write_candidate_file(root, marker_path(root));
    auto left = observe_status_view(root.git, *root.service, root.repo.path(), root.view());
    ASSERT_TRUE(left.has_value()) << left.error().display();
    EXPECT_EQ(left->operation_drift, drift_rows({{OK::RootCandidateStateChanged, kPrefixDrift}}));
}

TEST(OpenMergeStatus, NormalizingARollbackNeedsTheRootRowAndItsObservation) {
    PublishedRoot root;
    std::map<std::string, MergeParticipantObservation> participants;
    std::vector<mv1::OperationDrift> drift;
    auto unobserved = normalize_interrupted_root_rollback(root.view(), participants, drift);
    ASSERT_FALSE(unobserved.has_value());
    EXPECT_EQ(unobserved.error().code(), model::ErrorCode::MergeRecordUnreadable);
    EXPECT_EQ(unobserved.error().message(), "root evidence exists without a root status observation");

    root.record.selected_targets = {"mem_a", "mem_b"};
    root.record.participants.erase("@root");
    auto rowless = normalize_interrupted_root_rollback(root.view(), participants, drift);
    ASSERT_FALSE(rowless.has_value());
    EXPECT_EQ(rowless.error().message(), "root evidence exists without a durable root participant");
}

// Before the candidate exists the root is held to the baseline: its files and, while finalizing
// with the root not merged, its HEAD.
TEST(OpenMergeStatus, WithoutACandidateTheRootIsHeldToTheBaseline) {
    PublishedRoot root;
    mv1::MergeBaseline& baseline = root.record.baseline;
    root.record.state = mv1::OperationState::Finalizing;
    root.record.publication->step = Step::ValidatingResults;
    root.record.publication->candidate.reset();
    root.record.participants.at("@root").state = mv1::ParticipantState::Planned;
    root.repo.write("qvt.conf/qvt.lock.yml", *baseline.lock_yaml);
    root.repo.write("qvt.conf/qvt.yml", *baseline.manifest_yaml);
    baseline.root_head = root.repo.commit_all("baseline files");
    baseline.lock_sha256 = base::hex_lower(*base::sha256(base::bytes_of(*baseline.lock_yaml)));
    baseline.manifest_sha256 = base::hex_lower(*base::sha256(base::bytes_of(*baseline.manifest_yaml)));
    EXPECT_EQ(observed(root).operation_drift, std::vector<mv1::OperationDrift>{});

    root.repo.write("qvt.conf/qvt.lock.yml", *baseline.lock_yaml + "# edited\n");
    root.repo.commit_file("notes.txt", "mine\n", "user work");
    EXPECT_EQ(observed(root).operation_drift,
              drift_rows({{OK::BaselineLockChanged,
                           "workspace artifact 'qvt.conf/qvt.lock.yml' changed from the recorded merge baseline"},
                          {OK::RootCandidateStateChanged, kHeadDrift}}));
}

}  // namespace
}  // namespace qvt::commands::merge
