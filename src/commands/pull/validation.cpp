#include "commands/pull/validation.hpp"

#include <algorithm>
#include <variant>

#include "commands/framework/dirty_refusal.hpp"
#include "commands/framework/membership_checks.hpp"

namespace qvt::commands::pull {

using model::ErrorCode;

protocol::SyncBehavior sync_mode(const std::optional<protocol::OperationPolicy>& policy) {
    return policy && policy->sync ? *policy->sync : protocol::SyncBehavior::Auto;
}

std::string pull_branch(const records::ManifestMember& member, const records::ResolvedMemberArtifact& row) {
    if (row.branch) {
        return *row.branch;
    }
    if (member.desired && member.desired->branch) {
        return *member.desired->branch;
    }
    return "main";
}

std::optional<std::string> pull_fetch_remote_name(const records::ManifestMember& member,
                                                  const std::optional<protocol::OperationPolicy>& policy) {
    if (policy && policy->remote) {
        return policy->remote;
    }
    for (const records::RemoteArtifact& remote : member.remotes) {
        if (remote.fetch) {
            return remote.name;
        }
    }
    return std::nullopt;
}

std::optional<model::ModelError> pull_dirty_guard(protocol::SyncBehavior mode, const git::GitStatus& status,
                                                  const std::optional<protocol::OperationPolicy>& policy,
                                                  const std::string& id, const std::string& path) {
    if (!status.dirty || mode == protocol::SyncBehavior::FetchOnly) {
        return std::nullopt;
    }
    if (mode == protocol::SyncBehavior::Reset) {
        if (protocol::destructive_forced(policy)) {
            return std::nullopt;
        }
        return framework::dirty_member_error(id, path, status, "; reset would discard them");
    }
    return framework::dirty_member_error(id, path, status);
}

namespace {

bool is_own_conf_output(std::string_view path) {
    constexpr std::string_view markers = "qvt.conf/markers/";
    return path == records::conf_lock_path || (path.starts_with(markers) && path.size() > markers.size());
}

// The workspace's own directory holds what commands keep for themselves (the lock the pull itself
// holds, among others): never a change of the root, also where the exclude block that ignores it
// is not written yet (a root cloned with plain Git).
git::GitStatus without_own_local_state(git::GitStatus status) {
    const auto own = [](const git::GitFileStatus& entry) {
        return entry.worktree_status == "?" && (entry.path == ".qvt" || entry.path.starts_with(".qvt/"));
    };
    const auto removed = static_cast<std::size_t>(std::count_if(status.entries.begin(), status.entries.end(), own));
    if (removed == 0 || removed > status.untracked) {
        return status;
    }
    std::erase_if(status.entries, own);
    status.untracked -= removed;
    if (status.staged == 0 && status.unstaged == 0 && status.untracked == 0 && status.conflicted == 0) {
        status.dirty = false;
    }
    return status;
}

}  // namespace

git::GitStatus root_status_for_pull(git::GitStatus status, const records::ConfIntegrityVerdict& verdict) {
    status = without_own_local_state(std::move(status));
    if (!status.dirty || status.untracked > 0 || status.conflicted > 0 ||
        std::holds_alternative<records::ConfIntegrityVerdict::Modified>(verdict.value)) {
        return status;
    }
    // Every change must be listed (a path libgit2 reports but the status cannot show is not known
    // to be ours) and be one of the system's own documents. A staged one is; an unstaged one only
    // while the integrity marker vouches for the documents as written (a run stopped between
    // writing the lock and staging it leaves that), never beside a hand edit.
    const bool vouched = std::holds_alternative<records::ConfIntegrityVerdict::Unchanged>(verdict.value);
    const auto marked = [](const std::string& code) { return !code.empty() && code != " " && code != "?" && code != "!"; };
    std::size_t staged = 0;
    std::size_t unstaged = 0;
    for (const git::GitFileStatus& entry : status.entries) {
        staged += marked(entry.index_status) ? 1U : 0U;
        unstaged += marked(entry.worktree_status) ? 1U : 0U;
    }
    if (staged != status.staged || unstaged != status.unstaged || (status.unstaged > 0 && !vouched)) {
        return status;
    }
    for (const git::GitFileStatus& entry : status.entries) {
        const bool clean_tree = entry.worktree_status.empty() || entry.worktree_status == " ";
        const bool own = (clean_tree || (vouched && entry.worktree_status == "M")) && is_own_conf_output(entry.path) &&
                         (!entry.old_path || is_own_conf_output(*entry.old_path));
        if (!own) {
            return status;
        }
    }
    status.dirty = false;
    return status;
}

model::ModelError detached_member_error(std::string_view member_id) {
    return model::ModelError(ErrorCode::BranchDetachedHead,
                             "member '" + std::string(member_id) + "' is detached; pull requires an attached branch");
}

model::Result<member_git::CheckoutLeftovers> pull_checkout_leftovers(const filesystem::FileSystem& fs,
                                                                    const git::GitReader& git,
                                                                    const std::filesystem::path& checkout,
                                                                    const std::string& remote,
                                                                    const std::string& branch,
                                                                    const git::GitStatus& status) {
    if (!status.dirty) {
        return member_git::CheckoutLeftovers{};
    }
    const std::string path = checkout.string();
    const std::optional<std::string> tracking = QVT_TRY(git.read_ref(path, "refs/remotes/" + remote + "/" + branch));
    const git::GitHeadState head = QVT_TRY(git.head(path));
    if (!tracking || !head.commit || head.detached || head.branch != branch) {
        return member_git::CheckoutLeftovers{};
    }
    member_git::CheckoutLeftovers found =
        QVT_TRY(member_git::find_checkout_leftovers(fs, git, checkout, *head.commit, *tracking, status));
    if (!found.only_written || !found.any()) {
        return member_git::CheckoutLeftovers{};
    }
    return found;
}

model::Result<void> pull_validate_member(const filesystem::FileSystem& fs, const git::GitReader& git,
                                         const git::GitPeerReader& peer,
                                         const std::filesystem::path& root,
                                         const records::ManifestArtifact& manifest,
                                         const records::LockArtifact& lock, const std::string& member_id,
                                         const std::optional<protocol::OperationPolicy>& policy) {
    const records::ManifestMember* member = QVT_TRY(framework::manifest_member(manifest, member_id));
    const auto row = lock.members.find(member_id);
    if (row == lock.members.end()) {
        return model::fail(ErrorCode::LockNotFound, "lock record missing for member '" + member_id + "'");
    }
    if (member->desired && member->desired->local_only.value_or(false)) {
        return {};
    }
    const std::string path = (root / row->second.path).string();
    if (!QVT_TRY(git.is_repository(path))) {
        return model::fail(ErrorCode::MemberNotFound, "member '" + member_id + "' is not materialized");
    }
    const protocol::SyncBehavior mode = sync_mode(policy);
    git::GitStatus status = QVT_TRY(git.status(path));
    // Files a stopped fast-forward of this member already wrote are its own, not the user's; beside
    // a lock file of the stopped process the member is refused naming them, before anything moves.
    const std::optional<std::string> tracked =
        mode == protocol::SyncBehavior::FetchOnly ? std::nullopt : pull_fetch_remote_name(*member, policy);
    if (tracked) {
        auto leftovers = pull_checkout_leftovers(fs, git, path, *tracked, pull_branch(*member, row->second), status);
        if (!leftovers) {
            return std::unexpected(std::move(leftovers).error().with_member(member_id, row->second.path));
        }
        if (auto refused = member_git::refuse_beside_locks(row->second.path, *leftovers, "pull"); !refused) {
            return std::unexpected(std::move(refused).error().with_member(member_id, row->second.path));
        }
        status = member_git::without_written(std::move(status), *leftovers);
    }
    if (auto refusal = pull_dirty_guard(mode, status, policy, member_id, row->second.path)) {
        return std::unexpected(std::move(*refusal));
    }
    // A detached member has no branch to integrate into; refusing it here, before any member is
    // fetched, keeps the whole pull from starting rather than stopping it half-way.
    if (mode != protocol::SyncBehavior::FetchOnly && QVT_TRY(git.head(path)).detached) {
        return std::unexpected(detached_member_error(member_id));
    }
    const std::optional<std::string> remote = pull_fetch_remote_name(*member, policy);
    if (!remote) {
        return {};
    }
    const std::string branch = pull_branch(*member, row->second);
    const std::string wanted = "refs/heads/" + branch;
    auto advertised_refs = peer.ls_remote(path, *remote);
    if (!advertised_refs) {
        // An unreachable or refusing remote is told apart from the others by the member it serves.
        return std::unexpected(std::move(advertised_refs).error().with_member(member_id, row->second.path));
    }
    for (const git::GitRemoteRef& advertised : *advertised_refs) {
        if (advertised.name == wanted) {
            return {};
        }
    }
    return model::fail(ErrorCode::MissingRemote, "remote '" + *remote + "' does not advertise branch '" + branch +
                                                     "' for member '" + member_id + "'");
}

}  // namespace qvt::commands::pull
