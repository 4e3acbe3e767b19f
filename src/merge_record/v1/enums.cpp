/*
 * Gives operation and participant states their display spelling, which matches the enumerator and
 * is separate from the snake_case names that yaml_name takes from EnumNames.
 */
#include "merge_record/v1/enums.hpp"

namespace qvt::merge_record::v1 {

std::string_view display_name(OperationState state) {
    // With no default label, a compiler that checks enum switches can point out a new state that
    // has no case here.
    switch (state) {
        case OperationState::Executing: return "Executing";
        case OperationState::AwaitingResolution: return "AwaitingResolution";
        case OperationState::Halted: return "Halted";
        case OperationState::Finalizing: return "Finalizing";
        case OperationState::Preserving: return "Preserving";
        case OperationState::RollingBack: return "RollingBack";
        case OperationState::Completed: return "Completed";
        case OperationState::Aborted: return "Aborted";
        case OperationState::RecoveryRequired: return "RecoveryRequired";
    }
    // Reached only by a value that is no enumerator, such as 9 cast to OperationState; the result
    // is then an empty view.
    return {};
}

std::string_view display_name(ParticipantState state) {
    switch (state) {
        case ParticipantState::Planned: return "Planned";
        case ParticipantState::UpToDate: return "UpToDate";
        case ParticipantState::FastForwarded: return "FastForwarded";
        case ParticipantState::Merged: return "Merged";
        case ParticipantState::Conflicted: return "Conflicted";
        case ParticipantState::Failed: return "Failed";
        case ParticipantState::Unattempted: return "Unattempted";
        case ParticipantState::Continued: return "Continued";
        case ParticipantState::Aborted: return "Aborted";
        case ParticipantState::RolledBack: return "RolledBack";
    }
    return {};
}

}  // namespace qvt::merge_record::v1
