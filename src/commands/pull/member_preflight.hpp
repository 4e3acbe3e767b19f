#pragma once

// The member half of a pull's planning: every selected member validated (nothing fetched until
// all pass), then fetched and planned, per host in parallel. The only change it makes to a member
// is the fetch of its pull remote.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "filesystem/filesystem.hpp"
#include "commands/pull/plan.hpp"
#include "git/git_local_work.hpp"
#include "git/git_reader.hpp"
#include "git/transport/git_peer_reader.hpp"
#include "git/transport/git_transport.hpp"
#include "model/error.hpp"
#include "operation/events.hpp"
#include "protocol/request_meta.hpp"
#include "records/lock.hpp"
#include "records/manifest.hpp"

namespace qvt::commands::pull {

// The host of the member's pull remote URL, the parallelism key; none for a local path, a remote
// the member does not declare, or a member without a pull remote.
[[nodiscard]] std::optional<std::string> pull_remote_host(const records::ManifestMember& member,
                                                          const std::optional<protocol::OperationPolicy>& policy);

// One plan per member id, in their order; the first failing member in that order wins. A merge
// commit a plan freezes is signed at `signed_at_ms` (the request's clock, milliseconds since the
// epoch) where the signature has no time of its own.
[[nodiscard]] model::Result<std::vector<PullHeadPlan>> pull_head_preflight(
    const filesystem::FileSystem& fs, const git::GitReader& git, const git::GitPeerReader& peer, const git::GitTransport& transport,
    const git::GitLocalWork& work, const std::filesystem::path& root, const records::ManifestArtifact& manifest, const records::LockArtifact& lock,
    const std::vector<std::string>& member_ids,
    const std::optional<protocol::OperationPolicy>& policy, std::int64_t signed_at_ms,
    operation::EventEmitter* emitter);

[[nodiscard]] model::Result<PullHeadPlan> pull_head_member_preflight(
    const filesystem::FileSystem& fs, const git::GitReader& git, const git::GitTransport& transport,
    const git::GitLocalWork& work, const std::filesystem::path& root,
    const records::ManifestArtifact& manifest, const records::LockArtifact& lock, const std::string& member_id,
    const std::optional<protocol::OperationPolicy>& policy, std::int64_t signed_at_ms,
    operation::EventEmitter* emitter);

}  // namespace qvt::commands::pull
