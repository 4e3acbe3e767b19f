#pragma once

// `create_workspace`: turns a directory into an empty workspace — a root repository, an empty
// manifest and lock with their conf-integrity marker, the managed exclude block and the agent
// bootstrap files, all staged in the root index and nothing committed.

#include <filesystem>
#include <string>

#include "filesystem/filesystem.hpp"
#include "git/git_repository.hpp"
#include "git/operation_services.hpp"
#include "model/error.hpp"
#include "operation/context.hpp"
#include "protocol/envelope.hpp"
#include "protocol/messages_membership.hpp"

namespace qvt::commands::membership {

inline constexpr std::string_view default_workspace_id = "ws_default";

// Reuses a repository at the root untouched, or makes one (unborn "main").
[[nodiscard]] model::Result<void> ensure_workspace_git_repo(const git::GitReader& git, const git::GitLocalWork& work,
                                                            const std::filesystem::path& root);

// Refuses, before anything is written, a target that creation would leave half made: a
// symbolic link, a `.git` that is not a directory (a linked worktree), an index with conflicts.
[[nodiscard]] model::Result<void> preflight_workspace_target(const filesystem::FileSystem& fs,
                                                             const git::GitReader& git,
                                                             const std::filesystem::path& root);

// The whole command on the given services; the context is the request's.
[[nodiscard]] model::Result<protocol::ResponseEnvelope> handle_create_workspace_in(
    const git::OperationServices& services, const protocol::CreateWorkspaceRequest& request,
    const operation::OperationContext& context);

// The handler. A relative target is read only against the invocation's `caller_cwd`, never
// against the caller's directory.
[[nodiscard]] model::Result<protocol::CreateWorkspaceResponse> handle_create_workspace(
    const git::OperationServices& services, const std::filesystem::path& caller_dir,
    const protocol::CreateWorkspaceRequest& request, const std::string& operation_id);

}  // namespace qvt::commands::membership
