#pragma once

// One trustworthy picture of the catalog's lease target before the catalog exists or while it is
// rolled forward: the workspace root (or the repository's actual Git directory), its Git and
// common Git directories, the catalog parent (".qvt" of a workspace, "qvt" of a Git directory,
// which may still be missing) and what it holds, and for a workspace the Git index, every
// directory pinned by handle and every fact digested, so that the picture can later be proved
// unchanged. Nothing here writes.

#include <optional>

#include "checked/provider/digests.hpp"
#include "checked/provider/lease.hpp"

namespace qvt::checked::provider {

struct PreCatalogObservation {
    RetainedPlatformRoot root;
    Bytes root_fact;
    Bytes root_rename_domain;
    catalog::CanonicalPathIdentityV1 parent_path;
    RawCatalogRoleObservationV1 roles;
    DurableObjectIdentityV1 root_identity;
    Digest32 snapshot{};
    std::optional<ReadyDigests> ready;
    std::optional<Digest32> missing;
    std::uint8_t profile = 0;
};

struct BoundObservation {
    CatalogLeaseTargetWitnessV1 witness;
    PreCatalogObservation observation;
};

struct CatalogAttemptBindingV1 {
    catalog::DurablePathV1 parent_path;
    DurableObjectIdentityV1 parent_identity;
    Digest32 target_digest{};
    Digest32 collision_digest{};
    std::uint8_t root_kind = 0;
    std::uint8_t profile = 0;

    // The record this attempt writes under the scratch name; none for another target's name.
    [[nodiscard]] std::optional<CatalogBootstrapRecordV1> record_from_scratch(const CatalogScratchNameV1& name) const;
};

class FilesystemPreCatalogProvider {
public:
    FilesystemPreCatalogProvider(filesystem::FileSystemPtr fs, std::shared_ptr<const git::GitReader> repository)
        : fs_(std::move(fs)), repository_(std::move(repository)) {}
    [[nodiscard]] static FilesystemPreCatalogProvider for_witness(const CatalogLeaseTargetWitnessV1& witness) {
        return {witness.fs(), witness.repository};
    }

    [[nodiscard]] CheckedFsResult<PreCatalogObservation> observe_workspace(const std::filesystem::path& path) const;
    [[nodiscard]] CheckedFsResult<PreCatalogObservation> observe_git_directory(const std::filesystem::path& path) const;
    [[nodiscard]] CheckedFsResult<PreCatalogObservation> observe_for_target(const CatalogLeaseTargetWitnessV1& witness) const;
    [[nodiscard]] CheckedFsResult<BoundObservation> inspect_bound_catalog_target(
        const CatalogLeaseTargetWitnessV1& witness) const;
    [[nodiscard]] CheckedFsResult<void> revalidate_bound_target(const CatalogLeaseTargetWitnessV1& witness,
                                                               const PreCatalogObservation& observation) const;
    [[nodiscard]] CheckedFsResult<void> revalidate_lease_root_binding(const CatalogLeaseTargetWitnessV1& witness,
                                                                     const RetainedPlatformRoot& root) const;
    [[nodiscard]] CheckedFsResult<void> revalidate_ready_observation(const CatalogLeaseTargetWitnessV1& witness,
                                                                    const RetainedPlatformRoot& root,
                                                                    const Digest32& expected) const;
    [[nodiscard]] CheckedFsResult<void> revalidate_missing_observation(const CatalogLeaseTargetWitnessV1& witness,
                                                                      const RetainedPlatformRoot& root,
                                                                      const Digest32& expected) const;

private:
    [[nodiscard]] CheckedFsResult<PreCatalogObservation> observe_kind(std::uint8_t kind,
                                                                     const std::filesystem::path& path) const;

    filesystem::FileSystemPtr fs_;
    std::shared_ptr<const git::GitReader> repository_;
};

// Ambiguous "pre-catalog snapshot" on the first difference.
[[nodiscard]] CheckedFsResult<void> compare_observations(const PreCatalogObservation& observed,
                                                        const PreCatalogObservation& other);
[[nodiscard]] CheckedFsResult<CatalogAttemptBindingV1> attempt_binding(const BoundObservation& bound,
                                                                      const Digest32& target_digest,
                                                                      const Digest32& collision_digest);

}  // namespace qvt::checked::provider
