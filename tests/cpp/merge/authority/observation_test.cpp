/*
 * Checks how a live observation is sealed to the record snapshot and the request it answers. A
 * BoundObservationRequest is issued from a snapshot, a fact is built, and
 * BoundExactObservation::issue joins them and sets the physical action in the key; matches then
 * compares the sealed result with a snapshot and request. Two smaller tests cover the hash of a
 * key without a physical action and the matching of drift rows to an identity.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "merge/authority/observation.hpp"
#include "support/merge_records.hpp"

namespace qvt::merge::authority {
namespace {

using Kind = ObservationKind::Kind;

// The proof inside the fact is issued from this snapshot, so callers pass the one they are about
// to seal against.
ExactObservationFact ambiguous_fact(const StoredV1Record& snapshot) {
    auto origin = RecoveryEntryProof::issue(AuthorityIssuer(snapshot), "@operation", "enter_recovery", "ambiguous",
                                            v1::RecoveryOriginStateV1::Executing);
    return ExactObservationFact{ExactObservationFact::Ambiguous{std::move(*origin), {}}};
}

v1::MergeOperationRecordV1 with_pending_action() { return test::with_pending_action(test::executing_record(), "mem_a"); }

TEST(BoundExactObservation, PhysicalActionOfTheFact) {
    const v1::PendingRollbackActionV1 rollback_row{v1::PendingRollbackActionV1::PublicationEvidence{}};
    auto committing = test::finalizing_published_record();
    committing.publication->step = v1::PublicationStep::CommittingEvidence;
    // The copy must come after the step is set and before the reset below: both records are then
    // at CommittingEvidence, and only this one still has its composition commit. That commit alone
    // decides between an EvidenceCommit action and none.
    auto committed = committing;
    committing.publication->composition_commit.reset();

    struct Case {
        const char* name;
        v1::MergeOperationRecordV1 record;
        ObservationKind kind;
        std::function<ExactObservationFact(const StoredV1Record&)> fact;
        std::optional<PhysicalActionKind> physical;
    };
    const auto pending = with_pending_action();
    // The expected action depends on the kind observed. A participant action takes it from the
    // member's row and has none when the row holds no pending action; archive has a fixed one;
    // acceptance has none.
    const Case cases[] = {
        {"participant action with a pending action", pending, {Kind::ParticipantAction, "mem_a"}, ambiguous_fact,
         PhysicalActionKind::participant("mem_a", *pending.participants.at("mem_a").pending_action)},
        {"participant action without one", test::executing_record(), {Kind::ParticipantAction, "mem_a"},
         ambiguous_fact, std::nullopt},
        {"drift fact names the observed action", pending, {Kind::ParticipantAction, "mem_a"},
         [](const StoredV1Record& s) {
             // Expects the same action as the ambiguous fact of the first case: reporting drift
             // does not drop the action that was being observed.
             auto drift = BoundOperationDrift::issue(AuthorityIssuer(s), "@operation", "record_drift", "observed",
                                                     v1::OperationDrift{});
             return ExactObservationFact{
                 ExactObservationFact::Drift{std::move(*drift), model::ModelError(model::ErrorCode::MergeDrift, "x")}};
         },
         PhysicalActionKind::participant("mem_a", *pending.participants.at("mem_a").pending_action)},
        {"publication committing evidence", committing, {Kind::Publication, {}}, ambiguous_fact,
         PhysicalActionKind::of_publication(PublicationPhysicalAction::EvidenceCommit)},
        {"publication with the evidence commit recorded", committed, {Kind::Publication, {}}, ambiguous_fact,
         std::nullopt},
        {"archive", test::completed_record(), {Kind::Archive, {}}, ambiguous_fact, PhysicalActionKind::archive()},
        {"a not-started rollback row", test::rolling_back_record(), {Kind::RollbackCursor, {}},
         [&](const StoredV1Record&) {
             // Here the action comes from the fact itself, so the expected value is built from the
             // same rollback_row.
             return ExactObservationFact{NotStartedObservation{NotStartedObservation::Rollback{rollback_row}}};
         },
         PhysicalActionKind::of_rollback(rollback_row)},
        {"acceptance names none", test::finalizing_record(), {Kind::Acceptance, {}}, ambiguous_fact, std::nullopt},
    };
    for (const Case& c : cases) {
        const StoredV1Record snapshot = test::snapshot_of(c.record);
        // Request, fact and seal all use one snapshot; the next test shows that a request from
        // another one is refused.
        auto request = BoundObservationRequest::issue(snapshot, V1LifecycleRequest::Continue, c.kind);
        ASSERT_TRUE(request.has_value()) << c.name;
        auto sealed = BoundExactObservation::issue(snapshot, *request, c.fact(snapshot));
        ASSERT_TRUE(sealed.has_value()) << c.name;
        EXPECT_EQ(sealed->key().physical, c.physical) << c.name;
        EXPECT_TRUE(sealed->matches(snapshot, *request)) << c.name;
    }
}

TEST(BoundExactObservation, RefusesAStaleRequest) {
    const auto record = with_pending_action();
    const StoredV1Record before = test::snapshot_of(record);
    auto rewritten_record = record;
    // Changes mem_b although the request is about mem_a. The refusal therefore shows that a
    // request is bound to the whole record and not just to the row it names.
    rewritten_record.participants.at("mem_b").state = v1::ParticipantState::Unattempted;
    const StoredV1Record after = test::snapshot_of(rewritten_record);
    auto request = BoundObservationRequest::issue(before, V1LifecycleRequest::Continue, {Kind::ParticipantAction, "mem_a"});
    ASSERT_TRUE(request.has_value());
    // The fact is built from the new snapshot, which leaves the request as the one stale input.
    auto sealed = BoundExactObservation::issue(after, *request, ambiguous_fact(after));
    ASSERT_FALSE(sealed.has_value());
    EXPECT_EQ(sealed.error().message(),
              "v1 lifecycle dispatch rejected: observation authority does not match the checked record or request");
    EXPECT_EQ(sealed.error().code(), model::ErrorCode::MergeRecoveryRequired);
}

TEST(BoundExactObservation, MatchesOnlyTheRequestItAnswers) {
    const StoredV1Record snapshot = test::snapshot_of(with_pending_action());
    const auto request_for = [&](V1LifecycleRequest request, ObservationKind kind) {
        return *BoundObservationRequest::issue(snapshot, request, std::move(kind));
    };
    const auto asked = request_for(V1LifecycleRequest::Continue, {Kind::ParticipantAction, "mem_a"});
    auto sealed = BoundExactObservation::issue(snapshot, asked, ambiguous_fact(snapshot));
    ASSERT_TRUE(sealed.has_value());
    EXPECT_TRUE(sealed->matches(snapshot, asked));
    // The requests up to the Abort one come from the same snapshot and differ from the asked one
    // in a single part: the member, the kind of observation, then the lifecycle request.
    EXPECT_FALSE(sealed->matches(snapshot, request_for(V1LifecycleRequest::Continue, {Kind::ParticipantAction, "mem_b"})));
    EXPECT_FALSE(
        sealed->matches(snapshot, request_for(V1LifecycleRequest::Continue, {Kind::ParticipantPreparation, "mem_a"})));
    EXPECT_FALSE(sealed->matches(snapshot, request_for(V1LifecycleRequest::Abort, {Kind::ParticipantAction, "mem_a"})));
    auto moved = snapshot;
    // Flips one bit of the source hash and leaves the parsed record alone, so equal record
    // contents are not enough for a match.
    moved.source_sha256[0] ^= 1;
    EXPECT_FALSE(sealed->matches(moved, asked));
}

TEST(ExactObservationKey, AbsentPhysicalHashesApart) {
    // Both keys share this request, so the physical action is the sole difference between the two
    // hashes.
    const ObservationKey request{V1LifecycleRequest::Archive, {Kind::Archive, {}}, "@operation"};
    EXPECT_NE(*payload_hash(ExactObservationKey{request, std::nullopt}),
              *payload_hash(ExactObservationKey{request, PhysicalActionKind::archive()}));
}

TEST(ParticipantDriftIdentity, MatchesRowsByTheirFieldsNotMessage) {
    v1::ParticipantDrift row;
    row.kind = v1::ParticipantDriftKind::HeadAdvanced;
    row.message = "first";
    row.expected_head = std::string(40, 'a');
    row.live_head = std::string(40, 'b');
    auto other_message = row;
    other_message.message = "second";
    // Neither the message nor the second argument, 1 here, hinders a match with a row that has the
    // same kind, branches and heads.
    const auto identity = ParticipantDriftIdentity::of(row, 1);
    EXPECT_TRUE(identity.matches(other_message));
    auto no_live_head = row;
    no_live_head.live_head.reset();
    EXPECT_FALSE(identity.matches(no_live_head));
    // The reverse of the check above: a head absent from the identity is no wildcard and does not
    // match a row that has one.
    EXPECT_FALSE(ParticipantDriftIdentity::of(no_live_head, 0).matches(row));
    auto other_kind = row;
    other_kind.kind = v1::ParticipantDriftKind::HeadRewound;
    EXPECT_FALSE(identity.matches(other_kind));
}

}  // namespace
}  // namespace qvt::merge::authority
