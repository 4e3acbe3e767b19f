/*
 * Tests tokens made of several separately bound parts, which match only if each part belongs to
 * the given snapshot and the parts agree with one another. Builder functions assemble a token
 * whose parts all derive from one shared authority payload or one owner and position, and their
 * arguments replace a single part. The tests then ask for a match and expect a refusal for each
 * replaced part. Because the outer entry or step is bound to the current snapshot throughout, such
 * a refusal has to come from the inner parts or from the labels asked for.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "merge/authority/tokens.hpp"
#include "support/merge_records.hpp"

// Cases name only the parts they make differently.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace qvt::merge::authority {
namespace {

using Handoff = PublicationHandoffFact;

// Builds the payload that the parts of an entry must share. Preserve gives the Preservation kind
// and any other request gives DirectRollback. The digest is taken over the record passed in, and
// hashing must succeed because the result is dereferenced unchecked.
ReverseEntryAuthorityPayload authority_of(const v1::MergeOperationRecordV1& record, V1LifecycleRequest request,
                                          Handoff publication = {}) {
    ReverseEntryAuthorityPayload payload;
    payload.request = request;
    payload.kind = request == V1LifecycleRequest::Preserve ? ReverseEntryKind::Preservation
                                                           : ReverseEntryKind::DirectRollback;
    payload.anticipated_model_sha256 = *payload_hash(record);
    payload.publication = publication;
    return payload;
}

// Which part of a rollback entry is made differently from the rest.
struct RollbackParts {
    RollbackEntryOrigin origin = RollbackEntryOrigin::Direct;
    bool exhaustion = false;
    const StoredV1Record* handoff_snapshot = nullptr;
    const StoredV1Record* preflight_snapshot = nullptr;
    const StoredV1Record* aggregate_snapshot = nullptr;
    // Read only when exhaustion is true; on its own it has no effect.
    const StoredV1Record* exhaustion_snapshot = nullptr;
    std::optional<Handoff> handoff_publication;
    std::optional<V1LifecycleRequest> preflight_request;
    bool entry_digest_off_by_one = false;
};

// Makes the entry, handoff and preflight from copies of one authority, then changes the copies
// that the parts ask for. The rollback prefix is moved into the preflight, so it is nested one
// level deeper than the others and must still be checked.
PreparedRollbackEntry rollback_entry(const StoredV1Record& snapshot, const RollbackParts& parts) {
    // Returns a reference and copies nothing, so the chosen snapshot must outlive the call.
    const auto at = [&](const StoredV1Record* chosen) -> const StoredV1Record& {
        return chosen != nullptr ? *chosen : snapshot;
    };
    const auto authority = authority_of(snapshot.record, V1LifecycleRequest::Abort,
                                        Handoff::candidate(v1::PublicationPrefixV1::Marker, v1::PublicationIndexFormV1::Pre));
    EntryPayload entry{parts.origin, authority};
    if (parts.entry_digest_off_by_one) {
        // Flips one bit in the entry's own copy. The handoff and preflight keep the original
        // digest, so the parts no longer agree though each is bound correctly.
        entry.authority.anticipated_model_sha256[0] ^= 1;
    }
    auto handoff_payload = authority;
    if (parts.handoff_publication) {
        handoff_payload.publication = *parts.handoff_publication;
    }
    auto preflight_payload = authority;
    if (parts.preflight_request) {
        preflight_payload.request = *parts.preflight_request;
    }
    // An empty aggregate is enough here, since the cases vary the snapshot it is issued from and
    // not its content.
    auto aggregate = RollbackAggregatePayload::with_projection({}, {}, false, std::nullopt);
    // Issued from its own snapshot choice, apart from the preflight that will hold it. That allows
    // a current preflight around an outdated aggregate.
    auto prefix = VerifiedRollbackPrefix::issue(AuthorityIssuer(at(parts.aggregate_snapshot)), *aggregate);
    auto preflight = VerifiedRollbackEntryPreflight::issue(AuthorityIssuer(at(parts.preflight_snapshot)), "@operation",
                                                           "rollback_entry_preflight", "verified", preflight_payload,
                                                           std::move(*prefix));
    auto handoff = HandoffProof::issue(AuthorityIssuer(at(parts.handoff_snapshot)), "@publication", "handoff",
                                       "verified", handoff_payload);
    auto bound_entry = BoundValue<EntryPayload>::bind(snapshot, "@operation", "begin_rollback", "preflight", entry);
    std::optional<PreservationExhaustionProof> exhaustion;
    // Without this flag the optional stays empty, which is itself one of the tested states and not
    // an error of the builder.
    if (parts.exhaustion) {
        exhaustion = *PreservationExhaustionProof::issue(AuthorityIssuer(at(parts.exhaustion_snapshot)), "@operation",
                                                         "preservation_exhausted", "verified", Unit{});
    }
    return PreparedRollbackEntry(std::move(*bound_entry), std::move(*handoff), std::move(*preflight),
                                 std::move(exhaustion));
}

TEST(PreparedRollbackEntry, EveryPartMustMatchAndAgree) {
    const auto record = test::halted_record();
    const StoredV1Record snapshot = test::snapshot_of(record);
    auto earlier_record = record;
    // One changed member state gives a snapshot with a different digest. The cases keep pointers
    // to it, so it must stay alive until the loop has built its tokens.
    earlier_record.participants.at("mem_b").state = v1::ParticipantState::FastForwarded;
    const StoredV1Record earlier = test::snapshot_of(earlier_record);

    struct Case {
        const char* name;
        RollbackParts parts;
        bool matches;
    };
    // The first four rows cover the pairing of origin and proof: an exhaustion proof must be
    // present when the entry comes from preserving and absent when it is direct. The later rows
    // start from a valid pairing and change one part. The handoff row, for example, differs from
    // the shared candidate in Staged instead of Pre, and that alone is refused.
    const Case cases[] = {
        {"direct, every part current", {}, true},
        {"from preserving with its exhaustion proof",
         {.origin = RollbackEntryOrigin::FromPreserving, .exhaustion = true}, true},
        {"direct carrying an exhaustion proof", {.exhaustion = true}, false},
        {"from preserving without the exhaustion proof", {.origin = RollbackEntryOrigin::FromPreserving}, false},
        {"exhaustion proof of an earlier snapshot",
         {.origin = RollbackEntryOrigin::FromPreserving, .exhaustion = true, .exhaustion_snapshot = &earlier}, false},
        {"handoff of an earlier snapshot", {.handoff_snapshot = &earlier}, false},
        {"preflight of an earlier snapshot", {.preflight_snapshot = &earlier}, false},
        {"aggregate of an earlier snapshot", {.aggregate_snapshot = &earlier}, false},
        {"handoff differing only in the index form",
         {.handoff_publication = Handoff::candidate(v1::PublicationPrefixV1::Marker, v1::PublicationIndexFormV1::Staged)},
         false},
        {"preflight for another request", {.preflight_request = V1LifecycleRequest::Preserve}, false},
        {"entry with another anticipated digest", {.entry_digest_off_by_one = true}, false},
    };
    for (const Case& c : cases) {
        const PreparedRollbackEntry token = rollback_entry(snapshot, c.parts);
        EXPECT_EQ(token.matches(snapshot, "@operation", "begin_rollback", "preflight"), c.matches) << c.name;
    }
    // A fully valid token, so the two refusals that follow come from the query alone: first
    // another action, then another snapshot.
    const PreparedRollbackEntry current = rollback_entry(snapshot, {});
    EXPECT_FALSE(current.matches(snapshot, "@operation", "begin_preservation", "preflight"));
    EXPECT_FALSE(current.matches(earlier, "@operation", "begin_rollback", "preflight"));
}

TEST(PreparedRollbackEntry, AnticipatedModelIsTheWholeRecord) {
    const auto record = test::halted_record();
    const StoredV1Record snapshot = test::snapshot_of(record);
    const PreparedRollbackEntry token = rollback_entry(snapshot, {});
    EXPECT_TRUE(token.anticipated_model_matches(record));
    auto other = record;
    // Adds a field that the model keeps among its extras. It must change the digest too, or a
    // record with additional content would pass as the anticipated one.
    other.extra.emplace("zz_future", yaml::Value::of_bool(true));
    EXPECT_FALSE(token.anticipated_model_matches(other));
}

// Passing Preserve, an empty handoff and no other snapshot makes all parts agree. The entry and
// the preflight are bound to the given snapshot in each case; only the handoff can be issued from
// another one.
PreparedPreservationEntry preservation_entry(const StoredV1Record& snapshot, V1LifecycleRequest preflight_request,
                                             Handoff handoff_publication, const StoredV1Record* handoff_snapshot = nullptr) {
    const auto authority = authority_of(snapshot.record, V1LifecycleRequest::Preserve);
    auto preflight_payload = authority;
    // Replaces the request alone. The kind stays Preservation, so with Abort the preflight differs
    // from the entry in a single field.
    preflight_payload.request = preflight_request;
    auto handoff_payload = authority;
    handoff_payload.publication = handoff_publication;
    auto entry = BoundValue<EntryPayload>::bind(snapshot, "@operation", "begin_preservation", "preflight",
                                                EntryPayload{RollbackEntryOrigin::Direct, authority});
    auto handoff = HandoffProof::issue(AuthorityIssuer(handoff_snapshot ? *handoff_snapshot : snapshot), "@publication",
                                       "handoff", "verified", handoff_payload);
    auto preflight = VerifiedPreservationEntryPreflight::issue(AuthorityIssuer(snapshot), "@operation",
                                                               "preservation_entry_preflight", "verified",
                                                               preflight_payload);
    return PreparedPreservationEntry(std::move(*entry), std::move(*handoff), std::move(*preflight));
}

TEST(PreparedPreservationEntry, PartsMustAgree) {
    const auto record = test::awaiting_record();
    const StoredV1Record snapshot = test::snapshot_of(record);
    auto earlier_record = record;
    // Any change to the record makes another snapshot, even a field that no part of the entry
    // looks at.
    earlier_record.created_at = "1";
    const StoredV1Record earlier = test::snapshot_of(earlier_record);
    // Keeps snapshot and labels fixed, so the four results below differ through the token alone.
    const auto matches = [&](const PreparedPreservationEntry& token) {
        return token.matches(snapshot, "@operation", "begin_preservation", "preflight");
    };
    EXPECT_TRUE(matches(preservation_entry(snapshot, V1LifecycleRequest::Preserve, Handoff{})));
    EXPECT_FALSE(matches(preservation_entry(snapshot, V1LifecycleRequest::Abort, Handoff{})));
    Handoff pending;
    // The shared authority holds a default handoff fact. Changing its kind makes the handoff
    // disagree with the entry while it remains bound to the right snapshot.
    pending.kind = Handoff::Kind::EvidencePending;
    EXPECT_FALSE(matches(preservation_entry(snapshot, V1LifecycleRequest::Preserve, pending)));
    EXPECT_FALSE(matches(preservation_entry(snapshot, V1LifecycleRequest::Preserve, Handoff{}, &earlier)));
}

v1::PreservationOwnerV1 member_owner(const std::string& id) { return {v1::PreservationOwnerV1::Participant{id}}; }

// Owner and position are given twice, once for the step and once for the cursor prefix, so that a
// case can make them disagree. A valid proof passes the same pair both times. Action and phase
// label the step alone, as the prefix has fixed labels of its own.
PreservationStepProof step_proof(const StoredV1Record& snapshot, v1::PreservationOwnerV1 step_owner,
                                 PreservationCursorPosition step_position, v1::PreservationOwnerV1 prefix_owner,
                                 PreservationCursorPosition prefix_position, const std::string& action,
                                 const std::string& phase, const StoredV1Record* prefix_snapshot = nullptr) {
    PreservationPayload payload;
    payload.owner = step_owner;
    payload.observed_position = step_position;
    // The scope is derived from the owner: member mem_a gives mem_a, and the publication root
    // gives @publication-root. Step and prefix each take the scope of their own owner, so a prefix
    // for mem_b is bound validly and is refused only when compared with the step.
    const std::string scope = owner_scope(step_owner);
    auto step = BoundValue<PreservationPayload>::bind(snapshot, scope, action, phase, payload);
    auto prefix = VerifiedPreservationCursorPrefix::issue(AuthorityIssuer(prefix_snapshot ? *prefix_snapshot : snapshot),
                                                          owner_scope(prefix_owner), "preservation_cursor",
                                                          "prefix_verified",
                                                          PreservationCursorPrefix{prefix_owner, prefix_position});
    return PreservationStepProof(std::move(*step), std::move(*prefix));
}

TEST(PreservationStepProof, OwnerPositionAndLabelsMustAgree) {
    const StoredV1Record snapshot = test::snapshot_of(test::preserving_record());
    auto rewritten_record = snapshot.record;
    // Used as the prefix's snapshot in the last case, where owner, position and labels all agree
    // and the record is the one difference.
    rewritten_record.created_at = "2";
    const StoredV1Record rewritten = test::snapshot_of(rewritten_record);
    using Pos = PreservationCursorPosition;
    using SP = v1::PreservationStashPhaseV1;
    const v1::PreservationOwnerV1 root{v1::PreservationOwnerV1::PublicationRoot{}};
    // The labels stand apart from the proof because they are the ones asked for, not the ones
    // bound. The case checked under another phase binds cursor_checked and asks for completed.
    struct Case {
        const char* name;
        PreservationStepProof proof;
        const char* scope;
        const char* action;
        const char* phase;
        bool matches;
    };
    // The refused rows change one thing each. In the first of them both sides name mem_a and a
    // stash position, but the step is at CreateStash and the prefix at WriteBundle, so the kind of
    // position is not enough and the stash phase must agree as well.
    const Case cases[] = {
        {"stash step of a member", step_proof(snapshot, member_owner("mem_a"), Pos::stash(SP::CreateStash),
                                              member_owner("mem_a"), Pos::stash(SP::CreateStash), "begin_stash",
                                              "cursor_checked"),
         "mem_a", "begin_stash", "cursor_checked", true},
        {"backup ref of the publication root",
         step_proof(snapshot, root, Pos::backup_ref(), root, Pos::backup_ref(), "begin_backup_ref", "cursor_checked"),
         "@publication-root", "begin_backup_ref", "cursor_checked", true},
        {"prefix of another stash phase",
         step_proof(snapshot, member_owner("mem_a"), Pos::stash(SP::CreateStash), member_owner("mem_a"),
                    Pos::stash(SP::WriteBundle), "advance_stash", "completed"),
         "mem_a", "advance_stash", "completed", false},
        {"prefix of another owner",
         step_proof(snapshot, member_owner("mem_a"), Pos::backup_ref(), member_owner("mem_b"), Pos::backup_ref(),
                    "begin_backup_ref", "cursor_checked"),
         "mem_a", "begin_backup_ref", "cursor_checked", false},
        {"checked under another phase",
         step_proof(snapshot, member_owner("mem_a"), Pos::stash(SP::CreateStash), member_owner("mem_a"),
                    Pos::stash(SP::CreateStash), "begin_stash", "cursor_checked"),
         "mem_a", "begin_stash", "completed", false},
        {"prefix of an earlier snapshot",
         step_proof(snapshot, member_owner("mem_a"), Pos::backup_ref(), member_owner("mem_a"), Pos::backup_ref(),
                    "begin_backup_ref", "cursor_checked", &rewritten),
         "mem_a", "begin_backup_ref", "cursor_checked", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.proof.matches(snapshot, c.scope, c.action, c.phase), c.matches) << c.name;
    }
}

}  // namespace
}  // namespace qvt::merge::authority
