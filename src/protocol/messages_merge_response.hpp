/*
 * Defines the data a merge answer is built from, nested from single drift findings up to the whole
 * response. Each struct pairs its members with numbered keys in a `fields` list, and each enum
 * gets a `WireEnum` entry with its name and size. The free functions supply derived values, such
 * as the aggregate status and fixed explanatory texts, for the code that fills the structs.
 * Participant rows and their counters are separate members, so whoever adds a row must also call
 * `add` with its state to keep them in step.
 */
#pragma once

// `MergeResponse`, the one answer of every merge request, and its parts. Only written.

#include "protocol/envelope.hpp"
#include "protocol/errors.hpp"
#include "protocol/events.hpp"
#include "protocol/message.hpp"
#include "protocol/messages_merge_record.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qvt::protocol {

// The numbers of this and the following enums are written out because they belong to the protocol:
// append new values at the end, since renumbering would change the meaning of existing ones.
enum class MergeIntegrationPrediction : std::uint8_t { UpToDate = 0, FastForward = 1, MergeCommit = 2 };
// The protocol order differs from the record's own drift kinds; see
// `participant_drift_kind_from_record`.
enum class MergeParticipantDriftKind : std::uint8_t {
    // Only 0 to 2 agree with the record's numbering. From there on they part: `TargetRefChanged`
    // is 3 here but 5 in the record, and `RepositoryMissing` is 9 here but 13 there.
    BranchChanged = 0,
    HeadAdvanced = 1,
    HeadRewound = 2,
    TargetRefChanged = 3,
    WorktreeModified = 4,
    IndexModified = 5,
    MergeStateMissing = 6,
    MergeHeadChanged = 7,
    NewIntegrationState = 8,
    RepositoryMissing = 9,
    HeadDiverged = 10,
    ObjectMissing = 11,
    ForeignIntegrationState = 12,
    PendingActionAmbiguous = 13,
};
// Findings about the operation as a whole. They travel in `MergeResponse::operation_drift`, while
// findings about one repository sit in that repository's own row.
enum class MergeOperationDriftKind : std::uint8_t {
    BaselineLockChanged = 0,
    BaselineManifestChanged = 1,
    RootCandidateMetadataInvalid = 2,
    RootCandidateStateChanged = 3,
    RecordUnreadable = 4,
};
enum class MergePendingActionKind : std::uint8_t { VerifyUpToDate = 0, FastForward = 1, TrueMerge = 2, ResolveConflict = 3 };
enum class MergePendingActionStatus : std::uint8_t { AtRetryPoint = 0, ExpectedConflict = 1, Completed = 2, Ambiguous = 3 };
enum class MergeCrashRecoveryReason : std::uint8_t { NoDurableIdentity = 0, RemoteFilesystem = 1, VolatileFilesystem = 2 };

// `#Type` turns the argument into text, so the wire name cannot differ from the C++ name. The
// macro ends without a semicolon, which each use supplies, and it must be used inside this
// namespace, where `WireEnum` is specialized.
#define QVT_MERGE_WIRE_ENUM(Type, Count)                \
    template <>                                         \
    struct WireEnum<Type> {                             \
        static constexpr std::string_view name = #Type; \
        static constexpr std::size_t count = Count;     \
    }

QVT_MERGE_WIRE_ENUM(MergeIntegrationPrediction, 3);
// The count is typed by hand and must grow with the enum. The values run without gaps from 0, so
// it is the highest value plus one: `PendingActionAmbiguous` is 13, hence 14.
QVT_MERGE_WIRE_ENUM(MergeParticipantDriftKind, 14);
QVT_MERGE_WIRE_ENUM(MergeOperationDriftKind, 5);
QVT_MERGE_WIRE_ENUM(MergePendingActionKind, 4);
QVT_MERGE_WIRE_ENUM(MergePendingActionStatus, 4);
QVT_MERGE_WIRE_ENUM(MergeCrashRecoveryReason, 3);

#undef QVT_MERGE_WIRE_ENUM

// The protocol kind of a drift kind the merge record stores as `record_value` (0 to 13);
// none for a value outside that range.
[[nodiscard]] std::optional<MergeParticipantDriftKind> participant_drift_kind_from_record(std::int64_t record_value);
// The aggregate status of a response that describes a record in `state` (`Idle`: `Noop`).
[[nodiscard]] AggregateStatus merge_aggregate_status(MergeOperationState state);
// "live repository exactly matches the pending action's retry point", ...; empty for
// `Ambiguous`, whose detail is the reason the observation gives.
[[nodiscard]] std::string_view pending_action_status_detail(MergePendingActionStatus status);
// "no durable filesystem identity", "remote filesystem", "volatile filesystem".
[[nodiscard]] std::string_view crash_recovery_reason_text(MergeCrashRecoveryReason reason);

// A tally of participant rows by state. It starts at zero and `add` only ever raises it, so a
// recount needs a fresh object. A row whose state changes after it was counted leaves the old
// state's counter too high.
struct MergeParticipantCounts {
    std::int64_t total = 0;
    std::int64_t planned = 0;
    std::int64_t up_to_date = 0;
    std::int64_t fast_forwarded = 0;
    std::int64_t merged = 0;
    std::int64_t conflicted = 0;
    std::int64_t failed = 0;
    std::int64_t unattempted = 0;
    std::int64_t continued = 0;
    std::int64_t aborted = 0;
    std::int64_t rolled_back = 0;

    // Stands below the members because the initializer of a static member sees only names declared
    // above it. The same holds for the other `fields` lists. A new member needs its own unused key
    // here, while `operator==` picks it up by itself.
    static constexpr auto fields = fields_list{
        field<1>(&MergeParticipantCounts::total),         field<2>(&MergeParticipantCounts::planned),
        field<3>(&MergeParticipantCounts::up_to_date),    field<4>(&MergeParticipantCounts::fast_forwarded),
        field<5>(&MergeParticipantCounts::merged),        field<6>(&MergeParticipantCounts::conflicted),
        field<7>(&MergeParticipantCounts::failed),        field<8>(&MergeParticipantCounts::unattempted),
        field<9>(&MergeParticipantCounts::continued),     field<10>(&MergeParticipantCounts::aborted),
        field<11>(&MergeParticipantCounts::rolled_back),
    };
    friend bool operator==(const MergeParticipantCounts&, const MergeParticipantCounts&) = default;

    // Counts one more row in `state`.
    void add(MergeParticipantState state);
};

// One difference between what was expected of a repository and what was found, as up to three
// expected/live pairs. The pairs are optional since a kind such as `RepositoryMissing` may have no
// values to compare; `kind` and `message` are always present.
struct MergeParticipantDrift {
    MergeParticipantDriftKind kind = MergeParticipantDriftKind::BranchChanged;
    std::string message;
    std::optional<std::string> expected_branch;
    std::optional<std::string> live_branch;
    std::optional<std::string> expected_head;
    std::optional<std::string> live_head;
    std::optional<std::string> expected_merge_head;
    std::optional<std::string> live_merge_head;

    static constexpr auto fields = fields_list{
        field<1>(&MergeParticipantDrift::kind),            field<2>(&MergeParticipantDrift::message),
        field<3>(&MergeParticipantDrift::expected_branch), field<4>(&MergeParticipantDrift::live_branch),
        field<5>(&MergeParticipantDrift::expected_head),   field<6>(&MergeParticipantDrift::live_head),
        field<7>(&MergeParticipantDrift::expected_merge_head), field<8>(&MergeParticipantDrift::live_merge_head),
    };
    friend bool operator==(const MergeParticipantDrift&, const MergeParticipantDrift&) = default;
};

// Has no expected/live pairs, unlike the participant drift, so the details of the difference have
// to go into `message`.
struct MergeOperationDrift {
    MergeOperationDriftKind kind = MergeOperationDriftKind::BaselineLockChanged;
    std::string message;

    static constexpr auto fields = fields_list{field<1>(&MergeOperationDrift::kind), field<2>(&MergeOperationDrift::message)};
    friend bool operator==(const MergeOperationDrift&, const MergeOperationDrift&) = default;
};

// Pairs the kind of a step with how the live repository compares to it. The two enums are
// independent, and nothing here ties a status to a kind.
struct MergePendingActionSummary {
    MergePendingActionKind kind = MergePendingActionKind::VerifyUpToDate;
    MergePendingActionStatus status = MergePendingActionStatus::AtRetryPoint;
    // `pending_action_status_detail` has a fixed text for three of the four statuses. For
    // `Ambiguous` it returns an empty view, so the text must come from elsewhere.
    std::optional<std::string> detail;

    static constexpr auto fields = fields_list{
        field<1>(&MergePendingActionSummary::kind), field<2>(&MergePendingActionSummary::status),
        field<3>(&MergePendingActionSummary::detail),
    };
    friend bool operator==(const MergePendingActionSummary&, const MergePendingActionSummary&) = default;
};

// One row per repository taking part. The plain strings are always present, if need be empty,
// while the optional members can be left out entirely, so an absent value and an empty one are
// different answers.
struct MergeRepoSummary {
    std::string target_id;
    model::TargetKind target_kind = model::TargetKind::Member;
    std::string path;
    std::string source_ref;
    std::string source_commit;
    std::string target_branch;
    std::string before_commit;
    std::optional<std::string> resulting_commit;
    std::optional<std::string> live_head;
    MergeParticipantState state = MergeParticipantState::Planned;
    std::optional<MergeIntegrationPrediction> prediction;  // dry run only
    // Three answers are possible: absent, false and true. Testing only whether the optional holds
    // a value would take false for true; the same goes for `ready` and `consistent`.
    std::optional<bool> prediction_complete;              // dry run only
    std::vector<std::string> conflict_paths;
    std::optional<bool> ready;       // open-merge status only
    std::optional<bool> consistent;  // open-merge status only
    // A list, because one repository can show several differences at once, such as a changed
    // branch together with a modified index.
    std::vector<MergeParticipantDrift> drift;
    std::optional<QvtError> error;
    std::optional<MergePendingActionSummary> pending_action;  // open-merge status only

    static constexpr auto fields = fields_list{
        field<1>(&MergeRepoSummary::target_id),        field<2>(&MergeRepoSummary::target_kind),
        field<3>(&MergeRepoSummary::path),             field<4>(&MergeRepoSummary::source_ref),
        field<5>(&MergeRepoSummary::source_commit),    field<6>(&MergeRepoSummary::target_branch),
        field<7>(&MergeRepoSummary::before_commit),    field<8>(&MergeRepoSummary::resulting_commit),
        field<9>(&MergeRepoSummary::live_head),        field<10>(&MergeRepoSummary::state),
        field<11>(&MergeRepoSummary::prediction),      field<12>(&MergeRepoSummary::prediction_complete),
        field<13>(&MergeRepoSummary::conflict_paths),  field<14>(&MergeRepoSummary::ready),
        field<15>(&MergeRepoSummary::consistent),      field<16>(&MergeRepoSummary::drift),
        field<17>(&MergeRepoSummary::error),           field<18>(&MergeRepoSummary::pending_action),
    };
    friend bool operator==(const MergeRepoSummary&, const MergeRepoSummary&) = default;
};

// Names where work was kept for one target. The backup pair and the stash pair are separate
// optionals, so a row can carry either, both or neither.
struct MergePreservation {
    std::string target_id;  // "@root" for evidence of the root publication
    std::string path;       // "." for the root publication
    std::optional<std::string> backup_ref;
    std::optional<std::string> backup_commit;
    std::optional<std::string> stash_id;
    std::optional<std::string> stash_object_id;

    static constexpr auto fields = fields_list{
        field<1>(&MergePreservation::target_id),     field<2>(&MergePreservation::path),
        field<3>(&MergePreservation::backup_ref),    field<4>(&MergePreservation::backup_commit),
        field<5>(&MergePreservation::stash_id),      field<6>(&MergePreservation::stash_object_id),
    };
    friend bool operator==(const MergePreservation&, const MergePreservation&) = default;
};

// Keys 2 to 4 are filled only when the volume does not support crash recovery.
struct MergeCrashRecovery {
    // Starts as true, so a default object claims support. Code that reports a volume without it
    // must set this to false as well as fill in the reason.
    bool supported = true;
    std::optional<std::string> detail;
    std::optional<MergeCrashRecoveryReason> reason;
    std::optional<bool> handle_capable;

    static constexpr auto fields = fields_list{
        field<1>(&MergeCrashRecovery::supported), field<2>(&MergeCrashRecovery::detail),
        field<3>(&MergeCrashRecovery::reason),    field<4>(&MergeCrashRecovery::handle_capable),
    };
    friend bool operator==(const MergeCrashRecovery&, const MergeCrashRecovery&) = default;
};

// A default object already describes the idle state: `Idle`, not open, zero counts and empty
// lists. Only the envelope then needs filling, which is what `idle_merge_response` does.
struct MergeResponse {
    static constexpr std::string_view wire_name = "MergeResponse";
    ResponseEnvelope envelope;
    std::optional<std::string> merge_id;
    MergeOperationState state = MergeOperationState::Idle;
    // Held apart from `state` and not derived from it here, so both have to be set together.
    bool open = false;
    MergeParticipantCounts counts;
    std::vector<MergeRepoSummary> participants;
    std::vector<MergeOperationDrift> operation_drift;
    // The two lists above cannot be absent, only empty. Here null and an empty list are distinct,
    // and `operator==` treats them as unequal.
    std::optional<std::vector<MergePreservation>> preservations;  // null when there is no evidence at all
    std::optional<MergePublicationStep> publication_step;
    std::optional<MergeRecordProjection> projection;
    std::optional<MergeCrashRecovery> crash_recovery;

    static constexpr auto fields = fields_list{
        field<1>(&MergeResponse::envelope),         field<2>(&MergeResponse::merge_id),
        field<3>(&MergeResponse::state),            field<4>(&MergeResponse::open),
        field<5>(&MergeResponse::counts),           field<6>(&MergeResponse::participants),
        field<7>(&MergeResponse::operation_drift),  field<8>(&MergeResponse::preservations),
        field<9>(&MergeResponse::publication_step), field<10>(&MergeResponse::projection),
        field<11>(&MergeResponse::crash_recovery),
    };
    friend bool operator==(const MergeResponse&, const MergeResponse&) = default;
};

// The answer when no merge exists: state `Idle`, not open, aggregate `Noop`, every other field
// empty, zero or null. The envelope's metadata is the caller's, with its status replaced.
[[nodiscard]] MergeResponse idle_merge_response(ResponseEnvelope envelope);

}  // namespace qvt::protocol
