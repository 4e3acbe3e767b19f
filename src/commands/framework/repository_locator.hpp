#pragma once

// The runtime's view of the Git backend: the repository at exactly a path, for the workspace
// mutator lock and its bootstrap.

#include <memory>

#include "git/git2_repository.hpp"
#include "runtime/runtime_paths.hpp"

namespace qvt::commands::framework {

class GitRepositoryLocator final : public runtime::WorkspaceRepositoryLocator {
public:
    explicit GitRepositoryLocator(std::shared_ptr<const git::GitRepository> git) : git_(std::move(git)) {}
    [[nodiscard]] model::Result<runtime::WorkspaceRepositoryPaths> repository_paths(
        const std::filesystem::path& root) const override;

private:
    std::shared_ptr<const git::GitRepository> git_;
};

// The runtime services of a command: its filesystem service and its Git backend as locator.
[[nodiscard]] runtime::OperationServices runtime_services(const filesystem::FileSystemPtr& fs,
                                                          std::shared_ptr<const git::GitRepository> git);

}  // namespace qvt::commands::framework
