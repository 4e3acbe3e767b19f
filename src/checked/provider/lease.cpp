/*
 * Reads the live facts of a catalog target through the handles of a held lease, and tests ahead of
 * any lease whether a workspace could host a catalog at all. The lease path revalidates first and
 * then queries identity, rename domain and lookup mode from the retained handles. The probe opens
 * handles of its own, makes similar queries and folds a failure into its result instead of
 * returning an error.
 */
#include "checked/provider/lease.hpp"

namespace qvt::checked::provider {

using catalog::HostPlatform;

// Both `lease` and `repository` must be set before this is called. No result is kept, so each call
// checks the held paths, directories and lock file anew.
CheckedFsResult<void> CatalogLeaseTargetWitnessV1::revalidate() const {
    return runtime::revalidate_workspace_catalog_target(*lease->fs, *lease->repository, lease->root, lease->root_directory,
                                                        lease->git_dir, lease->git_directory, lease->runtime_directory,
                                                        lease->locks_directory, lease->lock.file);
}

CheckedFsResult<CatalogLeaseTargetFactsV1> CatalogLeaseTargetWitnessV1::facts() const {
    QVT_TRY(revalidate());
    // Any kind other than 0 or 1 has to stop here, because the choice below would treat it as the
    // workspace root.
    if (target_kind != workspace_target && target_kind != git_directory_target) {
        return std::unexpected(CheckedFsError::ambiguous("catalog lease target", "unknown catalog root kind"));
    }
    const bool git_target = target_kind == git_directory_target;
    // For the Git directory target, `root` and `git` are the same handle, so the target half and
    // the Git half describe one directory; for kind 0 the target half describes the workspace
    // root.
    const filesystem::FsDirectory& root = git_target ? lease->git_directory.directory : lease->root_directory.directory;
    const filesystem::FsDirectory& git = lease->git_directory.directory;
    catalog::ObjectIdentityFact target_identity = QVT_TRY(HostPlatform::dir_identity(root));
    catalog::ObjectIdentityFact git_identity = QVT_TRY(HostPlatform::dir_identity(git));
    catalog::Bytes target_domain = QVT_TRY(HostPlatform::rename_domain(root));
    const std::uint8_t target_mode = QVT_TRY(HostPlatform::parent_mode(root));
    catalog::Bytes git_domain = QVT_TRY(HostPlatform::rename_domain(git));
    const std::uint8_t git_mode = QVT_TRY(HostPlatform::parent_mode(git));
    return CatalogLeaseTargetFactsV1{target_kind,
                                     git_target ? lease->git_dir : lease->root,
                                     lease->git_dir,
                                     std::move(target_identity),
                                     std::move(target_domain),
                                     target_mode,
                                     std::move(git_identity),
                                     std::move(git_domain),
                                     git_mode,
                                     0};
}

namespace {

// Stops at the first failing step. The retained directories are locals, so their handles are
// released on every return.
CheckedFsResult<void> probe_steps(const filesystem::FileSystem& fs, const runtime::WorkspaceRepositoryLocator& locator,
                                  const std::filesystem::path& workspace_root) {
    const runtime::WorkspacePaths paths = QVT_TRY(runtime::resolve_workspace_paths_in(fs, locator, workspace_root));
    const runtime::RetainedDirectory root =
        QVT_TRY(runtime::retain_ambient_directory_in(fs, paths.root, "catalog workspace target"));
    const runtime::RetainedDirectory git =
        QVT_TRY(runtime::retain_ambient_directory_in(fs, paths.git_dir, "catalog workspace Git directory"));
    // Runs once both directories are held, so the repository is checked again after the paths were
    // resolved and opened.
    QVT_TRY(runtime::revalidate_workspace_repository_in(fs, locator, paths.root, paths.git_dir));
    const catalog::ObjectIdentityFact root_identity = QVT_TRY(HostPlatform::dir_identity(root.directory));
    const catalog::ObjectIdentityFact git_identity = QVT_TRY(HostPlatform::dir_identity(git.directory));
    // Both directories must qualify: a workspace root on ext4 with its Git directory on another
    // kind of file system is refused.
    if (root_identity.identity.kind() != catalog::DurableIdentityKind::LinuxExt4 ||
        git_identity.identity.kind() != catalog::DurableIdentityKind::LinuxExt4) {
        return std::unexpected(CheckedFsError::ambiguous(
            "catalog target identity", "target or related Git identity does not match the host support profile"));
    }
    // The mode itself is dropped; the call is made for its failure, which ends the probe.
    QVT_TRY(HostPlatform::parent_mode(root.directory));
    const catalog::Bytes root_domain = QVT_TRY(HostPlatform::rename_domain(root.directory));
    QVT_TRY(HostPlatform::parent_mode(git.directory));
    const catalog::Bytes git_domain = QVT_TRY(HostPlatform::rename_domain(git.directory));
    if (root_identity.identity.encode_canonical().empty() || git_identity.identity.encode_canonical().empty() ||
        root_domain.empty() || git_domain.empty()) {
        return std::unexpected(CheckedFsError::ambiguous(
            "catalog target identity", "live target and related Git identities and rename domains must be nonempty"));
    }
    return {};
}

}  // namespace

WorkspaceAdmissionProbe probe_workspace_admission(const filesystem::FileSystem& fs,
                                                  const runtime::WorkspaceRepositoryLocator& locator,
                                                  const std::filesystem::path& workspace_root) {
    WorkspaceAdmissionProbe out;
    auto probed = probe_steps(fs, locator, workspace_root);
    if (probed) return out;
    out.failure = std::move(probed.error());
    // The volume is extra detail for the failure. It is looked up from the path the caller gave,
    // since resolving may be what failed, and when this lookup fails too, the first failure is
    // still reported without a volume.
    if (auto root = fs.open_directory(workspace_root)) {
        if (auto volume = fs.describe_volume(*root)) out.volume = std::move(*volume);
    }
    return out;
}

}  // namespace qvt::checked::provider
