/*
 * Takes the workspace mutator lock on the canonical root and, depending on the entry point,
 * prepares what the merge will need under it. The other acquisitions go through `acquire_in` and
 * add their own step while the lock is held. If that step fails, the local lease is destroyed on
 * return and the lock goes with it, so a caller never receives a half-prepared lease.
 */
#include "merge/store/lease.hpp"

#include "checked/artifact.hpp"
#include "checked/control/merge_start.hpp"
#include "checked/crash_recovery.hpp"
#include "checked/provider/owner.hpp"

namespace qvt::merge::store {

// The witness points into the held lock, so it must not be used after this lease is gone.
checked::provider::CatalogLeaseTargetWitnessV1 V1MutationLease::catalog_witness() const {
    return checked::provider::CatalogLeaseTargetWitnessV1{&lock_->lease(), services_.repository};
}

model::Result<V1MutationLease> V1MutationLease::acquire_in(const LeaseServices& services,
                                                           const std::filesystem::path& root) {
    if (!services.file_system || !services.repository) {
        return model::fail(model::ErrorCode::InternalError, "merge mutation lease needs a filesystem and Git ports");
    }
    // The lock is taken on the resolved path, so a workspace reached through a symbolic link and
    // by its real path contends for the same lock.
    auto canonical = services.file_system->canonical_path(root);
    if (!canonical) {
        return std::unexpected(filesystem::io_error(canonical.error()));
    }
    auto lock = QVT_TRY(runtime::WorkspaceMutatorLock::acquire_in(services.file_system, services.repository_locator(), *canonical));
    return V1MutationLease(std::make_unique<runtime::WorkspaceMutatorLock>(std::move(lock)), std::move(*canonical),
                           services);
}

model::Result<V1MutationLease> V1MutationLease::acquire_activated_in(const LeaseServices& services,
                                                                     const std::filesystem::path& root) {
    V1MutationLease lease = QVT_TRY(acquire_in(services, root));
    // The retained catalog handles go at once; only the lease stays.
    auto owner = checked::provider::CatalogOwnerV1::recover_or_create(lease.catalog_witness());
    // The catalog's own error is rendered into the model's error type, and returning here gives up
    // the lock.
    if (!owner) {
        return std::unexpected(checked::render_catalog_refusal("merge artifact catalog", owner.error()));
    }
    return lease;
}

model::Result<V1MutationLease> V1MutationLease::acquire_for_merge_start_in(const LeaseServices& services,
                                                                           const std::filesystem::path& root,
                                                                           std::string_view workspace_id) {
    V1MutationLease lease = QVT_TRY(acquire_in(services, root));
    QVT_TRY(lease.prepare_merge_start_parents(workspace_id));
    return lease;
}

model::Result<V1MutationLease> V1MutationLease::acquire_for_merge_start_uncatalogued_in(
    const LeaseServices& services, const std::filesystem::path& root) {
    V1MutationLease lease = QVT_TRY(acquire_in(services, root));
    QVT_TRY(lease.prepare_merge_start_parents_uncatalogued());
    return lease;
}

// The caller already holds the lease, so a failure here leaves the lock held until the caller
// drops it.
model::Result<void> V1MutationLease::prepare_merge_start_parents(std::string_view workspace_id) const {
    return checked::control::bootstrap_merge_start_parents(
        workspace_id, checked::control::MergeStartMutationLeaseV1(catalog_witness()));
}

// The two parents are prepared in turn: if the bundle parent fails, the merge parent stays as
// prepared, since nothing here undoes it. Both paths are relative to the canonical root kept by
// the lease.
model::Result<void> V1MutationLease::prepare_merge_start_parents_uncatalogued() const {
    const filesystem::FileSystem& fs = *services_.file_system;
    QVT_TRY(checked::CheckedArtifact::prepare_parent_in(fs, root_, ".qvt/merge", model::ErrorCode::MergeRecoveryRequired,
                                                        "merge record parent"));
    return checked::CheckedArtifact::prepare_parent_in(fs, root_, ".qvt/stash/bundles",
                                                       model::ErrorCode::MergeRecoveryRequired,
                                                       "preservation bundle parent");
}

}  // namespace qvt::merge::store
