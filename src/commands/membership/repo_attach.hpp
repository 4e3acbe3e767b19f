#pragma once

// `repo attach`: an inactive member becomes active again once its kept checkout is proved to be
// the member's repository (every commit the snapshots and commit markers recorded for it is
// present). Nothing is fetched. The proof and the reactivated entry are also what `repo add`
// uses to reattach a checkout under its old identifier.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "records/lock.hpp"
#include "records/manifest.hpp"
#include "filesystem/filesystem.hpp"
#include "git/operation_services.hpp"
#include "model/error.hpp"
#include "operation/events.hpp"
#include "protocol/messages_membership.hpp"

namespace qvt::commands::membership {

// The attach preflight's result; nothing has been written.
struct PreparedAttach {
    records::ManifestMember member;  // active, desired ref and remotes from the checkout as it is
    records::ResolvedMemberArtifact lock_row;
    std::optional<std::string> warning;  // only when nothing was recorded to prove
    // Set when a remote URL of the checkout carries a password the manifest leaves out.
    std::optional<std::string> password_warning;
    std::size_t verified_commits = 0;
};

// The one literal `mem_…` identifier of the request's selection.
[[nodiscard]] model::Result<std::string> validate_single_attach_selector(
    const std::optional<protocol::Selection>& selection);

// Reads only. The checkout at the member's recorded path must be a Git repository that resolves
// neither to the root, into the root's Git directory nor into another member's checkout, and
// must hold every recorded commit.
[[nodiscard]] model::Result<PreparedAttach> prepare_attach(const filesystem::FileSystem& fs,
                                                           const git::GitReader& git,
                                                           const std::filesystem::path& root,
                                                           const records::ManifestArtifact& manifest,
                                                           const std::string& member_id);

// Replaces the member's entry whole by the prepared one, then validates the manifest.
[[nodiscard]] model::Result<void> apply_prepared_attach(records::ManifestArtifact& manifest,
                                                        const records::ManifestMember& member);

// "attached {id}; no snapshot or marker commit evidence was available to verify repository identity"
[[nodiscard]] std::string empty_attach_warning(const std::string& member_id);

// Events go to the services' sink (dropped without one).
[[nodiscard]] model::Result<protocol::AttachRepoMemberResponse> handle_attach_repo_member(
    const git::OperationServices& services, const std::filesystem::path& caller_cwd,
    const protocol::AttachRepoMemberRequest& request, const std::string& operation_id);

}  // namespace qvt::commands::membership
