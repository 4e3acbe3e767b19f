#pragma once

// The `log` command: one workspace-wide commit history, merged across the root and the members,
// written into a commit-history spool that is sealed before the answer names it. Only reads: no
// workspace lock, nothing written in the workspace.

#include <filesystem>
#include <string>

#include "commit_log/spool.hpp"
#include "model/error.hpp"
#include "protocol/messages_log.hpp"

namespace qvt::commands::log {

[[nodiscard]] model::Result<protocol::LogResponse> handle_log(const protocol::LogRequest& request,
                                                              const std::string& operation_id,
                                                              const std::filesystem::path& current_directory,
                                                              commit_log::CommitLogOutputRegistry& registry);

}  // namespace qvt::commands::log
