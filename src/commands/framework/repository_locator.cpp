/*
 * Adapts the Git backend to the locator interface of the runtime, so that runtime code can ask
 * where a repository's directories lie without depending on the backend's own types.
 */
#include "commands/framework/repository_locator.hpp"

namespace qvt::commands::framework {

model::Result<runtime::WorkspaceRepositoryPaths> GitRepositoryLocator::repository_paths(
    const std::filesystem::path& root) const {
    const git::GitRepositoryPaths found = QVT_TRY(git_->repository_paths(root.string()));
    runtime::WorkspaceRepositoryPaths paths;
    // Without a reported work dir, the result's `work_dir` is left as constructed.
    if (found.work_dir) {
        paths.work_dir = std::filesystem::path(*found.work_dir);
    }
    paths.git_dir = found.git_dir;
    return paths;
}

runtime::OperationServices runtime_services(const filesystem::FileSystemPtr& fs,
                                            std::shared_ptr<const git::GitRepository> git) {
    return runtime::OperationServices{fs, std::make_shared<GitRepositoryLocator>(std::move(git))};
}

}  // namespace qvt::commands::framework
