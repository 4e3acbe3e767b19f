/*
 * Checks how a stored merge record is previewed for entry into preservation or rollback, and who
 * may look at the resulting view. Each test turns a built record into a snapshot, passes it to the
 * preview with a request and an optional predecessor step, then checks the view or the exact
 * refusal text. Proofs and permits are issued from an AuthorityIssuer over a snapshot, so a test
 * gets a stale one by issuing it over a different snapshot. The later tests take an accepted view
 * and check that it stops matching once the source or its own contents change, and that a visitor
 * runs only when permit, snapshot and view agree.
 */
#include <gtest/gtest.h>

#include <string>

#include "merge/lifecycle/reverse_entry.hpp"
#include "support/merge_records.hpp"

namespace qvt::merge::lifecycle {
namespace {

using namespace authority;
using OS = v1::OperationState;
using PS = v1::ParticipantState;
using test::set_row_state;

// Refusals raised by the preview and the visit carry this prefix; a refusal passed through from
// the reducer does not, which is how the tests tell the two apart.
constexpr std::string_view kPreviewPrefix = "v1 reverse-entry preview rejected: ";

// With an empty predecessor this record is refused; with an outcome or an abandonment for mem_b it
// is accepted. The tests below rely on both sides.
v1::MergeOperationRecordV1 halted_with_action() { return test::with_pending_action(test::halted_record(), "mem_b"); }

// The outcome of mem_b's pending action, bound to the snapshot.
VerifiedParticipantOutcome merged_outcome(const StoredV1Record& snapshot) {
    // Edits a copy, so the payload row is what mem_b should look like once the outcome has been
    // applied, while the snapshot keeps the action pending.
    auto record = snapshot.record;
    record.participants.at("mem_b").pending_action.reset();
    set_row_state(record, "mem_b", PS::Merged);
    return *VerifiedParticipantOutcome::issue(AuthorityIssuer(snapshot), "mem_b", "participant_outcome", "completed",
                                              ParticipantActionPayload{"mem_b", record.participants.at("mem_b")});
}

// The kind depends on state and request together: finalizing with abort gives DirectRollback,
// while preserving with abort gives ExhaustedRollback.
TEST(ReverseEntryPreview, KindFollowsStateAndRequest) {
    struct Case {
        const char* name;
        v1::MergeOperationRecordV1 record;
        V1LifecycleRequest request;
        std::optional<ReverseEntryKind> kind;  // none: refused with `refusal`
        std::string_view refusal;
    };
    // Shared by two cases that differ only in the request, abort accepted and status refused, so
    // the refusal there comes from the request and not from the record.
    auto preserving_idle = test::preserving_record();
    const Case cases[] = {
        {"finalizing abort", test::finalizing_record(), V1LifecycleRequest::Abort, ReverseEntryKind::DirectRollback, ""},
        {"halted preserve", test::halted_record(), V1LifecycleRequest::Preserve, ReverseEntryKind::Preservation, ""},
        {"preserving abort", preserving_idle, V1LifecycleRequest::Abort, ReverseEntryKind::ExhaustedRollback, ""},
        {"awaiting continue", test::awaiting_record(), V1LifecycleRequest::Continue, std::nullopt,
         "request does not authorize preservation or rollback entry"},
        {"preserving status", preserving_idle, V1LifecycleRequest::Status, std::nullopt,
         "status cannot prepare a reverse entry"},
        {"rolling back abort", test::rolling_back_record(), V1LifecycleRequest::Abort, std::nullopt,
         "operation state does not authorize direct reverse entry"},
        {"aborted abort", test::aborted_record(), V1LifecycleRequest::Abort, std::nullopt,
         "operation state does not authorize direct reverse entry"},
        {"recovery abort", test::recovery_record(test::halted_record(), v1::RecoveryOriginStateV1::Halted),
         V1LifecycleRequest::Abort, std::nullopt, "operation state does not authorize direct reverse entry"},
        {"pending action without its step", halted_with_action(), V1LifecycleRequest::Abort, std::nullopt,
         "reverse-entry preview requires an action-free predecessor"},
    };
    for (const Case& c : cases) {
        const StoredV1Record snapshot = test::snapshot_of(c.record);
        // The empty predecessor means no step is applied first, which is why the last case, with
        // its action still pending, must be refused.
        auto view = reverse_entry::preview_reverse_entry(snapshot, c.request, {});
        if (c.kind) {
            ASSERT_TRUE(view.has_value()) << c.name << ": " << view.error().message();
            EXPECT_EQ(view->kind, *c.kind) << c.name;
            // With no predecessor to apply, the anticipated record equals the stored one, state
            // included.
            EXPECT_EQ(view->anticipated, c.record) << c.name;
            EXPECT_EQ(view->request, c.request) << c.name;
            EXPECT_TRUE(view->matches(snapshot)) << c.name;
        } else {
            ASSERT_FALSE(view.has_value()) << c.name;
            // Compares the whole message, so a case refused for a reason other than the one listed
            // fails here even though the error code is the same.
            EXPECT_EQ(view.error().message(), std::string(kPreviewPrefix) + std::string(c.refusal)) << c.name;
            EXPECT_EQ(view.error().code(), model::ErrorCode::MergeRecoveryRequired) << c.name;
        }
    }
}

TEST(ReverseEntryPreview, OutcomePredecessorIsAppliedOnlyWhenHalted) {
    const StoredV1Record snapshot = test::snapshot_of(halted_with_action());
    // The predecessor below holds a pointer to this outcome, so it has to be a named object that
    // outlives the preview call.
    const VerifiedParticipantOutcome outcome = merged_outcome(snapshot);
    auto view = reverse_entry::preview_reverse_entry(snapshot, V1LifecycleRequest::Abort,
                                                     {ReversePredecessor::Outcome{&outcome}});
    ASSERT_TRUE(view.has_value()) << view.error().message();
    EXPECT_EQ(view->anticipated.participants.at("mem_b"), outcome.payload().row);
    EXPECT_EQ(view->anticipated.state, OS::Halted);  // the entry itself is not applied
    // Two digests with different subjects: this one covers the record after the outcome is
    // applied, while source_sha256 still identifies the stored record the view was made from.
    EXPECT_EQ(view->anticipated_model_sha256, *payload_hash(view->anticipated));
    EXPECT_EQ(view->source_sha256, snapshot.source_sha256);

    // A finalizing record accepts abort when no predecessor is given, as the table above shows, so
    // what is refused here is the outcome as a predecessor.
    auto finalizing = test::with_pending_action(test::finalizing_record(), "mem_b");
    const StoredV1Record finalizing_snapshot = test::snapshot_of(finalizing);
    const VerifiedParticipantOutcome finalizing_outcome = merged_outcome(finalizing_snapshot);
    auto refused = reverse_entry::preview_reverse_entry(finalizing_snapshot, V1LifecycleRequest::Abort,
                                                        {ReversePredecessor::Outcome{&finalizing_outcome}});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(),
              std::string(kPreviewPrefix) + "participant outcome is not a legal reverse-entry predecessor");

    // A proof bound to another snapshot is the reducer's refusal, passed through.
    const StoredV1Record other = test::snapshot_of(test::with_pending_action(test::halted_record(), "mem_b"), "/work/other");
    // Same record contents, member and row as the accepted outcome; only the second argument to
    // snapshot_of differs, so the refusal rests on the binding alone.
    const VerifiedParticipantOutcome foreign = merged_outcome(other);
    auto stale = reverse_entry::preview_reverse_entry(snapshot, V1LifecycleRequest::Abort,
                                                      {ReversePredecessor::Outcome{&foreign}});
    ASSERT_FALSE(stale.has_value());
    EXPECT_EQ(stale.error().message(), "v1 transition predecessor or authority mismatch");
}

TEST(ReverseEntryPreview, AbandonmentClearsTheActionButNotAfterPreservation) {
    const StoredV1Record snapshot = test::snapshot_of(halted_with_action());
    // Proof that mem_b's action never began. Applying it drops the pending action, which leaves
    // the action-free record that an entry needs.
    const auto not_started = *VerifiedParticipantNotStarted::issue(AuthorityIssuer(snapshot), "mem_b");
    auto view = reverse_entry::preview_reverse_entry(snapshot, V1LifecycleRequest::Preserve,
                                                     {ReversePredecessor::Abandonment{&not_started}});
    ASSERT_TRUE(view.has_value()) << view.error().message();
    EXPECT_EQ(view->kind, ReverseEntryKind::Preservation);
    EXPECT_FALSE(view->anticipated.participants.at("mem_b").pending_action.has_value());

    // Preserving with abort is accepted without a predecessor, so the abandonment is the cause of
    // this refusal.
    auto preserving = test::preserving_record();
    const StoredV1Record preserving_snapshot = test::snapshot_of(preserving);
    const auto preserving_not_started = *VerifiedParticipantNotStarted::issue(AuthorityIssuer(preserving_snapshot), "mem_b");
    auto refused = reverse_entry::preview_reverse_entry(preserving_snapshot, V1LifecycleRequest::Abort,
                                                        {ReversePredecessor::Abandonment{&preserving_not_started}});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(),
              std::string(kPreviewPrefix) + "participant abandonment is not legal after preservation");
}

TEST(ReverseEntryView, StaleAfterARewriteOrAnEditOfTheAnticipatedRecord) {
    const StoredV1Record snapshot = test::snapshot_of(test::halted_record());
    auto view = reverse_entry::preview_reverse_entry(snapshot, V1LifecycleRequest::Abort, {});
    ASSERT_TRUE(view.has_value());
    // Only writer_version changes. The merge state is identical, yet the view must not match,
    // because it is tied to the exact record it was read from.
    auto rewritten = test::halted_record();
    rewritten.writer_version = "1.0.13";
    EXPECT_FALSE(view->matches(test::snapshot_of(rewritten)));
    auto edited = *view;
    // Changes the anticipated record but leaves the digest stored beside it, so the two no longer
    // agree.
    edited.anticipated.participants.at("mem_b").state = PS::Aborted;
    EXPECT_FALSE(edited.matches(snapshot));
    auto renamed = *view;
    // Neither the records nor the digests change here, so matches has to compare the operation id
    // as well.
    renamed.operation_id = "op_other";
    EXPECT_FALSE(renamed.matches(snapshot));
}

// Records what it was shown.
class RecordingVisitor final : public SealedReverseEntryVisitor<std::string> {
public:
    // Mutable because inspect is const, yet the test must count how often it ran.
    mutable int visits = 0;
    [[nodiscard]] model::Result<std::string> inspect(const StoredV1Record&, const v1::MergeOperationRecordV1& anticipated,
                                                     V1LifecycleRequest request, ReverseEntryKind kind,
                                                     const base::Sha256Digest& digest) const override {
        ++visits;
        // Recomputes the hash from the record handed over, to show that the visitor receives a
        // digest belonging to that same record.
        const bool consistent = *payload_hash(anticipated) == digest;
        return std::string(variant_name(request)) + "/" + std::to_string(static_cast<int>(kind)) + "/" +
               (consistent ? "consistent" : "inconsistent");
    }
};

TEST(ReverseEntryVisit, RunsTheVisitorOnlyWithAPermitOfTheSameSnapshot) {
    const StoredV1Record snapshot = test::snapshot_of(test::halted_record());
    auto view = reverse_entry::preview_reverse_entry(snapshot, V1LifecycleRequest::Abort, {});
    ASSERT_TRUE(view.has_value());
    RecordingVisitor visitor;
    auto seen = reverse_entry::visit_reverse_entry(*ReverseEntryInspectionPermit::issue(AuthorityIssuer(snapshot)),
                                                   snapshot, *view, visitor);
    ASSERT_TRUE(seen.has_value()) << seen.error().message();
    // The 1 is the numeric value of the view's kind, so reordering the ReverseEntryKind
    // enumerators can break this expectation.
    EXPECT_EQ(*seen, std::string(variant_name(V1LifecycleRequest::Abort)) + "/1/consistent");

    auto older = test::halted_record();
    older.writer_version = "1.0.13";
    const StoredV1Record earlier = test::snapshot_of(older);
    // The permit comes from the earlier snapshot while snapshot and view agree with each other, so
    // the permit is the only stale part.
    auto refused = reverse_entry::visit_reverse_entry(*ReverseEntryInspectionPermit::issue(AuthorityIssuer(earlier)),
                                                      snapshot, *view, visitor);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), std::string(kPreviewPrefix) + "reverse-entry inspection authority is stale");
    auto view_of_earlier = reverse_entry::preview_reverse_entry(earlier, V1LifecycleRequest::Abort, {});
    // The reverse mix: permit and snapshot agree, and the view is the stale part.
    auto stale_view = reverse_entry::visit_reverse_entry(*ReverseEntryInspectionPermit::issue(AuthorityIssuer(snapshot)),
                                                         snapshot, *view_of_earlier, visitor);
    ASSERT_FALSE(stale_view.has_value());
    // Still one visit, from the accepted call: both refusals came before the visitor was reached.
    EXPECT_EQ(visitor.visits, 1);
}

}  // namespace
}  // namespace qvt::merge::lifecycle
