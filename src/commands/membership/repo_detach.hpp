#pragma once

// `repo detach`: one member leaves the active workspace. Its manifest entry stays (inactive),
// its lock row goes, and its checkout is left where it is so that `repo attach` can prove and
// reactivate it later. No Git work, no events.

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
#include "protocol/messages_membership.hpp"

namespace qvt::commands::membership {

// The single literal member id or member path of the request's selection.
[[nodiscard]] model::Result<std::string> validate_single_detach_selector(
    const std::optional<protocol::Selection>& selection);

// A "mem_…" token names an identifier; any other token a path, compared byte for byte with the
// recorded paths (an active entry before an inactive one). MemberNotFound, or MemberInactive for
// an entry that is already detached; an inactive entry the lock still holds is a detach cut short
// between its manifest and its lock, named so that the detach finishes it.
[[nodiscard]] model::Result<std::size_t> resolve_detach_member_index(const records::ManifestArtifact& manifest,
                                                                     const records::LockArtifact& lock,
                                                                     const std::string& token);

[[nodiscard]] model::Result<protocol::DetachRepoMemberResponse> handle_detach_repo_member(
    const git::OperationServices& services, const std::filesystem::path& caller_cwd,
    const protocol::DetachRepoMemberRequest& request, const std::string& operation_id);

}  // namespace qvt::commands::membership
