#pragma once

// `clone_workspace`: a workspace made on this machine from a remote one. The root repository is
// cloned into a new directory, checked to be a workspace, and its members are materialized
// from the cloned lock as materialize does for a lock target. No workspace exists before, so
// there is no guard and no conf gate; the cloned root stays whatever happens after the clone.

#include <filesystem>
#include <string>

#include "commands/framework/url_scheme_preference.hpp"
#include "filesystem/filesystem.hpp"
#include "git/operation_services.hpp"
#include "git/git_local_work.hpp"
#include "git/git_reader.hpp"
#include "git/transport/git_peer_reader.hpp"
#include "git/transport/git_transport.hpp"
#include "git/url/url.hpp"
#include "model/error.hpp"
#include "operation/context.hpp"
#include "operation/events.hpp"
#include "protocol/messages_materialize.hpp"

namespace qvt::commands::materialize {

// The root repository is reported in events as this member, with the target as its path.
inline constexpr std::string_view workspace_root_member = "workspace_root";

// From the root's clone on; `request.source` is the URL to clone; `now_ms` times the recorded
// URL-scheme preference. `resuming`: the root a clone of the same URL placed at the target and did
// not finish is there, and the clone goes on from its members.
[[nodiscard]] model::Result<protocol::ResponseEnvelope> clone_workspace_with_emitter(
    const filesystem::FileSystem& fs, const git::GitReader& git, const git::GitLocalWork& work,
    const git::GitPeerReader& peer, const git::GitTransport& transport, const protocol::CloneWorkspaceRequest& request,
    const std::filesystem::path& target, const operation::OperationContext& context, operation::EventEmitter& emitter,
    framework::UrlSchemeChoice scheme, const git::url_scheme::UrlResolution& root_url, operation::RequestClock now_ms,
    bool resuming = false);

[[nodiscard]] model::Result<protocol::CloneWorkspaceResponse> handle_clone_workspace(
    const git::OperationServices& services, const std::filesystem::path& caller_cwd,
    const protocol::CloneWorkspaceRequest& request, const std::string& operation_id);

}  // namespace qvt::commands::materialize
