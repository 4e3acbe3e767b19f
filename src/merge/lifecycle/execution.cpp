/*
 * Takes one authorised action from permission to recorded attempt. The kind returned by authorize
 * steers the rest: an archive ends early with an empty attempt, while other kinds go to the
 * executor and leave a diagnostic. The bound action is consumed when the attempt is recorded, so
 * one call covers one execution.
 */
#include "merge/lifecycle/execution.hpp"

#include <utility>
#include <variant>

namespace qvt::merge::lifecycle::execution {

using authority::PhysicalActionKind;

std::optional<std::string> owning_member(const PhysicalActionKind& action) {
    switch (action.kind) {
        case PhysicalActionKind::Kind::Participant:
            return action.member_id;
        case PhysicalActionKind::Kind::Preservation: {
            if (!action.preservation) {
                return std::nullopt;
            }
            // The lambda spells out its reference return type; a deduced one would copy the owner
            // and leave this reference dangling.
            const merge_record::v1::PreservationOwnerV1& owner =
                std::visit([](const auto& row) -> const merge_record::v1::PreservationOwnerV1& { return row.owner; },
                           action.preservation->value);
            if (const auto* participant = std::get_if<merge_record::v1::PreservationOwnerV1::Participant>(&owner.value)) {
                return participant->member_id;
            }
            return std::nullopt;
        }
        case PhysicalActionKind::Kind::Rollback: {
            if (!action.rollback) {
                return std::nullopt;
            }
            if (const auto* participant =
                    std::get_if<merge_record::v1::PendingRollbackActionV1::Participant>(&action.rollback->value)) {
                return participant->member_id;
            }
            return std::nullopt;
        }
        case PhysicalActionKind::Kind::Publication:
        case PhysicalActionKind::Kind::Archive:
            break;
    }
    return std::nullopt;
}

model::Result<V1ActionResult> execute_owned(const store::V1MutationLease& lease, const store::CheckedV1Store& records,
                                            const authority::StoredV1Record& snapshot,
                                            authority::BoundPhysicalAction action,
                                            authority::V1Invocation& invocation, PhysicalExecutor& executor,
                                            LifecycleEvents& events) {
    // Both checks come before any event or mutation, so a refusal here returns with nothing
    // announced or executed.
    PhysicalActionKind kind = QVT_TRY(action.authorize(snapshot));
    QVT_TRY(invocation.before_execute(kind));
    if (kind.kind == PhysicalActionKind::Kind::Archive) {
        QVT_TRY(records.archive(lease, snapshot));
        events.archived(snapshot.record.merge_id);
        return V1ActionResult{std::nullopt};
    }
    // An action without an owning member, such as a publication, still runs but raises no
    // before_action event.
    if (const std::optional<std::string> member = owning_member(kind)) {
        events.before_action(snapshot.record, *member);
    }
    authority::ExecutionDiagnostic diagnostic = executor.execute(lease, snapshot, kind);
    // The diagnostic is read here before it is moved into the invocation below. If binding the
    // attempt fails, the function returns and the invocation does not record the execution.
    authority::BoundExecutionAttempt attempt =
        QVT_TRY(authority::BoundPhysicalAction::record_attempt(std::move(action), snapshot, diagnostic));
    invocation.record_execution(std::move(kind), std::move(diagnostic));
    return V1ActionResult{std::move(attempt)};
}

}  // namespace qvt::merge::lifecycle::execution
