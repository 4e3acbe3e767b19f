/*
 * Declares tokens as values that are made through an issuer and checked later against a record
 * snapshot. An issue call binds a payload to three labels and returns the token or the issuer's
 * error; the consumer calls `matches` with the snapshot and the labels it expects. The payload
 * accessors check nothing, so that call has to come before a payload is relied on. The composite
 * classes take parts issued earlier and store them as given, which leaves every test of their
 * agreement to `matches`.
 */
#pragma once

// The authority tokens of the v1 lifecycle: each wraps the bound values a step rests on. A simple
// token is one bound value checked under the labels its consumer expects; the composite ones
// (the two reverse entries and the preservation step proof) hold several and also demand that
// their parts agree.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "merge/authority/bound_value.hpp"
#include "merge/authority/payloads.hpp"

namespace qvt::merge::authority {

// A token type over one payload; `Tag` keeps token types that share a payload apart.
template <typename Payload, typename Tag>
struct Token {
    // The tag is a compile-time distinction: it is not stored here and plays no part in `matches`.
    // At run time only the labels separate two tokens that share a payload type.
    BoundValue<Payload> bound;

    // The labels are not part of the token type, so the code that issues a token and the code that
    // consumes it must use the same three strings.
    [[nodiscard]] static model::Result<Token> issue(const AuthorityIssuer& issuer, std::string scope,
                                                    std::string action, std::string phase, Payload payload) {
        auto bound = issuer.bind(std::move(scope), std::move(action), std::move(phase), std::move(payload));
        if (!bound) {
            // `bound` cannot be returned itself, because its value type is the bound payload and
            // not the token; only the error carries over.
            return std::unexpected(std::move(bound).error());
        }
        return Token{std::move(*bound)};
    }
    // Says nothing about what the payload means. A `VerifiedResults` token that matches may hold
    // true or false, and the consumer has to read the payload to learn which.
    [[nodiscard]] bool matches(const StoredV1Record& snapshot, std::string_view scope, std::string_view action,
                               std::string_view phase) const {
        return bound.matches(snapshot, scope, action, phase);
    }
    // The reference is to be used only while the token lives.
    [[nodiscard]] const Payload& payload() const { return bound.payload(); }
};

// Tokens whose payload is a member identifier and whose scope is that same identifier: they
// match only a consumer about to change exactly that member.
template <typename Tag>
struct MemberToken {
    BoundValue<std::string> bound;

    [[nodiscard]] static model::Result<MemberToken> issue(const AuthorityIssuer& issuer, std::string member_id) {
        // The identifier is needed twice, as scope and as payload. It is copied first because
        // function arguments have no fixed evaluation order: moving `member_id` in one argument
        // while reading it in another could pass on an emptied string.
        std::string scope = member_id;
        // A tag without `action` and `phase` fails to compile here. The explicit conversions are
        // needed because a string view does not turn into a `std::string` by itself.
        auto bound = issuer.bind(std::move(scope), std::string(Tag::action), std::string(Tag::phase),
                                 std::move(member_id));
        if (!bound) {
            return std::unexpected(std::move(bound).error());
        }
        return MemberToken{std::move(*bound)};
    }
    [[nodiscard]] bool matches_member(const StoredV1Record& snapshot, std::string_view member_id) const {
        // The identifier is tested as payload and again as scope. A token issued for "lib" and
        // asked about "app" already fails at the first comparison, before the snapshot is
        // consulted.
        return bound.payload() == member_id && bound.matches(snapshot, member_id, Tag::action, Tag::phase);
    }
    [[nodiscard]] const std::string& member_id() const { return bound.payload(); }
};

namespace token_tags {
// The empty tags are enough for `Token`, which never looks inside its tag; their labels are
// supplied at each issue and check.
struct PreparedParticipantAction {};
struct VerifiedParticipantOutcome {};
struct PreparedFailureHaltBatch {};
struct VerifiedParticipants {};
struct PreparedAcceptedWorkspace {};
struct OperationCompletion {};
struct VerifiedRecoveryOrigin {};
struct RecoveryEntry {};
struct BoundOperationDrift {};
struct BoundParticipantDrift {};
struct VerifiedRollbackExhausted {};
struct VerifiedResults {};
struct BoundPublicationDecision {};
struct PreparedCandidate {};
struct PreparedEvidenceIntent {};
struct VerifiedEvidenceResult {};
struct PreparedPublicationIntent {};
struct VerifiedPublicationCompletion {};
struct VerifiedCandidatePublicationCompletion {};
struct ReverseEntryInspectionPermit {};
struct HandoffProof {};
struct VerifiedPreservationEntryPreflight {};
struct VerifiedRollbackPrefix {};
struct PreservationExhaustion {};
struct PreparedParticipantRollback {};
struct VerifiedParticipantRollback {};
struct PreparedEvidenceRollback {};
struct VerifiedEvidenceRollbackStep {};
struct VerifiedEvidenceRollbackCompletion {};
struct PreparedRootMetadataRollback {};
struct VerifiedRootMetadataRollbackStep {};
struct VerifiedRootMetadataRollbackCompletion {};
struct VerifiedPreservationCursorPrefix {};
struct PublicationActionProof {};
// `MemberToken` reads its labels from the tag, so this one needs members: for a member "lib" the
// bound labels are ("lib", "participant_action", "not_started").
struct VerifiedParticipantNotStarted {
    static constexpr std::string_view action = "participant_action";
    static constexpr std::string_view phase = "not_started";
};
// Differs from the tag above in type and in both labels, so neither member token can stand in for
// the other.
struct VerifiedNoMutationAbort {
    static constexpr std::string_view action = "record_no_mutation_abort";
    static constexpr std::string_view phase = "cursor_verified";
};
}  // namespace token_tags

using PreparedParticipantAction = Token<ParticipantActionPayload, token_tags::PreparedParticipantAction>;
using VerifiedParticipantOutcome = Token<ParticipantActionPayload, token_tags::VerifiedParticipantOutcome>;
using PreparedFailureHaltBatch = Token<ParticipantFailurePayload, token_tags::PreparedFailureHaltBatch>;
using VerifiedParticipantNotStarted = MemberToken<token_tags::VerifiedParticipantNotStarted>;
using VerifiedNoMutationAbort = MemberToken<token_tags::VerifiedNoMutationAbort>;
using VerifiedParticipants = Token<Unit, token_tags::VerifiedParticipants>;
using PreparedAcceptedWorkspace = Token<v1::AcceptedWorkspaceV1, token_tags::PreparedAcceptedWorkspace>;
using OperationCompletionProof = Token<Unit, token_tags::OperationCompletion>;
using VerifiedRecoveryOrigin = Token<v1::RecoveryOriginStateV1, token_tags::VerifiedRecoveryOrigin>;
using RecoveryEntryProof = Token<v1::RecoveryOriginStateV1, token_tags::RecoveryEntry>;
using BoundOperationDrift = Token<v1::OperationDrift, token_tags::BoundOperationDrift>;
using BoundParticipantDrift = Token<ParticipantDriftPayload, token_tags::BoundParticipantDrift>;
using VerifiedRollbackExhausted = Token<RollbackExhaustedPayload, token_tags::VerifiedRollbackExhausted>;
using VerifiedResults = Token<bool, token_tags::VerifiedResults>;
using BoundPublicationDecision = Token<bool, token_tags::BoundPublicationDecision>;
using PreparedCandidate = Token<CandidatePayload, token_tags::PreparedCandidate>;
using PreparedEvidenceIntent = Token<Unit, token_tags::PreparedEvidenceIntent>;
using VerifiedEvidenceResult = Token<EvidencePayload, token_tags::VerifiedEvidenceResult>;
using PreparedPublicationIntent = Token<Unit, token_tags::PreparedPublicationIntent>;
using VerifiedPublicationCompletion = Token<Unit, token_tags::VerifiedPublicationCompletion>;
using VerifiedCandidatePublicationCompletion = Token<Unit, token_tags::VerifiedCandidatePublicationCompletion>;
using HandoffProof = Token<ReverseEntryAuthorityPayload, token_tags::HandoffProof>;
using VerifiedPreservationEntryPreflight =
    Token<ReverseEntryAuthorityPayload, token_tags::VerifiedPreservationEntryPreflight>;
using PreservationExhaustionProof = Token<Unit, token_tags::PreservationExhaustion>;
using PreparedParticipantRollback = Token<v1::PendingRollbackActionV1, token_tags::PreparedParticipantRollback>;
using VerifiedParticipantRollback = Token<ParticipantActionPayload, token_tags::VerifiedParticipantRollback>;
using PreparedEvidenceRollback = Token<v1::PendingRollbackActionV1, token_tags::PreparedEvidenceRollback>;
using VerifiedEvidenceRollbackStep = Token<v1::PendingRollbackActionV1, token_tags::VerifiedEvidenceRollbackStep>;
using VerifiedEvidenceRollbackCompletion = Token<Unit, token_tags::VerifiedEvidenceRollbackCompletion>;
using PreparedRootMetadataRollback = Token<v1::PendingRollbackActionV1, token_tags::PreparedRootMetadataRollback>;
using VerifiedRootMetadataRollbackStep =
    Token<v1::PendingRollbackActionV1, token_tags::VerifiedRootMetadataRollbackStep>;
using VerifiedRootMetadataRollbackCompletion = Token<Unit, token_tags::VerifiedRootMetadataRollbackCompletion>;
using VerifiedPreservationCursorPrefix =
    Token<PreservationCursorPrefix, token_tags::VerifiedPreservationCursorPrefix>;
using PublicationActionProof = Token<PublicationPhysicalAction, token_tags::PublicationActionProof>;

// Fixed labels: ("@operation", "inspect_reverse_entry", "authorized").
struct ReverseEntryInspectionPermit {
    // With `Unit` as payload the permit has no data to read; its use lies in whether it matches.
    BoundValue<Unit> bound;
    [[nodiscard]] static model::Result<ReverseEntryInspectionPermit> issue(const AuthorityIssuer& issuer);
    // Takes no labels, unlike `Token::matches`, so a consumer cannot ask with the wrong ones.
    [[nodiscard]] bool matches(const StoredV1Record& snapshot) const;
};

// Fixed labels: ("@operation", "rollback_prefix", "aggregate_verified").
struct VerifiedRollbackPrefix {
    // There is no payload accessor on this type; the aggregate is read through `bound`.
    BoundValue<RollbackAggregatePayload> bound;
    [[nodiscard]] static model::Result<VerifiedRollbackPrefix> issue(const AuthorityIssuer& issuer,
                                                                     RollbackAggregatePayload payload);
    [[nodiscard]] bool matches(const StoredV1Record& snapshot) const;
};

// The global preflight of a rollback entry, carrying the verified aggregate it rests on.
struct VerifiedRollbackEntryPreflight {
    // Has no `matches` of its own: `PreparedRollbackEntry::matches` checks this value and the
    // prefix one after the other.
    BoundValue<ReverseEntryAuthorityPayload> bound;
    // Not covered by `bound`, since `issue` hands the issuer only the payload. It therefore has to
    // be matched against the snapshot separately.
    VerifiedRollbackPrefix prefix;
    // On failure the given prefix is dropped with the error.
    [[nodiscard]] static model::Result<VerifiedRollbackEntryPreflight> issue(const AuthorityIssuer& issuer,
                                                                             std::string scope, std::string action,
                                                                             std::string phase,
                                                                             ReverseEntryAuthorityPayload payload,
                                                                             VerifiedRollbackPrefix prefix);
};

// The check of the tokens that rest on more than one bound value.
class BoundAuthority {
public:
    // Lets a derived token be destroyed through a pointer to this base.
    virtual ~BoundAuthority() = default;
    // The labels describe the main part, which is the entry or the step. The other parts are held
    // to labels written in the implementation, except that the preservation step proof reuses the
    // given scope for its cursor prefix.
    [[nodiscard]] virtual bool matches(const StoredV1Record& snapshot, std::string_view scope, std::string_view action,
                                       std::string_view phase) const = 0;
};

// Two reverse-entry payloads agree in request, kind, anticipated model digest and publication.
[[nodiscard]] bool authorities_agree(const ReverseEntryAuthorityPayload& a, const ReverseEntryAuthorityPayload& b);

class PreparedPreservationEntry final : public BoundAuthority {
public:
    // Only moves the parts in; parts that disagree are accepted here and refused by `matches`.
    PreparedPreservationEntry(BoundValue<EntryPayload> entry, HandoffProof handoff,
                              VerifiedPreservationEntryPreflight preflight)
        : entry_(std::move(entry)), handoff_(std::move(handoff)), preflight_(std::move(preflight)) {}

    // No result is kept between calls, so an answer for one snapshot says nothing about the next
    // and the check is repeated for each.
    [[nodiscard]] bool matches(const StoredV1Record& snapshot, std::string_view scope, std::string_view action,
                               std::string_view phase) const override;
    // The whole reduced-from record hashes to the entry's anticipated model digest.
    [[nodiscard]] bool anticipated_model_matches(const v1::MergeOperationRecordV1& record) const;
    // The handoff and preflight payloads have no accessor. Once `matches` has returned true, their
    // four compared fields equal those in this entry's authority.
    [[nodiscard]] const EntryPayload& entry() const { return entry_.payload(); }

private:
    BoundValue<EntryPayload> entry_;
    HandoffProof handoff_;
    VerifiedPreservationEntryPreflight preflight_;
};

class PreparedRollbackEntry final : public BoundAuthority {
public:
    // Give `exhaustion` exactly when the entry's origin is `FromPreserving`. The constructor does
    // not test this; `matches` returns false for either wrong combination.
    PreparedRollbackEntry(BoundValue<EntryPayload> entry, HandoffProof handoff,
                          VerifiedRollbackEntryPreflight preflight, std::optional<PreservationExhaustionProof> exhaustion)
        : entry_(std::move(entry)),
          handoff_(std::move(handoff)),
          preflight_(std::move(preflight)),
          exhaustion_(std::move(exhaustion)) {}

    [[nodiscard]] bool matches(const StoredV1Record& snapshot, std::string_view scope, std::string_view action,
                               std::string_view phase) const override;
    // Reads the digest from the entry alone; that the handoff and the preflight anticipate the
    // same one is established by `matches`.
    [[nodiscard]] bool anticipated_model_matches(const v1::MergeOperationRecordV1& record) const;
    [[nodiscard]] const EntryPayload& entry() const { return entry_.payload(); }

private:
    BoundValue<EntryPayload> entry_;
    HandoffProof handoff_;
    // Brings the aggregate prefix along, which the preservation entry's preflight does not have,
    // so the rollback check has one more part to match.
    VerifiedRollbackEntryPreflight preflight_;
    // Empty is a state with its own meaning: an entry of any origin but `FromPreserving` matches
    // only while this is empty.
    std::optional<PreservationExhaustionProof> exhaustion_;
};

// One step of a preservation owner's journal, with the verified cursor prefix it was taken at.
// `VerifiedBackupRef`, `VerifiedStashPhase` and `PreparedResetNoop` all have this shape.
class PreservationStepProof final : public BoundAuthority {
public:
    // The three aliases below name this one class, so the compiler accepts a stash proof where a
    // backup proof is wanted. The labels given to `matches` have to tell them apart.
    PreservationStepProof(BoundValue<PreservationPayload> step, VerifiedPreservationCursorPrefix cursor_prefix)
        : step_(std::move(step)), cursor_prefix_(std::move(cursor_prefix)) {}

    [[nodiscard]] bool matches(const StoredV1Record& snapshot, std::string_view scope, std::string_view action,
                               std::string_view phase) const override;
    [[nodiscard]] const PreservationPayload& step() const { return step_.payload(); }
    // Hands out the whole token and not just its payload, so a caller can match the prefix itself
    // as well as read the position.
    [[nodiscard]] const VerifiedPreservationCursorPrefix& cursor_prefix() const { return cursor_prefix_; }

private:
    BoundValue<PreservationPayload> step_;
    // Must have the same owner and position as `step_`; `matches` fails otherwise.
    VerifiedPreservationCursorPrefix cursor_prefix_;
};

using VerifiedBackupRef = PreservationStepProof;
using VerifiedStashPhase = PreservationStepProof;
using PreparedResetNoop = PreservationStepProof;

}  // namespace qvt::merge::authority
