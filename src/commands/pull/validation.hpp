#pragma once

// Whether a member may be pulled at all, checked for every selected member before any of them is
// fetched, and the three small rules the rest of the pull shares: which branch a member pulls,
// from which remote, and when uncommitted changes forbid it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "commands/member_git/checkout_leftovers.hpp"
#include "git/git_reader.hpp"
#include "git/transport/git_peer_reader.hpp"
#include "model/error.hpp"
#include "protocol/request_meta.hpp"
#include "records/conf_integrity.hpp"
#include "records/lock.hpp"
#include "records/manifest.hpp"

namespace qvt::commands::pull {

// The policy's sync mode; absent means `Auto`.
[[nodiscard]] protocol::SyncBehavior sync_mode(const std::optional<protocol::OperationPolicy>& policy);

// The lock row's branch, else the desired branch, else "main".
[[nodiscard]] std::string pull_branch(const records::ManifestMember& member,
                                      const records::ResolvedMemberArtifact& row);

// The policy's remote (even one the member does not declare), else the first remote marked fetch.
[[nodiscard]] std::optional<std::string> pull_fetch_remote_name(
    const records::ManifestMember& member, const std::optional<protocol::OperationPolicy>& policy);

// DirtyMember when uncommitted changes are at risk in this mode, naming the member (id and path;
// "@root" at "." for the workspace root) and its changed files.
[[nodiscard]] std::optional<model::ModelError> pull_dirty_guard(protocol::SyncBehavior mode,
                                                                const git::GitStatus& status,
                                                                const std::optional<protocol::OperationPolicy>& policy,
                                                                const std::string& id, const std::string& path);

// The root's status as the dirty guard judges it. A previous run leaves its lock and markers
// staged in the root (it rewrites them and stages them; the user commits them later): when the
// root's only changes are staged ones confined to `qvt.conf/qvt.lock.yml` and
// `qvt.conf/markers/`, identical in the work tree, and the conf-integrity verdict is not a hand
// edit, they are the system's own output and the root counts as clean. Anything else keeps the
// status as it is.
[[nodiscard]] git::GitStatus root_status_for_pull(git::GitStatus status,
                                                  const records::ConfIntegrityVerdict& verdict);

// BranchDetachedHead "member '{}' is detached; pull requires an attached branch".
[[nodiscard]] model::ModelError detached_member_error(std::string_view member_id);

// Manifest entry, lock row, checkout, uncommitted changes, a detached HEAD in an integrating mode,
// and the pull branch advertised by the pull remote. Changes nothing.
// The files of its remote-tracking tip a stopped fast-forward of the member's (or the root's)
// checkout already wrote (see member_git::find_checkout_leftovers): none unless every change the
// status shows is one of them.
[[nodiscard]] model::Result<member_git::CheckoutLeftovers> pull_checkout_leftovers(
    const filesystem::FileSystem& fs, const git::GitReader& git, const std::filesystem::path& checkout,
    const std::string& remote, const std::string& branch, const git::GitStatus& status);

[[nodiscard]] model::Result<void> pull_validate_member(const filesystem::FileSystem& fs, const git::GitReader& git,
                                                       const git::GitPeerReader& peer,
                                                       const std::filesystem::path& root,
                                                       const records::ManifestArtifact& manifest,
                                                       const records::LockArtifact& lock,
                                                       const std::string& member_id,
                                                       const std::optional<protocol::OperationPolicy>& policy);

}  // namespace qvt::commands::pull
