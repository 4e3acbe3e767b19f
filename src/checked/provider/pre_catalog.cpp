/*
 * Takes a picture of a workspace or Git directory, ties it to a lease and later proves that the
 * picture still holds. Both observers resolve the path, ask the Git reader for the repository's
 * directories, retain them and end in finish_observation, which sets either the ready digests or
 * the missing digest. Revalidating an observation means taking a fresh one from the lease's own
 * kind and path and comparing the two, or comparing one digest. attempt_binding turns a bound
 * picture that has a catalog parent into the values record_from_scratch needs. The provider keeps
 * no result between calls; the caller carries the observation, witness and digests.
 */
#include "checked/provider/pre_catalog.hpp"

namespace qvt::checked::provider {

namespace {

// Gives the lease checks one shared subject, so their errors differ only in the detail.
CheckedFsError lease_bound_mismatch(std::string_view detail) {
    return CheckedFsError::ambiguous("lease-bound target", std::string(detail));
}

}  // namespace

// The binding supplies the root kind, profile, parent identity and parent path; the name supplies
// both digests and the owner token. Only the target digest is compared, and a mismatch is an empty
// result and not an error, so the caller has to test for it.
std::optional<CatalogBootstrapRecordV1> CatalogAttemptBindingV1::record_from_scratch(
    const CatalogScratchNameV1& name) const {
    if (name.target_digest != target_digest) return std::nullopt;
    return CatalogBootstrapRecordV1::owner_issue(root_kind, profile, name.target_digest, name.collision_digest,
                                                 parent_identity, parent_path.components(), name.owner_token);
}

namespace {

// The last stage of both observations: the parent's canonical path, its roles and the digests.
CheckedFsResult<PreCatalogObservation> finish_observation(RetainedPlatformRoot root, std::uint8_t kind,
                                                          const catalog::PrivateControlDomain& domain,
                                                          const std::optional<IndexSnapshotFacts>& index_facts) {
    const std::string_view parent_name = kind == workspace_target ? ".qvt" : "qvt";
    const catalog::AsciiComponent name = QVT_TRY(catalog::AsciiComponent::parse(parent_name));
    // The component is bound to the root, where the name is looked up, so it carries the root's
    // lookup mode, identity and rename domain and not the catalog parent's. It can therefore be
    // built while the parent is still missing.
    catalog::CanonicalComponent component = QVT_TRY(catalog::CanonicalComponent::try_bound(
        name, root.root.lookup_mode, root.root.identity.identity, root.root.identity.fact, root.root.rename_domain));
    // The path has a single component, relative to the root. revalidate_bound_target relies on
    // this when it compares the front component's mode with the lease's target lookup mode.
    catalog::CanonicalPathIdentityV1 parent_path =
        QVT_TRY(catalog::CanonicalPathIdentityV1::make(std::vector<catalog::CanonicalComponent>{std::move(component)}));
    // Called even when no parent was retained: the empty optional is passed on, and the roles
    // enter the snapshot either way.
    RawCatalogRoleObservationV1 roles = QVT_TRY(observe_roles(root.catalog_parent, kind));
    const Digest32 snapshot = snapshot_digest(kind, domain, root, parent_path, index_facts, roles);
    std::optional<ReadyDigests> ready;
    std::optional<Digest32> missing;
    // Exactly one of the two digests gets set. The ready check fails on an empty ready and the
    // missing check on an empty missing, so a parent that vanishes or appears between two
    // observations is noticed.
    if (root.catalog_parent) {
        ready = QVT_TRY(derive_ready_digests(kind, 0, root, domain, parent_path, index_facts, roles));
    } else {
        missing = derive_missing_digest(kind, 0, root, parent_path);
    }
    // These copies must be taken before the return: a braced initializer is evaluated left to
    // right, and its first element moves root away.
    Bytes root_fact = root.root.identity.fact;
    Bytes root_domain = root.root.rename_domain;
    DurableObjectIdentityV1 root_identity = root.root.identity.identity;
    // The closing 0 is the profile. It matches the value given to the digest functions above and
    // the only one revalidate_lease_root_binding accepts from a lease.
    return PreCatalogObservation{std::move(root), std::move(root_fact), std::move(root_domain), std::move(parent_path),
                                 std::move(roles), std::move(root_identity), snapshot, ready, missing, 0};
}

}  // namespace

// Refusals about the path come before any directory is retained. The index is read last because
// observe_index needs the assembled root.
CheckedFsResult<PreCatalogObservation> FilesystemPreCatalogProvider::observe_workspace(
    const std::filesystem::path& path) const {
    const filesystem::FileSystem& fs = *fs_;
    const std::filesystem::path root_path = QVT_TRY(canonical_directory(fs, path, "workspace root"));
    auto paths = repository_->repository_paths(root_path.string());
    if (!paths) return std::unexpected(git_error(paths.error()));
    // A bare repository has no working directory. The test also guards the dereference of work_dir
    // below.
    if (!paths->work_dir) {
        return std::unexpected(CheckedFsError::ambiguous("workspace root", "bare repository is not a workspace"));
    }
    const std::filesystem::path worktree = QVT_TRY(canonical_directory(fs, *paths->work_dir, "repository worktree"));
    // Only the top of the worktree is accepted: for a repository checked out at /w, the path
    // /w/src yields the worktree /w and is refused. Both sides went through canonical_directory,
    // so they are compared in the same form.
    if (worktree != root_path) {
        return std::unexpected(CheckedFsError::ambiguous("workspace root", "path is not the repository worktree root"));
    }
    // In a linked worktree the Git directory and the common directory differ, so each is resolved
    // and retained on its own.
    const std::filesystem::path git_dir = QVT_TRY(canonical_directory(fs, paths->git_dir, "Git directory"));
    const std::filesystem::path common_dir = QVT_TRY(canonical_directory(fs, paths->common_dir, "common Git directory"));
    RetainedDirectory root = QVT_TRY(retain_ambient(fs, root_path, "workspace root"));
    RetainedDirectory git = QVT_TRY(retain_ambient(fs, git_dir, "Git directory"));
    RetainedDirectory common = QVT_TRY(retain_ambient(fs, common_dir, "common Git directory"));
    RetainedChild parent = QVT_TRY(retain_required_child(root));
    RetainedPlatformRoot platform_root{root_path, git_dir,  common_dir, std::move(root), std::move(git),
                                       std::move(common), std::move(parent.directory), std::nullopt, fs_,
                                       repository_, parent.budget};
    // The root was assembled with an empty index slot because this call takes it as input; the
    // returned file fills the slot, while the facts stay in index for the steps below.
    ObservedIndex index = QVT_TRY(observe_index(platform_root));
    platform_root.index = std::move(index.file);
    const auto domain = catalog::PrivateControlDomain::for_root(CatalogPrivateLocationV1::Workspace);
    std::vector<std::string> index_paths;
    index_paths.reserve(index.facts.entries.size());
    for (const auto& entry : index.facts.entries) index_paths.push_back(entry.path);
    // A missing parent has no lookup mode of its own, so the collision check gets the
    // lookup_no_parent marker in its place.
    const std::uint8_t parent_mode =
        platform_root.catalog_parent ? platform_root.catalog_parent->lookup_mode : catalog::lookup_no_parent;
    // A collision ends the observation here, before any digest is derived. It has to run before
    // index.facts is moved into the next call.
    QVT_TRY(catalog::reject_private_collisions(index_paths, domain, platform_root.root.lookup_mode, parent_mode));
    return finish_observation(std::move(platform_root), workspace_target, domain, std::move(index.facts));
}

// No worktree is asked for, so the directory of a bare repository can be observed as well.
CheckedFsResult<PreCatalogObservation> FilesystemPreCatalogProvider::observe_git_directory(
    const std::filesystem::path& path) const {
    const filesystem::FileSystem& fs = *fs_;
    const std::filesystem::path root_path = QVT_TRY(canonical_directory(fs, path, "actual Git directory"));
    auto paths = repository_->repository_paths(root_path.string());
    if (!paths) return std::unexpected(git_error(paths.error()));
    const std::filesystem::path git_dir = QVT_TRY(canonical_directory(fs, paths->git_dir, "Git directory"));
    // The path must be the Git directory itself. For an ordinary repository at /w, passing /w
    // yields /w/.git, which differs and is refused.
    if (git_dir != root_path) {
        return std::unexpected(CheckedFsError::ambiguous(
            "actual Git directory", "path does not name the repository's actual Git directory"));
    }
    // The common directory is recorded but not compared here. A linked worktree's Git directory
    // therefore passes this method and is refused later by revalidate_lease_root_binding, which
    // wants all the paths equal to the target.
    const std::filesystem::path common_dir = QVT_TRY(canonical_directory(fs, paths->common_dir, "common Git directory"));
    // root and git name the same directory at this point, but the retained root owns one entry for
    // each role, so the directory is retained once per role.
    RetainedDirectory root = QVT_TRY(retain_ambient(fs, root_path, "actual Git directory"));
    RetainedDirectory git = QVT_TRY(retain_ambient(fs, git_dir, "Git directory"));
    RetainedDirectory common = QVT_TRY(retain_ambient(fs, common_dir, "common Git directory"));
    // Absence is no error here: the directory stays empty and finish_observation derives the
    // missing digest.
    RetainedChild parent = QVT_TRY(retain_optional_child(root, "qvt", "Git-directory QVT parent"));
    RetainedPlatformRoot platform_root{root_path, git_dir,  common_dir, std::move(root), std::move(git),
                                       std::move(common), std::move(parent.directory), std::nullopt, fs_,
                                       repository_, parent.budget};
    // No index is read: a Git directory's catalog names nothing a worktree path could collide with.
    const auto domain = catalog::PrivateControlDomain::for_root(CatalogPrivateLocationV1::GitDirectory);
    return finish_observation(std::move(platform_root), git_directory_target, domain, std::nullopt);
}

// Any kind other than git_directory_target is observed as a workspace.
CheckedFsResult<PreCatalogObservation> FilesystemPreCatalogProvider::observe_kind(
    std::uint8_t kind, const std::filesystem::path& path) const {
    if (kind == git_directory_target) return observe_git_directory(path);
    return observe_workspace(path);
}

CheckedFsResult<void> compare_observations(const PreCatalogObservation& a, const PreCatalogObservation& b) {
    // The retained roots are compared by their three paths and not as a whole, since each
    // observation opened its own handles. Changes inside them show up through the identities,
    // roles and digests.
    const bool equal = a.profile == b.profile && a.root_identity == b.root_identity && a.root_fact == b.root_fact &&
                       a.root_rename_domain == b.root_rename_domain &&
                       a.parent_path.components() == b.parent_path.components() && a.snapshot == b.snapshot &&
                       a.ready == b.ready && a.missing == b.missing && a.roles == b.roles &&
                       a.root.root_path == b.root.root_path && a.root.git_dir_path == b.root.git_dir_path &&
                       a.root.common_dir_path == b.root.common_dir_path;
    if (!equal) {
        return std::unexpected(CheckedFsError::ambiguous(
            "pre-catalog snapshot", "retained filesystem, repository, index, or namespace facts changed"));
    }
    return {};
}

// Starts again from the lease's kind and path and not from an earlier observation's handles, so a
// path that now leads to another directory gives a different result.
CheckedFsResult<PreCatalogObservation> FilesystemPreCatalogProvider::observe_for_target(
    const CatalogLeaseTargetWitnessV1& witness) const {
    const CatalogLeaseTargetFactsV1 facts = QVT_TRY(witness.facts());
    return observe_kind(facts.target_kind, facts.target_path);
}

CheckedFsResult<BoundObservation> FilesystemPreCatalogProvider::inspect_bound_catalog_target(
    const CatalogLeaseTargetWitnessV1& witness) const {
    // Called only for its error: it stops the work before any directory is observed if the lease's
    // target no longer holds.
    QVT_TRY(witness.facts());
    PreCatalogObservation observation = QVT_TRY(observe_for_target(witness));
    // This observes the target a second time, so the returned picture has already matched a later
    // one and the lease.
    QVT_TRY(revalidate_bound_target(witness, observation));
    return BoundObservation{witness, std::move(observation)};
}

CheckedFsResult<void> FilesystemPreCatalogProvider::revalidate_bound_target(
    const CatalogLeaseTargetWitnessV1& witness, const PreCatalogObservation& observation) const {
    const CatalogLeaseTargetFactsV1 facts = QVT_TRY(witness.facts());
    // The retained handles are checked first, then the path is observed afresh. The first step
    // covers the directories already held, the second what the path names now.
    QVT_TRY(observation.root.revalidate());
    const PreCatalogObservation fresh = QVT_TRY(observe_kind(facts.target_kind, facts.target_path));
    QVT_TRY(compare_observations(fresh, observation));
    QVT_TRY(revalidate_lease_root_binding(witness, observation.root));
    // front() on an empty sequence is undefined behaviour, so this must stay ahead of the
    // comparison below.
    if (observation.parent_path.components().empty()) return std::unexpected(lease_bound_mismatch("empty path profile"));
    const auto& git = observation.root.git_dir;
    if (observation.profile != facts.profile || observation.root_identity != facts.target_identity.identity ||
        observation.root_fact != facts.target_identity.fact ||
        observation.root_rename_domain != facts.target_rename_domain ||
        observation.parent_path.components().front().mode != facts.target_lookup_mode ||
        git.identity != facts.git_identity || git.rename_domain != facts.git_rename_domain ||
        git.lookup_mode != facts.git_lookup_mode) {
        return std::unexpected(lease_bound_mismatch(
            "provider root does not match the retained lease target and repository relationship"));
    }
    // Last on purpose: a lease target that changed while the directories were being read again
    // still fails the call.
    return witness.revalidate();
}

// Compares an already retained root with the lease and takes no new observation, so it sees
// neither roles nor index changes. The ready and missing checks run it first and then observe.
CheckedFsResult<void> FilesystemPreCatalogProvider::revalidate_lease_root_binding(
    const CatalogLeaseTargetWitnessV1& witness, const RetainedPlatformRoot& root) const {
    QVT_TRY(root.revalidate());
    // `facts` revalidates the lease's target before it reads the identities compared here.
    const CatalogLeaseTargetFactsV1 facts = QVT_TRY(witness.facts());
    // A Git-directory target is its own Git and common directory: a linked worktree's is not.
    const bool paths_bound = facts.target_kind == git_directory_target
                                 ? root.root_path == facts.target_path && root.git_dir_path == facts.target_path &&
                                       root.common_dir_path == facts.target_path && facts.git_dir_path == facts.target_path
                                 : root.root_path == facts.target_path && root.git_dir_path == facts.git_dir_path;
    if (!paths_bound || facts.profile != 0 ||
        root.root.identity != facts.target_identity || root.root.rename_domain != facts.target_rename_domain ||
        root.root.lookup_mode != facts.target_lookup_mode || root.git_dir.identity != facts.git_identity ||
        root.git_dir.rename_domain != facts.git_rename_domain || root.git_dir.lookup_mode != facts.git_lookup_mode) {
        return std::unexpected(lease_bound_mismatch("retained provider root does not match the locked catalog target"));
    }
    return witness.revalidate();
}

// expected is the fresh_observation digest of an earlier ready observation; the other ready
// digests are not compared.
CheckedFsResult<void> FilesystemPreCatalogProvider::revalidate_ready_observation(
    const CatalogLeaseTargetWitnessV1& witness, const RetainedPlatformRoot& root, const Digest32& expected) const {
    QVT_TRY(revalidate_lease_root_binding(witness, root));
    const PreCatalogObservation fresh = QVT_TRY(observe_for_target(witness));
    if (!fresh.ready) {
        return std::unexpected(
            CheckedFsError::ambiguous("catalog ready observation", "retained private parent disappeared"));
    }
    if (fresh.ready->fresh_observation != expected) {
        return std::unexpected(
            CheckedFsError::ambiguous("catalog ready observation", "fresh collision or reserved-role facts changed"));
    }
    return witness.revalidate();
}

CheckedFsResult<void> FilesystemPreCatalogProvider::revalidate_missing_observation(
    const CatalogLeaseTargetWitnessV1& witness, const RetainedPlatformRoot& root, const Digest32& expected) const {
    QVT_TRY(revalidate_lease_root_binding(witness, root));
    const PreCatalogObservation fresh = QVT_TRY(observe_for_target(witness));
    // If the parent has appeared since, missing is empty; testing that first keeps the dereference
    // valid.
    if (!fresh.missing || *fresh.missing != expected) {
        return std::unexpected(
            CheckedFsError::ambiguous("missing catalog parent observation", "missing-parent proof changed"));
    }
    return witness.revalidate();
}

// Both digests are stored as the caller gives them. The parent identity comes from the retained
// handle, so a missing parent is refused first.
CheckedFsResult<CatalogAttemptBindingV1> attempt_binding(const BoundObservation& bound, const Digest32& target_digest,
                                                         const Digest32& collision_digest) {
    const auto& parent = bound.observation.root.catalog_parent;
    if (!parent) {
        return std::unexpected(
            CheckedFsError::ambiguous("catalog attempt binding", "ready binding requires retained mutation parent"));
    }
    const CatalogLeaseTargetFactsV1 facts = QVT_TRY(bound.witness.facts());
    // The live components are converted to their durable form, the form the binding stores;
    // try_new may still refuse the resulting path.
    std::vector<catalog::DurablePathComponentV1> components;
    for (const auto& live : bound.observation.parent_path.components()) {
        components.push_back(catalog::DurablePathComponentV1::from_live(live));
    }
    catalog::DurablePathV1 path = QVT_TRY(catalog::DurablePathV1::try_new(std::move(components)));
    return CatalogAttemptBindingV1{std::move(path),   parent->identity.identity, target_digest, collision_digest,
                                   facts.target_kind, bound.observation.profile};
}

}  // namespace qvt::checked::provider
