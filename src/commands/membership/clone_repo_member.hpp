#pragma once

// `repo clone`: one new member cloned from a Git source into the workspace, registered in the
// manifest and the lock. A failed run leaves neither a stray checkout nor a half-registered
// member, and never removes anything that was there before it started.

#include <filesystem>
#include <string>

#include "git/operation_services.hpp"
#include "model/error.hpp"
#include "operation/events.hpp"
#include "protocol/messages_membership.hpp"

namespace qvt::commands::membership {

// All Git work runs on a backend made from `backend` for the request's transport options; its
// transport attempts are attached to the answer and to any error after that backend exists.
[[nodiscard]] model::Result<protocol::CloneRepoMemberResponse> handle_clone_repo_member(
    const git::OperationServices& services, const std::filesystem::path& caller_cwd,
    const protocol::CloneRepoMemberRequest& request, const std::string& operation_id);

}  // namespace qvt::commands::membership
