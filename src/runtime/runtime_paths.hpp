#pragma once

// Path checks of the workspace runtime: directories and files opened without following links,
// identified when opened and re-checked later, so that a path swapped, linked or re-bound in
// between is refused rather than used. Also used by the checked catalog layer.

#include "filesystem/checked_fs_error.hpp"
#include "filesystem/filesystem.hpp"
#include "model/error.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qvt::runtime {

using filesystem::CheckedFsError;
using filesystem::CheckedFsResult;

// What the runtime needs of the Git backend: the repository whose work tree or Git directory
// is exactly the given path (no upward search). A bare repository has no `work_dir`.
struct WorkspaceRepositoryPaths {
    std::optional<std::filesystem::path> work_dir;
    std::filesystem::path git_dir;
};

class WorkspaceRepositoryLocator {
public:
    virtual ~WorkspaceRepositoryLocator() = default;
    [[nodiscard]] virtual model::Result<WorkspaceRepositoryPaths> repository_paths(
        const std::filesystem::path& root) const = 0;
};

// The canonical workspace root and the canonical Git directory of its repository.
struct WorkspacePaths {
    std::filesystem::path root;
    std::filesystem::path git_dir;
};

// An open directory and the identity it had when opened.
struct RetainedDirectory {
    filesystem::FsDirectory directory;
    filesystem::FsIdentity identity;
};

// An open file and the exclusive advisory lock held on it; dropping it releases the lock and
// then closes the file.
struct AdvisoryLock {
    filesystem::FsFile file;
    filesystem::FsLockGuard guard;
};

// Ambiguous: the fact label and the refusal. I/O failure: "workspace runtime bootstrap {op}: {os text}".
// Unsupported: UnsupportedOperation with the detail alone.
[[nodiscard]] model::ModelError runtime_error(const CheckedFsError& error);

// The runtime takes the two parts of the operation's services it uses: the filesystem service
// and the Git ports as a locator.
[[nodiscard]] CheckedFsResult<WorkspacePaths> resolve_workspace_paths_in(const filesystem::FileSystem& fs,
                                                                         const WorkspaceRepositoryLocator& repository,
                                                                         const std::filesystem::path& root);
[[nodiscard]] CheckedFsResult<RetainedDirectory> retain_ambient_directory_in(const filesystem::FileSystem& fs,
                                                                             const std::filesystem::path& path,
                                                                             std::string_view label);
[[nodiscard]] CheckedFsResult<void> revalidate_ambient_directory(const std::filesystem::path& path,
                                                                 const RetainedDirectory& retained,
                                                                 std::string_view label);
// Success when the path itself (not followed) is a directory; otherwise ambiguous under `label`.
[[nodiscard]] CheckedFsResult<void> reject_non_directory_or_symlink(const filesystem::FileSystem& fs,
                                                                    const std::filesystem::path& path,
                                                                    std::string_view label);
[[nodiscard]] CheckedFsResult<void> revalidate_workspace_repository_in(const filesystem::FileSystem& fs,
                                                                       const WorkspaceRepositoryLocator& repository,
                                                                       const std::filesystem::path& root,
                                                                       const std::filesystem::path& git_dir);
[[nodiscard]] CheckedFsResult<RetainedDirectory> open_child_directory(const RetainedDirectory& parent,
                                                                      std::string_view name, std::string_view label);
[[nodiscard]] CheckedFsResult<RetainedDirectory> ensure_child_directory(const RetainedDirectory& parent,
                                                                        std::string_view name, std::string_view label);
[[nodiscard]] CheckedFsResult<void> revalidate_child_directory(const RetainedDirectory& parent, std::string_view name,
                                                               const filesystem::FsIdentity& expected,
                                                               std::string_view label);
[[nodiscard]] CheckedFsResult<filesystem::FsFile> open_or_create_file(const RetainedDirectory& parent,
                                                                      std::string_view name, std::string_view label);
[[nodiscard]] CheckedFsResult<void> revalidate_file(const RetainedDirectory& parent, std::string_view name,
                                                    const filesystem::FsFile& file, std::string_view label);
// Nothing when the file is locked elsewhere (the file is then closed).
[[nodiscard]] CheckedFsResult<std::optional<AdvisoryLock>> try_advisory_lock(filesystem::FsFile file);

}  // namespace qvt::runtime
