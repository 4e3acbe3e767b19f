#pragma once

// The mutation lease of a v1 merge: the workspace mutator lock taken without waiting on the
// canonical workspace root, held while the lease lives, plus the preparation its acquisition
// did (the merge artifact catalog, or the managed parents of a merge start). Every write of the
// open record and every physical action of a merge happens while one is held; an acquisition
// either yields a lease with all its preparation done or fails with nothing held.
//
//   auto lease = V1MutationLease::acquire_activated_in(services, root);
//   // "workspace mutator lock is already held" (UnsupportedOperation) when another command has it

#include <filesystem>
#include <memory>
#include <string_view>

#include "checked/provider/lease.hpp"
#include "git/git_repository.hpp"
#include "git/operation_services.hpp"
#include "merge_record/store/open_store.hpp"
#include "model/error.hpp"
#include "runtime/workspace_mutator_lock.hpp"

namespace qvt::merge::store {

// A lease serves one operation and holds its services: the filesystem and the Git ports the
// runtime lock locates the repository with and the catalog is observed with.
using LeaseServices = git::OperationServices;

class V1MutationLease final : public merge_record::store::OpenRecordWriteLease {
public:
    // The mutator lock on the canonical root and nothing more.
    [[nodiscard]] static model::Result<V1MutationLease> acquire_in(const LeaseServices& services,
                                                                   const std::filesystem::path& root);
    // With the merge artifact catalog created, rolled forward or revalidated under the lock.
    [[nodiscard]] static model::Result<V1MutationLease> acquire_activated_in(const LeaseServices& services,
                                                                             const std::filesystem::path& root);
    // With `.qvt/merge` and `.qvt/stash/bundles` made resident through the catalog for the start
    // of a merge of workspace `workspace_id`.
    [[nodiscard]] static model::Result<V1MutationLease> acquire_for_merge_start_in(
        const LeaseServices& services, const std::filesystem::path& root, std::string_view workspace_id);
    // With `.qvt/merge` and `.qvt/stash/bundles` created directly, on a volume without crash
    // recovery.
    [[nodiscard]] static model::Result<V1MutationLease> acquire_for_merge_start_uncatalogued_in(
        const LeaseServices& services, const std::filesystem::path& root);

    // The preparation of the two acquisitions above, for a start that checks under the bare lock
    // first and makes the parents only once it goes on.
    [[nodiscard]] model::Result<void> prepare_merge_start_parents(std::string_view workspace_id) const;
    [[nodiscard]] model::Result<void> prepare_merge_start_parents_uncatalogued() const;

    [[nodiscard]] const std::filesystem::path& canonical_root() const override { return root_; }
    [[nodiscard]] bool covers(const merge_record::store::StoredOpenRecord& snapshot) const override {
        return merge_record::store::root_covers(root_, snapshot);
    }

    [[nodiscard]] const LeaseServices& services() const { return services_; }
    // The catalog's view of this lease: the held runtime lease as the witness of its target.
    [[nodiscard]] checked::provider::CatalogLeaseTargetWitnessV1 catalog_witness() const;

private:
    V1MutationLease(std::unique_ptr<runtime::WorkspaceMutatorLock> lock, std::filesystem::path root,
                    LeaseServices services)
        : lock_(std::move(lock)), root_(std::move(root)), services_(std::move(services)) {}

    // Behind a pointer, so the catalog's witness keeps pointing at it when the lease moves.
    std::unique_ptr<runtime::WorkspaceMutatorLock> lock_;
    std::filesystem::path root_;
    LeaseServices services_;
};

}  // namespace qvt::merge::store
