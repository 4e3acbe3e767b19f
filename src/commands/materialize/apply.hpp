#pragma once

// Executes materialize plans: clones the members that are missing, checks every member out at
// its target, reads back its live state, then finishes the workspace (lock, exclude block,
// staged `qvt.conf`). Members run in parallel, bounded per host of their clone URL. The
// workspace documents are all or nothing: after any member failure the lock is untouched and
// every directory this run cloned into is gone again; checkouts already moved stay moved.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "commands/materialize/preflight.hpp"
#include "commands/framework/url_scheme_preference.hpp"
#include "filesystem/filesystem.hpp"
#include "git/git_local_work.hpp"
#include "git/git_reader.hpp"
#include "git/transport/git_peer_reader.hpp"
#include "git/transport/git_transport.hpp"
#include "model/error.hpp"
#include "operation/context.hpp"
#include "operation/events.hpp"
#include "protocol/envelope.hpp"
#include "protocol/request_meta.hpp"
#include "records/manifest.hpp"

namespace qvt::commands::materialize {

struct MaterializeApplyOptions {
    std::optional<protocol::OperationPolicy> policy;
    framework::UrlScheme url_scheme = framework::UrlScheme::Manifest;
    // The lock receives the live rows of the materialized members.
    bool rewrite_lock = false;
    // A `private` member whose fresh clone the remote refuses is skipped, not a failure.
    bool skip_refused_private = false;
    // A member on a branch lands at the remote-tracking tip of that branch when one resolves.
    bool follow_remote_branch = false;
};

// The first remote of the member with `fetch` set; MissingRemote "materialize clone has no
// declared fetch remote" when there is none or the member is not in the manifest.
[[nodiscard]] model::Result<records::RemoteArtifact> materialize_clone_remote(
    const records::ManifestArtifact& manifest, const std::string& member_id);
// The same for a member found already (none: not in the manifest).
[[nodiscard]] model::Result<records::RemoteArtifact> materialize_clone_remote(const records::ManifestMember* member);

// Fills member fields the error lacks; with a URL, adds the URL-scheme hint to the message.
[[nodiscard]] model::ModelError with_member_context(model::ModelError error, const records::ManifestMember& member,
                                                    const std::optional<std::string>& url, framework::UrlScheme scheme);

// The row of a materialized member: status Ok, lock outcome Matches when the live commit is
// the target's (both absent counts as equal), else Differs.
[[nodiscard]] protocol::MemberResponse materialized_response(
    const records::ManifestMember& member, const records::ResolvedMemberArtifact& target,
    const records::ResolvedMemberArtifact& live, const std::optional<protocol::MemberUrlResolution>& resolution);

// The envelope (status Ok, one row per materialized member in plan order) or the first error
// in plan order, whatever order the members finished in.
[[nodiscard]] model::Result<protocol::ResponseEnvelope> apply_materialize_plans(
    const filesystem::FileSystem& fs, const git::GitReader& git, const git::GitLocalWork& work,
    const git::GitPeerReader& peer, const git::GitTransport& transport, const std::filesystem::path& root,
    const records::ManifestArtifact& manifest, std::vector<MaterializePlan> plans,
    const MaterializeApplyOptions& options, const operation::OperationContext& context,
    operation::EventEmitter& emitter);

}  // namespace qvt::commands::materialize
