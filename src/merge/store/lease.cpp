#include "merge/store/lease.hpp"

#include "checked/artifact.hpp"
#include "checked/control/merge_start.hpp"
#include "checked/crash_recovery.hpp"
#include "checked/provider/owner.hpp"

namespace qvt::merge::store {

checked::provider::CatalogLeaseTargetWitnessV1 V1MutationLease::catalog_witness() const {
    return checked::provider::CatalogLeaseTargetWitnessV1{&lock_->lease(), services_.git};
}

model::Result<V1MutationLease> V1MutationLease::acquire_in(const LeaseServices& services,
                                                           const std::filesystem::path& root) {
    auto canonical = services.runtime.fs->canonical_path(root);
    if (!canonical) {
        return std::unexpected(filesystem::io_error(canonical.error()));
    }
    auto lock = QVT_TRY(runtime::WorkspaceMutatorLock::acquire_in(services.runtime, *canonical));
    return V1MutationLease(std::make_unique<runtime::WorkspaceMutatorLock>(std::move(lock)), std::move(*canonical),
                           services);
}

model::Result<V1MutationLease> V1MutationLease::acquire_activated_in(const LeaseServices& services,
                                                                     const std::filesystem::path& root) {
    V1MutationLease lease = QVT_TRY(acquire_in(services, root));
    // The retained catalog handles go at once; only the lease stays.
    auto owner = checked::provider::CatalogOwnerV1::recover_or_create(lease.catalog_witness());
    if (!owner) {
        return std::unexpected(checked::render_catalog_refusal("merge artifact catalog", owner.error()));
    }
    return lease;
}

model::Result<V1MutationLease> V1MutationLease::acquire_for_merge_start_in(const LeaseServices& services,
                                                                           const std::filesystem::path& root,
                                                                           std::string_view workspace_id) {
    V1MutationLease lease = QVT_TRY(acquire_in(services, root));
    QVT_TRY(checked::control::bootstrap_merge_start_parents(
        workspace_id, checked::control::MergeStartMutationLeaseV1(lease.catalog_witness())));
    return lease;
}

model::Result<V1MutationLease> V1MutationLease::acquire_for_merge_start_uncatalogued_in(
    const LeaseServices& services, const std::filesystem::path& root) {
    V1MutationLease lease = QVT_TRY(acquire_in(services, root));
    const filesystem::FileSystem& fs = *services.runtime.fs;
    QVT_TRY(checked::CheckedArtifact::prepare_parent_in(fs, root, ".qvt/merge", model::ErrorCode::MergeRecoveryRequired,
                                                        "merge record parent"));
    QVT_TRY(checked::CheckedArtifact::prepare_parent_in(fs, root, ".qvt/stash/bundles",
                                                        model::ErrorCode::MergeRecoveryRequired,
                                                        "preservation bundle parent"));
    return lease;
}

}  // namespace qvt::merge::store
