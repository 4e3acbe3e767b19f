#include "merge/lifecycle/reverse_runtime.hpp"

#include "merge/authority/forward_observer.hpp"
#include "merge/integration/rollback_participant.hpp"
#include "merge/integration/rollback_publication.hpp"
#include "merge/integration/rollback_root_metadata.hpp"
#include "merge/lifecycle/preservation_executor.hpp"
#include "merge/lifecycle/preservation_observer.hpp"
#include "merge/lifecycle/reverse_entry.hpp"
#include "merge/store/archive_observer.hpp"

namespace qvt::merge::lifecycle {
namespace {

namespace au = authority;
namespace v1 = merge_record::v1;
using Kind = au::ObservationKind::Kind;

model::Result<void> execute_rollback(const rollback::RollbackServices& services, const au::StoredV1Record& snapshot,
                                     const v1::PendingRollbackActionV1& row) {
    QVT_TRY(rollback::require_rollback_aggregate(services, snapshot));
    const std::filesystem::path& root = snapshot.canonical_root;
    if (const auto* published = std::get_if<v1::PendingRollbackActionV1::PublicationEvidence>(&row.value)) {
        return integration::evidence::execute_v1_evidence_rollback(*services.fs, *services.git, root, snapshot.record,
                                                                   published->next_step, services.now_ms());
    }
    if (const auto* metadata = std::get_if<v1::PendingRollbackActionV1::SelectedRootMetadata>(&row.value)) {
        return integration::root_metadata::execute_v1_root_metadata_rollback(*services.fs, *services.git, root,
                                                                             snapshot.record, metadata->next_step);
    }
    const auto& participant = std::get<v1::PendingRollbackActionV1::Participant>(row.value);
    const auto found = snapshot.record.participants.find(participant.member_id);
    if (found == snapshot.record.participants.end()) {
        return std::unexpected(model::ModelError(model::ErrorCode::MergeRecordUnreadable,
                                                 "rollback participant '" + participant.member_id + "' is missing"));
    }
    const std::filesystem::path path = QVT_TRY(services.participant_path(root, participant.member_id, found->second));
    return integration::participants::execute_v1_participant_rollback(
        *services.git, path.string(), snapshot.record, participant.member_id, found->second, participant.action,
        services.now_ms());
}

}  // namespace

model::Result<au::BoundExactObservation> ReverseRuntime::observe(const au::StoredV1Record& snapshot,
                                                                 const au::BoundObservationRequest& request) {
    switch (request.key().kind.kind) {
        case Kind::Archive:
            return store::archive_observation::observe(*services_.fs, snapshot, request);
        case Kind::PreservationEntry:
        case Kind::PreservationCursor:
            return preservation::observe(services_, snapshot, request);
        case Kind::ParticipantAction:
            // A preserving abort settles an action in flight in its own lane.
            if (request.key().request == au::V1LifecycleRequest::Preserve) {
                return preservation::observe(services_, snapshot, request);
            }
            break;
        case Kind::Recovery: {
            // A recovery goes back to the lane its merge left: a forward origin is verified as the
            // forward lane would, so that an abort can go on from it.
            const auto& context = snapshot.record.recovery_context;
            if (!context) {
                return std::unexpected(model::ModelError(model::ErrorCode::MergePhaseUnsupported,
                                                         "recovery observation has no recorded origin"));
            }
            if (context->origin_state == v1::RecoveryOriginStateV1::Preserving) {
                return preservation::observe(services_, snapshot, request);
            }
            if (context->origin_state != v1::RecoveryOriginStateV1::RollingBack) {
                return au::forward::observe_forward(*services_.git, *services_.fs, std::nullopt, snapshot, request,
                                                    false, services_.now_ms());
            }
            break;
        }
        default:
            break;
    }
    return rollback::observe(services_, snapshot, request);
}

au::ExecutionDiagnostic ReverseRuntime::execute(const store::V1MutationLease&, const au::StoredV1Record& snapshot,
                                                const au::PhysicalActionKind& action) {
    model::Result<void> done = std::unexpected(reverse_entry::phase_unsupported("this reverse action"));
    if (action.kind == au::PhysicalActionKind::Kind::Rollback && action.rollback) {
        done = execute_rollback(services_, snapshot, *action.rollback);
    } else if (action.kind == au::PhysicalActionKind::Kind::Preservation && action.preservation) {
        done = preservation::execute_preservation(services_, snapshot, *action.preservation);
    }
    if (!done) {
        return au::ExecutionDiagnostic::failed(done.error());
    }
    return au::ExecutionDiagnostic::ok();
}

}  // namespace qvt::merge::lifecycle
