/*
 * Models a transition as a variant of eight families. Six of them hold a second variant, whose
 * index selects a number from the family's `kinds` array; acceptance has a single kind, and
 * preservation keeps an enum step beside its proof. `V1Transition::kind` turns these forms into
 * one `TransitionKind`. Building a transition checks no token, so the consumer has to match the
 * tokens it finds inside. Enumerators, variant alternatives and `kinds` must keep the same order;
 * the asserts compare sizes, so the order is kept by hand.
 */
#pragma once

// The record transitions the resolver hands to the reducer, each with the tokens that authorise
// it. Every kind carries the number records and journals hold for it (`TransitionKind`); a
// family's alternatives are listed in the order of their numbers, and each family's size is held
// by a `static_assert`, so an alternative inserted without its own number fails the build instead
// of renumbering the kinds after it.

#include <array>
#include <cstdint>
#include <memory>
#include <utility>
#include <variant>

#include "merge/authority/tokens.hpp"

namespace qvt::merge::authority {

// The number of every transition kind, as records hold it. A number is never reused or moved.
enum class TransitionKind : std::uint8_t {
    // Operation.
    ResumeExecution = 0,
    // The values are written out so that an inserted enumerator cannot shift the ones after it.
    AwaitResolution = 1,
    HaltExecution = 2,
    EnterFinalizing = 3,
    BeginPreservation = 4,
    BeginRollback = 5,
    PublicationComplete = 6,
    RollbackExhausted = 7,
    // Participant.
    PrepareParticipant = 8,
    RecordOutcome = 9,
    ResumeWithOutcome = 10,
    RollbackWithOutcome = 11,
    PreserveWithOutcome = 12,
    RollbackWithAbandonment = 13,
    PreserveWithAbandonment = 14,
    PreparationFailure = 15,
    OwnedRetryFailure = 16,
    OwnedResolutionFailure = 17,
    RecordNoMutationAbort = 18,
    // Acceptance.
    FreezeAcceptance = 19,
    // Publication.
    ClassifyPublicationRequired = 20,
    ClassifyNoPublication = 21,
    BeginResultValidation = 22,
    ValidatedPublicationRequired = 23,
    ValidatedNoPublication = 24,
    PrepareCandidate = 25,
    BeginEvidence = 26,
    RecordEvidence = 27,
    BeginCandidatePublication = 28,
    CandidatePublished = 29,
    PublicationVerified = 30,
    // Recovery.
    EnterRecovery = 31,
    ResumeRecovery = 32,
    // Preservation: the kinds of `PreservationStep`, from 33 on.
    BeginBackupRef = 33,
    // This block has to stay contiguous and in the order of `PreservationStep`, because
    // `transition_kind_of` adds the step's number to 33 and consults no table.
    FinishBackupRef = 34,
    BeginStash = 35,
    AdvanceStash = 36,
    FinishStash = 37,
    BeginResetAttachedRef = 38,
    AdvanceResetAttachedRef = 39,
    FinishResetAttachedRef = 40,
    RecordArtifactNoop = 41,
    RecordResetNoop = 42,
    // Rollback.
    PrepareParticipantRollback = 43,
    VerifyParticipantRollback = 44,
    PrepareEvidenceRollback = 45,
    VerifyEvidenceRollbackStep = 46,
    VerifyEvidenceRollbackCompletion = 47,
    PrepareRootMetadataRollback = 48,
    VerifyRootMetadataRollbackStep = 49,
    VerifyRootMetadataRollbackCompletion = 50,
    // Drift.
    RecordParticipantDrift = 51,
    ClearParticipantDrift = 52,
    RecordOperationDrift = 53,
    // The numbers 0 to 54 are all taken, so a new kind starts at 55 even if it joins an early
    // family. The `kinds` arrays allow that, since they list numbers and do not compute them.
    ClearOperationDrift = 54,
};

// One step of a preservation owner's journal, numbered as the journal holds it: the positions of
// the preservation observations that carry the steps.
enum class PreservationStep : std::uint8_t {
    // Each value is also an offset into the transition kinds, so moving a step here changes the
    // number its transition gets.
    BeginBackupRef = 0,
    FinishBackupRef = 1,
    BeginStash = 2,
    AdvanceStash = 3,
    FinishStash = 4,
    BeginResetAttachedRef = 5,
    AdvanceResetAttachedRef = 6,
    FinishResetAttachedRef = 7,
    RecordArtifactNoop = 8,
    RecordResetNoop = 9,
};
// A plain number, not derived from the enumerators, so it has to be raised together with them.
inline constexpr std::size_t preservation_step_count = 10;

[[nodiscard]] constexpr TransitionKind transition_kind_of(PreservationStep step) {
    // `AdvanceStash` is 3, giving 33 + 3 = 36, and the last step, 9, gives 42. There is no range
    // check, and a step numbered 10 would give 43, which already belongs to
    // `PrepareParticipantRollback`; the block cannot grow at its end.
    return static_cast<TransitionKind>(std::to_underlying(TransitionKind::BeginBackupRef) + std::to_underlying(step));
}

// The first three alternatives carry no token, so they give a consumer nothing to match; the other
// five each hold one proof or entry.
struct OperationTransition {
    struct ResumeExecution {};
    struct AwaitResolution {};
    struct HaltExecution {};
    struct EnterFinalizing {
        VerifiedParticipants proof;
    };
    struct BeginPreservation {
        // Shared and const: copying the transition copies a pointer and not the entry with its
        // tokens, and the entry cannot be changed through it. It has to be set when the transition
        // is built, as a default one is null.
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
#ifdef QVT_PLANT_EXTRA_ALTERNATIVE
    // Defined only by the build check that shows an alternative inserted without its kind is refused.
    struct Planted {};
#endif
    // `kind()` reads the position, so `RollbackExhausted`, at index 7, takes `kinds[7]`. With the
    // planted alternative the variant has nine members against eight kinds, and the size assert
    // below stops the build.
    std::variant<ResumeExecution, AwaitResolution,
#ifdef QVT_PLANT_EXTRA_ALTERNATIVE
                 Planted,
#endif
                 HaltExecution, EnterFinalizing, BeginPreservation, BeginRollback, PublicationComplete,
                 RollbackExhausted>
        value;

    // The kinds of the alternatives, in their order.
    static constexpr std::array kinds{
        TransitionKind::ResumeExecution,     TransitionKind::AwaitResolution,   TransitionKind::HaltExecution,
        TransitionKind::EnterFinalizing,     TransitionKind::BeginPreservation, TransitionKind::BeginRollback,
        TransitionKind::PublicationComplete, TransitionKind::RollbackExhausted};
};

struct ParticipantTransition {
    struct PrepareParticipant {
        PreparedParticipantAction proof;
    };
    struct RecordOutcome {
        VerifiedParticipantOutcome outcome;
    };
    // Holds the same token type as `RecordOutcome`; the wrapping struct alone tells them apart and
    // decides between numbers 9 and 10.
    struct ResumeWithOutcome {
        VerifiedParticipantOutcome outcome;
    };
    // Carries two independent proofs, one for the participant's outcome and one for the entry.
    // Neither covers the other, so both have to be matched.
    struct RollbackWithOutcome {
        VerifiedParticipantOutcome outcome;
        std::shared_ptr<const PreparedRollbackEntry> entry;
    };
    struct PreserveWithOutcome {
        VerifiedParticipantOutcome outcome;
        std::shared_ptr<const PreparedPreservationEntry> entry;
    };
    // Takes a not-started token in place of an outcome. That is a member token, so it is checked
    // with `matches_member` and the member's identifier, not with free labels.
    struct RollbackWithAbandonment {
        VerifiedParticipantNotStarted not_started;
        std::shared_ptr<const PreparedRollbackEntry> entry;
    };
    struct PreserveWithAbandonment {
        VerifiedParticipantNotStarted not_started;
        std::shared_ptr<const PreparedPreservationEntry> entry;
    };
    // The three failure alternatives share one token type, so the token does not show which
    // failure it is; the chosen alternative does, as 15, 16 or 17.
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
    // The range starts at 8, so `PreserveWithAbandonment`, at index 6, has number 14.
    std::variant<PrepareParticipant, RecordOutcome, ResumeWithOutcome, RollbackWithOutcome, PreserveWithOutcome,
                 RollbackWithAbandonment, PreserveWithAbandonment, PreparationFailure, OwnedRetryFailure,
                 OwnedResolutionFailure, RecordNoMutationAbort>
        value;

    static constexpr std::array kinds{
        TransitionKind::PrepareParticipant,      TransitionKind::RecordOutcome,
        TransitionKind::ResumeWithOutcome,       TransitionKind::RollbackWithOutcome,
        TransitionKind::PreserveWithOutcome,     TransitionKind::RollbackWithAbandonment,
        TransitionKind::PreserveWithAbandonment, TransitionKind::PreparationFailure,
        TransitionKind::OwnedRetryFailure,       TransitionKind::OwnedResolutionFailure,
        TransitionKind::RecordNoMutationAbort};
};

// Has neither a variant nor `kinds`, and `kind()` answers for it by type alone. A second
// acceptance transition would need both, and the special branch in `kind()` would have to go.
struct AcceptanceTransition {
    PreparedAcceptedWorkspace proof;  // FreezeAcceptance
};

// The two proofs have the same payload type but different tags, so a recovery entry proof does not
// compile where a verified origin is expected.
struct RecoveryTransition {
    struct EnterRecovery {
        RecoveryEntryProof proof;
    };
    struct ResumeRecovery {
        VerifiedRecoveryOrigin proof;
    };
    std::variant<EnterRecovery, ResumeRecovery> value;

    static constexpr std::array kinds{TransitionKind::EnterRecovery, TransitionKind::ResumeRecovery};
};

// Recording and clearing use the same token type for a given scope. Only the alternative says
// whether drift is set or removed, so exchanging two neighbours in the variant alone would swap
// their numbers, such as 51 and 52.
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

    static constexpr std::array kinds{TransitionKind::RecordParticipantDrift, TransitionKind::ClearParticipantDrift,
                                      TransitionKind::RecordOperationDrift, TransitionKind::ClearOperationDrift};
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
    // The alternatives follow the kind numbers and not the order of the structs above:
    // `BeginResultValidation` is declared first but stands at index 2, which makes it 20 + 2 = 22.
    std::variant<ClassifyPublicationRequired, ClassifyNoPublication, BeginResultValidation, ValidatedPublicationRequired,
                 ValidatedNoPublication, PrepareCandidate, BeginEvidence, RecordEvidence, BeginCandidatePublication,
                 CandidatePublished, PublicationVerified>
        value;

    static constexpr std::array kinds{
        TransitionKind::ClassifyPublicationRequired, TransitionKind::ClassifyNoPublication,
        TransitionKind::BeginResultValidation,       TransitionKind::ValidatedPublicationRequired,
        TransitionKind::ValidatedNoPublication,      TransitionKind::PrepareCandidate,
        TransitionKind::BeginEvidence,               TransitionKind::RecordEvidence,
        TransitionKind::BeginCandidatePublication,   TransitionKind::CandidatePublished,
        TransitionKind::PublicationVerified};
};

// One step of a preservation owner's journal.
struct PreservationTransition {
    // The default already yields a valid kind, 33, while the default proof is null, so both
    // members have to be set together. `kind()` reads the step alone and does not compare it with
    // the proof.
    PreservationStep step = PreservationStep::BeginBackupRef;
    // One pointer type serves all ten steps because the proof aliases name the same class.
    std::shared_ptr<const PreservationStepProof> proof;
};

// The rollback journal steps, in the order of the rollback observations that carry them.
struct RollbackTransition {
    // The tokens are alternatives themselves, without wrapping structs. This depends on their
    // tags: `PreparedParticipantRollback` and `PreparedEvidenceRollback` share a payload type, and
    // without distinct tags the variant would hold one type twice and could not be built from a
    // token by type.
    std::variant<PreparedParticipantRollback, VerifiedParticipantRollback, PreparedEvidenceRollback,
                 VerifiedEvidenceRollbackStep, VerifiedEvidenceRollbackCompletion, PreparedRootMetadataRollback,
                 VerifiedRootMetadataRollbackStep, VerifiedRootMetadataRollbackCompletion>
        value;

    // `VerifiedEvidenceRollbackStep` is at index 3, so it maps to 43 + 3 = 46.
    static constexpr std::array kinds{
        TransitionKind::PrepareParticipantRollback,  TransitionKind::VerifyParticipantRollback,
        TransitionKind::PrepareEvidenceRollback,     TransitionKind::VerifyEvidenceRollbackStep,
        TransitionKind::VerifyEvidenceRollbackCompletion, TransitionKind::PrepareRootMetadataRollback,
        TransitionKind::VerifyRootMetadataRollbackStep,   TransitionKind::VerifyRootMetadataRollbackCompletion};
};

// A family holds exactly `Size` alternatives and lists one kind for each, in their order: an
// alternative added to a family needs its kind (a new number) added to `kinds` in the same place,
// and the size here raised.
template <class Family, std::size_t Size>
inline constexpr bool family_of_size =
    std::variant_size_v<decltype(Family::value)> == Size && std::tuple_size_v<decltype(Family::kinds)> == Size;

// Both counts are compared with a literal and not just with each other, so removing an alternative
// along with its kind also fails until the size is changed on purpose.
static_assert(family_of_size<OperationTransition, 8>, "an operation transition was added or removed without its kind");
static_assert(family_of_size<ParticipantTransition, 11>, "a participant transition was added or removed without its kind");
static_assert(family_of_size<PublicationTransition, 11>, "a publication transition was added or removed without its kind");
static_assert(family_of_size<RecoveryTransition, 2>, "a recovery transition was added or removed without its kind");
static_assert(family_of_size<RollbackTransition, 8>, "a rollback transition was added or removed without its kind");
// Acceptance and preservation are absent because they have no `value` and `kinds` for
// `family_of_size` to measure.
static_assert(family_of_size<DriftTransition, 4>, "a drift transition was added or removed without its kind");

struct V1Transition {
    // The order of the families does not affect the numbers, as `kind()` selects by type and not
    // by position.
    std::variant<OperationTransition, ParticipantTransition, AcceptanceTransition, PublicationTransition,
                 RecoveryTransition, PreservationTransition, RollbackTransition, DriftTransition>
        value;

    [[nodiscard]] TransitionKind kind() const;
    // The kind as records hold it: 0-7 operation, 8-18 participant, 19 acceptance, 20-30
    // publication, 31-32 recovery, 33-42 preservation, 43-50 rollback, 51-54 drift.
    [[nodiscard]] std::uint8_t kind_number() const { return std::to_underlying(kind()); }
};

// A new family needs more than a higher count: either a `value` and `kinds` that the general
// branch of `kind()` can use, or a branch of its own there.
static_assert(std::variant_size_v<decltype(V1Transition::value)> == 8, "a transition family was added or removed");

// Accepts any alternative of the family by value and moves it on, so its tokens are not copied
// again. `HaltExecution{}` gives a transition of kind 2; a type the variant cannot hold fails to
// compile.
[[nodiscard]] inline V1Transition operation_transition(auto variant) {
    return V1Transition{OperationTransition{std::move(variant)}};
}
// The alternative is chosen by the argument's type, which is why alternatives with equal contents
// still need structs of their own.
[[nodiscard]] inline V1Transition participant_transition(auto variant) {
    return V1Transition{ParticipantTransition{std::move(variant)}};
}

}  // namespace qvt::merge::authority
