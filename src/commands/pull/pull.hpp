#pragma once

// The `pull_head` command: the root first (pulled, or in merge mode planned), then every selected
// member validated and planned against the manifest and lock the root will have, every plan
// checked again at a barrier, and only then the root merged and the members integrated in
// selection order. The lock is rewritten from the live checkouts at the end.

#include <filesystem>
#include <memory>
#include <string>

#include "filesystem/filesystem.hpp"
#include "git/operation_services.hpp"
#include "git/git_repository.hpp"
#include "model/error.hpp"
#include "operation/events.hpp"
#include "protocol/messages_git.hpp"

namespace qvt::commands::pull {

[[nodiscard]] model::Result<protocol::PullHeadResponse> handle_pull_head(
    const git::OperationServices& services, const std::filesystem::path& caller_cwd,
    const protocol::PullHeadRequest& request, const std::string& operation_id);


}  // namespace qvt::commands::pull
