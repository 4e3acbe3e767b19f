#pragma once

// The `branch` command: list, create (optionally switching to it) and delete one local branch
// across the selected members and, when selected, the workspace root. Every repository is
// checked before any changes; an apply that fails part-way is answered as Partial.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "records/manifest.hpp"
#include "filesystem/filesystem.hpp"
#include "git/operation_services.hpp"
#include "git/git_repository.hpp"
#include "model/error.hpp"
#include "operation/context.hpp"
#include "protocol/messages_git.hpp"

namespace qvt::commands::member_git {

// One repository taking part, in target order.
struct BranchRepo {
    std::string id;          // member identifier, or "@root"
    std::string path;        // member path, or "."
    std::filesystem::path repository;
    const records::ManifestMember* member = nullptr;  // null for the root
};

[[nodiscard]] model::Result<protocol::BranchResponse> handle_branch(const git::OperationServices& services, const std::filesystem::path& caller_cwd,
                                                                       const protocol::BranchRequest& request,
                                                                       const std::string& operation_id);

// Tokens ("@root" or member ids) to repositories; MemberNotFound before anything is touched
// when one is not a materialized Git repository.
[[nodiscard]] model::Result<std::vector<BranchRepo>> selected_member_repos(const filesystem::FileSystem& fs_service,
                                                                           const git::GitReader& git,
                                                                           const std::filesystem::path& root,
                                                                           const records::ManifestArtifact& manifest,
                                                                           const std::vector<std::string>& tokens);

// Nothing, or the refusal carrying the member prefix of a checkout that stands inside a Git
// operation (a merge, rebase, bisect, …): a switch or a checkout there would move under it.
[[nodiscard]] model::Result<void> refuse_in_progress_operation(const git::GitReader& git,
                                                               const std::filesystem::path& repository,
                                                               const std::string& member_id,
                                                               const std::string& member_path);

// Nothing, or the refusal carrying the member prefix: an in-progress Git operation, or a dirty
// work tree whose HEAD is not the target commit.
[[nodiscard]] model::Result<void> preflight_branch_switch(const git::GitReader& git,
                                                          const std::filesystem::path& repository,
                                                          const std::string& member_id,
                                                          const std::string& member_path,
                                                          const std::string& target_commit,
                                                          const git::GitStatus& status);

// Deletes the branch again where this command created it, last first; errors are ignored (a
// repository already switched to the branch keeps it).
void rollback_created_branches(const git::GitLocalWork& work, const std::vector<std::filesystem::path>& created,
                               const std::string& branch);

}  // namespace qvt::commands::member_git
