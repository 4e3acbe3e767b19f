#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "filesystem/native.hpp"
#include "finished_records.hpp"
#include "git/git2_repository.hpp"
#include "merge/authority/tokens.hpp"
#include "merge/integration/acceptance.hpp"
#include "merge/integration/finalization_observer.hpp"
#include "records/lock.hpp"
#include "support/git_fixture.hpp"
#include "support/git_libgit2_isolation.hpp"

namespace qvt::merge::integration::finalization {
namespace {

namespace mv1 = merge_record::v1;
namespace fs = std::filesystem;
using authority::ObservationKind;
using model::ErrorCode;

// A workspace on disk for the finished golden record: the root repository with the baseline
// manifest and lock committed, and one real repository per member whose merge result is its HEAD.
struct FinishedWorkspace {
    test::GitFixture root{"ws"};
    filesystem::FileSystemPtr service = filesystem::NativeFileSystem::create();
    git::Git2Repository git = (test::isolate_libgit2_configuration(), git::Git2Repository::create());
    mv1::MergeOperationRecordV1 record = test::integration::finished_record();

    explicit FinishedWorkspace(bool root_selected) {
        root.write("qvt.conf/qvt.yml", *record.baseline.manifest_yaml);
        root.write("qvt.conf/qvt.lock.yml", *record.baseline.lock_yaml);
        root.write(".git/info/exclude", "/apps/\n/libs/\n");
        const std::string root_head = root.commit_all("workspace");
        record.baseline.root_head = root_head;
        for (const auto& [id, path] : {std::pair{"mem_a", "apps/a"}, std::pair{"mem_b", "libs/b"}}) {
            const std::string dir = (root.path() / path).string();
            test::git_output({"init", "-q", "-b", "main", dir});
            test::git_output({"-C", dir, "commit", "-q", "--allow-empty", "-m", "before"});
            const std::string before = test::git_output({"-C", dir, "rev-parse", "HEAD"});
            std::string result = before;
            if (std::string(id) == "mem_a") {
                test::git_output({"-C", dir, "commit", "-q", "--allow-empty", "-m", "merged"});
                result = test::git_output({"-C", dir, "rev-parse", "HEAD"});
            }
            auto& row = record.participants.at(id);
            row.target_branch = "main";
            row.before_commit = before;
            row.resulting_commit = result;
            row.state = result == before ? mv1::ParticipantState::UpToDate : mv1::ParticipantState::Merged;
        }
        auto& root_row = record.participants.at("@root");
        root_row.before_commit = root_head;
        root_row.resulting_commit = root_head;
        if (!root_selected) {
            record = test::integration::members_only(record);
        }
    }
    [[nodiscard]] authority::StoredV1Record snapshot() const { return test::snapshot_of(record, root.path()); }
    [[nodiscard]] model::Result<authority::BoundExactObservation> observe(ObservationKind::Kind kind) const {
        const auto held = snapshot();
        auto request = authority::BoundObservationRequest::issue(held, authority::V1LifecycleRequest::ResumeStart,
                                                                 ObservationKind{kind, {}});
        EXPECT_TRUE(request.has_value());
        return observe_finalization(git, *service, std::nullopt, held, *request, {});
    }
};

// The accepted workspace a fact freezes, or nothing.
std::optional<mv1::AcceptedWorkspaceV1> frozen(const authority::ExactObservationFact& fact) {
    const auto* completed = std::get_if<authority::CompletedObservation>(&fact.value);
    if (completed == nullptr) {
        return std::nullopt;
    }
    const auto* proof = std::get_if<authority::PreparedAcceptedWorkspace>(&completed->value);
    return proof == nullptr ? std::nullopt : std::optional(proof->bound.payload());
}

TEST(FinalizationObserver, ParticipantsCompleteOnlyWhileEveryRepositoryIsExactlyAtItsResult) {
    FinishedWorkspace ws(true);
    auto complete = ws.observe(ObservationKind::Kind::ParticipantsComplete);
    ASSERT_TRUE(complete.has_value()) << complete.error().display();
    const auto* completed = std::get_if<authority::CompletedObservation>(&complete->fact().value);
    ASSERT_NE(completed, nullptr);
    EXPECT_TRUE(std::holds_alternative<authority::VerifiedParticipants>(completed->value));

    ws.root.write("apps/a/untracked.txt", "x\n");
    auto dirty = ws.observe(ObservationKind::Kind::ParticipantsComplete);
    ASSERT_FALSE(dirty.has_value());
    EXPECT_EQ(dirty.error().code(), ErrorCode::MergeDrift);
    EXPECT_EQ(dirty.error().message(),
              "member 'mem_a' at 'apps/a': live repository no longer exactly matches the successful outcome");
    fs::remove(ws.root.path() / "apps/a/untracked.txt");

    ws.record.participants.at("mem_b").pending_action = test::fast_forward_action(ws.record.participants.at("mem_b"));
    auto unsettled = ws.observe(ObservationKind::Kind::ParticipantsComplete);
    ASSERT_FALSE(unsettled.has_value());
    EXPECT_EQ(unsettled.error().message(),
              "member 'mem_b' at 'libs/b': durable participant outcome is not successful and settled");
    ws.record.participants.at("mem_b").pending_action.reset();

    // The root participant is a repository too: a stray file in the root breaks it.
    ws.root.write("stray.txt", "x\n");
    auto root_dirty = ws.observe(ObservationKind::Kind::ParticipantsComplete);
    ASSERT_FALSE(root_dirty.has_value());
    EXPECT_EQ(root_dirty.error().member_id(), "@root");
}

TEST(FinalizationObserver, AcceptanceFromTheBaselineFreezesWhatTheBuilderBuilds) {
    FinishedWorkspace ws(false);
    auto fact = ws.observe(ObservationKind::Kind::Acceptance);
    ASSERT_TRUE(fact.has_value()) << fact.error().display();
    const auto accepted = frozen(fact->fact());
    ASSERT_TRUE(accepted.has_value());
    auto expected = build_v1_acceptance(ws.record, std::nullopt);
    ASSERT_TRUE(expected.has_value()) << expected.error().error.display();
    EXPECT_EQ(*accepted, expected->accepted);
    // Git is the oracle for what the complete lock pins: each member's live HEAD.
    auto lock = records::LockArtifact::from_yaml(accepted->lock.exact_yaml);
    ASSERT_TRUE(lock.has_value()) << lock.error().display();
    for (const auto& [id, path] : {std::pair{"mem_a", "apps/a"}, std::pair{"mem_b", "libs/b"}}) {
        const std::string head = test::git_output({"-C", (ws.root.path() / path).string(), "rev-parse", "HEAD"});
        EXPECT_EQ(lock->members.at(id).commit, head) << id;
        EXPECT_EQ(lock->members.at(id).branch, "main") << id;
    }

    // Frozen, the root is checked against the accepted input from now on.
    ws.record.accepted_workspace = *accepted;
    EXPECT_TRUE(verify_accepted_root(ws.git, *ws.service, ws.snapshot()).has_value());
    EXPECT_TRUE(verify_frozen_manifest(ws.git, *ws.service, ws.snapshot()).has_value());
    ws.root.write("qvt.conf/qvt.yml", *ws.record.baseline.manifest_yaml + "# edited\n");
    EXPECT_EQ(verify_frozen_manifest(ws.git, *ws.service, ws.snapshot()).error().message(),
              "workspace root '@root' at '.': workspace manifest no longer matches the frozen accepted input");
    EXPECT_EQ(verify_accepted_root(ws.git, *ws.service, ws.snapshot()).error().message(),
              "workspace root '@root' at '.': workspace root no longer exactly matches the frozen accepted input");
}

// The lock's worktree bytes are the baseline's, but its index entry is not: not exact.
TEST(FinalizationObserver, AcceptanceRefusesARootWhoseIndexMoved) {
    FinishedWorkspace ws(false);
    const std::string lock = *ws.record.baseline.lock_yaml;
    ws.root.write("qvt.conf/qvt.lock.yml", lock + "# staged\n");
    ws.root.git({"add", "qvt.conf/qvt.lock.yml"});
    ws.root.write("qvt.conf/qvt.lock.yml", lock);
    auto refused = ws.observe(ObservationKind::Kind::Acceptance);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code(), ErrorCode::MergeDrift);
    EXPECT_EQ(refused.error().message(),
              "workspace root '@root' at '.': workspace root no longer exactly matches the accepted operation baseline");
}

TEST(FinalizationObserver, AcceptanceReadsTheSelectedRootsCommittedMetadata) {
    FinishedWorkspace ws(true);
    auto fact = ws.observe(ObservationKind::Kind::Acceptance);
    ASSERT_TRUE(fact.has_value()) << fact.error().display();
    const auto accepted = frozen(fact->fact());
    ASSERT_TRUE(accepted.has_value());
    EXPECT_EQ(accepted->metadata_base.source,
              (mv1::AcceptedMetadataSourceV1{mv1::AcceptedMetadataSourceV1::SelectedRootResult{ws.root.rev("HEAD")}}));
}

// Metadata the selected root committed that cannot be accepted is recorded as drift once.
TEST(FinalizationObserver, InvalidCommittedRootMetadataIsDriftOnce) {
    FinishedWorkspace ws(true);
    ws.root.write("qvt.conf/qvt.yml", "schema: qvt.workspace/v0\nworkspace:\n  id: ws_demo\nmembers: 5\n");
    const std::string head = ws.root.commit_all("broken manifest");
    ws.record.participants.at("@root").resulting_commit = head;
    ws.record.participants.at("@root").state = mv1::ParticipantState::Merged;
    auto fact = ws.observe(ObservationKind::Kind::Acceptance);
    ASSERT_TRUE(fact.has_value()) << fact.error().display();
    const auto* drift = std::get_if<authority::ExactObservationFact::Drift>(&fact->fact().value);
    ASSERT_NE(drift, nullptr);
    const mv1::OperationDrift& row = drift->drift.bound.payload();
    EXPECT_EQ(row.kind, mv1::OperationDriftKind::RootCandidateMetadataInvalid);
    EXPECT_EQ(row.message, drift->error.message());
    EXPECT_EQ(drift->error.member_id(), "@root");

    ws.record.operation_drift.push_back(row);
    auto again = ws.observe(ObservationKind::Kind::Acceptance);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().message(), row.message);

    // A result commit without the lock is refused naming the file.
    ws.root.git({"rm", "-q", "qvt.conf/qvt.lock.yml"});
    ws.record.participants.at("@root").resulting_commit = ws.root.commit_all("no lock");
    auto missing = ws.observe(ObservationKind::Kind::Acceptance);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().code(), ErrorCode::AcceptanceInputDrift);
}

TEST(FinalizationObserver, OwnedPathParentsMustBeRealDirectories) {
    FinishedWorkspace ws(false);
    EXPECT_TRUE(verify_publication_path_parents(*ws.service, ws.root.path()).has_value());  // no markers yet
    fs::create_directories(ws.root.path() / "elsewhere");
    ws.root.write("qvt.conf/markers", "a file\n");
    auto markers = verify_publication_path_parents(*ws.service, ws.root.path());
    ASSERT_FALSE(markers.has_value());
    EXPECT_EQ(markers.error().message(), "workspace root '@root' at '.': QVT-owned path parent '" +
                                             (ws.root.path() / "qvt.conf/markers").string() +
                                             "' is not a real directory");
    fs::remove(ws.root.path() / "qvt.conf/markers");

    fs::rename(ws.root.path() / "qvt.conf", ws.root.path() / "elsewhere/conf");
    fs::create_directory_symlink(ws.root.path() / "elsewhere/conf", ws.root.path() / "qvt.conf");
    auto linked = ws.observe(ObservationKind::Kind::Acceptance);
    ASSERT_FALSE(linked.has_value());
    EXPECT_EQ(linked.error().code(), ErrorCode::MergeDrift);
    EXPECT_NE(linked.error().message().find("'" + (ws.root.path() / "qvt.conf").string() + "' is not a real directory"),
              std::string::npos);
}

TEST(FinalizationObserver, AmbiguityEntersRecoveryFromTheCurrentState) {
    auto record = test::integration::finished_record();
    auto fact = ambiguity(test::snapshot_of(record));
    ASSERT_TRUE(fact.has_value()) << fact.error().display();
    const auto* ambiguous = std::get_if<authority::ExactObservationFact::Ambiguous>(&fact->value);
    ASSERT_NE(ambiguous, nullptr);
    EXPECT_EQ(ambiguous->origin.bound.payload(), mv1::RecoveryOriginStateV1::Finalizing);

    for (auto state : {mv1::OperationState::Completed, mv1::OperationState::Aborted,
                       mv1::OperationState::RecoveryRequired}) {
        record.state = state;
        auto refused = ambiguity(test::snapshot_of(record));
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().code(), ErrorCode::MergeRecoveryRequired);
        EXPECT_EQ(refused.error().message(),
                  "v1 transition authority rejected: terminal/recovery state has no new ambiguity origin");
    }
}

TEST(FinalizationObserver, RefusesAnObservationOfAnotherLane) {
    FinishedWorkspace ws(false);
    auto refused = ws.observe(ObservationKind::Kind::RollbackCursor);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code(), ErrorCode::MergePhaseUnsupported);
    EXPECT_EQ(refused.error().message(), "v1 finalization runtime received a non-finalization observation");
}

}  // namespace
}  // namespace qvt::merge::integration::finalization
