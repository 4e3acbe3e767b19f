/*
 * Pulls the workspace root directly, before any member is looked at, according to the policy's
 * sync mode. The root is checked for local changes, fetched, and then reset, fast-forwarded,
 * merged or rebased onto its remote branch. After a move the lock is rebuilt from the member
 * checkouts, since the lock that arrives with the upstream commits need not match them. The lock
 * read before the move is kept as a fallback for when the integrated one cannot be read. Conflicts
 * confined to the lock are settled by the same rebuild, and other conflicts are returned as
 * errors.
 */
#include "commands/pull/root_pull.hpp"

#include <algorithm>

#include "base/strings.hpp"
#include "records/exclude_block.hpp"
#include "commands/framework/member_rows.hpp"
#include "commands/framework/membership_checks.hpp"
#include "commands/framework/selection.hpp"
#include "commands/pull/validation.hpp"
#include "records/conf_integrity.hpp"
#include "records/manifest.hpp"
#include "records/store.hpp"

namespace qvt::commands::pull {

namespace {

using model::ErrorCode;
using protocol::SyncBehavior;

constexpr std::string_view gitignore_path = ".gitignore";

// The manifest that was read and the lock built from it, kept together so that later steps use the
// same pair without reading the files again.
struct RebuiltLock {
    records::ManifestArtifact manifest;
    records::LockArtifact lock;
};

// Reads the integrated manifest and writes the lock of its active members as their checkouts
// show them; a lock that cannot be read (conflict markers) is replaced by the base lock.
model::Result<RebuiltLock> write_rebuilt_lock(const filesystem::FileSystem& fs, const git::GitReader& git,
                                              const std::filesystem::path& root,
                                              const records::LockArtifact& base_lock) {
    // Unlike the lock, the manifest has no fallback: if it cannot be read, the rebuild fails and
    // nothing has been written yet.
    records::ManifestArtifact manifest = QVT_TRY(records::store::read_manifest_in(fs, root));
    std::vector<std::string> ids;
    for (const records::ManifestMember& member : manifest.members) {
        if (member.active) {
            ids.push_back(member.id);
        }
    }
    // The failure is deliberately not passed on. Either lock only serves as input to the
    // observation, and the file itself is replaced below.
    auto current = records::store::read_lock_in(fs, root);
    const records::LockArtifact& observed_from = current ? *current : base_lock;
    // Starts empty and takes the workspace id from the manifest, so entries of members that are
    // inactive or gone from the manifest are not requested for the new lock.
    records::LockArtifact rebuilt;
    rebuilt.schema = std::string(records::lock_schema_v0);
    rebuilt.workspace_id = manifest.workspace.id;
    rebuilt.manifest_schema = std::string(records::manifest_schema_v0);
    rebuilt.members = QVT_TRY(framework::observed_member_map(fs, git, root, manifest, observed_from, ids));
    QVT_TRY(records::store::write_lock_in(fs, root, rebuilt));
    return RebuiltLock{std::move(manifest), std::move(rebuilt)};
}

// Shared by the merge itself and by the commit that concludes it after a repaired conflict, so
// both paths leave the same message, such as "Merge refs/remotes/origin/main into main".
std::string merge_message(const std::string& remote_ref, const std::string& branch) {
    return "Merge " + remote_ref + " into " + branch;
}

}  // namespace

// The policy's remote wins and is returned without looking it up among the configured ones.
// Otherwise "origin" is preferred wherever it stands in the list, then the first remote: for
// "backup", "origin" the answer is "origin", for "backup", "mirror" it is "backup". No remotes
// gives an empty optional, which callers treat as nothing to pull and not as an error.
model::Result<std::optional<std::string>> pull_root_remote_name(
    const git::GitReader& git, const std::filesystem::path& root,
    const std::optional<protocol::OperationPolicy>& policy) {
    if (policy && policy->remote) {
        return policy->remote;
    }
    const std::vector<git::GitRemote> remotes = QVT_TRY(git.remotes(root.string()));
    for (const git::GitRemote& remote : remotes) {
        if (remote.name == "origin") {
            return remote.name;
        }
    }
    if (remotes.empty()) {
        return std::nullopt;
    }
    return remotes.front().name;
}

// Decides whether Auto mode may merge a diverged root by itself: only when the lock is the one
// file the remote side changed since the merge base. A change to the lock alone gives true; the
// lock together with README.md gives false. Unrelated histories give false as well.
model::Result<bool> root_remote_changes_are_auto_repairable(const git::GitReader& git,
                                                            const std::filesystem::path& root,
                                                            const std::string& local_commit,
                                                            const std::string& remote_commit) {
    const std::string path = root.string();
    const std::optional<std::string> base = QVT_TRY(git.merge_base(path, local_commit, remote_commit));
    if (!base) {
        return false;
    }
    // Measured from the merge base and not from the local commit, so the root's own commits do not
    // count against the repair.
    const std::vector<std::string> changed = QVT_TRY(git.changed_paths_between(path, *base, remote_commit));
    // all_of is true for an empty range, so without this test a remote side with no changed paths
    // would pass as a lock-only change.
    if (changed.empty()) {
        return false;
    }
    return std::all_of(changed.begin(), changed.end(), [](const std::string& p) { return p == lock_path; });
}

// Writes the lock first, then updates the exclude block from that same manifest and lock, then
// stages. No commit is made here, so the rewritten lock is left for a later one. The new lock is
// returned to spare the caller a read.
model::Result<records::LockArtifact> rewrite_root_lock_from_live_members(const filesystem::FileSystem& fs,
                                                                         const git::GitReader& git,
                                                                         const git::GitLocalWork& work,
                                                                         const std::filesystem::path& root,
                                                                         const records::LockArtifact& base_lock) {
    RebuiltLock rebuilt = QVT_TRY(write_rebuilt_lock(fs, git, root, base_lock));
    QVT_TRY(records::ensure_workspace_exclude_in(fs, git, root, rebuilt.manifest, rebuilt.lock));
    QVT_TRY(work.stage_paths(root.string(), {"qvt.conf"}));
    return std::move(rebuilt.lock);
}

// Finishes a merge that stopped on conflicts, if the lock is the only one. With the lock and
// .gitignore both conflicted, the lock is rebuilt and staged, then the call fails naming
// .gitignore, and the merge stays open for the user to conclude.
model::Result<void> resolve_repairable_root_conflicts(const filesystem::FileSystem& fs,
                                                      const git::GitReader& git, const git::GitLocalWork& work,
                                                      const git::GitMergeExecution& merge,
                                                      const std::filesystem::path& root, const std::string& branch,
                                                      const std::string& remote_ref,
                                                      const records::LockArtifact& base_lock,
                                                      const std::vector<std::string>& conflicts,
                                                      std::int64_t signed_at_ms) {
    // Goes through the whole list before anything is written, so a conflict in any other path
    // leaves the merge exactly as git stopped it. The message lists every conflict, not just the
    // first offending one.
    for (const std::string& conflict : conflicts) {
        if (conflict != gitignore_path && conflict != lock_path) {
            return model::fail(ErrorCode::GitCommandFailed,
                               "workspace root merge left non-QVT conflicted paths: " + base::join(conflicts, ", "));
        }
    }
    if (std::find(conflicts.begin(), conflicts.end(), lock_path) != conflicts.end()) {
        QVT_TRY(write_rebuilt_lock(fs, git, root, base_lock));
        // Other paths may still be unmerged at this point, which is why the variant that tolerates
        // them is used.
        QVT_TRY(work.stage_paths_allowing_other_conflicts(
            root.string(), {std::string(lock_path), std::string(records::conf_integrity_path)}));
    }
    // After the check above, only .gitignore can be left in this list.
    std::vector<std::string> remaining;
    for (const std::string& conflict : conflicts) {
        if (conflict != lock_path) {
            remaining.push_back(conflict);
        }
    }
    if (!remaining.empty()) {
        return model::fail(ErrorCode::GitCommandFailed,
                           "workspace root merge left user-resolved conflicted paths: " + base::join(remaining, ", "));
    }
    // Reached only when no conflict remains, since the commit concludes the merge.
    QVT_TRY(merge.commit_merge_resolution(root.string(), merge_message(remote_ref, branch), signed_at_ms));
    return {};
}

// Returns true when the root was moved or merged and its lock rebuilt, and false when there was
// nothing to move: no repository, no remote, already level, ahead, or fetch-only. The checks that
// can refuse the pull because of local changes or the state of HEAD come before the fetch, and the
// case-rename checks come after it but before the first move.
model::Result<bool> pull_workspace_root(const filesystem::FileSystem& fs, const git::GitReader& git,
                                        const git::GitTransport& transport, const git::GitLocalWork& work,
                                        const git::GitMergeExecution& merge,
                                        const std::filesystem::path& root,
                                        const std::optional<protocol::OperationPolicy>& policy,
                                        std::int64_t signed_at_ms) {
    const std::string path = root.string();
    if (!QVT_TRY(git.is_repository(path))) {
        return false;
    }
    const std::optional<std::string> remote = QVT_TRY(pull_root_remote_name(git, root, policy));
    if (!remote) {
        return false;
    }
    const git::GitHeadState head = QVT_TRY(git.head(path));
    if (head.detached) {
        return model::fail(ErrorCode::BranchDetachedHead,
                           "workspace root is detached; root pull requires an attached branch");
    }
    if (!head.branch) {
        return model::fail(ErrorCode::BranchUnbornHead, "workspace root has no current branch");
    }
    if (!head.commit) {
        return model::fail(ErrorCode::BranchUnbornHead, "workspace root has an unborn HEAD");
    }
    // These refer into head, which lives until the function returns. They keep the values from
    // before the pull and are not updated by the moves below.
    const std::string& branch = *head.branch;
    const std::string& local = *head.commit;
    const SyncBehavior mode = sync_mode(policy);
    git::GitStatus found = QVT_TRY(git.status(path));
    // Files a stopped fast-forward of the root already wrote are its own, not the user's: taken
    // away before the fetch (the fast-forward writes them again), or, beside a lock file of the
    // stopped process, named with the command that removes it.
    const member_git::CheckoutLeftovers leftovers =
        mode == SyncBehavior::FetchOnly ? member_git::CheckoutLeftovers{}
                                        : QVT_TRY(pull_checkout_leftovers(fs, git, root, *remote, branch, found));
    if (auto cleared = member_git::clear_checkout_leftovers(fs, work, root, ".", leftovers, "pull"); !cleared) {
        return std::unexpected(std::move(cleared).error().with_member(std::string(framework::root_target_key), "."));
    }
    // found stays the plain git status without the leftovers, while status below is adjusted for
    // the root's own files. Both are needed, because a later guard asks about found.
    found = member_git::without_written(std::move(found), leftovers);
    const git::GitStatus status =
        root_status_for_pull(found, records::conf_integrity::inspect_conf_integrity_in(fs, root));
    if (auto refusal = pull_dirty_guard(mode, status, policy, std::string(framework::root_target_key), ".")) {
        return std::unexpected(std::move(*refusal));
    }
    const records::ManifestArtifact manifest = QVT_TRY(records::store::read_manifest_in(fs, root));
    // Has to be read before the root moves: a merge can leave conflict markers in the lock file,
    // and this copy is then what the rebuild starts from.
    const records::LockArtifact base_lock = QVT_TRY(records::store::read_lock_or_empty_in(fs, root, manifest.workspace.id));

    if (auto fetched = transport.fetch(path, *remote, signed_at_ms); !fetched) {
        return std::unexpected(std::move(fetched).error().with_member(std::string(framework::root_target_key), "."));
    }
    const std::string remote_ref = "refs/remotes/" + *remote + "/" + branch;
    const std::optional<std::string> fetched = QVT_TRY(git.read_ref(path, remote_ref));
    if (!fetched) {
        return model::fail(ErrorCode::MissingRemote, "root remote branch not found");
    }
    const std::string& upstream = *fetched;
    // False although the fetch may have moved the tracking ref; the result concerns the root's
    // branch only.
    if (upstream == local) {
        return false;
    }
    // The lock a stopped run rewrote and left unstaged is no reason to refuse a pull that has
    // nothing to move; moving the root under it would leave a work tree that is not the target's.
    if (found.unstaged > 0 && mode != SyncBehavior::FetchOnly) {
        if (auto refusal = pull_dirty_guard(mode, found, policy, std::string(framework::root_target_key), ".")) {
            return std::unexpected(std::move(*refusal));
        }
    }

    // Every move below is checked before any is made: one that renames a tracked path in letter
    // case alone where the root's work tree folds case is refused with the git command that makes it.
    const auto case_safe = [&](const std::string& target, std::vector<std::string> way) -> model::Result<void> {
        if (auto refused = git.refuse_case_only_renames(path, target, way); !refused) {
            return std::unexpected(std::move(refused).error().with_member(std::string(framework::root_target_key), "."));
        }
        return {};
    };
    // Worked out once, before any move. Equal commits have already returned, so true means
    // strictly behind and a fast-forward is possible.
    const bool behind = QVT_TRY(git.is_ancestor(path, local, upstream));
    // Tested first because a reset goes to the upstream from any position, whether the root is
    // behind, ahead or diverged.
    if (mode == SyncBehavior::Reset) {
        QVT_TRY(case_safe(upstream, {"reset", "--hard", upstream}));
    } else if (behind && mode != SyncBehavior::FetchOnly) {
        QVT_TRY(case_safe(upstream, {"merge", "--ff-only", upstream}));
    } else if (mode == SyncBehavior::Rebase && !QVT_TRY(git.is_ancestor(path, upstream, local))) {
        // The rebase checks the upstream out first, then replays the root's own commits on it.
        QVT_TRY(case_safe(upstream, {"rebase", upstream}));
    }

    // Ends each move that has not already repaired the lock, and its true becomes the function's
    // result.
    auto rebuild = [&]() -> model::Result<bool> {
        QVT_TRY(rewrite_root_lock_from_live_members(fs, git, work, root, base_lock));
        return true;
    };
    // Used by Merge and by Auto for a lock-only divergence. After repaired conflicts it returns
    // without calling rebuild, because the lock was rebuilt and committed with the merge. A merge
    // without conflicts still needs the rebuild, as its lock is only a text merge of two versions.
    auto merge_upstream = [&]() -> model::Result<bool> {
        const git::GitIntegrateResult merged = QVT_TRY(merge.merge_upstream_checked(
            path, git::GitMergeUpstreamInputs{branch, local, upstream, merge_message(remote_ref, branch),
                                              std::nullopt, signed_at_ms}));
        if (!merged.conflicts.empty()) {
            QVT_TRY(resolve_repairable_root_conflicts(fs, git, work, merge, root, branch, remote_ref, base_lock,
                                                      merged.conflicts, signed_at_ms));
            return true;
        }
        return rebuild();
    };

    if (behind) {
        if (mode == SyncBehavior::FetchOnly) {
            return false;
        }
        // Reset ends at the same commit as a fast-forward here, but it also overwrites changes in
        // tracked files.
        if (mode == SyncBehavior::Reset) {
            QVT_TRY(work.reset_hard(path, branch, upstream, signed_at_ms));
        } else {
            QVT_TRY(merge.fast_forward(path, branch, upstream, signed_at_ms));
        }
        return rebuild();
    }
    // Here the root is ahead or diverged, so the reset takes its own commits off the branch. It
    // must come before the next test, which would otherwise return early for a root that is merely
    // ahead.
    if (mode == SyncBehavior::Reset) {
        QVT_TRY(work.reset_hard(path, branch, upstream, signed_at_ms));
        return rebuild();
    }
    // The root already contains the upstream: with local at C, upstream at B and history A-B-C
    // there is nothing to integrate, and the lock is left alone.
    if (mode != SyncBehavior::FetchOnly && QVT_TRY(git.is_ancestor(path, upstream, local))) {
        return false;
    }
    // Apart from FetchOnly, whatever arrives here has commits on both sides.
    switch (mode) {
        case SyncBehavior::FetchOnly:
            return false;
        case SyncBehavior::Merge:
            return merge_upstream();
        case SyncBehavior::Rebase: {
            const git::GitIntegrateResult rebased = QVT_TRY(merge.rebase_onto(path, branch, upstream, signed_at_ms));
            // Unlike a merge, a stopped rebase is not repaired even when the lock is the only
            // conflict; the paths are reported and the lock is not rebuilt.
            if (!rebased.conflicts.empty()) {
                return model::fail(ErrorCode::GitCommandFailed, "workspace root rebase left conflicted paths: " +
                                                                    base::join(rebased.conflicts, ", "));
            }
            return rebuild();
        }
        case SyncBehavior::Auto:
            // Even when the remote side changed only the lock, the merge can conflict if the local
            // side changed it too, and merge_upstream then rebuilds it.
            if (QVT_TRY(root_remote_changes_are_auto_repairable(git, root, local, upstream))) {
                return merge_upstream();
            }
            break;
        case SyncBehavior::FastForward:
        case SyncBehavior::Reset:
            // FastForward never merges, not even a lock-only divergence.
            break;
    }
    // Auto with more than a lock change and FastForward both end here. The root keeps its branch
    // and files; only the fetched refs are new.
    return model::fail(ErrorCode::DivergedMember,
                       "workspace root has diverged from remote; rerun with --sync merge, rebase, or reset");
}

}  // namespace qvt::commands::pull
