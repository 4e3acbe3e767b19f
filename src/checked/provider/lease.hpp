#pragma once

// The lease the catalog is changed under: the workspace runtime lease alone (the held
// "workspace-mutator.lock" with the retained root, Git directory, ".qvt" and "locks"), and the
// facts of its target that the provider checks its own observation against. The target is the
// workspace root (the catalog in ".qvt") or the workspace's actual Git directory (the catalog in
// its "qvt"); the one lock guards both.

#include <filesystem>
#include <memory>

#include "checked/catalog/platform.hpp"
#include "git/git_reader.hpp"
#include "runtime/workspace_mutator_lock.hpp"

namespace qvt::checked::provider {

using filesystem::CheckedFsError;
using filesystem::CheckedFsResult;

// The catalog root kinds, as records and digests carry them.
inline constexpr std::uint8_t workspace_target = 0;
inline constexpr std::uint8_t git_directory_target = 1;

struct CatalogLeaseTargetFactsV1 {
    std::uint8_t target_kind = workspace_target;
    std::filesystem::path target_path;  // the workspace root, or the Git directory itself
    std::filesystem::path git_dir_path;  // the Git directory that holds the catalog's repository
    catalog::ObjectIdentityFact target_identity;
    catalog::Bytes target_rename_domain;
    std::uint8_t target_lookup_mode = 0;
    catalog::ObjectIdentityFact git_identity;
    catalog::Bytes git_rename_domain;
    std::uint8_t git_lookup_mode = 0;
    std::uint8_t profile = 0;
};

// Borrows a held lease; the repository backend is the operation's.
struct CatalogLeaseTargetWitnessV1 {
    const runtime::WorkspaceRuntimeLease* lease = nullptr;
    std::shared_ptr<const git::GitReader> repository;
    std::uint8_t target_kind = workspace_target;

    [[nodiscard]] const filesystem::FileSystemPtr& fs() const { return lease->fs; }
    [[nodiscard]] CheckedFsResult<void> revalidate() const;
    [[nodiscard]] CheckedFsResult<CatalogLeaseTargetFactsV1> facts() const;
};

struct WorkspaceAdmissionProbe {
    std::optional<CheckedFsError> failure;
    std::optional<filesystem::FsVolumeDescription> volume;  // with a failure, when it could be described
};

// Whether the workspace could host the catalog: read-only, every handle closed again.
[[nodiscard]] WorkspaceAdmissionProbe probe_workspace_admission(const filesystem::FileSystem& fs,
                                                                const runtime::WorkspaceRepositoryLocator& locator,
                                                                const std::filesystem::path& workspace_root);

}  // namespace qvt::checked::provider
