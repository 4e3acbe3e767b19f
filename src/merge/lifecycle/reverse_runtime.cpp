#include "merge/lifecycle/reverse_runtime.hpp"

#include <algorithm>

#include "merge/authority/forward_observer.hpp"
#include "merge/integration/finalization_observer.hpp"
#include "merge/integration/preservation_bundle.hpp"
#include "merge/integration/rollback_participant.hpp"
#include "merge/integration/rollback_publication.hpp"
#include "merge/integration/rollback_root_metadata.hpp"
#include "merge/lifecycle/preservation_executor.hpp"
#include "merge/lifecycle/preservation_observer.hpp"
#include "merge/lifecycle/reverse_entry.hpp"
#include "merge/lifecycle/rollback_preflight.hpp"
#include "merge/store/archive_observer.hpp"
#include "merge_record/v1/validate_preservation.hpp"

namespace qvt::merge::lifecycle {
namespace {

namespace au = authority;
namespace v1 = merge_record::v1;
using Kind = au::ObservationKind::Kind;

// Every refusal of the reverse executors: the action never reached a mutation.
model::ModelError route_error(std::string message) {
    return model::ModelError(model::ErrorCode::MergePhaseUnsupported, std::move(message));
}

// The binding checks of the shared action step already keep a stale or foreign row from reaching
// here; the executor still proves on its own that it acts on the record's durable journal under
// the lease it was handed, since it is the last step before the mutation.
model::Result<void> execute_rollback(const rollback::RollbackServices& services, const store::V1MutationLease& lease,
                                     const au::StoredV1Record& snapshot, const au::PhysicalActionKind& action) {
    if (!lease.covers(snapshot) || snapshot.record.state != v1::OperationState::RollingBack) {
        return std::unexpected(route_error("rollback execution is outside its checked lease or durable state"));
    }
    if (action.kind != au::PhysicalActionKind::Kind::Rollback || !action.rollback) {
        return std::unexpected(route_error("rollback executor received another action kind"));
    }
    const v1::PendingRollbackActionV1& row = *action.rollback;
    if (!snapshot.record.pending_rollback || !(*snapshot.record.pending_rollback == row)) {
        return std::unexpected(route_error("rollback executor action does not match the persisted journal"));
    }
    QVT_TRY(rollback::require_rollback_aggregate(services, snapshot));
    const std::filesystem::path& root = snapshot.canonical_root;
    if (const auto* published = std::get_if<v1::PendingRollbackActionV1::PublicationEvidence>(&row.value)) {
        return integration::evidence::execute_v1_evidence_rollback(*services.fs, *services.git, *services.work,
                                                                   *services.preservation, root, snapshot.record,
                                                                   published->next_step, services.now_ms());
    }
    if (const auto* metadata = std::get_if<v1::PendingRollbackActionV1::SelectedRootMetadata>(&row.value)) {
        return integration::root_metadata::execute_v1_root_metadata_rollback(*services.fs, *services.git, root,
                                                                             snapshot.record, metadata->next_step,
                                                                             services.root_result_texts.get());
    }
    const auto& participant = std::get<v1::PendingRollbackActionV1::Participant>(row.value);
    const auto found = snapshot.record.participants.find(participant.member_id);
    if (found == snapshot.record.participants.end()) {
        return std::unexpected(route_error("rollback participant is missing from the checked record"));
    }
    const std::filesystem::path path = QVT_TRY(services.participant_path(root, participant.member_id, found->second));
    return integration::participants::execute_v1_participant_rollback(
        *services.git, *services.execution, path.string(), snapshot.record, participant.member_id, found->second,
        participant.action, services.now_ms());
}

model::Result<std::optional<preservation::CheckoutLeft>> execute_reverse(const rollback::RollbackServices& services,
                                                                        const store::V1MutationLease& lease,
                                                                        const au::StoredV1Record& snapshot,
                                                                        const au::PhysicalActionKind& action) {
    if (!lease.covers(snapshot)) {
        return std::unexpected(route_error("reverse action is outside the retained mutation lease"));
    }
    switch (action.kind) {
        case au::PhysicalActionKind::Kind::Rollback:
            QVT_TRY(execute_rollback(services, lease, snapshot, action));
            return std::nullopt;
        case au::PhysicalActionKind::Kind::Preservation:
            if (!action.preservation) {
                return std::unexpected(route_error("preservation executor received another action kind"));
            }
            return preservation::execute_preservation(services, snapshot, *action.preservation);
        case au::PhysicalActionKind::Kind::Participant:
        case au::PhysicalActionKind::Kind::Publication:
        case au::PhysicalActionKind::Kind::Archive:
            break;
    }
    return std::unexpected(route_error("reverse runtime received a forward or archive physical action"));
}

}  // namespace

model::Result<void> ReverseRuntime::enter(const au::StoredV1Record& snapshot, au::V1LifecycleRequest request) {
    // A run reads afresh what an earlier run under another lease read.
    services_.owner_reads->forget();
    services_.found_since_action->clear();
    if (request != au::V1LifecycleRequest::Abort && request != au::V1LifecycleRequest::Preserve) {
        return {};
    }
    auto lineage = rollback::validate_v1_participant_lineage(services_, snapshot.canonical_root, snapshot.record);
    if (!lineage) {
        return std::unexpected(
            rollback::aborts_worded(*services_.fs, snapshot.canonical_root, std::move(lineage).error()));
    }
    // A rollback under way has passed its entry's preflight in an earlier command; what this one
    // cannot read on this volume is refused before its first step is recorded.
    if (snapshot.record.state == v1::OperationState::RollingBack) {
        QVT_TRY(rollback::preflight_resumed_root_artifacts(services_, snapshot.canonical_root, snapshot.record));
    }
    return lineage;
}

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
            if (context->origin_state == v1::RecoveryOriginStateV1::Finalizing) {
                // Proved as the forward lane proves it, by the observer of finalization: once the
                // root stands exactly where the publication was, the abort takes it back from there.
                return integration::finalization::observe_finalization_recovery(*services_.git, *services_.fs,
                                                                                snapshot, request);
            }
            if (context->origin_state != v1::RecoveryOriginStateV1::RollingBack) {
                auto verified = au::forward::observe_forward(*services_.git, *services_.fs, std::nullopt, snapshot,
                                                             request, false, services_.now_ms());
                // Resumed, an action-free merge goes straight into the rollback entry: what that
                // entry would refuse is refused here, before the resumption is written.
                const bool action_free = std::ranges::none_of(snapshot.record.participants, [](const auto& entry) {
                    return entry.second.pending_action.has_value();
                });
                if (verified && request.key().request == au::V1LifecycleRequest::Abort && action_free) {
                    QVT_TRY(rollback::preflight_resumed_rollback(services_, snapshot));
                }
                return verified;
            }
            break;
        }
        default:
            break;
    }
    return rollback::observe(services_, snapshot, request);
}

au::ExecutionDiagnostic ReverseRuntime::execute(const store::V1MutationLease& lease, const au::StoredV1Record& snapshot,
                                                const au::PhysicalActionKind& action) {
    // The executor reads the owners afresh right before it changes one, and whatever it changed,
    // done or failed half way, is read again after; the last proof of the rollback reads again
    // every member found rolled back before it. The stash bundle is written under the root's
    // `.qvt/stash` and changes no other repository.
    const auto* row = action.kind == au::PhysicalActionKind::Kind::Preservation && action.preservation
                          ? &*action.preservation
                          : nullptr;
    const auto* stash = row != nullptr ? std::get_if<v1::PendingPreservationActionV1::Stash>(&row->value) : nullptr;
    const auto forget = [&] {
        services_.found_since_action->clear();
        if (stash != nullptr && stash->phase == v1::PreservationStashPhaseV1::WriteBundle) {
            services_.owner_reads->forget_holding(
                snapshot.canonical_root /
                integration::checked_bundle::bundle_relative(v1::expected_stash_id(snapshot.record)));
        } else {
            services_.owner_reads->forget();
        }
    };
    forget();
    auto done = execute_reverse(services_, lease, snapshot, action);
    forget();
    if (!done) {
        return au::ExecutionDiagnostic::failed(done.error());
    }
    // A native stash's own exact check read the checkout it left right after it wrote; until the
    // next action only the record is rewritten, beside the repository and not in it, so the steps
    // read next take that reading instead of capturing the checkout a second time.
    if (*done) {
        services_.owner_reads->keep_image((*done)->repository_path, (*done)->image);
    }
    return au::ExecutionDiagnostic::ok();
}

}  // namespace qvt::merge::lifecycle
