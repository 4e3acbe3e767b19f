#pragma once

// The record transitions the resolver hands to the reducer, each with the tokens that authorise
// it. A transition's kind number is its family's first number plus its position in the family.

#include <cstdint>
#include <memory>
#include <variant>

#include "merge/authority/tokens.hpp"

namespace qvt::merge::authority {

struct OperationTransition {
    struct ResumeExecution {};
    struct AwaitResolution {};
    struct HaltExecution {};
    struct EnterFinalizing {
        VerifiedParticipants proof;
    };
    struct BeginPreservation {
        std::shared_ptr<const PreparedPreservationEntry> entry;
    };
    struct BeginRollback {
        std::shared_ptr<const PreparedRollbackEntry> entry;
    };
    struct PublicationComplete {
        OperationCompletionProof proof;
    };
    struct RollbackExhausted {
        VerifiedRollbackExhausted proof;
    };
    std::variant<ResumeExecution, AwaitResolution, HaltExecution, EnterFinalizing, BeginPreservation, BeginRollback,
                 PublicationComplete, RollbackExhausted>
        value;
};

struct ParticipantTransition {
    struct PrepareParticipant {
        PreparedParticipantAction proof;
    };
    struct RecordOutcome {
        VerifiedParticipantOutcome outcome;
    };
    struct ResumeWithOutcome {
        VerifiedParticipantOutcome outcome;
    };
    struct RollbackWithOutcome {
        VerifiedParticipantOutcome outcome;
        std::shared_ptr<const PreparedRollbackEntry> entry;
    };
    struct PreserveWithOutcome {
        VerifiedParticipantOutcome outcome;
        std::shared_ptr<const PreparedPreservationEntry> entry;
    };
    struct RollbackWithAbandonment {
        VerifiedParticipantNotStarted not_started;
        std::shared_ptr<const PreparedRollbackEntry> entry;
    };
    struct PreserveWithAbandonment {
        VerifiedParticipantNotStarted not_started;
        std::shared_ptr<const PreparedPreservationEntry> entry;
    };
    struct PreparationFailure {
        PreparedFailureHaltBatch failure;
    };
    struct OwnedRetryFailure {
        PreparedFailureHaltBatch failure;
    };
    struct OwnedResolutionFailure {
        PreparedFailureHaltBatch failure;
    };
    struct RecordNoMutationAbort {
        VerifiedNoMutationAbort proof;
    };
    std::variant<PrepareParticipant, RecordOutcome, ResumeWithOutcome, RollbackWithOutcome, PreserveWithOutcome,
                 RollbackWithAbandonment, PreserveWithAbandonment, PreparationFailure, OwnedRetryFailure,
                 OwnedResolutionFailure, RecordNoMutationAbort>
        value;
};

struct AcceptanceTransition {
    PreparedAcceptedWorkspace proof;  // FreezeAcceptance
};

struct RecoveryTransition {
    struct EnterRecovery {
        RecoveryEntryProof proof;
    };
    struct ResumeRecovery {
        VerifiedRecoveryOrigin proof;
    };
    std::variant<EnterRecovery, ResumeRecovery> value;
};

struct DriftTransition {
    struct RecordParticipantDrift {
        BoundParticipantDrift proof;
    };
    struct ClearParticipantDrift {
        BoundParticipantDrift proof;
    };
    struct RecordOperationDrift {
        BoundOperationDrift proof;
    };
    struct ClearOperationDrift {
        BoundOperationDrift proof;
    };
    std::variant<RecordParticipantDrift, ClearParticipantDrift, RecordOperationDrift, ClearOperationDrift> value;
};

struct PublicationTransition {
    struct BeginResultValidation {};
    struct ClassifyPublicationRequired {
        BoundPublicationDecision proof;
    };
    struct ClassifyNoPublication {
        BoundPublicationDecision proof;
    };
    struct ValidatedPublicationRequired {
        VerifiedResults proof;
    };
    struct ValidatedNoPublication {
        VerifiedResults proof;
    };
    struct PrepareCandidate {
        PreparedCandidate proof;
    };
    struct BeginEvidence {
        PreparedEvidenceIntent proof;
    };
    struct RecordEvidence {
        VerifiedEvidenceResult proof;
    };
    struct BeginCandidatePublication {
        PreparedPublicationIntent proof;
    };
    struct CandidatePublished {
        VerifiedCandidatePublicationCompletion proof;
    };
    struct PublicationVerified {
        VerifiedPublicationCompletion proof;
    };
    std::variant<ClassifyPublicationRequired, ClassifyNoPublication, BeginResultValidation, ValidatedPublicationRequired,
                 ValidatedNoPublication, PrepareCandidate, BeginEvidence, RecordEvidence, BeginCandidatePublication,
                 CandidatePublished, PublicationVerified>
        value;
};

// One step of a preservation owner's journal: `BeginBackupRef` (0) to `RecordResetNoop` (9), the
// positions of the preservation observations that carry them.
struct PreservationTransition {
    std::uint8_t step = 0;
    std::shared_ptr<const PreservationStepProof> proof;
};

// The rollback journal steps, in the order of the rollback observations that carry them.
struct RollbackTransition {
    std::variant<PreparedParticipantRollback, VerifiedParticipantRollback, PreparedEvidenceRollback,
                 VerifiedEvidenceRollbackStep, VerifiedEvidenceRollbackCompletion, PreparedRootMetadataRollback,
                 VerifiedRootMetadataRollbackStep, VerifiedRootMetadataRollbackCompletion>
        value;
};

struct V1Transition {
    std::variant<OperationTransition, ParticipantTransition, AcceptanceTransition, PublicationTransition,
                 RecoveryTransition, PreservationTransition, RollbackTransition, DriftTransition>
        value;

    // 0-7 operation, 8-18 participant, 19 acceptance, 20-30 publication, 31-32 recovery, 33-42
    // preservation, 43-50 rollback, 51-54 drift.
    [[nodiscard]] std::uint8_t kind_number() const;
};

[[nodiscard]] inline V1Transition operation_transition(auto variant) {
    return V1Transition{OperationTransition{std::move(variant)}};
}
[[nodiscard]] inline V1Transition participant_transition(auto variant) {
    return V1Transition{ParticipantTransition{std::move(variant)}};
}

}  // namespace qvt::merge::authority
