#pragma once

// The opening every repo command shares: the mutation guard (none for a dry run), the conf gate
// under it, the manifest, and the request's workspace identifier checked against it.

#include <filesystem>
#include <memory>

#include "records/manifest.hpp"
#include "filesystem/filesystem.hpp"
#include "git/git_repository.hpp"
#include "model/error.hpp"
#include "operation/context.hpp"
#include "protocol/request_meta.hpp"
#include "commands/framework/guard.hpp"

namespace qvt::commands::membership::detail {

struct RepoWorkspace {
    std::filesystem::path base;
    operation::OperationContext context;
    commands::framework::GuardedWorkspaceRoot guarded;
    records::ManifestArtifact manifest;

    [[nodiscard]] const std::filesystem::path& root() const { return guarded.root; }
};

[[nodiscard]] model::Result<RepoWorkspace> open_repo_workspace(const git::OperationServices& services,
                                                               const std::filesystem::path& base,
                                                               const protocol::RequestMeta& meta,
                                                               operation::OperationContext context);

}  // namespace qvt::commands::membership::detail
