#pragma once

// `list_snapshots`: one summary per snapshot document of the workspace, in file-name order. It
// only reads: no guard, no conf gate, and the lock is not needed.

#include <filesystem>
#include <string>

#include "git/operation_services.hpp"
#include "model/error.hpp"
#include "protocol/messages_materialize.hpp"

namespace qvt::commands::materialize {

[[nodiscard]] model::Result<protocol::ListSnapshotsResponse> handle_list_snapshots(
    const git::OperationServices& services, const std::filesystem::path& caller_cwd, const protocol::ListSnapshotsRequest& request,
    const std::string& operation_id);

}  // namespace qvt::commands::materialize
