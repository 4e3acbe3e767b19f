#pragma once

// The `materialize` command: moves the selected member checkouts to the lock, a snapshot, a tag
// or a branch, cloning members that are missing, and, for snapshot and tag targets, records
// where they landed in the lock. Everything is planned and checked before anything changes.

#include <filesystem>
#include <string>
#include <vector>

#include "commands/materialize/preflight.hpp"
#include "commands/framework/url_scheme_preference.hpp"
#include "filesystem/filesystem.hpp"
#include "git/operation_services.hpp"
#include "git/git_reader.hpp"
#include "git/transport/git_peer_reader.hpp"
#include "model/error.hpp"
#include "operation/events.hpp"
#include "protocol/messages_materialize.hpp"
#include "records/lock.hpp"
#include "records/manifest.hpp"

namespace qvt::commands::materialize {

struct MaterializeExecution {
    std::vector<MaterializePlan> plans;
    // Snapshot and tag targets record the materialized rows in the lock; the lock target does not.
    bool rewrite_lock = false;
};

// The target lock of the request's kind, the selected members and their plans.
[[nodiscard]] model::Result<MaterializeExecution> prepare_materialize_execution(
    const filesystem::FileSystem& fs, const git::GitReader& git, const std::filesystem::path& root,
    const records::ManifestArtifact& manifest, const protocol::MaterializeRequest& request, framework::UrlSchemeChoice scheme);

// Every remote a clone will use, with `extra_remotes` (the root's, for a workspace clone), must be
// one the transport options may name, and its SSH identity usable; nothing is fetched.
[[nodiscard]] model::Result<void> validate_materialize_identities(const git::GitPeerReader& peer,
                                                                  const records::ManifestArtifact& manifest,
                                                                  const std::vector<MaterializePlan>& plans,
                                                                  const std::vector<std::string>& extra_remotes);

// The member rows of the named snapshot.
[[nodiscard]] model::Result<records::ResolvedMembers> load_snapshot_target(const filesystem::FileSystem& fs_service,
                                                                          const std::filesystem::path& root,
                                                                           const std::string& snapshot_id);

[[nodiscard]] model::Result<protocol::MaterializeResponse> handle_materialize(
    const git::OperationServices& services, const std::filesystem::path& caller_cwd,
    const protocol::MaterializeRequest& request, const std::string& operation_id);

}  // namespace qvt::commands::materialize
