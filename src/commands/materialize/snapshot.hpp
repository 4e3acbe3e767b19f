#pragma once

// `snapshot` records the commit (and branch) of the selected members as one named document in
// `qvt.conf/snapshots`; `pull_snapshot` brings the members back to such a document through
// materialize. Writing a snapshot touches nothing but its own new file.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "filesystem/filesystem.hpp"
#include "git/operation_services.hpp"
#include "git/git_reader.hpp"
#include "model/error.hpp"
#include "operation/events.hpp"
#include "protocol/messages_materialize.hpp"
#include "records/lock.hpp"
#include "records/manifest.hpp"

namespace qvt::commands::materialize {

// Without a source, the members as observed; `Current` adds the rule that all of them sit
// attached on one branch; `Branch` records the tip of that branch in every member, reading the
// checkouts only.
[[nodiscard]] model::Result<records::ResolvedMembers> snapshot_member_map(
    const filesystem::FileSystem& fs_service, const git::GitReader& git, const std::filesystem::path& root, const records::ManifestArtifact& manifest,
    const records::LockArtifact& lock, const std::vector<std::string>& member_ids,
    const std::optional<protocol::SnapshotSource>& source);

// In identifier order, the first row that is detached, has no branch, has no commit, or is on
// another branch than the first row refuses the map.
[[nodiscard]] model::Result<void> validate_current_snapshot_source(const records::ResolvedMembers& members);

[[nodiscard]] model::Result<protocol::SnapshotResponse> handle_snapshot(
    const git::OperationServices& services, const std::filesystem::path& caller_cwd, const protocol::SnapshotRequest& request,
    const std::string& operation_id);

// Materialize with the snapshot as target; the answer speaks for `pull_snapshot`.
[[nodiscard]] model::Result<protocol::PullSnapshotResponse> handle_pull_snapshot(
    const git::OperationServices& services, const std::filesystem::path& caller_cwd,
    const protocol::PullSnapshotRequest& request, const std::string& operation_id);

}  // namespace qvt::commands::materialize
