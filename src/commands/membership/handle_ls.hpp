#pragma once

// `ls` and `resolve_forall_targets`: the selected targets of a workspace, for the user and for
// the front end that runs a command once per target. Read-only: no lock, no Git, no writes.

#include <filesystem>
#include <string>

#include "git/operation_services.hpp"
#include "model/error.hpp"
#include "protocol/messages_membership.hpp"

namespace qvt::commands::membership {

[[nodiscard]] model::Result<protocol::LsResponse> handle_ls(const git::OperationServices& services,
                                                            const std::filesystem::path& caller_dir,
                                                            const protocol::LsRequest& request,
                                                            const std::string& operation_id);

[[nodiscard]] model::Result<protocol::LsResponse> resolve_forall_targets(const git::OperationServices& services,
                                                                         const std::filesystem::path& caller_dir,
                                                                         const protocol::LsRequest& request,
                                                                         const std::string& operation_id);

}  // namespace qvt::commands::membership
