/*
 * Declares plain value types for the facts an authority proof binds, together with the overload
 * set that turns them into hashable trees. Small keys nest into larger ones: an observation kind
 * sits in an observation key, that key joins a physical action, and the pair joins a diagnostic to
 * describe an attempt. Several types are flat structs with a kind field that says which other
 * fields count, and their static factories fill just those fields. A caller builds a payload and
 * passes it to payload_hash, which picks the matching payload_value by type and hashes the result.
 * A new payload type needs an equality, a tree that covers its fields, and an overload declared
 * before payload_hash.
 */
#pragma once

// The typed values authority proofs vouch for, and the value tree each is hashed as. Types of
// the record model hash in their record-file form; the authority layer's own records become a
// mapping of every field (absent ones as null), a variant without data its name, a variant with
// data a value tagged with its name.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sha256.hpp"
#include "merge/authority/framing.hpp"
#include "merge_record/v1/acceptance.hpp"
#include "merge_record/v1/drift.hpp"
#include "merge_record/v1/journal.hpp"
#include "merge_record/v1/participant.hpp"
#include "merge_record/v1/pending_action.hpp"
#include "merge_record/v1/preservation.hpp"
#include "merge_record/v1/publication.hpp"
#include "merge_record/v1/record.hpp"
#include "model/error.hpp"
#include "yaml/value.hpp"

namespace qvt::merge::authority {

namespace v1 = merge_record::v1;

// The empty payload of the unit tokens.
struct Unit {
    // With no members to compare, two Unit values are equal in every case.
    friend bool operator==(const Unit&, const Unit&) = default;
};

// The numeric values index the name table behind variant_name, so renumbering or inserting an
// enumerator requires the same change there.
enum class V1LifecycleRequest : std::uint8_t { ResumeStart = 0, Continue = 1, Abort = 2, Preserve = 3, Status = 4, Archive = 5 };
[[nodiscard]] std::string_view variant_name(V1LifecycleRequest request);

// Tells what is being observed, and for the participant kinds also of which member. Set member_id
// for those two and leave it empty otherwise: equality compares it for every kind, whereas the
// value tree writes it for the participant kinds alone.
struct ObservationKind {
    enum class Kind : std::uint8_t {
        ParticipantPreparation = 0,
        ParticipantAction = 1,
        ParticipantsComplete = 2,
        Acceptance = 3,
        Publication = 4,
        PreservationEntry = 5,
        PreservationCursor = 6,
        RollbackEntry = 7,
        RollbackCursor = 8,
        Recovery = 9,
        Archive = 10,
    };
    Kind kind = Kind::ParticipantsComplete;
    std::string member_id;  // ParticipantPreparation and ParticipantAction only

    // Decides whether the value tree carries a member. The same two kinds return member_id from
    // owner(), so a new kind with a member has to be added in both places.
    [[nodiscard]] bool has_member() const {
        return kind == Kind::ParticipantPreparation || kind == Kind::ParticipantAction;
    }
    // The owner an observation of this kind is bound under.
    [[nodiscard]] std::string owner() const;
    friend bool operator==(const ObservationKind&, const ObservationKind&) = default;
};
[[nodiscard]] std::string_view variant_name(ObservationKind::Kind kind);

// Names one observation: the request it serves, what was looked at and under which owner. All
// three take part in equality and in the hash.
struct ObservationKey {
    V1LifecycleRequest request = V1LifecycleRequest::ResumeStart;
    ObservationKind kind;
    // Not filled from the kind automatically; it stays empty until the builder of the key sets it,
    // normally to the value of kind.owner().
    std::string owner;
    friend bool operator==(const ObservationKey&, const ObservationKey&) = default;
};

// The values index two parallel tables, one for variant_name and one for phase_name; both need an
// entry for a new action.
enum class PublicationPhysicalAction : std::uint8_t {
    EvidenceCommit = 0,
    WriteMarker = 1,
    WriteLock = 2,
    WriteBoundary = 3,
    StageIndex = 4,
};
[[nodiscard]] std::string_view variant_name(PublicationPhysicalAction action);
// "evidence_commit", "write_marker", …: the phase a publication action is bound under.
[[nodiscard]] std::string_view phase_name(PublicationPhysicalAction action);

// A flat tagged struct: kind selects which of the fields below are meaningful, as their trailing
// notes say. Prefer the factories to setting fields by hand, since they keep the unused fields at
// their defaults.
struct PhysicalActionKind {
    enum class Kind : std::uint8_t { Participant = 0, Publication = 1, Preservation = 2, Rollback = 3, Archive = 4 };
    Kind kind = Kind::Archive;
    std::string member_id;                                      // Participant
    std::optional<v1::PendingMergeAction> participant_action;   // Participant
    PublicationPhysicalAction publication = PublicationPhysicalAction::EvidenceCommit;  // Publication
    std::optional<v1::PendingPreservationActionV1> preservation;  // Preservation
    std::optional<v1::PendingRollbackActionV1> rollback;          // Rollback

    [[nodiscard]] static PhysicalActionKind participant(std::string member_id, v1::PendingMergeAction action);
    [[nodiscard]] static PhysicalActionKind of_publication(PublicationPhysicalAction action);
    [[nodiscard]] static PhysicalActionKind of_preservation(v1::PendingPreservationActionV1 row);
    [[nodiscard]] static PhysicalActionKind of_rollback(v1::PendingRollbackActionV1 row);
    [[nodiscard]] static PhysicalActionKind archive();
    // Compares every field, including those the kind does not use. This is stricter than the
    // hand-written comparisons of PublicationHandoffFact and PreservationCursorPosition, which
    // skip inactive fields.
    friend bool operator==(const PhysicalActionKind&, const PhysicalActionKind&) = default;
};

// Ties a physical action to the observation it belongs to, so the same action under two different
// observations gives two different keys.
struct PhysicalActionKey {
    ObservationKey observation;
    PhysicalActionKind action;
    friend bool operator==(const PhysicalActionKey&, const PhysicalActionKey&) = default;
};

// How an attempt ended. A default object means success, and the failure fields have meaning just
// when success is false.
struct ExecutionDiagnostic {
    bool success = true;
    model::ErrorCode code = model::ErrorCode::Ok;  // Failed only
    std::string message;                           // Failed only
    std::optional<std::string> detail;             // Failed only
    // Failed only: the lock file that refused the call, as its error carried it.
    std::optional<std::string> held_lock;

    [[nodiscard]] static ExecutionDiagnostic ok() { return {}; }
    // Builds the failure form from an error. It does not check that the error's code is something
    // other than Ok.
    [[nodiscard]] static ExecutionDiagnostic failed(const model::ModelError& error);
    friend bool operator==(const ExecutionDiagnostic&, const ExecutionDiagnostic&) = default;
};

// What an attempt binds: the action run and how it ended.
struct ExecutionAttemptPayload {
    PhysicalActionKey key;
    ExecutionDiagnostic diagnostic;
    friend bool operator==(const ExecutionAttemptPayload&, const ExecutionAttemptPayload&) = default;
};

// An observation key that may be narrowed to one physical action; without one, it stands for the
// observation as a whole.
struct ExactObservationKey {
    ObservationKey request;
    std::optional<PhysicalActionKind> physical;
    friend bool operator==(const ExactObservationKey&, const ExactObservationKey&) = default;
};

// Written to the value tree by a comparison with Direct, not through a name table.
enum class RollbackEntryOrigin : std::uint8_t { Direct = 0, FromPreserving = 1 };
// The values index a name table local to the payload_value of ReverseEntryAuthorityPayload, so
// order and numbering must agree with it.
enum class ReverseEntryKind : std::uint8_t { Preservation = 0, DirectRollback = 1, ExhaustedRollback = 2 };

// The publication state a reverse entry takes over; prefix and index belong to `Candidate`.
struct PublicationHandoffFact {
    enum class Kind : std::uint8_t { NoCandidate = 0, EvidencePending = 1, Candidate = 2 };
    Kind kind = Kind::NoCandidate;
    // Prefix and index keep these defaults for the other two kinds; equality, to_record and the
    // value tree ignore them there.
    v1::PublicationPrefixV1 prefix = v1::PublicationPrefixV1::Baseline;
    v1::PublicationIndexFormV1 index = v1::PublicationIndexFormV1::Pre;

    [[nodiscard]] static PublicationHandoffFact candidate(v1::PublicationPrefixV1 prefix, v1::PublicationIndexFormV1 index);
    // The record's handoff of the same meaning, and back.
    [[nodiscard]] v1::PreservationPublicationHandoffV1 to_record() const;
    [[nodiscard]] static PublicationHandoffFact from_record(const v1::PreservationPublicationHandoffV1& handoff);
    // Same variant, and for a candidate the same prefix and index.
    friend bool operator==(const PublicationHandoffFact& a, const PublicationHandoffFact& b);
};

// What a reverse entry is allowed on: the request, the way in, a model digest and the publication
// state. EntryPayload wraps it and adds the origin of the rollback.
struct ReverseEntryAuthorityPayload {
    V1LifecycleRequest request = V1LifecycleRequest::Abort;
    ReverseEntryKind kind = ReverseEntryKind::DirectRollback;
    base::Sha256Digest anticipated_model_sha256{};
    PublicationHandoffFact publication;
    friend bool operator==(const ReverseEntryAuthorityPayload&, const ReverseEntryAuthorityPayload&) = default;
};

struct EntryPayload {
    RollbackEntryOrigin origin = RollbackEntryOrigin::Direct;
    ReverseEntryAuthorityPayload authority;
    friend bool operator==(const EntryPayload&, const EntryPayload&) = default;
};

struct EvidencePayload {
    std::string composition_commit;
    std::string composition_tree;
    std::optional<std::string> root_merge_commit;
    // Order matters: both the defaulted equality and the hash go through the vector element by
    // element.
    std::vector<v1::PublicationCandidateHash> candidate_hashes;
    friend bool operator==(const EvidencePayload&, const EvidencePayload&) = default;
};

struct CandidatePayload {
    v1::PublicationCandidate candidate;
    std::string marker_path;
    // Held as text and hashed as a string, unlike the base::Sha256Digest fields, which are hashed
    // as byte numbers.
    std::string lock_sha256;
    friend bool operator==(const CandidatePayload&, const CandidatePayload&) = default;
};

// A position in the preservation sequence. Stash and ResetAttachedRef each have a phase of their
// own, and the phase of the inactive kind is ignored by equality and by the hash.
struct PreservationCursorPosition {
    enum class Kind : std::uint8_t { BackupRef = 0, Stash = 1, ResetAttachedRef = 2 };
    Kind kind = Kind::BackupRef;
    v1::PreservationStashPhaseV1 stash_phase = v1::PreservationStashPhaseV1::CreateStash;  // Stash
    v1::PreservationRefResetPhaseV1 reset_phase = v1::PreservationRefResetPhaseV1::ResetRef;  // ResetAttachedRef

    [[nodiscard]] static PreservationCursorPosition backup_ref() { return {}; }
    [[nodiscard]] static PreservationCursorPosition stash(v1::PreservationStashPhaseV1 phase);
    [[nodiscard]] static PreservationCursorPosition reset(v1::PreservationRefResetPhaseV1 phase);
    // Same variant, and for Stash and ResetAttachedRef the same phase.
    friend bool operator==(const PreservationCursorPosition& a, const PreservationCursorPosition& b);
};

// The owner and observed position are required; the optional parts are hashed as null when absent,
// so leaving one out is itself bound by the digest.
struct PreservationPayload {
    v1::PreservationOwnerV1 owner;
    PreservationCursorPosition observed_position;
    std::optional<v1::PendingPreservationActionV1> pending;
    std::optional<v1::PreservationEvidence> evidence;
    std::optional<std::string> publication_prefix;
    friend bool operator==(const PreservationPayload&, const PreservationPayload&) = default;
};

// Just the owner and position of a cursor, without the pending action or evidence that
// PreservationPayload adds.
struct PreservationCursorPrefix {
    v1::PreservationOwnerV1 owner;
    PreservationCursorPosition position;
    friend bool operator==(const PreservationCursorPrefix&, const PreservationCursorPrefix&) = default;
};

// "@publication-root" for the publication root, else the member identifier.
[[nodiscard]] std::string owner_scope(const v1::PreservationOwnerV1& owner);

struct ParticipantActionPayload {
    std::string member_id;
    v1::MergeParticipantRecord row;
    friend bool operator==(const ParticipantActionPayload&, const ParticipantActionPayload&) = default;
};

struct ParticipantFailurePayload {
    std::string member_id;
    v1::MergeParticipantRecord row;
    // Member ids in the order given; the list may be empty, and it is then hashed as an empty
    // sequence.
    std::vector<std::string> later_unattempted;
    friend bool operator==(const ParticipantFailurePayload&, const ParticipantFailurePayload&) = default;
};

// Where a rollback stands. Each kind uses at most two of the fields below, and the value tree
// writes those alone, but the defaulted equality compares them all, so unused fields should keep
// their defaults.
struct RollbackAggregatePosition {
    enum class Kind : std::uint8_t {
        ReverseEntry = 0,
        EvidencePending = 1,
        BetweenParticipants = 2,
        ParticipantPending = 3,
        NoMutationParticipant = 4,
        SelectedRootMetadataPending = 5,
        Exhaustion = 6,
        RecoveryPending = 7,
    };
    Kind kind = Kind::ReverseEntry;
    // Used by EvidencePending.
    v1::EvidenceRollbackStepV1 evidence_step = v1::EvidenceRollbackStepV1::EvidenceCommit;
    // Used by BetweenParticipants, ParticipantPending and NoMutationParticipant.
    std::string member_id;
    // Used by ParticipantPending, together with member_id.
    v1::ParticipantRollbackKindV1 participant_kind = v1::ParticipantRollbackKindV1::AbortConflict;
    // Used by SelectedRootMetadataPending.
    v1::RootMetadataRollbackStepV1 root_step = v1::RootMetadataRollbackStepV1::Manifest;
    // Used by RecoveryPending; if unset there, it is hashed as null.
    std::optional<v1::PendingRollbackActionV1> recovery_row;
    friend bool operator==(const RollbackAggregatePosition&, const RollbackAggregatePosition&) = default;
};

// A rollback position with the progress made up to it. Build it through with_projection and treat
// it as fixed afterwards, because the digest is not updated when another field changes.
struct RollbackAggregatePayload {
    RollbackAggregatePosition position;
    // The order is part of both the projection digest and equality, so the same members listed in
    // another order make a different payload.
    std::vector<std::string> completed_participants;
    bool publication_evidence_complete = false;
    std::optional<v1::RootMetadataRollbackStepV1> selected_root_projection;
    base::Sha256Digest projection_sha256{};

    // The payload with `projection_sha256` computed over the other four parts.
    [[nodiscard]] static model::Result<RollbackAggregatePayload> with_projection(
        RollbackAggregatePosition position, std::vector<std::string> completed_participants,
        bool publication_evidence_complete, std::optional<v1::RootMetadataRollbackStepV1> selected_root_projection);
    friend bool operator==(const RollbackAggregatePayload&, const RollbackAggregatePayload&) = default;
};

// Either hash may be absent, and the two are hashed under separate keys, so a manifest hash alone
// does not look like a lock hash alone.
struct RollbackExhaustedPayload {
    std::optional<std::string> selected_root_manifest_sha256;
    std::optional<std::string> selected_root_lock_sha256;
    friend bool operator==(const RollbackExhaustedPayload&, const RollbackExhaustedPayload&) = default;
};

// Which of a participant's drift rows is meant: the row's fields without its message, and the
// count of earlier rows with the same fields.
struct ParticipantDriftIdentity {
    v1::ParticipantDriftKind kind = v1::ParticipantDriftKind::BranchChanged;
    std::optional<std::string> expected_branch;
    std::optional<std::string> live_branch;
    std::optional<std::string> expected_head;
    std::optional<std::string> live_head;
    std::optional<std::string> expected_merge_head;
    std::optional<std::string> live_merge_head;
    // Counts from 0: for three rows with the same fields the identities carry 0, 1 and 2.
    std::uint64_t occurrence = 0;

    [[nodiscard]] static ParticipantDriftIdentity of(const v1::ParticipantDrift& row, std::uint64_t occurrence);
    // The row has this identity's fields; message and occurrence take no part.
    [[nodiscard]] bool matches(const v1::ParticipantDrift& row) const;
    friend bool operator==(const ParticipantDriftIdentity&, const ParticipantDriftIdentity&) = default;
};

// Carries the member, the identity that picks out the row, and the row itself, so the message-free
// identity and the full drift are bound together.
struct ParticipantDriftPayload {
    std::string member_id;
    ParticipantDriftIdentity identity;
    v1::ParticipantDrift drift;
    friend bool operator==(const ParticipantDriftPayload&, const ParticipantDriftPayload&) = default;
};

// The value trees. One overload per payload type; `payload_hash` finds them by overload.
[[nodiscard]] yaml::Value payload_value(const Unit&);
// A pointer converts to bool by a built-in conversion, which overload resolution prefers over
// building a std::string. Calling payload_value with a string literal would thus pick this
// overload and yield true; pass a std::string instead.
[[nodiscard]] yaml::Value payload_value(bool decision);
[[nodiscard]] yaml::Value payload_value(const std::string& member_id);
[[nodiscard]] yaml::Value payload_value(const base::Sha256Digest& digest);
[[nodiscard]] yaml::Value payload_value(V1LifecycleRequest request);
[[nodiscard]] yaml::Value payload_value(const ObservationKind& kind);
[[nodiscard]] yaml::Value payload_value(const ObservationKey& key);
[[nodiscard]] yaml::Value payload_value(PublicationPhysicalAction action);
[[nodiscard]] yaml::Value payload_value(const PhysicalActionKind& kind);
[[nodiscard]] yaml::Value payload_value(const PhysicalActionKey& key);
[[nodiscard]] yaml::Value payload_value(const ExecutionDiagnostic& diagnostic);
[[nodiscard]] yaml::Value payload_value(const ExecutionAttemptPayload& attempt);
[[nodiscard]] yaml::Value payload_value(const ExactObservationKey& key);
[[nodiscard]] yaml::Value payload_value(const PublicationHandoffFact& fact);
[[nodiscard]] yaml::Value payload_value(const ReverseEntryAuthorityPayload& payload);
[[nodiscard]] yaml::Value payload_value(const EntryPayload& payload);
[[nodiscard]] yaml::Value payload_value(const EvidencePayload& payload);
[[nodiscard]] yaml::Value payload_value(const CandidatePayload& payload);
[[nodiscard]] yaml::Value payload_value(const PreservationCursorPosition& position);
[[nodiscard]] yaml::Value payload_value(const PreservationPayload& payload);
[[nodiscard]] yaml::Value payload_value(const PreservationCursorPrefix& prefix);
[[nodiscard]] yaml::Value payload_value(const ParticipantActionPayload& payload);
[[nodiscard]] yaml::Value payload_value(const ParticipantFailurePayload& payload);
[[nodiscard]] yaml::Value payload_value(const RollbackAggregatePosition& position);
[[nodiscard]] yaml::Value payload_value(const RollbackAggregatePayload& payload);
[[nodiscard]] yaml::Value payload_value(const RollbackExhaustedPayload& payload);
[[nodiscard]] yaml::Value payload_value(const ParticipantDriftIdentity& identity);
[[nodiscard]] yaml::Value payload_value(const ParticipantDriftPayload& payload);
[[nodiscard]] yaml::Value payload_value(const v1::OperationDrift& drift);
[[nodiscard]] yaml::Value payload_value(const v1::AcceptedWorkspaceV1& accepted);
[[nodiscard]] yaml::Value payload_value(v1::RecoveryOriginStateV1 origin);
[[nodiscard]] yaml::Value payload_value(const v1::PendingRollbackActionV1& row);
[[nodiscard]] yaml::Value payload_value(const v1::MergeOperationRecordV1& record);

// The payload digest: the domain text, 0x00, the frame of the payload's value tree.
template <typename Payload>
[[nodiscard]] model::Result<base::Sha256Digest> payload_hash(const Payload& payload) {
    // The call depends on Payload, and for types such as bool or std::string argument-dependent
    // lookup does not search this namespace. Their overloads are found because they are declared
    // above this template, so new ones belong there too. A hashing error is returned to the caller
    // unchanged.
    return value_hash(payload_value(payload));
}

}  // namespace qvt::merge::authority
