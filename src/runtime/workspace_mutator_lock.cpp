/*
 * Takes the exclusive lease on a workspace and proves that the locked files are still the ones its
 * paths lead to. acquire_in resolves the paths and calls try_acquire, which opens the root and Git
 * directories, takes the guard lock, creates the runtime directories, locks the lease file,
 * repeats the path checks and only then lets the guard go. Failing to get either lock is not an
 * error inside try_acquire: it gives an empty optional, which acquire_in turns into the refusal
 * message.
 */
#include "runtime/workspace_mutator_lock.hpp"

namespace qvt::runtime {

namespace {

// Adds the guard file to the checks of revalidate_workspace_catalog_target, which covers the
// directories and the lease but knows nothing of the guard.
CheckedFsResult<void> revalidate_runtime_tree(const filesystem::FileSystem& fs,
                                              const WorkspaceRepositoryLocator& repository, const WorkspacePaths& paths,
                                              const RetainedDirectory& root, const RetainedDirectory& git,
                                              const RetainedDirectory& runtime, const RetainedDirectory& locks,
                                              const filesystem::FsFile& lease_file,
                                              const filesystem::FsFile& guard_file) {
    QVT_TRY(revalidate_workspace_catalog_target(fs, repository, paths.root, root, paths.git_dir, git, runtime, locks,
                                                lease_file));
    auto matches = git.directory.fs()->file_entry_matches(git.directory, runtime_bootstrap_guard_name, guard_file);
    // A comparison that could not be made is an I/O error, while one that was made and found
    // another file is reported as ambiguous.
    if (!matches) {
        return std::unexpected(CheckedFsError::io("observe runtime file", matches.error()));
    }
    if (!*matches) {
        return std::unexpected(
            CheckedFsError::ambiguous("runtime bootstrap guard", "file changed while opening or locking"));
    }
    return {};
}

}  // namespace

CheckedFsResult<void> revalidate_workspace_catalog_target(
    const filesystem::FileSystem& fs, const WorkspaceRepositoryLocator& repository, const std::filesystem::path& root,
    const RetainedDirectory& root_directory,
    const std::filesystem::path& git_dir, const RetainedDirectory& git_directory,
    const RetainedDirectory& runtime_directory, const RetainedDirectory& locks_directory,
    const filesystem::FsFile& lease_file) {
    // The checks run from the outside in: the two directories reached by path, the repository they
    // belong to, then each child looked up through its parent's retained handle. The first failure
    // ends the sequence.
    QVT_TRY(revalidate_ambient_directory(root, root_directory, "workspace root"));
    QVT_TRY(revalidate_ambient_directory(git_dir, git_directory, "workspace Git directory"));
    QVT_TRY(revalidate_workspace_repository_in(fs, repository, root, git_dir));
    QVT_TRY(revalidate_child_directory(root_directory, runtime_directory_name, runtime_directory.identity,
                                       "workspace runtime directory"));
    QVT_TRY(revalidate_child_directory(runtime_directory, locks_directory_name, locks_directory.identity,
                                       "workspace locks directory"));
    return revalidate_file(locks_directory, workspace_mutator_lock_name, lease_file, "workspace mutator lease");
}

CheckedFsResult<std::optional<WorkspaceRuntimeLease>> RuntimeBootstrap::try_acquire(const WorkspacePaths& paths) const {
    const filesystem::FileSystem& fs = *fs_;
    RetainedDirectory root = QVT_TRY(retain_ambient_directory_in(fs, paths.root, "workspace root"));
    RetainedDirectory git = QVT_TRY(retain_ambient_directory_in(fs, paths.git_dir, "workspace Git directory"));
    QVT_TRY(revalidate_workspace_repository_in(fs, *repository_, paths.root, paths.git_dir));

    // The guard serialises bootstraps of this workspace: creating and checking `.qvt` and its
    // `locks` happens with it held, and it is released once the lease is checked.
    filesystem::FsFile guard_file =
        QVT_TRY(open_or_create_file(git, runtime_bootstrap_guard_name, "runtime bootstrap guard"));
    // The file moves into the lock, so from here on it is reached as `guard->file`. The guard sits
    // in the Git directory because `.qvt` may not exist yet.
    std::optional<AdvisoryLock> guard = QVT_TRY(try_advisory_lock(std::move(guard_file)));
    if (!guard) {
        return std::optional<WorkspaceRuntimeLease>();
    }

    RetainedDirectory runtime = QVT_TRY(ensure_child_directory(root, runtime_directory_name,
                                                               "workspace runtime directory"));
    RetainedDirectory locks = QVT_TRY(ensure_child_directory(runtime, locks_directory_name,
                                                             "workspace locks directory"));
    filesystem::FsFile lease_file =
        QVT_TRY(open_or_create_file(locks, workspace_mutator_lock_name, "workspace mutator lease"));
    std::optional<AdvisoryLock> lease = QVT_TRY(try_advisory_lock(std::move(lease_file)));
    // Returning here also drops the guard, which is a local, so a bootstrap that loses the lease
    // does not keep others out.
    if (!lease) {
        return std::optional<WorkspaceRuntimeLease>();
    }

    // An advisory lock belongs to the opened file, not to its name. Had the file been replaced
    // between opening and locking, another process could lock the new one under the same name and
    // both would believe they hold the lease.
    QVT_TRY(revalidate_runtime_tree(fs, *repository_, paths, root, git, runtime, locks, lease->file, guard->file));
    guard.reset();

    std::filesystem::path lock_path = paths.root / runtime_directory_name / locks_directory_name /
                                      workspace_mutator_lock_name;
    // The lock is the last field of the lease, so it is destroyed first, before the directory
    // handles close.
    return std::optional<WorkspaceRuntimeLease>(WorkspaceRuntimeLease{
        std::move(lock_path), paths.root, paths.git_dir, fs_, repository_, std::move(root), std::move(git),
        std::move(runtime), std::move(locks), std::move(*lease)});
}

model::Result<WorkspaceMutatorLock> WorkspaceMutatorLock::acquire_in(
    filesystem::FileSystemPtr fs, std::shared_ptr<const WorkspaceRepositoryLocator> repository,
    const std::filesystem::path& root) {
    if (!fs || !repository) {
        return model::fail(model::ErrorCode::InternalError, "workspace mutator lock needs a filesystem and a repository locator");
    }
    auto paths = resolve_workspace_paths_in(*fs, *repository, root);
    if (!paths) {
        return std::unexpected(runtime_error(paths.error()));
    }
    // `fs` and `repository` are moved only here, after the path resolution has used them. The
    // bootstrap object is a temporary, but the lease carries its own copies of both pointers and
    // can outlive it.
    auto lease = RuntimeBootstrap(std::move(fs), std::move(repository)).try_acquire(*paths);
    if (!lease) {
        return std::unexpected(runtime_error(lease.error()));
    }
    // The outer result holds an error and the inner optional tells whether the lease was won,
    // hence the double dereference below.
    if (!*lease) {
        return model::fail(model::ErrorCode::UnsupportedOperation, std::string(mutator_lock_held_message));
    }
    std::filesystem::path lock_path = root / runtime_directory_name / locks_directory_name / workspace_mutator_lock_name;
    return WorkspaceMutatorLock(std::move(**lease), std::move(lock_path));
}

}  // namespace qvt::runtime
