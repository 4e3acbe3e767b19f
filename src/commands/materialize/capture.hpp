#pragma once

// `capture`: the inverse of materialize. The selected members are recorded in the lock as their
// checkouts are found (new commits, dirty work trees and detached heads included); nothing in
// the checkouts changes.

#include <filesystem>
#include <memory>
#include <string>

#include "filesystem/filesystem.hpp"
#include "git/operation_services.hpp"
#include "git/git_repository.hpp"
#include "model/error.hpp"
#include "protocol/messages_materialize.hpp"

namespace qvt::commands::materialize {

[[nodiscard]] model::Result<protocol::CaptureResponse> handle_capture(const git::OperationServices& services, const std::filesystem::path& caller_cwd,
                                                                         const protocol::CaptureRequest& request,
                                                                         const std::string& operation_id);

}  // namespace qvt::commands::materialize
