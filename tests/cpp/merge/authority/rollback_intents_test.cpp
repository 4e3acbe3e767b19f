/*
 * Checks how the rollback of a merge works out where it stands, what it has already undone, and
 * which authority tokens it may issue from there. Records come from shared builders and are then
 * bent into shape by changing states, selected targets or the pending row. A position is computed
 * from such a record, the completed prefix follows from record and position, and a verified prefix
 * built from both is what the exhaustion proof takes. Intents, proofs and prefixes are tied to a
 * stored snapshot, so a record must be fully edited before it is snapshotted. Refusals are checked
 * by their exact message, which makes those texts part of the contract.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "merge/authority/rollback_intents.hpp"
#include "support/merge_records.hpp"

namespace qvt::merge::authority {
namespace {

using OS = v1::OperationState;
using PS = v1::ParticipantState;
using Pos = RollbackAggregatePosition;
using PendingRow = v1::PendingRollbackActionV1;
using test::set_row_state;

// Selected a, b, c, d in that order, every one merged, rolling back.
v1::MergeOperationRecordV1 four_targets() {
    auto record = test::rolling_back_record();
    // Copied by value because the map it comes from is cleared on the next line; a reference would
    // dangle.
    const v1::MergeParticipantRecord model = record.participants.at("mem_b");
    record.participants.clear();
    record.selected_targets.clear();
    // Insertion order matters for selected_targets: rollback runs through it from the back, so
    // mem_d is undone first and mem_a last.
    for (const char* member : {"mem_a", "mem_b", "mem_c", "mem_d"}) {
        auto row = model;
        row.path = std::string("libs/") + member;
        record.participants.emplace(member, row);
        record.selected_targets.emplace_back(member);
    }
    return record;
}

// Fills in just the kind and the member and leaves the rest at defaults, which shows that
// completed_prefix needs nothing more for a position that names a member.
Pos member_position(Pos::Kind kind, std::string member) {
    Pos position;
    position.kind = kind;
    position.member_id = std::move(member);
    return position;
}

// A pending row decides the position when there is one; without it, the position comes from the
// first piece of work the cursor finds unsettled. The records below are built as pairs, with and
// without a pending row, to show that difference.
TEST(RollbackPrefix, PositionFollowsThePendingRowThenTheCursor) {
    auto at_root = test::aborted_record();
    at_root.state = OS::RollingBack;
    auto root_row_at_lock = at_root;
    root_row_at_lock.pending_rollback = PendingRow{PendingRow::SelectedRootMetadata{v1::RootMetadataRollbackStepV1::Lock}};
    // Same settled rows as at_root, but the root is no longer selected, so there is no root
    // metadata to put back and the cursor runs out.
    auto members_only = at_root;
    members_only.selected_targets = {"mem_a", "mem_b"};
    // A completed merge has published its evidence, and that has to be withdrawn before any
    // participant is touched.
    auto published = test::completed_record();
    published.state = OS::RollingBack;
    auto reset_next = test::rolling_back_record();
    // Settling the root moves the cursor on to mem_b, which is still merged and therefore needs a
    // reset instead of a plain abort.
    set_row_state(reset_next, "@root", PS::Aborted);
    // Differs from reset_next by the pending row alone: both name mem_b, but the kind changes from
    // BetweenParticipants to ParticipantPending.
    auto participant_pending = reset_next;
    participant_pending.pending_rollback =
        PendingRow{PendingRow::Participant{"mem_b", v1::ParticipantRollbackKindV1::ResetIntegrated, PS::RolledBack}};

    struct Case {
        const char* name;
        v1::MergeOperationRecordV1 record;
        Pos::Kind kind;
        std::string member;
        // Compared for SelectedRootMetadataPending cases alone, so the other cases can leave this
        // default in place.
        v1::RootMetadataRollbackStepV1 root_step = v1::RootMetadataRollbackStepV1::Manifest;
    };
    const Case cases[] = {
        // Not begun: the metadata is reported at complete, not manifest.
        {"root metadata next", at_root, Pos::Kind::SelectedRootMetadataPending, "",
         v1::RootMetadataRollbackStepV1::Complete},
        {"root row at lock", root_row_at_lock, Pos::Kind::SelectedRootMetadataPending, "",
         v1::RootMetadataRollbackStepV1::Lock},
        {"nothing left", members_only, Pos::Kind::Exhaustion, ""},
        {"evidence first", published, Pos::Kind::EvidencePending, ""},
        {"untouched root", test::rolling_back_record(), Pos::Kind::NoMutationParticipant, "@root"},
        {"merged member next", reset_next, Pos::Kind::BetweenParticipants, "mem_b"},
        {"participant row pending", participant_pending, Pos::Kind::ParticipantPending, "mem_b"},
    };
    for (const Case& c : cases) {
        const Pos position = rollback_prefix::position(c.record);
        EXPECT_EQ(position.kind, c.kind) << c.name;
        EXPECT_EQ(position.member_id, c.member) << c.name;
        if (c.kind == Pos::Kind::SelectedRootMetadataPending) {
            EXPECT_EQ(position.root_step, c.root_step) << c.name;
        }
    }
    // The rollback kind is copied from the pending participant row; it is checked outside the
    // table because a single case has such a row.
    EXPECT_EQ(rollback_prefix::position(participant_pending).participant_kind,
              v1::ParticipantRollbackKindV1::ResetIntegrated);
}

// The prefix lists what is already undone, from the last selected target back to the position,
// which is itself left out. The position fixes the cut: the same record gives different prefixes
// for different positions.
TEST(RollbackPrefix, CompletedPrefixWalksBackwardsToThePosition) {
    auto record = four_targets();
    set_row_state(record, "mem_c", PS::RolledBack);
    set_row_state(record, "mem_d", PS::RolledBack);
    // Selection is a, b, c, d; walking back from the end and stopping before mem_b gives mem_d,
    // then mem_c. The order is that of the walk, not of the selection.
    const std::vector<std::string> behind_b = {"mem_d", "mem_c"};
    EXPECT_EQ(rollback_prefix::completed_prefix(record, member_position(Pos::Kind::BetweenParticipants, "mem_b")),
              behind_b);
    EXPECT_EQ(rollback_prefix::completed_prefix(record, member_position(Pos::Kind::ParticipantPending, "mem_b")),
              behind_b);
    // mem_d is the first target to be undone, so nothing lies behind it, even though its row
    // already says RolledBack.
    EXPECT_TRUE(
        rollback_prefix::completed_prefix(record, member_position(Pos::Kind::BetweenParticipants, "mem_d")).empty());
    EXPECT_TRUE(rollback_prefix::completed_prefix(record, Pos{}).empty());

    // In recovery the position has no member of its own: the cut is taken from the row being
    // recovered. A participant row for mem_b thus gives the same prefix as a position at mem_b.
    Pos recovery;
    recovery.kind = Pos::Kind::RecoveryPending;
    recovery.recovery_row =
        PendingRow{PendingRow::Participant{"mem_b", v1::ParticipantRollbackKindV1::ResetIntegrated, PS::RolledBack}};
    EXPECT_EQ(rollback_prefix::completed_prefix(record, recovery), behind_b);
    // Publication evidence is undone ahead of the participants, so a recovery at that row claims
    // none of them, whatever their states say.
    recovery.recovery_row = PendingRow{PendingRow::PublicationEvidence{}};
    EXPECT_TRUE(rollback_prefix::completed_prefix(record, recovery).empty());

    // Settles the last two rows, so that all four targets now count as undone. mem_a ends Aborted
    // and the others RolledBack, and both states belong in the finished list.
    set_row_state(record, "mem_a", PS::Aborted);
    set_row_state(record, "mem_b", PS::RolledBack);
    record.selected_targets.push_back("mem_z");  // no row: never in the list
    Pos exhausted;
    exhausted.kind = Pos::Kind::Exhaustion;
    // Once the whole list is done it is expected from mem_a to mem_d, the reverse of the walk used
    // for a partial prefix. Code that compares prefixes must not assume one order for both.
    const std::vector<std::string> all = {"mem_a", "mem_b", "mem_c", "mem_d"};
    EXPECT_EQ(rollback_prefix::completed_prefix(record, exhausted), all);
    // Root metadata is restored after the participants, so recovering that row already has the
    // full list behind it.
    recovery.recovery_row = PendingRow{PendingRow::SelectedRootMetadata{}};
    EXPECT_EQ(rollback_prefix::completed_prefix(record, recovery), all);

    // The rows the prefix proof reads are the record's own, one for each name in the same order.
    const auto rows = rollback_prefix::completed_rows(record, exhausted);
    // Must stop the test on a mismatch, because the loop indexes both lists with the same i.
    ASSERT_EQ(rows.size(), all.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(*rows[i].target, all[i]);
        // Compares addresses, not contents: a copied row with equal fields would fail. The rows
        // therefore live no longer than the record they point into.
        EXPECT_EQ(rows[i].row, &record.participants.at(all[i])) << all[i];
    }
}

TEST(RollbackPrefix, RecoveryNeedsThePendingRow) {
    auto record = test::rolling_back_record();
    auto refused = rollback_prefix::recovery_position(record);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code(), model::ErrorCode::RecoveryEvidenceMismatch);
    EXPECT_EQ(refused.error().message(), "rollback recovery has no exact pending action");
    // Marker is not the step a fresh evidence rollback opens with, so this also shows that
    // recovery takes the row as recorded and does not start it over.
    record.pending_rollback = PendingRow{PendingRow::PublicationEvidence{v1::EvidenceRollbackStepV1::Marker}};
    auto position = rollback_prefix::recovery_position(record);
    ASSERT_TRUE(position.has_value());
    EXPECT_EQ(position->kind, Pos::Kind::RecoveryPending);
    EXPECT_EQ(position->recovery_row, record.pending_rollback);
}

// Each token is bound to four things: the snapshot, a subject, an action and a stage. A
// participant is its own subject, while evidence, root metadata and the whole operation use the
// reserved names @publication, @root and @operation.
TEST(RollbackIntents, EachIntentOpensItsRowAtTheFirstStepUnderItsLabels) {
    const StoredV1Record snapshot = test::snapshot_of(test::rolling_back_record());
    auto root = rollback::participant_intent(snapshot, "@root", v1::ParticipantRollbackKindV1::AbortConflict, PS::Aborted);
    ASSERT_TRUE(root.has_value());
    const auto& participant = std::get<PreparedParticipantRollback>(root->value);
    EXPECT_TRUE(participant.matches(snapshot, "@root", "begin_participant_rollback", "prepared"));
    EXPECT_EQ(participant.payload(),
              (PendingRow{PendingRow::Participant{"@root", v1::ParticipantRollbackKindV1::AbortConflict, PS::Aborted}}));

    auto evidence = rollback::evidence_intent(snapshot);
    ASSERT_TRUE(evidence.has_value());
    const auto& evidence_token = std::get<PreparedEvidenceRollback>(evidence->value);
    EXPECT_TRUE(evidence_token.matches(snapshot, "@publication", "begin_evidence_rollback", "prepared"));
    // Evidence rollback opens at EvidenceCommit and root metadata rollback at Manifest. Both
    // differ from the steps that other tests here put into rows already under way.
    EXPECT_EQ(evidence_token.payload(), (PendingRow{PendingRow::PublicationEvidence{v1::EvidenceRollbackStepV1::EvidenceCommit}}));

    auto root_metadata = rollback::root_intent(snapshot);
    ASSERT_TRUE(root_metadata.has_value());
    const auto& root_token = std::get<PreparedRootMetadataRollback>(root_metadata->value);
    EXPECT_TRUE(root_token.matches(snapshot, "@root", "begin_root_metadata_rollback", "prepared"));
    EXPECT_EQ(root_token.payload(),
              (PendingRow{PendingRow::SelectedRootMetadata{v1::RootMetadataRollbackStepV1::Manifest}}));

    // Ambiguity prepares no rollback row. It records the state the operation was in when it
    // entered recovery, here RollingBack.
    auto ambiguous = rollback::ambiguity(snapshot);
    ASSERT_TRUE(ambiguous.has_value());
    const auto& origin = std::get<ExactObservationFact::Ambiguous>(ambiguous->value).origin;
    EXPECT_EQ(origin.payload(), v1::RecoveryOriginStateV1::RollingBack);
    EXPECT_TRUE(origin.matches(snapshot, "@operation", "enter_recovery", "ambiguous"));
}

TEST(RollbackIntents, ParticipantLookupAndMemberError) {
    const auto record = test::rolling_back_record();
    auto found = rollback::participant(record, "mem_b");
    ASSERT_TRUE(found.has_value());
    // The lookup returns a pointer to the record's own row, so the record has to outlive the
    // result.
    EXPECT_EQ(*found, &record.participants.at("mem_b"));
    auto missing = rollback::participant(record, "mem_z");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().code(), model::ErrorCode::MergeRecordUnreadable);
    EXPECT_EQ(missing.error().message(), "rollback participant 'mem_z' is missing");
    // The name appears in the message, but the error is not attributed to a member, since the
    // record has no such participant. Compare member_error below, which sets the member and also
    // puts name and path in front of the text.
    EXPECT_FALSE(missing.error().member_id().has_value());

    const model::ModelError error =
        rollback::member_error("mem_a", "apps/a", "abort participant has no retained forward owner");
    EXPECT_EQ(error.code(), model::ErrorCode::MergeRecoveryRequired);
    EXPECT_EQ(error.member_id(), "mem_a");
    EXPECT_EQ(error.message(), "member 'mem_a' at 'apps/a': abort participant has no retained forward owner");
}

// The proof takes no member argument; it derives the member from the rollback cursor. A caller
// therefore can't ask for a no-mutation abort of a target that is not next.
TEST(NoMutationAbort, OnlyWhereTheCursorNamesAnUntouchedTarget) {
    auto unattempted = test::rolling_back_record();
    set_row_state(unattempted, "@root", PS::Unattempted);
    const StoredV1Record snapshot = test::snapshot_of(unattempted);
    auto proof = observe::no_mutation_abort(snapshot);
    ASSERT_TRUE(proof.has_value()) << proof.error().message();
    EXPECT_TRUE(proof->matches_member(snapshot, "@root"));

    auto must_reset = test::rolling_back_record();
    // With the root settled the cursor stands at the merged mem_b. Its branch was changed, so
    // aborting without a reset would leave the merge in place, and the proof is refused.
    set_row_state(must_reset, "@root", PS::Aborted);
    auto refused = observe::no_mutation_abort(test::snapshot_of(must_reset));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(),
              "v1 transition authority rejected: rollback cursor does not identify a no-mutation participant");
}

// Runs the chain a verified prefix needs: position from the record, completed prefix from both,
// payload from those, then a proof issued for this snapshot. Position and prefix must come from
// the same record, and the result is accepted for that snapshot alone.
VerifiedRollbackPrefix prefix_for(const StoredV1Record& snapshot) {
    const Pos position = rollback_prefix::position(snapshot.record);
    auto payload = RollbackAggregatePayload::with_projection(
        position, rollback_prefix::completed_prefix(snapshot.record, position), false, std::nullopt);
    return *VerifiedRollbackPrefix::issue(AuthorityIssuer(snapshot), *payload);
}

TEST(RollbackExhausted, MembersOnlyCarriesNoDigests) {
    auto record = test::aborted_record();
    record.state = OS::RollingBack;
    record.selected_targets = {"mem_a", "mem_b"};
    const StoredV1Record snapshot = test::snapshot_of(record);
    // Records whether the callback ran. Without a selected root there is no baseline to compare,
    // so reading the root would be needless work and could fail for unrelated reasons.
    bool root_observed = false;
    auto proof = observe::rollback_exhausted(snapshot, prefix_for(snapshot), [&] {
        root_observed = true;
        return model::Result<observe::SelectedRootBaselineDigests>{};
    });
    ASSERT_TRUE(proof.has_value()) << proof.error().message();
    EXPECT_FALSE(root_observed);
    EXPECT_EQ(proof->payload(), RollbackExhaustedPayload{});
    EXPECT_TRUE(proof->matches(snapshot, "@operation", "rollback_exhausted", "cursor_verified"));
}

// This record's position is root metadata at Complete, not Exhaustion, as the first test shows.
// Exhaustion accepts it, but has to observe the root first and carries the observed digests in its
// payload.
TEST(RollbackExhausted, SelectedRootCarriesTheBaselineDigestsItObserved) {
    auto record = test::aborted_record();
    record.state = OS::RollingBack;
    const StoredV1Record snapshot = test::snapshot_of(record);
    auto proof = observe::rollback_exhausted(snapshot, prefix_for(snapshot), [&] {
        return model::Result<observe::SelectedRootBaselineDigests>{
            observe::SelectedRootBaselineDigests{record.baseline.manifest_sha256, record.baseline.lock_sha256}};
    });
    ASSERT_TRUE(proof.has_value()) << proof.error().message();
    EXPECT_EQ(proof->payload().selected_root_manifest_sha256, record.baseline.manifest_sha256);
    EXPECT_EQ(proof->payload().selected_root_lock_sha256, record.baseline.lock_sha256);

    // An error from the observation comes back unchanged, without the "v1 transition authority
    // rejected" lead that the proof's own refusals have.
    const model::ModelError drifted(model::ErrorCode::RecoveryEvidenceMismatch, "root manifest differs");
    auto refused = observe::rollback_exhausted(
        snapshot, prefix_for(snapshot), [&] { return model::Result<observe::SelectedRootBaselineDigests>(std::unexpected(drifted)); });
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "root manifest differs");
}

// Pins the order of the checks: prefix proof, then cursor, then the root observation.
TEST(RollbackExhausted, RefusesAStalePrefixBeforeTheCursorAndAnUnfinishedCursor) {
    auto still_merged = test::rolling_back_record();
    set_row_state(still_merged, "@root", PS::Aborted);  // mem_b merged is next
    const StoredV1Record snapshot = test::snapshot_of(still_merged);
    auto older = still_merged;
    // One changed field that has no bearing on the rollback is enough to make a different
    // snapshot, and a prefix issued for it is no longer exact.
    older.writer_version = "1.0.13";
    const StoredV1Record earlier = test::snapshot_of(older);
    // Reports a failure if it is ever called, so both refusals below must happen before the root
    // is read.
    const auto never = [] {
        ADD_FAILURE() << "the selected root was observed";
        return model::Result<observe::SelectedRootBaselineDigests>{};
    };
    // Both faults are present here, a foreign prefix and an unfinished cursor. The message names
    // the prefix, which proves that it is checked first.
    auto stale = observe::rollback_exhausted(snapshot, prefix_for(earlier), never);
    ASSERT_FALSE(stale.has_value());
    EXPECT_EQ(stale.error().message(),
              "v1 transition authority rejected: rollback exhaustion lacks its exact aggregate prefix proof");
    // The prefix now belongs to this snapshot, so what remains to refuse is the cursor, still
    // waiting at mem_b.
    auto unfinished = observe::rollback_exhausted(snapshot, prefix_for(snapshot), never);
    ASSERT_FALSE(unfinished.has_value());
    EXPECT_EQ(unfinished.error().message(), "v1 transition authority rejected: rollback cursor is not complete");
    EXPECT_EQ(unfinished.error().code(), model::ErrorCode::MergeRecoveryRequired);
}

}  // namespace
}  // namespace qvt::merge::authority
