/*
 * Checks the functions that work out a single preservation step for one owner, each called
 * directly instead of through the cursor. WorkOnTop supplies a record, a user commit on mem_b and
 * the owner's plan, and its apply hands an intent's fact to the reducer and returns the prepared
 * rewrite. That leaves the fixture's own record as it was, so a test takes the new record over
 * itself, or writes evidence by hand to reach a later stage. The plan is a copy made by refresh
 * and must be renewed after the repository moves. The last test needs no workspace and covers the
 * phase and object id helpers.
 */
#include <gtest/gtest.h>

#include <string>

#include "cpp/merge/integration/preserving_workspace.hpp"
#include "merge/integration/preservation_intents.hpp"
#include "merge/lifecycle/reduce.hpp"

namespace qvt::merge::integration::preserve_cursor {
namespace {

using test::preserving::kMemB;
using test::preserving::Preserving;
using Action = v1::PendingPreservationActionV1;
using authority::PreservationObservation;
using SP = v1::PreservationStashPhaseV1;
using RP = v1::PreservationRefResetPhaseV1;

// One lease serves all tests here. Its path is fixed, not the fixture's workspace, and the
// snapshots in this file are likewise made without naming a root.
const test::RootLease kIntentLease{"/work/ws"};

// The user committed on top of mem_b's merge result: there is work to back up.
struct WorkOnTop : Preserving {
    // The commit on top of the merge result, which the backup has to keep.
    std::string user;
    // The owner as last found by refresh; it does not follow later changes to the repository or
    // the record.
    V1PreservationOwnerPlan plan;

    WorkOnTop() {
        // The commit has to come before refresh, otherwise the plan would describe an owner that
        // still stands at its merge result.
        user = ws.commit("libs/b", "mine.txt", "user work\n", "user commit");
        refresh();
    }
    // Expects exactly one owner. If the lookup fails, the test is marked failed and the previous
    // plan stays in place.
    void refresh() {
        const auto plans = owners();
        EXPECT_TRUE(plans && plans->size() == 1) << (plans ? "" : plans.error().message());
        if (plans && plans->size() == 1) {
            plan = plans->front();
        }
    }
    // Writes the backup into the record only. No ref is made in Git, so this suits functions that
    // judge the record; the owner lookup would miss the ref.
    void record_backup() {
        v1::PreservationEvidence evidence;
        evidence.backup_ref = plan.backup_ref_name;
        evidence.backup_commit = user;
        record.participants.at("mem_b").preservation = {evidence};
    }
    // The intent's proof applied by the reducer to the record it was issued on.
    model::Result<lifecycle::PreparedV1Rewrite> apply(
        const std::function<model::Result<authority::ExactObservationFact>(const authority::StoredV1Record&)>& intent) {
        // The same snapshot goes to the intent and to the reducer, because the proof inside the
        // fact belongs to the record it was issued on.
        const authority::StoredV1Record snapshot = test::snapshot_of(record);
        auto fact = intent(snapshot);
        if (!fact) {
            return std::unexpected(std::move(fact).error());
        }
        // An intent is expected to answer a completed fact; std::get throws on any other kind.
        const auto& completed = std::get<authority::CompletedObservation>(fact->value);
        const auto& observation = std::get<PreservationObservation>(completed.value);
        const authority::V1Transition transition{
            authority::PreservationTransition{static_cast<authority::PreservationStep>(std::to_underlying(observation.kind)), observation.step}};
        return lifecycle::transition::prepare(kIntentLease, snapshot, transition);
    }
};

// Backup, no stash needed, reset: each intent is accepted by the reducer on the record it was
// issued for, and the commits land where they keep the user's work.
TEST(PreservationIntents, WalkAnOwnerWithoutUncommittedWork) {
    WorkOnTop w;
    EXPECT_EQ(backup_complete(w.record, w.plan), false);
    ASSERT_TRUE(reject_later_durable_owner(w.record, {w.plan}, 0).has_value());

    auto begun = w.apply([&](const auto& s) { return backup_intent(s, w.plan); });
    ASSERT_TRUE(begun.has_value()) << begun.error().message();
    // The backup keeps the user's commit, not the merge result below it.
    EXPECT_EQ(begun->record.pending_preservation,
              (Action{Action::BackupRef{kMemB, "refs/qvt/merge/" + w.record.merge_id + "/mem_b/head", w.user}}));

    // The journalled row in begun is not taken over. The record still has no pending action and
    // gets the evidence as if the backup had run to its end.
    w.record_backup();
    EXPECT_EQ(backup_complete(w.record, w.plan), true);
    EXPECT_EQ(artifact_noop_needed(w.record, w.plan), true);
    auto noop = w.apply([&](const auto& s) { return artifact_noop_intent(s, w.plan); });
    ASSERT_TRUE(noop.has_value()) << noop.error().message();
    // The no-op mark joins the backup in the same evidence row. It names the user's commit, where
    // the branch stands now, and the reset mark stays empty because the reset is still to come.
    const v1::PreservationEvidence& marked = noop->record.participants.at("mem_b").preservation.at(0);
    EXPECT_EQ(marked.backup_commit, w.user);
    EXPECT_EQ(marked.noop_commit, w.user);
    EXPECT_FALSE(marked.reset_commit.has_value());
    w.record = noop->record;
    EXPECT_EQ(artifact_noop_needed(w.record, w.plan), false);

    // The row to be journalled leads from the user's commit back to the merge result. It is
    // accepted because the backup of that commit is already recorded.
    auto reset = w.apply([&](const auto& s) { return reset_intent(s, w.plan); });
    ASSERT_TRUE(reset.has_value()) << reset.error().message();
    // No candidate: the row carries no handoff at all.
    EXPECT_EQ(reset->record.pending_preservation,
              (Action{Action::ResetAttachedRef{kMemB, "main", w.user, w.result, RP::ResetRef, std::nullopt}}));
}

TEST(PreservationIntents, NoopMarkersKeepWhatIsRecorded) {
    WorkOnTop w;
    // No row at all: the reset no-op marks both commits at the merge result.
    w.ws.git("libs/b", {"reset", "-q", "--hard", w.result});
    // The branch has moved, so the old plan with the user's commit as its head must be replaced
    // first.
    w.refresh();
    // Nothing is recorded, yet the backup counts as complete: an owner at its merge result has no
    // commit to keep.
    EXPECT_EQ(backup_complete(w.record, w.plan), true);
    auto both = w.apply([&](const auto& s) { return reset_noop_intent(s, w.plan); });
    ASSERT_TRUE(both.has_value()) << both.error().message();
    const v1::PreservationEvidence& row = both->record.participants.at("mem_b").preservation.at(0);
    EXPECT_EQ(row.noop_commit, w.result);
    EXPECT_EQ(row.reset_commit, w.result);

    // A recorded stash: the reset no-op adds only the reset commit.
    v1::PreservationEvidence stashed;
    stashed.stash_id = "stash_" + w.record.merge_id;
    stashed.stash_object_id = std::string(40, 'e');
    w.record.participants.at("mem_b").preservation = {stashed};
    // The first flag asks for the no-op mark and the second for the reset mark. The stash id is
    // made up, which does no harm because marker_row gets no Git handle to look it up with.
    auto marked = marker_row(w.record, w.plan, false, true);
    ASSERT_TRUE(marked.has_value());
    v1::PreservationEvidence expected = stashed;
    expected.reset_commit = w.result;
    EXPECT_EQ(*marked, expected);

    // Present markers are never replaced.
    v1::PreservationEvidence old;
    old.noop_commit = std::string(40, '1');
    old.reset_commit = std::string(40, '2');
    w.record.participants.at("mem_b").preservation = {old};
    EXPECT_EQ(marker_row(w.record, w.plan, true, true), old);
}

TEST(PreservationIntents, ResetNeedsADurableBackup) {
    WorkOnTop w;
    v1::PreservationEvidence noop_only;
    // A no-op mark names the user's commit but puts no ref on it. A reset now would take the
    // commit off its branch with nothing recorded to keep it, so the intent must refuse.
    noop_only.noop_commit = w.user;
    w.record.participants.at("mem_b").preservation = {noop_only};
    const auto refused = reset_intent(test::snapshot_of(w.record), w.plan);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code(), model::ErrorCode::PreservationEvidenceMismatch);
    EXPECT_EQ(refused.error().message(), "member 'mem_b' at 'libs/b': reset owner has no durable backup target");
}

TEST(PreservationIntents, LaterDurableOwnerBlocksNewWork) {
    WorkOnTop w;
    // A copy of mem_b's plan under another owner id. What matters for the check is the evidence
    // recorded for mem_a and its place after mem_b in the list.
    V1PreservationOwnerPlan later = w.plan;
    later.owner = v1::PreservationOwnerV1{v1::PreservationOwnerV1::Participant{"mem_a"}};
    later.owner_id = "mem_a";
    ASSERT_TRUE(reject_later_durable_owner(w.record, {w.plan, later}, 0).has_value());
    v1::PreservationEvidence noop;
    // Even a bare no-op mark counts as durable. Owners are finished in order, so evidence on a
    // later one means an earlier one can have no new work.
    noop.noop_commit = std::string(40, '3');
    w.record.participants.at("mem_a").preservation = {noop};
    const auto refused = reject_later_durable_owner(w.record, {w.plan, later}, 0);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(),
              "member 'mem_b' at 'libs/b': preservation owner acquired new work ahead of a later durable owner");
    // Index 1 is the last owner. Nothing comes after it, and its own evidence does not block it.
    EXPECT_TRUE(reject_later_durable_owner(w.record, {w.plan, later}, 1).has_value());
}

// The publication root's proofs are bound under its own scope, not "@root".
TEST(PreservationIntents, PublicationRootIsBoundUnderItsScope) {
    WorkOnTop w;
    V1PreservationOwnerPlan root = w.plan;
    root.owner = v1::PreservationOwnerV1{v1::PreservationOwnerV1::PublicationRoot{}};
    // The plan keeps "@root" as its id; the scope of the proof is expected to follow from the
    // owner's kind.
    root.owner_id = "@root";
    const authority::StoredV1Record snapshot = test::snapshot_of(w.record);
    const auto prefix = issue_prefix(snapshot, root, authority::PreservationCursorPosition::backup_ref());
    ASSERT_TRUE(prefix.has_value());
    EXPECT_TRUE(prefix->matches(snapshot, "@publication-root", "preservation_cursor", "prefix_verified"));
    EXPECT_FALSE(prefix->matches(snapshot, "@root", "preservation_cursor", "prefix_verified"));
}

TEST(PreservationIntents, PhaseSteps) {
    // The flag says whether the owner is the publication root. A member goes from CreateStash
    // straight to WriteBundle, while the root first passes through restore phases. Comparing with
    // a plain phase also fails if an error comes back.
    EXPECT_EQ(next_stash_phase(SP::CreateStash, false), SP::WriteBundle);
    EXPECT_EQ(next_stash_phase(SP::CreateStash, true), SP::RestoreIndex);
    EXPECT_EQ(next_stash_phase(SP::RestoreMarker, true), SP::WriteBundle);
    // NormalizeLock has no successor for a member, and Complete is the end for the root.
    for (const auto& [phase, root] : {std::pair{SP::NormalizeLock, false}, std::pair{SP::Complete, true}}) {
        const auto refused = next_stash_phase(phase, root);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().message(), "stash phase has no legal successor");
    }
    // The given hash comes back for CreateStash and NormalizeParent; from WriteBundle on this
    // owner's path there is none to check.
    EXPECT_EQ(stash_guard(SP::CreateStash, "abc"), "abc");
    EXPECT_EQ(stash_guard(SP::NormalizeParent, "abc"), "abc");
    EXPECT_EQ(stash_guard(SP::WriteBundle, "abc"), std::nullopt);

    const Action backup{Action::BackupRef{kMemB, "refs/qvt/merge/m/mem_b/head", std::string(40, 'a')}};
    // A row of another kind is refused, not turned into a stash row.
    const auto wrong = with_stash_phase(backup, SP::WriteBundle, "stash_m", std::string(40, 'b'));
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error().message(), "stash successor received another action");
    EXPECT_FALSE(with_reset_phase(backup, RP::Complete).has_value());

    const Action stash{Action::Stash{kMemB, SP::CreateStash, std::nullopt, std::nullopt, "msg", std::string(40, 'a'),
                                     std::string(64, 'c'), std::nullopt}};
    // The id has 64 characters, so the row should get a Sha256 object id, while fields that are
    // not passed, such as the message, carry over.
    const auto moved = with_stash_phase(stash, SP::WriteBundle, "stash_m", std::string(64, 'b'));
    ASSERT_TRUE(moved.has_value());
    const auto& row = std::get<Action::Stash>(moved->value);
    EXPECT_EQ(row.phase, SP::WriteBundle);
    EXPECT_EQ(row.stash_id, "stash_m");
    EXPECT_EQ(row.stash_object_id, (v1::GitObjectIdV1{v1::GitObjectAlgorithmV1::Sha256, std::string(64, 'b')}));
    EXPECT_EQ(row.message, "msg");
    // An absent id clears the field; it does not mean that the earlier value is kept.
    const auto cleared = with_stash_phase(*moved, SP::Complete, std::nullopt, std::nullopt);
    ASSERT_TRUE(cleared.has_value());
    EXPECT_FALSE(std::get<Action::Stash>(cleared->value).stash_object_id.has_value());

    // The width alone picks the algorithm: 'z' is no hex digit, yet forty of them give a Sha1 id.
    EXPECT_EQ(evidence_oid(std::string(40, 'z')),
              (v1::GitObjectIdV1{v1::GitObjectAlgorithmV1::Sha1, std::string(40, 'z')}));
    // One character more than 40 already falls between the two accepted widths, 40 and 64.
    const auto wide = evidence_oid(std::string(41, 'a'));
    ASSERT_FALSE(wide.has_value());
    EXPECT_EQ(wide.error().message(), "stash object id has an unsupported width");
}

}  // namespace
}  // namespace qvt::merge::integration::preserve_cursor
