#pragma once

// `repo create` (a new empty repository at a member path, registered as a new member) and
// `repo add` (an existing checkout inside the workspace registered as a new designation). Both
// take the mutation guard and pass the conf gate; a dry run plans and writes nothing.

#include <filesystem>
#include <memory>
#include <string>

#include "filesystem/filesystem.hpp"
#include "git/operation_services.hpp"
#include "model/error.hpp"
#include "protocol/messages_membership.hpp"

namespace qvt::commands::membership {

[[nodiscard]] model::Result<protocol::CreateRepoResponse> handle_create_repo(
    const git::OperationServices& services, const std::filesystem::path& caller_cwd, const protocol::CreateRepoRequest& request,
    const std::string& operation_id);

[[nodiscard]] model::Result<protocol::AddExistingRepoResponse> handle_add_existing_repo(
    const git::OperationServices& services, const std::filesystem::path& caller_cwd,
    const protocol::AddExistingRepoRequest& request, const std::string& operation_id);

}  // namespace qvt::commands::membership
