/*
 * Checks that a value bound to a stored record is accepted only with that same record, the same
 * scope, action and phase labels, and an unchanged payload. Each test takes a snapshot, binds a
 * payload or issues a token from it, and then asks for a match with one thing altered. Tokens are
 * covered as well, since they rest on the same binding and add fixed labels or a member name. The
 * last tests follow a physical action from issue through authorization to a recorded attempt,
 * where a changed record makes it stale.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "merge/authority/bound_value.hpp"
#include "merge/authority/observation.hpp"
#include "merge/authority/tokens.hpp"
#include "support/merge_records.hpp"

namespace qvt::merge::authority {
namespace {

// The arguments of one later match. The defaults equal the labels used at binding, so a case that
// edits nothing must match and any other case differs only in what it edits.
struct Check {
    StoredV1Record snapshot;
    std::string scope = "mem_a";
    std::string action = "participant_outcome";
    std::string phase = "completed";
};

// Copies the member's name and its row out of the record. The record must contain mem_a, because
// at throws for a missing key.
ParticipantActionPayload outcome_payload(const v1::MergeOperationRecordV1& record) {
    return {"mem_a", record.participants.at("mem_a")};
}

TEST(BoundValue, MatchesOnlyItsSnapshotLabelsAndPayload) {
    const auto record = test::executing_record();
    const StoredV1Record snapshot = test::snapshot_of(record);
    auto bound = BoundValue<ParticipantActionPayload>::bind(snapshot, "mem_a", "participant_outcome", "completed",
                                                            outcome_payload(record));
    ASSERT_TRUE(bound.has_value());

    struct Case {
        const char* name;
        std::function<void(Check&)> edit;
        bool matches;
    };
    const Case cases[] = {
        {"the very snapshot and labels", [](Check&) {}, true},
        {"the same paths written with '.' and '//'",
         [](Check& c) {
             // Paths are compared in normalized form: /work/./ws/ counts as /work/ws, and the
             // doubled slash and the dot in the open path drop out in the same way.
             c.snapshot.canonical_root = "/work/./ws/";
             c.snapshot.open_path = "/work//ws/.qvt/./merge/merge-1.yaml";
         },
         true},
        {"one byte of the source digest", [](Check& c) { c.snapshot.source_sha256[31] ^= 1; }, false},
        {"the record rewritten, payload fields unchanged",
         [&](Check& c) {
             // The payload covers mem_a alone, so changing mem_b leaves its fields as they were.
             // The refusal must come from the snapshot, which shows that an untouched payload is
             // not enough.
             auto rewritten = record;
             rewritten.participants.at("mem_b").state = v1::ParticipantState::Unattempted;
             c.snapshot = test::snapshot_of(rewritten);
         },
         false},
        {"the same bytes in a copy of the workspace",
         [&](Check& c) { c.snapshot = test::snapshot_of(record, "/work/ws-copy"); }, false},
        {"another open path", [](Check& c) { c.snapshot.open_path = "/work/ws/.qvt/merge/merge-2.yaml"; }, false},
        {"another workspace id", [](Check& c) { c.snapshot.record.workspace_id = "ws_other"; }, false},
        {"another merge id", [](Check& c) { c.snapshot.record.merge_id = "merge-2"; }, false},
        {"another operation id", [](Check& c) { c.snapshot.record.operation_id = "op_2"; }, false},
        {"another scope", [](Check& c) { c.scope = "mem_b"; }, false},
        {"a scope differing in case", [](Check& c) { c.scope = "Mem_a"; }, false},
        {"an action with a trailing space", [](Check& c) { c.action = "participant_outcome "; }, false},
        {"another phase", [](Check& c) { c.phase = "prepared"; }, false},
    };
    for (const Case& c : cases) {
        // Each case starts from a new copy of the bound snapshot, so edits do not build up from
        // one case to the next.
        Check check{snapshot};
        c.edit(check);
        EXPECT_EQ(bound->matches(check.snapshot, check.scope, check.action, check.phase), c.matches) << c.name;
    }
}

TEST(BoundValue, RefusedAfterItsPayloadChanged) {
    const auto record = test::executing_record();
    const StoredV1Record snapshot = test::snapshot_of(record);
    auto bound = BoundValue<ParticipantActionPayload>::bind(snapshot, "mem_a", "participant_outcome", "completed",
                                                            outcome_payload(record));
    ASSERT_TRUE(bound.has_value());
    // Changes the payload after binding while snapshot and labels stay the same. To refuse this,
    // matches must compare the payload's present content with the digest taken at binding.
    bound->payload_for_test().row.state = v1::ParticipantState::Merged;
    EXPECT_FALSE(bound->matches(snapshot, "mem_a", "participant_outcome", "completed"));
}

TEST(BoundValue, DecisionsAreBoundToTheirPhase) {
    const StoredV1Record snapshot = test::snapshot_of(test::finalizing_record());
    const AuthorityIssuer issuer(snapshot);
    // The payload is the boolean true and the phase is its label. The decision cannot be read back
    // as none, even though record, scope and action are the same.
    auto required = BoundPublicationDecision::issue(issuer, "@publication", "classify_publication", "required", true);
    ASSERT_TRUE(required.has_value());
    EXPECT_TRUE(required->matches(snapshot, "@publication", "classify_publication", "required"));
    EXPECT_FALSE(required->matches(snapshot, "@publication", "classify_publication", "none"));

    auto results = VerifiedResults::issue(issuer, "@publication", "validate_migrated_results", "no_publication", false);
    ASSERT_TRUE(results.has_value());
    EXPECT_FALSE(results->matches(snapshot, "@publication", "validate_migrated_results", "publication_required"));

    // Unit tokens share one payload digest; only labels and record tell them apart.
    auto intent = PreparedEvidenceIntent::issue(issuer, "@publication", "begin_evidence", "preflight", Unit{});
    auto completion = VerifiedPublicationCompletion::issue(issuer, "@publication", "publication", "verified", Unit{});
    ASSERT_TRUE(intent && completion);
    EXPECT_EQ(intent->bound.payload_sha256(), completion->bound.payload_sha256());
    // Asks for the intent under the completion's labels. With equal payload digests and one shared
    // snapshot, the labels are all that can refuse it.
    EXPECT_FALSE(intent->matches(snapshot, "@publication", "publication", "verified"));
}

TEST(MemberToken, MatchesOnlyTheMemberItNames) {
    const StoredV1Record snapshot = test::snapshot_of(test::awaiting_record());
    // The caller gives just the member; the token supplies the action and phase itself. The member
    // id serves as both scope and payload, and matches_member checks the two.
    auto token = VerifiedParticipantNotStarted::issue(AuthorityIssuer(snapshot), "mem_a");
    ASSERT_TRUE(token.has_value());
    EXPECT_TRUE(token->matches_member(snapshot, "mem_a"));
    EXPECT_FALSE(token->matches_member(snapshot, "mem_b"));

    // A payload naming "a" bound under scope "b" never matches.
    auto crossed = BoundValue<std::string>::bind(snapshot, "mem_b", "participant_action", "not_started",
                                                 std::string("mem_a"));
    // Binding succeeds, since bind does not compare the scope with the payload. The disagreement
    // shows up only when the token is matched.
    ASSERT_TRUE(crossed.has_value());
    const VerifiedParticipantNotStarted crossed_token{std::move(*crossed)};
    // For mem_a the payload agrees but the scope is mem_b; for mem_b the scope agrees but the
    // payload names mem_a. Each query fails on one half.
    EXPECT_FALSE(crossed_token.matches_member(snapshot, "mem_a"));
    EXPECT_FALSE(crossed_token.matches_member(snapshot, "mem_b"));

    // The no-mutation proof has labels of its own.
    auto no_mutation = VerifiedNoMutationAbort::issue(AuthorityIssuer(snapshot), "mem_a");
    ASSERT_TRUE(no_mutation.has_value());
    EXPECT_TRUE(no_mutation->matches_member(snapshot, "mem_a"));
    // Same member and same snapshot, but the labels of the not-started token. One proof therefore
    // cannot be used in place of the other.
    EXPECT_FALSE(no_mutation->bound.matches(snapshot, "mem_a", "participant_action", "not_started"));
}

TEST(Refusals, TextsAndCodes) {
    const auto record = test::executing_record();
    const StoredV1Record snapshot = test::snapshot_of(record);
    auto rewritten_record = record;
    // Changes a member that the archive action does not mention. The action still becomes stale,
    // because its authority covers the whole record.
    rewritten_record.participants.at("mem_b").state = v1::ParticipantState::Unattempted;
    const StoredV1Record rewritten = test::snapshot_of(rewritten_record);

    ObservationKind kind{ObservationKind::Kind::Archive, {}};
    auto action = BoundPhysicalAction::issue(
        snapshot, PhysicalActionKey{ObservationKey{V1LifecycleRequest::Archive, kind, "@operation"},
                                    PhysicalActionKind::archive()});
    ASSERT_TRUE(action.has_value());
    ASSERT_TRUE(action->authorize(snapshot).has_value());
    const auto stale = action->authorize(rewritten);
    ASSERT_FALSE(stale.has_value());
    EXPECT_EQ(stale.error().message(), "v1 lifecycle dispatch rejected: physical action authority is stale");
    EXPECT_EQ(stale.error().code(), model::ErrorCode::MergeRecoveryRequired);
    // Takes the action by move, so this must come after the authorize calls. The refusal holds
    // even though the diagnostic reports success: an attempt cannot be recorded against a record
    // that has changed.
    const auto attempt = BoundPhysicalAction::record_attempt(std::move(*action), rewritten, ExecutionDiagnostic::ok());
    ASSERT_FALSE(attempt.has_value());
    EXPECT_EQ(attempt.error().message(), "v1 lifecycle dispatch rejected: physical action authority is stale");

    // Uses another prefix than the stale-action error but the same code, so only the message tells
    // the two apart. It names no member.
    const auto refusal = authority_error("rollback cursor is not complete");
    EXPECT_EQ(refusal.message(), "v1 transition authority rejected: rollback cursor is not complete");
    EXPECT_EQ(refusal.code(), model::ErrorCode::MergeRecoveryRequired);
    EXPECT_FALSE(refusal.member_id().has_value());
}

TEST(ExecutionAttempt, BindsTheActionWithItsDiagnostic) {
    const StoredV1Record snapshot = test::snapshot_of(test::executing_record());
    ObservationKind kind{ObservationKind::Kind::Archive, {}};
    const PhysicalActionKey key{ObservationKey{V1LifecycleRequest::Archive, kind, "@operation"},
                                PhysicalActionKind::archive()};
    auto action = BoundPhysicalAction::issue(snapshot, key);
    ASSERT_TRUE(action.has_value());
    // A failed execution is still an attempt. Recording depends on the snapshot being current and
    // not on the outcome, and the diagnostic is kept beside the key.
    const ExecutionDiagnostic failed =
        ExecutionDiagnostic::failed(model::ModelError(model::ErrorCode::IoError, "disk full"));
    auto attempt = BoundPhysicalAction::record_attempt(std::move(*action), snapshot, failed);
    ASSERT_TRUE(attempt.has_value());
    EXPECT_EQ(attempt->attempt().key, key);
    EXPECT_EQ(attempt->attempt().diagnostic, failed);
    // The scope comes from the action's key, while the execute and attempted labels are set by
    // record_attempt. The same value is refused under the authorized phase.
    EXPECT_TRUE(attempt->bound.matches(snapshot, "@operation", "execute", "attempted"));
    EXPECT_FALSE(attempt->bound.matches(snapshot, "@operation", "execute", "authorized"));
}

}  // namespace
}  // namespace qvt::merge::authority
