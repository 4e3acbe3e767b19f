#pragma once

// One mutating command per workspace, across threads and processes: an exclusive advisory lock
// on `.qvt/locks/workspace-mutator.lock`, taken without waiting and held while the lock object
// lives. Taking it bootstraps `.qvt` and `.qvt/locks` under a short-lived guard lock in the
// workspace's Git directory, and refuses a workspace whose paths changed meanwhile.
//
//   auto lock = WorkspaceMutatorLock::acquire_in(fs, locator, root);   // ModelError on failure;
//   // "workspace mutator lock is already held" (UnsupportedOperation) when another holds it.

#include "runtime/runtime_paths.hpp"

namespace qvt::runtime {

// The refusal of a lock another command or process holds.
inline constexpr std::string_view mutator_lock_held_message = "workspace mutator lock is already held";

inline constexpr std::string_view runtime_bootstrap_guard_name = "qvt-runtime-bootstrap-v1.lock";
inline constexpr std::string_view runtime_directory_name = ".qvt";
inline constexpr std::string_view locks_directory_name = "locks";
inline constexpr std::string_view workspace_mutator_lock_name = "workspace-mutator.lock";

// A held lease; dropping it releases the lock and closes every handle.
struct WorkspaceRuntimeLease {
    std::filesystem::path lock_path;
    std::filesystem::path root;
    std::filesystem::path git_dir;
    filesystem::FileSystemPtr fs;
    std::shared_ptr<const WorkspaceRepositoryLocator> repository;
    RetainedDirectory root_directory;
    RetainedDirectory git_directory;
    RetainedDirectory runtime_directory;
    RetainedDirectory locks_directory;
    AdvisoryLock lock;
};

class WorkspaceRuntimeBootstrapV1 {
public:
    virtual ~WorkspaceRuntimeBootstrapV1() = default;
    // The lease; nothing when the guard or the lease is held by someone else.
    [[nodiscard]] virtual CheckedFsResult<std::optional<WorkspaceRuntimeLease>> try_acquire(
        const WorkspacePaths& paths) const = 0;
};

class RuntimeBootstrap final : public WorkspaceRuntimeBootstrapV1 {
public:
    RuntimeBootstrap(filesystem::FileSystemPtr fs, std::shared_ptr<const WorkspaceRepositoryLocator> repository)
        : fs_(std::move(fs)), repository_(std::move(repository)) {}
    [[nodiscard]] CheckedFsResult<std::optional<WorkspaceRuntimeLease>> try_acquire(
        const WorkspacePaths& paths) const override;

private:
    filesystem::FileSystemPtr fs_;
    std::shared_ptr<const WorkspaceRepositoryLocator> repository_;
};

// The final re-checks, with every lock held.
[[nodiscard]] CheckedFsResult<void> revalidate_workspace_catalog_target(
    const filesystem::FileSystem& fs, const WorkspaceRepositoryLocator& repository, const std::filesystem::path& root, const RetainedDirectory& root_directory,
    const std::filesystem::path& git_dir, const RetainedDirectory& git_directory,
    const RetainedDirectory& runtime_directory, const RetainedDirectory& locks_directory,
    const filesystem::FsFile& lease_file);

class WorkspaceMutatorLock {
public:
    [[nodiscard]] static model::Result<WorkspaceMutatorLock> acquire_in(
        filesystem::FileSystemPtr fs, std::shared_ptr<const WorkspaceRepositoryLocator> repository,
        const std::filesystem::path& root);

    // root (as the caller gave it) / .qvt / locks / workspace-mutator.lock
    [[nodiscard]] const std::filesystem::path& lock_path() const { return lock_path_; }
    [[nodiscard]] const WorkspaceRuntimeLease& lease() const { return lease_; }

private:
    WorkspaceMutatorLock(WorkspaceRuntimeLease lease, std::filesystem::path lock_path)
        : lease_(std::move(lease)), lock_path_(std::move(lock_path)) {}

    WorkspaceRuntimeLease lease_;
    std::filesystem::path lock_path_;
};

}  // namespace qvt::runtime
