#pragma once

// What the dispatcher asks to observe, what an observer answers, and the bindings that carry
// both between them: the observation request, the classified fact sealed to it, the physical
// action a not-started fact authorises and the attempt that ran it.

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "merge/authority/bound_value.hpp"
#include "merge/authority/payloads.hpp"
#include "merge/authority/tokens.hpp"

namespace qvt::merge::authority {

// The dispatcher's question, bound under (owner, "observe", "requested").
struct BoundObservationRequest {
    BoundValue<ObservationKey> bound;

    [[nodiscard]] static model::Result<BoundObservationRequest> issue(const StoredV1Record& snapshot,
                                                                      V1LifecycleRequest request,
                                                                      ObservationKind kind);
    [[nodiscard]] const ObservationKey& key() const { return bound.payload(); }
    // The key's request is `request` and the binding still holds for the snapshot.
    [[nodiscard]] bool matches(const StoredV1Record& snapshot, V1LifecycleRequest request) const;
    // The binding still holds for the snapshot, whatever request it serves.
    [[nodiscard]] bool binding_holds(const StoredV1Record& snapshot) const;
};

// One run of a physical action and how it ended, bound under (owner, "execute", "attempted").
struct BoundExecutionAttempt {
    BoundValue<ExecutionAttemptPayload> bound;
    [[nodiscard]] const ExecutionAttemptPayload& attempt() const { return bound.payload(); }
};

// A physical action the resolver authorised, bound under (owner, "execute", "authorized").
struct BoundPhysicalAction {
    BoundValue<PhysicalActionKey> bound;

    [[nodiscard]] static model::Result<BoundPhysicalAction> issue(const StoredV1Record& snapshot,
                                                                  PhysicalActionKey key);
    // The action kind, when the authorisation still holds for the snapshot.
    [[nodiscard]] model::Result<PhysicalActionKind> authorize(const StoredV1Record& snapshot) const;
    // Binds the action with its diagnostic to the snapshot, after the same check.
    [[nodiscard]] static model::Result<BoundExecutionAttempt> record_attempt(BoundPhysicalAction action,
                                                                             const StoredV1Record& snapshot,
                                                                             ExecutionDiagnostic diagnostic);
};

// The entry a participant abandonment goes on with.
struct EntryFact {
    enum class Kind : std::uint8_t { None = 0, Rollback = 1, Preservation = 2 };
    Kind kind = Kind::None;
    std::shared_ptr<const PreparedRollbackEntry> rollback;
    std::shared_ptr<const PreparedPreservationEntry> preservation;
};

struct NotStartedObservation {
    struct Participant {
        std::string member_id;
        v1::PendingMergeAction action;
    };
    struct Publication {
        PublicationActionProof proof;  // ("@publication", "publication_action", the action's phase)
    };
    struct Preservation {
        VerifiedPreservationCursorPrefix prefix;
        v1::PendingPreservationActionV1 row;
    };
    struct Rollback {
        v1::PendingRollbackActionV1 row;
    };
    struct Archive {};
    std::variant<Participant, Publication, Preservation, Rollback, Archive> value;
};

// The physical action a not-started fact names by itself.
[[nodiscard]] PhysicalActionKind physical_action_of(const NotStartedObservation& not_started);

struct ParticipantObservation {
    struct Outcome {
        EntryFact entry;
        VerifiedParticipantOutcome outcome;
    };
    struct Prepared {
        PreparedParticipantAction action;
    };
    struct PreparationFailure {
        PreparedFailureHaltBatch failure;
    };
    std::variant<Outcome, Prepared, PreparationFailure> value;
};

struct PublicationObservation {
    struct RootVerified {};
    std::variant<BoundPublicationDecision, RootVerified, VerifiedResults, PreparedCandidate, PreparedEvidenceIntent,
                 VerifiedEvidenceResult, PreparedPublicationIntent, VerifiedCandidatePublicationCompletion,
                 VerifiedPublicationCompletion, OperationCompletionProof>
        value;
};

// One preservation step; the position of `kind` travels into the reducer's transition.
struct PreservationObservation {
    enum class Kind : std::uint8_t {
        BackupRefIntent = 0,
        BackupRef = 1,
        StashIntent = 2,
        StashPhase = 3,
        StashCompletion = 4,
        RefResetIntent = 5,
        RefResetPhase = 6,
        RefResetCompletion = 7,
        ArtifactNoop = 8,
        ResetNoop = 9,
        RollbackEntry = 10,
    };
    Kind kind = Kind::BackupRefIntent;
    std::shared_ptr<const PreservationStepProof> step;         // every kind but RollbackEntry
    std::shared_ptr<const PreparedRollbackEntry> rollback_entry;  // RollbackEntry

    // The pending row the step leaves, when it carries one.
    [[nodiscard]] const std::optional<v1::PendingPreservationActionV1>* next_pending() const;
};

struct RollbackObservation {
    std::variant<PreparedParticipantRollback, VerifiedParticipantRollback, PreparedEvidenceRollback,
                 VerifiedEvidenceRollbackStep, VerifiedEvidenceRollbackCompletion, PreparedRootMetadataRollback,
                 VerifiedRootMetadataRollbackStep, VerifiedRootMetadataRollbackCompletion, VerifiedNoMutationAbort,
                 VerifiedRollbackExhausted>
        value;
};

struct CompletedObservation {
    struct Archive {};
    std::variant<ParticipantObservation, VerifiedParticipants, PreparedAcceptedWorkspace, PublicationObservation,
                 std::shared_ptr<const PreparedPreservationEntry>, std::shared_ptr<const PreparedRollbackEntry>,
                 PreservationObservation, RollbackObservation, VerifiedRecoveryOrigin, Archive>
        value;
};

// The one classification an observer hands back.
struct ExactObservationFact {
    struct Abandonment {
        EntryFact entry;
        VerifiedParticipantNotStarted not_started;
    };
    struct PreservationDurability {
        PreservationObservation observation;
        VerifiedPreservationCursorPrefix prefix;
        v1::PendingPreservationActionV1 row;
    };
    struct Ambiguous {
        RecoveryEntryProof origin;  // ("@operation", "enter_recovery", "ambiguous")
        // What the observer found and, where it knows them, the commands that put the state back
        // where its step starts; the answer that reports the recovery tells it. Empty when the
        // observer has nothing to add.
        std::string detail;
    };
    struct PreservationAmbiguous {
        RecoveryEntryProof origin;
        VerifiedPreservationCursorPrefix prefix;
    };
    struct Drift {
        BoundOperationDrift drift;
        model::ModelError error;
    };
    std::variant<NotStartedObservation, Abandonment, CompletedObservation, PreservationDurability, Ambiguous,
                 PreservationAmbiguous, Drift>
        value;
};

// An observer's fact sealed to the snapshot it read and the request it answers.
class BoundExactObservation {
public:
    // Refuses a request whose binding no longer holds for the snapshot; the fact is then dropped.
    [[nodiscard]] static model::Result<BoundExactObservation> issue(const StoredV1Record& snapshot,
                                                                    const BoundObservationRequest& request,
                                                                    ExactObservationFact fact);
    // Request, kind (with its member) and owner equal the request's, and the binding holds.
    [[nodiscard]] bool matches(const StoredV1Record& snapshot, const BoundObservationRequest& request) const;
    [[nodiscard]] const ExactObservationKey& key() const { return key_.payload(); }
    [[nodiscard]] const ExactObservationFact& fact() const { return fact_; }
    [[nodiscard]] ExactObservationFact into_fact() && { return std::move(fact_); }

private:
    BoundExactObservation(BoundValue<ExactObservationKey> key, ExactObservationFact fact)
        : key_(std::move(key)), fact_(std::move(fact)) {}

    BoundValue<ExactObservationKey> key_;
    ExactObservationFact fact_;
};

// The physical action a fact concerns, for the classified binding's key.
[[nodiscard]] std::optional<PhysicalActionKind> fact_physical_action(const ExactObservationFact& fact,
                                                                     const ObservationKey& request,
                                                                     const v1::MergeOperationRecordV1& record);

}  // namespace qvt::merge::authority
