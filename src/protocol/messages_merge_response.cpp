/*
 * Turns merge states and stored drift values into what a `MergeResponse` reports, and tallies its
 * participant rows. The drift lookup goes through one table, while the status and text
 * translations are switches that keep no state between calls. Fixed texts come back as views of
 * string literals, which stay valid for the whole run. The answer for no merge takes its aggregate
 * status from the same switch as other states, so the two cannot disagree.
 */
#include "protocol/messages_merge_response.hpp"

#include <array>
#include <utility>

namespace qvt::protocol {
namespace {

// Indexed by the record's drift-kind value.
constexpr std::array<MergeParticipantDriftKind, 14> drift_kind_by_record_value{
    MergeParticipantDriftKind::BranchChanged,           // 0
    MergeParticipantDriftKind::HeadAdvanced,            // 1
    MergeParticipantDriftKind::HeadRewound,             // 2
    MergeParticipantDriftKind::HeadDiverged,            // 3
    MergeParticipantDriftKind::ObjectMissing,           // 4
    MergeParticipantDriftKind::TargetRefChanged,        // 5
    MergeParticipantDriftKind::WorktreeModified,        // 6
    MergeParticipantDriftKind::IndexModified,           // 7
    MergeParticipantDriftKind::MergeStateMissing,       // 8
    MergeParticipantDriftKind::MergeHeadChanged,        // 9
    MergeParticipantDriftKind::NewIntegrationState,     // 10
    MergeParticipantDriftKind::ForeignIntegrationState, // 11
    MergeParticipantDriftKind::PendingActionAmbiguous,  // 12
    MergeParticipantDriftKind::RepositoryMissing,       // 13
};

}  // namespace

// Record value 3 gives `HeadDiverged`, whose protocol number is 10, and record value 5 gives
// `TargetRefChanged`, number 3. Casting the stored number straight to the enum would therefore
// name the wrong kind.
std::optional<MergeParticipantDriftKind> participant_drift_kind_from_record(std::int64_t record_value) {
    // Both limits are tested on the signed number, before the cast: -1 is below the size, yet as a
    // `std::size_t` it would index far past the table.
    if (record_value < 0 || record_value >= static_cast<std::int64_t>(drift_kind_by_record_value.size())) {
        return std::nullopt;
    }
    return drift_kind_by_record_value[static_cast<std::size_t>(record_value)];
}

// Several states share one status: `Halted` and `RecoveryRequired` both give `Failed`, and
// `Aborted` gives the same `Noop` as `Idle`. A reader who must tell them apart needs the
// response's `state`.
AggregateStatus merge_aggregate_status(MergeOperationState state) {
    switch (state) {
        case MergeOperationState::Executing:
        case MergeOperationState::Finalizing:
        case MergeOperationState::Preserving:
        case MergeOperationState::RollingBack:
            return AggregateStatus::Accepted;
        case MergeOperationState::AwaitingResolution:
            return AggregateStatus::Conflicted;
        case MergeOperationState::Halted:
        case MergeOperationState::RecoveryRequired:
            return AggregateStatus::Failed;
        case MergeOperationState::Completed:
            return AggregateStatus::Ok;
        case MergeOperationState::Aborted:
        case MergeOperationState::Idle:
            return AggregateStatus::Noop;
    }
    // Reached only by a value that matches no case, which a cast can produce; it then counts as
    // `Failed`, not as success.
    return AggregateStatus::Failed;
}

std::string_view pending_action_status_detail(MergePendingActionStatus status) {
    switch (status) {
        case MergePendingActionStatus::AtRetryPoint:
            return "live repository exactly matches the pending action's retry point";
        case MergePendingActionStatus::ExpectedConflict:
            return "pending true merge reached its exact expected native conflict";
        case MergePendingActionStatus::Completed:
            return "pending action completed exactly and can be adopted durably";
        case MergePendingActionStatus::Ambiguous:
            return {};
    }
    return {};
}

std::string_view crash_recovery_reason_text(MergeCrashRecoveryReason reason) {
    switch (reason) {
        case MergeCrashRecoveryReason::NoDurableIdentity:
            return "no durable filesystem identity";
        case MergeCrashRecoveryReason::RemoteFilesystem:
            return "remote filesystem";
        case MergeCrashRecoveryReason::VolatileFilesystem:
            return "volatile filesystem";
    }
    return {};
}

void MergeParticipantCounts::add(MergeParticipantState state) {
    // Raised outside the switch, so `total` stays the sum of the ten other counters as long as
    // each state has a case. Rows `Merged`, `Merged`, `Conflicted` give total 3, merged 2,
    // conflicted 1.
    ++total;
    switch (state) {
        case MergeParticipantState::Planned:
            ++planned;
            break;
        case MergeParticipantState::UpToDate:
            ++up_to_date;
            break;
        case MergeParticipantState::FastForwarded:
            ++fast_forwarded;
            break;
        case MergeParticipantState::Merged:
            ++merged;
            break;
        case MergeParticipantState::Conflicted:
            ++conflicted;
            break;
        case MergeParticipantState::Failed:
            ++failed;
            break;
        case MergeParticipantState::Unattempted:
            ++unattempted;
            break;
        case MergeParticipantState::Continued:
            ++continued;
            break;
        case MergeParticipantState::Aborted:
            ++aborted;
            break;
        case MergeParticipantState::RolledBack:
            ++rolled_back;
            break;
    }
}

MergeResponse idle_merge_response(ResponseEnvelope envelope) {
    MergeResponse response;
    response.envelope = std::move(envelope);
    // Must come after the move, which would otherwise put the caller's status back.
    response.envelope.meta.aggregate_status = merge_aggregate_status(MergeOperationState::Idle);
    response.state = MergeOperationState::Idle;
    return response;
}

}  // namespace qvt::protocol
