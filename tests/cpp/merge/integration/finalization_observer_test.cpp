/*
 * Checks what finalization observes of a finished merge before its result is accepted.
 * FinishedWorkspace pairs a merge record with real root and member repositories, and observe
 * compares the two for the requested kind of observation. The answer is a completed fact, a drift
 * fact to be written into the record, or an error. Tests disturb either the live repositories or
 * the record, observe again, and match the code and the message. Further tests call the root,
 * manifest and path checks directly, and ambiguity, which works from a record snapshot alone.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "filesystem/native.hpp"
#include "finished_workspace.hpp"
#include "git/git2_repository.hpp"
#include "merge/authority/tokens.hpp"
#include "merge/integration/acceptance.hpp"
#include "merge/integration/finalization_observer.hpp"
#include "records/lock.hpp"
#include "support/fs_fault.hpp"
#include "support/git_fixture.hpp"
#include "support/git_libgit2_isolation.hpp"
#include "support/temp_dir.hpp"

namespace qvt::merge::integration::finalization {
namespace {

namespace mv1 = merge_record::v1;
namespace fs = std::filesystem;
using authority::ObservationKind;
using model::ErrorCode;

// The accepted workspace a fact freezes, or nothing.
std::optional<mv1::AcceptedWorkspaceV1> frozen(const authority::ExactObservationFact& fact) {
    // Facts of another kind, and completed facts with another proof, both give an empty result
    // instead of failing, so the calling test has to assert that a value came back. The payload is
    // copied and does not depend on the fact afterwards.
    const auto* completed = std::get_if<authority::CompletedObservation>(&fact.value);
    if (completed == nullptr) {
        return std::nullopt;
    }
    const auto* proof = std::get_if<authority::PreparedAcceptedWorkspace>(&completed->value);
    return proof == nullptr ? std::nullopt : std::optional(proof->bound.payload());
}

TEST(FinalizationObserver, ParticipantsCompleteOnlyWhileEveryRepositoryIsExactlyAtItsResult) {
    // The argument makes the root a participant of the merge beside the two members, which the
    // last step of this test relies on.
    FinishedWorkspace ws(true);
    auto complete = ws.observe(ObservationKind::Kind::ParticipantsComplete);
    ASSERT_TRUE(complete.has_value()) << complete.error().display();
    const auto* completed = std::get_if<authority::CompletedObservation>(&complete->fact().value);
    ASSERT_NE(completed, nullptr);
    EXPECT_TRUE(std::holds_alternative<authority::VerifiedParticipants>(completed->value));

    // An untracked file is enough to break the exact match. HEAD is still at the result, so the
    // file counts as work on top of it, and the message explains how to keep that work.
    ws.root.write("apps/a/untracked.txt", "x\n");
    auto dirty = ws.observe(ObservationKind::Kind::ParticipantsComplete);
    ASSERT_FALSE(dirty.has_value());
    EXPECT_EQ(dirty.error().code(), ErrorCode::MergeDrift);
    EXPECT_EQ(dirty.error().message(),
              "member 'mem_a' at 'apps/a': live repository no longer exactly matches the successful outcome: work was "
              "made on top of the merge result; `qvt merge --abort --preserve` keeps it (commits under a backup ref, "
              "uncommitted changes in a stash) and takes the merge back");
    // On a volume without persistent file handles (an overlay mount) that abort runs only in a copy
    // of the workspace on one that has them, and is named so.
    const auto overlay = test::FaultFileSystem::create();
    // Directory identity queries now fail with EOPNOTSUPP, which is how a volume without
    // persistent handles shows itself. The finding stays the same, and only the advice in the
    // message changes.
    overlay->fail("legacy_directory_identity", filesystem::IoError::from_os(EOPNOTSUPP), 0, 1000);
    const filesystem::FileSystemPtr native = std::exchange(ws.service, overlay);
    auto elsewhere = ws.observe(ObservationKind::Kind::ParticipantsComplete);
    // Put back before the checks, because the remaining observations in this test need the native
    // file system for their own messages.
    ws.service = native;
    ASSERT_FALSE(elsewhere.has_value());
    EXPECT_EQ(elsewhere.error().message(),
              "member 'mem_a' at 'apps/a': live repository no longer exactly matches the successful outcome: work was "
              "made on top of the merge result; `qvt merge --abort --preserve` run in a copy of the whole workspace "
              "on a volume with persistent file handles (ext4, xfs or f2fs; this one has none), made with `cp -a -- '" +
                  ws.root.path().string() +
                  "' <new path there>`, keeps it (commits under a backup ref, uncommitted changes in a stash) and "
                  "takes the merge back");
    // mem_a has to be clean again, or its finding would be the answer below instead of the one
    // about mem_b.
    fs::remove(ws.root.path() / "apps/a/untracked.txt");

    // Changes only the record: the repository of mem_b is still exactly at its result, but an
    // action still pending means that the outcome is not settled. The message accordingly speaks
    // of the durable outcome and not of the live repository.
    ws.record.participants.at("mem_b").pending_action = test::fast_forward_action(ws.record.participants.at("mem_b"));
    auto unsettled = ws.observe(ObservationKind::Kind::ParticipantsComplete);
    ASSERT_FALSE(unsettled.has_value());
    EXPECT_EQ(unsettled.error().message(),
              "member 'mem_b' at 'libs/b': durable participant outcome is not successful and settled");
    // Settled again, so that the root is the one participant left with something wrong.
    ws.record.participants.at("mem_b").pending_action.reset();

    // The root participant is a repository too: a stray file in the root breaks it.
    ws.root.write("stray.txt", "x\n");
    auto root_dirty = ws.observe(ObservationKind::Kind::ParticipantsComplete);
    ASSERT_FALSE(root_dirty.has_value());
    EXPECT_EQ(root_dirty.error().member_id(), "@root");
}

// Each observation reads every member afresh: a member that passed one observation and then changed
// behind the merge's back is caught by the next, whichever part of it changed.
TEST(FinalizationObserver, AMemberChangedBetweenTwoObservationsIsCaughtByTheSecond) {
    struct Change {
        const char* name;
        // A plain function pointer, so the lambdas cannot capture anything; the member's path
        // reaches them as the argument.
        void (*apply)(const std::string& member);
        // Work made on top of the result on its branch, which an abort with preserve keeps.
        bool on_top;
    };
    const std::vector<Change> changes = {
        {"a tracked file rewritten at the same size",
         [](const std::string& m) { test::write_file(fs::path(m) / "kept.txt", "two\n"); }, true},
        {"a file staged", [](const std::string& m) {
             // The file is new and staged but not committed, so the branch and HEAD stay at the
             // result while the index moves.
             test::write_file(fs::path(m) / "new.txt", "new\n");
             test::git_output({"-C", m, "add", "new.txt"});
         }, true},
        {"HEAD moved on the branch",
         [](const std::string& m) { test::git_output({"-C", m, "commit", "-q", "--allow-empty", "-m", "later"}); },
         true},
        {"another branch checked out",
         [](const std::string& m) { test::git_output({"-C", m, "checkout", "-q", "-b", "other"}); }, false},
        {"a merge left in progress", [](const std::string& m) {
             // MERGE_HEAD names the current commit, so files, index and HEAD are all still those
             // of the result. The state file alone must be noticed, and as no work was made on
             // top, no advice about preserving follows.
             const std::string head = test::git_output({"-C", m, "rev-parse", "HEAD"});
             test::write_file(fs::path(m) / ".git/MERGE_HEAD", head + "\n");
         }, false},
        {"the branch reset behind the result",
         [](const std::string& m) { test::git_output({"-C", m, "reset", "-q", "--hard", "HEAD~1"}); }, false},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        FinishedWorkspace ws(true);
        const std::string member = (ws.root.path() / "apps/a").string();
        // This text and the later "two" are both four bytes long with their newline, so a
        // comparison of sizes could not tell them apart. The commit made from it also ensures that
        // HEAD~1 exists for the reset case.
        test::write_file(fs::path(member) / "kept.txt", "one\n");
        test::git_output({"-C", member, "add", "kept.txt"});
        test::git_output({"-C", member, "commit", "-q", "-m", "kept"});
        // The record must follow the extra commit. Otherwise HEAD would be one commit above the
        // recorded result and the first observation would already report drift.
        ws.record.participants.at("mem_a").resulting_commit = test::git_output({"-C", member, "rev-parse", "HEAD"});

        auto first = ws.observe(ObservationKind::Kind::ParticipantsComplete);
        ASSERT_TRUE(first.has_value()) << first.error().display();
        change.apply(member);
        // The same workspace and record are used as for the first observation, so a remembered
        // answer would pass here and fail the test.
        auto second = ws.observe(ObservationKind::Kind::ParticipantsComplete);
        ASSERT_FALSE(second.has_value());
        EXPECT_EQ(second.error().code(), ErrorCode::MergeDrift);
        EXPECT_EQ(second.error().message(),
                  "member 'mem_a' at 'apps/a': live repository no longer exactly matches the successful outcome" +
                      std::string(change.on_top ? ": work was made on top of the merge result; `qvt merge --abort "
                                                  "--preserve` keeps it (commits under a backup ref, uncommitted "
                                                  "changes in a stash) and takes the merge back"
                                                : ""));
    }
}

// The participants are read side by side, and the answer is still the first finding in selection
// order, whichever read ends first; a refusal the record alone makes comes after the findings of
// the participants selected before it. Each case runs many times, so an answer that depends on
// which read ends first shows.
TEST(FinalizationObserver, TheFirstFindingInSelectionOrderAnswersWhicheverReadEndsFirst) {
    const std::string drift = "live repository no longer exactly matches the successful outcome";
    const std::string unsettled = "durable participant outcome is not successful and settled";
    // The flags choose which disturbances to apply, order is the selection order, and member and
    // message are the finding expected to win.
    struct Case {
        const char* name;
        std::vector<std::string> order;
        bool a_dirty;
        bool b_dirty;
        bool b_unsettled;
        bool root_dirty;
        std::string member;  // the participant the answer names
        std::string message;
    };
    // The third and fourth pairs of disturbances show the rule best: with mem_a moved and mem_b
    // unsettled, the order a, b answers with the drift of mem_a, while b, a answers with the
    // unsettled row of mem_b. The same facts thus give different answers purely through the order.
    const std::vector<Case> cases = {
        {"two members moved, a first", {"mem_a", "mem_b", "@root"}, true, true, false, false, "mem_a", drift},
        {"two members moved, b first", {"mem_b", "mem_a", "@root"}, true, true, false, false, "mem_b", drift},
        {"a member and the root moved, the root first", {"@root", "mem_a", "mem_b"}, true, false, false, true,
         "@root", drift},
        {"a moved before b's unsettled row", {"mem_a", "mem_b", "@root"}, true, false, true, false, "mem_a", drift},
        {"b's unsettled row before a moved", {"mem_b", "mem_a", "@root"}, true, false, true, false, "mem_b",
         unsettled},
        {"the root moved after b's unsettled row", {"mem_a", "mem_b", "@root"}, false, false, true, true, "mem_b",
         unsettled},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FinishedWorkspace ws(true);
        // Only the selection order changes; the participants themselves are looked up by id and
        // stay the same.
        ws.record.selected_targets = c.order;
        if (c.a_dirty) {
            // The branch moved to a commit that is not above the result: drift, not work on top.
            test::git_output({"-C", (ws.root.path() / "apps/a").string(), "checkout", "-q", "-b", "other"});
        }
        if (c.b_dirty) {
            test::git_output({"-C", (ws.root.path() / "libs/b").string(), "checkout", "-q", "-b", "other"});
        }
        // This finding needs no read of a repository, so it is known at once. It must still wait
        // for the participants selected before it, or it would hide their drift.
        if (c.b_unsettled) {
            ws.record.participants.at("mem_b").pending_action =
                test::fast_forward_action(ws.record.participants.at("mem_b"));
        }
        if (c.root_dirty) {
            ws.root.write("stray.txt", "x\n");
        }
        // The workspace is disturbed once and then only observed, so all 25 runs start from the
        // same state and have to give the same answer.
        for (int run = 0; run < 25; ++run) {
            auto answer = ws.observe(ObservationKind::Kind::ParticipantsComplete);
            ASSERT_FALSE(answer.has_value());
            EXPECT_EQ(answer.error().code(), ErrorCode::MergeDrift);
            // Fatal, so the loop stops at the first run with a wrong answer and reports its
            // number, instead of repeating the failure for each remaining run.
            ASSERT_EQ(answer.error().member_id(), c.member) << "run " << run << ": " << answer.error().display();
            // Searched for as a part, because the full message also names the participant in front
            // and can end with advice about preserving work.
            EXPECT_NE(answer.error().message().find(c.message), std::string::npos) << answer.error().message();
        }
    }
}

TEST(FinalizationObserver, AcceptanceFromTheBaselineFreezesWhatTheBuilderBuilds) {
    // The root is not selected here, so the metadata comes from the operation's baseline and not
    // from a commit made by the merge.
    FinishedWorkspace ws(false);
    auto fact = ws.observe(ObservationKind::Kind::Acceptance);
    ASSERT_TRUE(fact.has_value()) << fact.error().display();
    const auto accepted = frozen(fact->fact());
    ASSERT_TRUE(accepted.has_value());
    // The builder gets the same record and no committed root metadata. Equality with its result
    // shows that the observer adds nothing of its own to what it freezes.
    auto expected = build_v1_acceptance(ws.record, std::nullopt);
    ASSERT_TRUE(expected.has_value()) << expected.error().error.display();
    EXPECT_EQ(*accepted, expected->accepted);
    // Git is the oracle for what the complete lock pins: each member's live HEAD.
    auto lock = records::LockArtifact::from_yaml(accepted->lock.exact_yaml);
    ASSERT_TRUE(lock.has_value()) << lock.error().display();
    for (const auto& [id, path] : {std::pair{"mem_a", "apps/a"}, std::pair{"mem_b", "libs/b"}}) {
        // Asked of the git command directly, so the expected commit depends neither on the record
        // nor on the builder under test.
        const std::string head = test::git_output({"-C", (ws.root.path() / path).string(), "rev-parse", "HEAD"});
        EXPECT_EQ(lock->members.at(id).commit, head) << id;
        EXPECT_EQ(lock->members.at(id).branch, "main") << id;
    }

    // Frozen, the root is checked against the accepted input from now on.
    ws.record.accepted_workspace = *accepted;
    EXPECT_TRUE(verify_accepted_root(ws.git, *ws.service, ws.snapshot()).has_value());
    EXPECT_TRUE(verify_frozen_manifest(ws.git, *ws.service, ws.snapshot()).has_value());
    // The appended line is a YAML comment, so the manifest still says the same. Both checks refuse
    // it nevertheless, because the frozen input is compared as exact bytes. They differ in their
    // message: one names the manifest, the other the root as a whole.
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
    // The original bytes go back into the worktree while the altered ones stay staged. A check
    // that read only the files on disk would find nothing wrong.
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
    // With the root selected, the accepted metadata comes from the root's own result commit. The
    // source names that commit, so it can later be told apart from metadata taken from the
    // baseline.
    EXPECT_EQ(accepted->metadata_base.source,
              (mv1::AcceptedMetadataSourceV1{mv1::AcceptedMetadataSourceV1::SelectedRootResult{ws.root.rev("HEAD")}}));
}

// Metadata the selected root committed that cannot be accepted is recorded as drift once.
TEST(FinalizationObserver, InvalidCommittedRootMetadataIsDriftOnce) {
    FinishedWorkspace ws(true);
    // The members entry is a number where the valid manifests have a list; schema and workspace id
    // are still correct, so the refusal is about this entry.
    ws.root.write("qvt.conf/qvt.yml", "schema: qvt.workspace/v0\nworkspace:\n  id: ws_demo\nmembers: 5\n");
    const std::string head = ws.root.commit_all("broken manifest");
    // The recorded result moves along with the new commit, which keeps the root exactly at its
    // result. Without this the observation would find a moved repository and never reach the
    // broken manifest.
    ws.record.participants.at("@root").resulting_commit = head;
    ws.record.participants.at("@root").state = mv1::ParticipantState::Merged;
    auto fact = ws.observe(ObservationKind::Kind::Acceptance);
    // The observation succeeds although the metadata is bad: the drift is itself a fact, carrying
    // both the row to be stored in the record and the error to be shown.
    ASSERT_TRUE(fact.has_value()) << fact.error().display();
    const auto* drift = std::get_if<authority::ExactObservationFact::Drift>(&fact->fact().value);
    ASSERT_NE(drift, nullptr);
    const mv1::OperationDrift& row = drift->drift.bound.payload();
    EXPECT_EQ(row.kind, mv1::OperationDriftKind::RootCandidateMetadataInvalid);
    EXPECT_EQ(row.message, drift->error.message());
    EXPECT_EQ(drift->error.member_id(), "@root");

    // Storing the row is what the caller would do with the fact. With it in the record, the same
    // finding comes back as a plain error with the same message, so no second row is added.
    ws.record.operation_drift.push_back(row);
    auto again = ws.observe(ObservationKind::Kind::Acceptance);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().message(), row.message);

    // A result commit without the lock is refused naming the file.
    ws.root.git({"rm", "-q", "qvt.conf/qvt.lock.yml"});
    // Again the recorded result follows the commit, so the missing lock is the only new problem.
    // The error code differs from the one for a moved repository: the root is where it should be,
    // but its commit lacks an input for acceptance.
    ws.record.participants.at("@root").resulting_commit = ws.root.commit_all("no lock");
    auto missing = ws.observe(ObservationKind::Kind::Acceptance);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().code(), ErrorCode::AcceptanceInputDrift);
}

TEST(FinalizationObserver, OwnedPathParentsMustBeRealDirectories) {
    FinishedWorkspace ws(false);
    EXPECT_TRUE(verify_publication_path_parents(*ws.service, ws.root.path()).has_value());  // no markers yet
    // Prepared for the second half, where the whole conf directory is moved into it.
    fs::create_directories(ws.root.path() / "elsewhere");
    // A regular file stands where a directory is expected. A missing markers directory was
    // accepted just before, so it is the wrong kind of entry that is refused, not the absence of
    // the directory.
    ws.root.write("qvt.conf/markers", "a file\n");
    auto markers = verify_publication_path_parents(*ws.service, ws.root.path());
    ASSERT_FALSE(markers.has_value());
    EXPECT_EQ(markers.error().message(), "workspace root '@root' at '.': QVT-owned path parent '" +
                                             (ws.root.path() / "qvt.conf/markers").string() +
                                             "' is not a real directory");
    // Cleared away so that the symbolic link is the only irregular parent in what follows.
    fs::remove(ws.root.path() / "qvt.conf/markers");

    // All conf files keep their content and can still be read through the link. The refusal shows
    // that the parent itself is examined without following it, since writing through a link could
    // land outside the root.
    fs::rename(ws.root.path() / "qvt.conf", ws.root.path() / "elsewhere/conf");
    fs::create_directory_symlink(ws.root.path() / "elsewhere/conf", ws.root.path() / "qvt.conf");
    auto linked = ws.observe(ObservationKind::Kind::Acceptance);
    ASSERT_FALSE(linked.has_value());
    EXPECT_EQ(linked.error().code(), ErrorCode::MergeDrift);
    // The linked parent is named by its path inside the root, not by the place the link points to.
    EXPECT_NE(linked.error().message().find("'" + (ws.root.path() / "qvt.conf").string() + "' is not a real directory"),
              std::string::npos);
}

TEST(FinalizationObserver, AmbiguityEntersRecoveryFromTheCurrentState) {
    auto record = test::integration::finished_record();
    // Needs only a snapshot of the record; no repository or file system takes part.
    auto fact = ambiguity(test::snapshot_of(record));
    ASSERT_TRUE(fact.has_value()) << fact.error().display();
    const auto* ambiguous = std::get_if<authority::ExactObservationFact::Ambiguous>(&fact->value);
    ASSERT_NE(ambiguous, nullptr);
    // The origin is taken from the record's current state, here Finalizing, so that recovery knows
    // from which phase it was entered.
    EXPECT_EQ(ambiguous->origin.bound.payload(), mv1::RecoveryOriginStateV1::Finalizing);

    // The completed and aborted states are final, and a record already in recovery must keep its
    // first origin. All three therefore get the same refusal, with no new origin that could
    // replace an older one.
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
    // The workspace is untouched and could be finalized, so the requested kind is the only reason
    // for the refusal. The code says that the phase is unsupported rather than reporting drift.
    auto refused = ws.observe(ObservationKind::Kind::RollbackCursor);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code(), ErrorCode::MergePhaseUnsupported);
    EXPECT_EQ(refused.error().message(), "v1 finalization runtime received a non-finalization observation");
}

}  // namespace
}  // namespace qvt::merge::integration::finalization
