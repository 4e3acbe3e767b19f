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

// The families the vocabulary holds so far; publication, preservation and rollback journal
// transitions (kind numbers 20-30, 33-50) join with their observers.
struct V1Transition {
    std::variant<OperationTransition, ParticipantTransition, AcceptanceTransition, RecoveryTransition, DriftTransition>
        value;

    // 0-7 operation, 8-18 participant, 19 acceptance, 31-32 recovery, 51-54 drift.
    [[nodiscard]] std::uint8_t kind_number() const;
};

}  // namespace qvt::merge::authority
