#pragma once

// The front door of the `merge` command: the event emitter of the operation, request
// validation and dispatch by merge operation. Status and gc of archived records answer here; a
// continue or an abort with no open merge is refused; with an open merge, its refusals (a
// pre-0.14 record, another merge named, gc) come first.

#include <filesystem>
#include <string>

#include "git/operation_services.hpp"
#include "model/error.hpp"
#include "operation/events.hpp"
#include "protocol/messages_merge_request.hpp"
#include "protocol/messages_merge_response.hpp"

namespace qvt::commands::merge {

// The host's entry for every merge request, through `call` or `submit`.
[[nodiscard]] model::Result<protocol::MergeResponse> handle_merge_with_local_family(
    const git::OperationServices& services, const std::filesystem::path& caller_dir, const protocol::MergeRequest& request,
    const std::string& operation_id);

// Operation started, the dispatch, operation finished: every outcome after the first event is
// followed by the second.
[[nodiscard]] model::Result<protocol::MergeResponse> handle_merge_with_events(
    const git::OperationServices& services, const std::filesystem::path& base, const protocol::MergeRequest& request,
    const std::string& operation_id);

// OperationNotFound: the text, or, when the request names a merge, "{}; merge '{}' is not open.
// Use `qvt merge --status {}` to read it if it is archived".
[[nodiscard]] model::ModelError no_open_merge(const protocol::MergeRequest& request, std::string_view text);

// The root, with its links resolved once (a path that is not a directory, or that no directory
// could be named, is WorkspaceNotFound naming it): an explicit root, when it is a workspace (it holds the manifest or an open merge
// record; else WorkspaceNotFound "'{root}' is not a workspace: it holds no qvt.conf/qvt.yml and no
// open merge"); else the nearest ancestor holding an open merge record; else the workspace root
// of the manifest search. Reads only.
[[nodiscard]] model::Result<std::filesystem::path> resolve_recovery_root(const filesystem::FileSystem& fs,
                                                                         const std::filesystem::path& base,
                                                                         const protocol::MergeRequest& request);

}  // namespace qvt::commands::merge
