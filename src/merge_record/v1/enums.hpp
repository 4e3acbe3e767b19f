/*
 * Ties each enumeration to one table of written names, which serves both directions. Writing uses
 * the enumerator's value as an index into EnumNames; reading finds the string's index in the same
 * table and casts it back. This holds only while enumerators count up from 0 without gaps, in the
 * order of their names, so adding or moving an enumerator needs the same change in its list.
 */
#pragma once

// The enumerations of the v1 merge record. Each is written as its name, a plain YAML string,
// and read back from exactly that string; the position (the enumerator's value) is its
// identity wherever a number stands for it. The protocol numbers some of them differently: see
// wire_kinds.hpp.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "yaml/value_reader.hpp"
#include "yaml/value.hpp"

namespace qvt::merge_record::v1 {

// A state inserted among the first six would part them from RecoveryOriginStateV1, which repeats
// their numbers and names. Add new states after RecoveryRequired to leave the existing numbers
// alone.
enum class OperationState : std::uint8_t {
    Executing = 0,
    AwaitingResolution = 1,
    Halted = 2,
    Finalizing = 3,
    Preserving = 4,
    RollingBack = 5,
    Completed = 6,
    Aborted = 7,
    RecoveryRequired = 8,
};

// Aborted is 8 here and 7 in OperationState, though both are written "aborted". A number or a name
// has meaning only together with its enumeration.
enum class ParticipantState : std::uint8_t {
    Planned = 0,
    UpToDate = 1,
    FastForwarded = 2,
    Merged = 3,
    Conflicted = 4,
    Failed = 5,
    Unattempted = 6,
    Continued = 7,
    Aborted = 8,
    RolledBack = 9,
};

enum class PublicationStep : std::uint8_t {
    NotStarted = 0,
    ValidatingResults = 1,
    PreparingCandidate = 2,
    CommittingEvidence = 3,
    PublishingCandidate = 4,
    VerifyingPublication = 5,
    Complete = 6,
};

enum class MergeExecutionMode : std::uint8_t { Normal = 0, FfOnly = 1, NoFf = 2 };

enum class MergeTargetKind : std::uint8_t { Member = 0, Root = 1 };

// BranchChanged, the zero value, is also the initial kind of a ParticipantDrift, so a row built in
// code shows it until a kind is set.
enum class ParticipantDriftKind : std::uint8_t {
    BranchChanged = 0,
    HeadAdvanced = 1,
    HeadRewound = 2,
    HeadDiverged = 3,
    ObjectMissing = 4,
    TargetRefChanged = 5,
    WorktreeModified = 6,
    IndexModified = 7,
    MergeStateMissing = 8,
    MergeHeadChanged = 9,
    NewIntegrationState = 10,
    ForeignIntegrationState = 11,
    PendingActionAmbiguous = 12,
    RepositoryMissing = 13,
};

enum class OperationDriftKind : std::uint8_t {
    BaselineLockChanged = 0,
    BaselineManifestChanged = 1,
    RootCandidateMetadataInvalid = 2,
    RootCandidateStateChanged = 3,
    RecordUnreadable = 4,
};

enum class PendingMergeActionKind : std::uint8_t { VerifyUpToDate = 0, FastForward = 1, TrueMerge = 2, ResolveConflict = 3 };

// Shares the name "fast_forward" with PendingMergeActionKind. The two cannot be confused on
// reading, because read_enum searches only the list of the type asked for.
enum class PendingMergeExpectedResult : std::uint8_t { Unchanged = 0, FastForward = 1, ExpectedConflict = 2, Commit = 3 };

enum class GitObjectAlgorithmV1 : std::uint8_t { Sha1 = 0, Sha256 = 1 };

enum class PublicationPrefixV1 : std::uint8_t { Baseline = 0, Marker = 1, Lock = 2, Boundary = 3 };

enum class PublicationIndexFormV1 : std::uint8_t { Pre = 0, Staged = 1 };

// The restore phases do not mirror the normalize ones: normalizing is numbered parent, marker,
// lock, index, while restoring is numbered index, lock, parent, marker.
enum class PreservationStashPhaseV1 : std::uint8_t {
    NormalizeParent = 0,
    NormalizeMarker = 1,
    NormalizeLock = 2,
    NormalizeIndex = 3,
    CreateStash = 4,
    RestoreIndex = 5,
    RestoreLock = 6,
    RestoreParent = 7,
    RestoreMarker = 8,
    WriteBundle = 9,
    Complete = 10,
};

// Values 5 to 8 name the same restore phases as in PreservationStashPhaseV1, but 9 is Complete
// here and WriteBundle there, so a bare number must not be carried from one to the other.
enum class PreservationRefResetPhaseV1 : std::uint8_t {
    PrepareParent = 0,
    PrepareMarker = 1,
    PrepareLock = 2,
    PrepareIndex = 3,
    ResetRef = 4,
    RestoreIndex = 5,
    RestoreLock = 6,
    RestoreParent = 7,
    RestoreMarker = 8,
    Complete = 9,
};

enum class ParticipantRollbackKindV1 : std::uint8_t { AbortConflict = 0, ResetIntegrated = 1 };

// Boundary, Lock and Marker are numbered in the reverse of their order in PublicationPrefixV1.
enum class EvidenceRollbackStepV1 : std::uint8_t {
    EvidenceCommit = 0,
    Boundary = 1,
    Lock = 2,
    Marker = 3,
    Index = 4,
    Complete = 5,
};

enum class RootMetadataRollbackStepV1 : std::uint8_t { Manifest = 0, Lock = 1, Complete = 2 };

// The operation states a recovery can start from: the first six of `OperationState`.
enum class RecoveryOriginStateV1 : std::uint8_t {
    // Values 0 to 5 must equal those of OperationState, so that a number means the same state in
    // both. Completed, Aborted and RecoveryRequired have no counterpart here.
    Executing = 0,
    AwaitingResolution = 1,
    Halted = 2,
    Finalizing = 3,
    Preserving = 4,
    RollingBack = 5,
};

// The written names of each enumeration, in declaration order.
template <typename E>
struct EnumNames;

// The braced list contains commas, which the preprocessor takes as argument separators, so the
// macro is variadic and __VA_ARGS__ puts the list together again. std::to_array takes the array's
// length from the list, so each list must hold exactly one name per enumerator.
#define QVT_V1_ENUM_NAMES(Type, ...)                                               \
    template <>                                                                    \
    struct EnumNames<Type> {                                                       \
        static constexpr auto names = std::to_array<std::string_view>(__VA_ARGS__); \
    }

// These strings are what a stored record contains. Changing one makes read_enum refuse records
// written with the old spelling, while renaming only the C++ enumerator leaves the stored form as
// it was.
QVT_V1_ENUM_NAMES(OperationState, {"executing", "awaiting_resolution", "halted", "finalizing", "preserving",
                                   "rolling_back", "completed", "aborted", "recovery_required"});
QVT_V1_ENUM_NAMES(ParticipantState, {"planned", "up_to_date", "fast_forwarded", "merged", "conflicted", "failed",
                                     "unattempted", "continued", "aborted", "rolled_back"});
QVT_V1_ENUM_NAMES(PublicationStep, {"not_started", "validating_results", "preparing_candidate", "committing_evidence",
                                    "publishing_candidate", "verifying_publication", "complete"});
QVT_V1_ENUM_NAMES(MergeExecutionMode, {"normal", "ff_only", "no_ff"});
QVT_V1_ENUM_NAMES(MergeTargetKind, {"member", "root"});
QVT_V1_ENUM_NAMES(ParticipantDriftKind,
                  {"branch_changed", "head_advanced", "head_rewound", "head_diverged", "object_missing",
                   "target_ref_changed", "worktree_modified", "index_modified", "merge_state_missing",
                   "merge_head_changed", "new_integration_state", "foreign_integration_state",
                   "pending_action_ambiguous", "repository_missing"});
QVT_V1_ENUM_NAMES(OperationDriftKind, {"baseline_lock_changed", "baseline_manifest_changed",
                                       "root_candidate_metadata_invalid", "root_candidate_state_changed",
                                       "record_unreadable"});
QVT_V1_ENUM_NAMES(PendingMergeActionKind, {"verify_up_to_date", "fast_forward", "true_merge", "resolve_conflict"});
QVT_V1_ENUM_NAMES(PendingMergeExpectedResult, {"unchanged", "fast_forward", "expected_conflict", "commit"});
QVT_V1_ENUM_NAMES(GitObjectAlgorithmV1, {"sha1", "sha256"});
QVT_V1_ENUM_NAMES(PublicationPrefixV1, {"baseline", "marker", "lock", "boundary"});
QVT_V1_ENUM_NAMES(PublicationIndexFormV1, {"pre", "staged"});
// The eleven names follow values 0 to 10; "create_stash" at index 4 is the turning point between
// normalizing and restoring.
QVT_V1_ENUM_NAMES(PreservationStashPhaseV1,
                  {"normalize_parent", "normalize_marker", "normalize_lock", "normalize_index", "create_stash",
                   "restore_index", "restore_lock", "restore_parent", "restore_marker", "write_bundle", "complete"});
QVT_V1_ENUM_NAMES(PreservationRefResetPhaseV1,
                  {"prepare_parent", "prepare_marker", "prepare_lock", "prepare_index", "reset_ref", "restore_index",
                   "restore_lock", "restore_parent", "restore_marker", "complete"});
QVT_V1_ENUM_NAMES(ParticipantRollbackKindV1, {"abort_conflict", "reset_integrated"});
QVT_V1_ENUM_NAMES(EvidenceRollbackStepV1, {"evidence_commit", "boundary", "lock", "marker", "index", "complete"});
QVT_V1_ENUM_NAMES(RootMetadataRollbackStepV1, {"manifest", "lock", "complete"});
QVT_V1_ENUM_NAMES(RecoveryOriginStateV1,
                  {"executing", "awaiting_resolution", "halted", "finalizing", "preserving", "rolling_back"});

#undef QVT_V1_ENUM_NAMES

// The value is used as an index without a range check, so it must be a declared enumerator.
// ParticipantState::Merged is 3 and gives names[3], "merged". The view points into a static array
// and stays valid for the whole run.
template <typename E>
[[nodiscard]] constexpr std::string_view yaml_name(E value) {
    return EnumNames<E>::names[static_cast<std::size_t>(value)];
}

// Inverse of read_enum: MergeExecutionMode::FfOnly is written as "ff_only", which reads back as
// index 1 and so as FfOnly again.
template <typename E>
[[nodiscard]] yaml::Value write_enum(E value) {
    return yaml::Value::of_string(std::string(yaml_name(value)));
}

// The value named by `found`; a name outside the list is an unknown variant listing them all.
template <typename E>
[[nodiscard]] yaml::ReadResult<E> read_enum(const yaml::Value& found) {
    // The search yields a position in the list, not an enumerator. A failure is passed on
    // unchanged, so the caller sees the YAML reader's own error.
    auto index = yaml::read_name(found, EnumNames<E>::names);
    if (!index) {
        return std::unexpected(std::move(index).error());
    }
    // The cast needs no check of its own, because the index came from the list whose order the
    // enumerators follow.
    return static_cast<E>(*index);
}

// "Executing", "AwaitingResolution", …; "Planned", "RolledBack", ….
[[nodiscard]] std::string_view display_name(OperationState state);
[[nodiscard]] std::string_view display_name(ParticipantState state);

}  // namespace qvt::merge_record::v1
