#pragma once

// The `log` command: one workspace-wide commit history, merged across the root and the members,
// written into a commit-history spool that is sealed before the answer names it. Only reads: no
// workspace lock, nothing written in the workspace.

#include <filesystem>
#include <string>

#include "commit_log/spool.hpp"
#include "git/operation_services.hpp"
#include "model/error.hpp"
#include "protocol/messages_log.hpp"

namespace qvt::commands::log {

[[nodiscard]] model::Result<protocol::LogResponse> handle_log(const filesystem::FileSystem& fs, const git::GitReader& git,
                                                              const protocol::LogRequest& request,
                                                              const std::string& operation_id,
                                                              const std::filesystem::path& current_directory,
                                                              commit_log::CommitLogOutputRegistry& registry);

// The handler: `handle_log` sealing its spool in the process-wide registry.
[[nodiscard]] model::Result<protocol::LogResponse> handle_log_request(const git::OperationServices& services,
                                                                      const std::filesystem::path& caller_dir,
                                                                      const protocol::LogRequest& request,
                                                                      const std::string& operation_id);

}  // namespace qvt::commands::log
