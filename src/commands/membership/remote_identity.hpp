#pragma once

// The remote identity command: shows, sets or clears `remote.<name>.qvtSshIdentity`, the SSH
// private-key file Git transport uses for one named remote, in the selected members and, when
// "@root" is selected, in the root repository. Always under the workspace mutator lock (show and
// dry runs too); allowed while a merge is open. Every current value is read before anything is
// written, so a refusal leaves every repository as it was.

#include <filesystem>
#include <memory>
#include <string>

#include "filesystem/filesystem.hpp"
#include "git/operation_services.hpp"
#include "model/error.hpp"
#include "protocol/messages_membership.hpp"

namespace qvt::commands::membership {

// The row error of a target whose write failed: the message prefixed with the target, the
// target's id and path as the error's member fields.
[[nodiscard]] protocol::QvtError remote_identity_row_error(const std::string& target_id,
                                                           const std::string& target_path,
                                                           const model::ModelError& error);

[[nodiscard]] model::Result<protocol::RemoteIdentityResponse> handle_remote_identity(
    const git::OperationServices& services, const std::filesystem::path& caller_cwd, const protocol::RemoteIdentityRequest& request,
    const std::string& operation_id);

}  // namespace qvt::commands::membership
