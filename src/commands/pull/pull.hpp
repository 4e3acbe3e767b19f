#pragma once

// The `pull_head` command: the root first (pulled, or in merge mode planned), then every selected
// member validated and planned against the manifest and lock the root will have, every plan
// checked again at a barrier, and only then the root merged and the members integrated in
// selection order. The lock is rewritten from the live checkouts at the end.

#include <filesystem>
#include <memory>
#include <string>

#include "filesystem/filesystem.hpp"
#include "git/git2_repository.hpp"
#include "git/git_repository.hpp"
#include "model/error.hpp"
#include "operation/events.hpp"
#include "protocol/messages_git.hpp"

namespace qvt::commands::pull {

[[nodiscard]] model::Result<protocol::PullHeadResponse> handle_pull_head_with_events(
    const git::Git2Repository& backend, const std::filesystem::path& caller_cwd,
    const protocol::PullHeadRequest& request, const std::string& operation_id, operation::EventSink& events);

// The same over a given request backend (its transport options already applied).
[[nodiscard]] model::Result<protocol::PullHeadResponse> handle_pull_head_in(
    const filesystem::FileSystemPtr& fs_service, const std::shared_ptr<git::GitRepository>& git,
    const std::filesystem::path& caller_cwd, const protocol::PullHeadRequest& request,
    const std::string& operation_id, operation::EventSink& events);

}  // namespace qvt::commands::pull
