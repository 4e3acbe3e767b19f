#pragma once

// The `push` command: every selected member's branch to its push remote, per host in parallel,
// then the root, but only when every member push succeeded and every member commit the root's
// committed lock pins is shown to be on that member's committed fetch remote. Everything is
// planned, prepared to exact refspecs and every destination read before the first transfer.

#include <filesystem>
#include <memory>
#include <string>

#include "filesystem/filesystem.hpp"
#include "git/operation_services.hpp"
#include "git/git_repository.hpp"
#include "model/error.hpp"
#include "operation/events.hpp"
#include "protocol/messages_git.hpp"

namespace qvt::commands::publish {

[[nodiscard]] model::Result<protocol::PushResponse> handle_push(const git::OperationServices& services,
                                                                const std::filesystem::path& caller_cwd,
                                                                const protocol::PushRequest& request,
                                                                const std::string& operation_id);

}  // namespace qvt::commands::publish
