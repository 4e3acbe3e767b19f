#pragma once

// `repo sync`: the manifest's record of each selected Git member brought in line with its
// checkout (remotes from the Git configuration, the desired ref from HEAD, optionally the
// `private` flag). A remote that differs only by SSH versus HTTPS form keeps its recorded URL
// unless the request is forced: the form is a clone-time preference, not a new repository.
// Only `qvt.conf/qvt.yml` (and its integrity marker) is written, and only when every member was
// read and something changed; lock, exclude block, root index and checkouts are left alone.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "records/lock.hpp"
#include "records/manifest.hpp"
#include "filesystem/filesystem.hpp"
#include "git/operation_services.hpp"
#include "model/error.hpp"
#include "protocol/messages_membership.hpp"

#include "commands/framework/membership_checks.hpp"

namespace qvt::commands::membership {

struct RepoSyncPlan {
    std::size_t index = 0;  // of the entry in the manifest's member list
    protocol::MemberResponse row;
    records::ManifestMember updated;
    bool changed = false;
    // Set when a remote URL in the checkout carries a password the manifest leaves out.
    std::optional<std::string> password_warning;
};

struct RepoSyncOptions {
    bool dry_run = false;
    bool forced = false;
    std::optional<bool> private_override;
};

// One member's reading: a failed row when it could not be read, else its plan.
[[nodiscard]] std::variant<protocol::MemberResponse, RepoSyncPlan> repo_sync_plan_member(
    const git::GitReader& git, const framework::MemberCheckouts& checkouts, const records::ManifestArtifact& manifest,
    std::size_t index, const records::LockArtifact& lock, const RepoSyncOptions& options);

[[nodiscard]] model::Result<protocol::RepoSyncResponse> handle_repo_sync(
    const git::OperationServices& services, const std::filesystem::path& caller_cwd, const protocol::RepoSyncRequest& request,
    const std::string& operation_id);

}  // namespace qvt::commands::membership
