/*
 * Builds the pull plan of the selected members before any branch moves. pull_head_preflight
 * validates all members in a first parallel pass and, if none fails, runs a second pass that
 * clears leftover files, fetches and reads the commits of a member. choose_action compares the
 * local and remote commit under the requested mode and freezes the outcome in a PullHeadPlan.
 * Fetched refs and removed leftovers remain even if a later member fails.
 */
#include "commands/pull/member_preflight.hpp"

#include "base/strings.hpp"
#include "commands/framework/membership_checks.hpp"
#include "commands/pull/validation.hpp"
#include "git/url/url.hpp"
#include "runtime/par_map.hpp"

namespace qvt::commands::pull {

namespace {

using model::ErrorCode;
using protocol::SyncBehavior;

// Texts of the preparation a plan must carry; another class means the repository moved between
// the ancestry test and the preparation.
model::Result<git::GitPreparedMerge> prepare_expecting(const git::GitReader& git, const std::string& path,
                                                       const std::string& branch, const PullHeadSource& source,
                                                       std::int64_t signed_at_ms, git::GitPreparedMergeKind expected,
                                                       std::string_view changed, const std::string& member_id,
                                                       const std::string& row_path) {
    // Prepares the merge from the exact commits in source, so the plan does not depend on where
    // the branch points later.
    auto prepared = git.prepare_merge_upstream_checked(
        path, git::GitPrepareMergeInputs{branch, source.local_commit, source.remote_commit, std::nullopt, signed_at_ms});
    if (!prepared) {
        return std::unexpected(std::move(prepared).error().with_member(member_id, row_path));
    }
    // The caller has already worked out the relation of the two commits. If it expected a
    // fast-forward and the preparation reports another kind, the plan would rest on two different
    // states, so it is refused.
    if (prepared->kind != expected) {
        return std::unexpected(
            model::ModelError(ErrorCode::MergeRecoveryRequired, std::string(changed)).with_member(member_id, row_path));
    }
    return prepared;
}

// True for the modes that join the remote commit into the branch and so need a prepared merge;
// fetch-only and reset do not.
bool integrating(SyncBehavior mode) { return mode != SyncBehavior::FetchOnly && mode != SyncBehavior::Reset; }

// A move of the member's work tree to `target` checked before any member moves: a case-only rename
// there is refused with the git command that makes it (see `refuse_case_only_renames`).
model::Result<void> case_safe(const git::GitReader& git, const std::string& path, const std::string& target,
                              std::vector<std::string> git_arguments, const std::string& member_id,
                              const std::string& row_path) {
    if (auto refused = git.refuse_case_only_renames(path, target, git_arguments); !refused) {
        return std::unexpected(std::move(refused).error().with_member(member_id, row_path));
    }
    return {};
}

// Tests run from the cheapest relation to divergence: equal commits, local behind remote, local
// ahead, then diverged. If history is a-b, local a with remote b is a fast-forward, and local b
// with remote a is up to date, unless the mode is fetch-only or reset.
model::Result<PullHeadAction> choose_action(const git::GitReader& git, const std::string& path,
                                            const std::string& branch, PullHeadSource source, SyncBehavior mode,
                                            const std::optional<protocol::OperationPolicy>& policy,
                                            std::int64_t signed_at_ms, const std::string& member_id,
                                            const std::string& row_path) {
    if (source.local_commit == source.remote_commit) {
        // With equal commits, fetch-only and reset also end up to date, but without a prepared
        // merge; the barrier then compares the head itself.
        if (!integrating(mode)) {
            return UpToDate{std::nullopt, std::move(source)};
        }
        git::GitPreparedMerge prepared =
            QVT_TRY(prepare_expecting(git, path, branch, source, signed_at_ms, git::GitPreparedMergeKind::UpToDate,
                                      "pull up-to-date result changed during preparation", member_id, row_path));
        return UpToDate{std::move(prepared), std::move(source)};
    }
    if (QVT_TRY(git.is_ancestor(path, source.local_commit, source.remote_commit))) {
        if (mode == SyncBehavior::FetchOnly) {
            return FetchOnly{};
        }
        if (mode == SyncBehavior::Reset) {
            QVT_TRY(case_safe(git, path, source.remote_commit, {"reset", "--hard", source.remote_commit}, member_id,
                              row_path));
            return Reset{std::move(source)};
        }
        git::GitPreparedMerge prepared =
            QVT_TRY(prepare_expecting(git, path, branch, source, signed_at_ms, git::GitPreparedMergeKind::FastForward,
                                      "pull fast-forward result changed during preparation", member_id, row_path));
        // The check runs after the preparation succeeded and names the command a user could run
        // instead. Like the other case checks here, it changes nothing and stops the plan before
        // any member moves.
        QVT_TRY(case_safe(git, path, source.remote_commit, {"merge", "--ff-only", source.remote_commit}, member_id,
                          row_path));
        return FastForward{std::move(prepared), std::move(source)};
    }
    if (mode == SyncBehavior::FetchOnly) {
        return FetchOnly{};
    }
    // Has to come before the local-ahead test: a reset moves a branch with extra commits back to
    // the remote commit, whereas the test below would call it up to date.
    if (mode == SyncBehavior::Reset) {
        QVT_TRY(case_safe(git, path, source.remote_commit, {"reset", "--hard", source.remote_commit}, member_id,
                          row_path));
        return Reset{std::move(source)};
    }
    // The remote commit is already contained in the branch, so there is nothing to bring in; local
    // commits not yet on the remote are kept.
    if (QVT_TRY(git.is_ancestor(path, source.remote_commit, source.local_commit))) {
        git::GitPreparedMerge prepared =
            QVT_TRY(prepare_expecting(git, path, branch, source, signed_at_ms, git::GitPreparedMergeKind::UpToDate,
                                      "pull up-to-date result changed during preparation", member_id, row_path));
        return UpToDate{std::move(prepared), std::move(source)};
    }
    // No merge is prepared or simulated for a rebase, so its conflicts appear only when the plan
    // is applied.
    if (mode == SyncBehavior::Rebase) {
        return Rebase{std::move(source)};
    }
    // The commits have diverged, and any mode left other than Merge does not allow a merge commit.
    if (mode != SyncBehavior::Merge) {
        return model::fail(ErrorCode::DivergedMember, "member '" + member_id + "' has diverged from remote");
    }
    auto simulated = git.merge_simulate(path, source.local_commit, source.remote_commit);
    if (!simulated) {
        return std::unexpected(std::move(simulated).error().with_member(member_id, row_path));
    }
    if (simulated->conflicts) {
        // When the policy allows partial results, a predicted conflict becomes a plan that leaves
        // this member alone and keeps the paths for the report. Otherwise it fails the preflight.
        if (policy && policy->partial == protocol::PartialBehavior::Allow) {
            return SkippedConflict{*simulated->conflicts};
        }
        return std::unexpected(model::ModelError(ErrorCode::MergeValidationFailed,
                                                 "pull merge is predicted to conflict in: " +
                                                     base::join(*simulated->conflicts, ", "))
                                   .with_member(member_id, row_path));
    }
    git::GitPreparedMerge prepared =
        QVT_TRY(prepare_expecting(git, path, branch, source, signed_at_ms, git::GitPreparedMergeKind::Commit,
                                  "pull merge result changed during preparation", member_id, row_path));
    if (prepared.commit) {
        // A true merge ends at the tree of the new commit, not at the remote's tree, so that
        // merged tree is what the rename check has to look at.
        QVT_TRY(case_safe(git, path, prepared.commit->tree_oid, {"merge", source.remote_commit}, member_id, row_path));
    }
    return Merge{std::move(prepared), std::move(source)};
}

}  // namespace

// Gives the host used to limit parallel work per server. Nothing is returned when no fetch remote
// applies or the manifest does not list a remote of that name.
std::optional<std::string> pull_remote_host(const records::ManifestMember& member,
                                            const std::optional<protocol::OperationPolicy>& policy) {
    const std::optional<std::string> name = pull_fetch_remote_name(member, policy);
    if (!name) {
        return std::nullopt;
    }
    for (const records::RemoteArtifact& remote : member.remotes) {
        if (remote.name == *name) {
            return git::url_scheme::git_host(remote.url);
        }
    }
    return std::nullopt;
}

// Plans one member in a fixed order: local-only exit, leftovers, dirty check, fetch, then the
// commits. Things that can refuse the member without the network come before the fetch.
model::Result<PullHeadPlan> pull_head_member_preflight(const filesystem::FileSystem& fs, const git::GitReader& git,
                                                       const git::GitTransport& transport,
                                                       const git::GitLocalWork& work,
                                                       const std::filesystem::path& root,
                                                       const records::ManifestArtifact& manifest,
                                                       const records::LockArtifact& lock,
                                                       const std::string& member_id,
                                                       const std::optional<protocol::OperationPolicy>& policy,
                                                       std::int64_t signed_at_ms,
                                                       operation::EventEmitter* emitter) {
    const records::ManifestMember* member = QVT_TRY(framework::manifest_member(manifest, member_id));
    const auto found = lock.members.find(member_id);
    // The manifest alone is not enough, since the path and the branch of the plan depend on the
    // lock record.
    if (found == lock.members.end()) {
        return model::fail(ErrorCode::LockNotFound, "lock record missing for member '" + member_id + "'");
    }
    const records::ResolvedMemberArtifact& row = found->second;
    PullHeadPlan plan{LocalOnly{}, member_id, pull_branch(*member, row), row};
    // Ends a successful plan: stores the action, emits the finished event and moves the plan out.
    // Since plan is empty afterwards, it may be called once per run and only as the return value.
    auto finished = [&](PullHeadAction action) -> PullHeadPlan {
        plan.action = std::move(action);
        if (emitter != nullptr) {
            emitter->member_finished(member_id, row.path);
        }
        return std::move(plan);
    };
    if (emitter != nullptr) {
        emitter->member_started(member_id, row.path);
    }
    // Returns before the repository check, so a local-only member need not exist on disk.
    if (member->desired && member->desired->local_only.value_or(false)) {
        return finished(LocalOnly{});
    }
    const std::string path = (root / row.path).string();
    if (!QVT_TRY(git.is_repository(path))) {
        return model::fail(ErrorCode::MemberNotFound, "member '" + member_id + "' is not materialized");
    }
    const SyncBehavior mode = sync_mode(policy);
    git::GitStatus status = QVT_TRY(git.status(path));
    const std::optional<std::string> remote = pull_fetch_remote_name(*member, policy);
    // Files a stopped fast-forward of this member already wrote are taken away before the fetch:
    // the fast-forward writes them again.
    if (remote && mode != SyncBehavior::FetchOnly) {
        // Needs the remote name and the status read above. A member without a fetch remote, or a
        // fetch-only pull that does not touch the work tree, skips the cleanup.
        auto leftovers = pull_checkout_leftovers(fs, git, path, *remote, plan.branch, status);
        if (!leftovers) {
            return std::unexpected(std::move(leftovers).error().with_member(member_id, row.path));
        }
        if (auto cleared = member_git::clear_checkout_leftovers(fs, work, path, row.path, *leftovers, "pull");
            !cleared) {
            return std::unexpected(std::move(cleared).error().with_member(member_id, row.path));
        }
        // The status was read before the cleanup, so the leftovers are taken out of it; otherwise
        // the dirty guard would refuse the member for files that are already dealt with.
        status = member_git::without_written(std::move(status), *leftovers);
    }
    if (auto refusal = pull_dirty_guard(mode, status, policy, member_id, row.path)) {
        return std::unexpected(std::move(*refusal));
    }
    // Placed after the dirty guard, so a dirty member can be refused even if it has no remote to
    // fetch from.
    if (!remote) {
        return finished(NoFetchRemote{});
    }
    // A member found detached here became so after validation; it is refused before its fetch.
    if (mode != SyncBehavior::FetchOnly && QVT_TRY(git.head(path)).detached) {
        return std::unexpected(detached_member_error(member_id));
    }
    if (auto fetched = transport.fetch(path, *remote, signed_at_ms); !fetched) {
        return std::unexpected(std::move(fetched).error().with_member(member_id, row.path));
    }
    const std::string remote_ref = "refs/remotes/" + *remote + "/" + plan.branch;
    // Read after the fetch, so it holds the commit just fetched. The ref follows the planned
    // branch: remote origin and branch main give refs/remotes/origin/main.
    const std::optional<std::string> remote_commit = QVT_TRY(git.read_ref(path, remote_ref));
    if (!remote_commit) {
        return model::fail(ErrorCode::MissingRemote, "remote branch not found");
    }
    // The head is read again because the fetch takes time; the commit frozen below and the second
    // detached test use this later state.
    const git::GitHeadState head = QVT_TRY(git.head(path));
    // A branch without commits has no local side to compare, so this is refused in fetch-only mode
    // too.
    if (!head.commit) {
        return model::fail(ErrorCode::DivergedMember, "cannot fast-forward unborn member");
    }
    if (mode != SyncBehavior::FetchOnly && head.detached) {
        return std::unexpected(detached_member_error(member_id));
    }
    // These three values are what the barrier later compares with the repository, so they must
    // come from the same reads that choose_action judges.
    PullHeadSource source{remote_ref, *head.commit, *remote_commit};
    PullHeadAction action =
        QVT_TRY(choose_action(git, path, plan.branch, std::move(source), mode, policy, signed_at_ms, member_id, row.path));
    return finished(std::move(action));
}

model::Result<std::vector<PullHeadPlan>> pull_head_preflight(const filesystem::FileSystem& fs,
                                                             const git::GitReader& git,
                                                             const git::GitPeerReader& peer,
                                                             const git::GitTransport& transport,
                                                             const git::GitLocalWork& work,
                                                             const std::filesystem::path& root,
                                                             const records::ManifestArtifact& manifest,
                                                             const records::LockArtifact& lock,
                                                             const std::vector<std::string>& member_ids,
                                                             const std::optional<protocol::OperationPolicy>& policy,
                                                             std::int64_t signed_at_ms,
                                                             operation::EventEmitter* emitter) {
    std::vector<PullHeadPlan> plans;
    // An empty selection returns before the limits and the host lookup are needed.
    if (member_ids.empty()) {
        return plans;
    }
    const auto total = static_cast<std::size_t>(protocol::concurrency_limit(policy));
    const auto per_host = static_cast<std::size_t>(protocol::per_host_limit(policy));
    // Runs before validation, so an id that is not in the manifest gives no host here; the error
    // is left to the validation pass.
    auto host_of = [&](const std::string& id) -> std::optional<std::string> {
        const records::ManifestMember* member = framework::find_manifest_member(manifest, id);
        return member == nullptr ? std::nullopt : pull_remote_host(*member, policy);
    };

    // The first pass covers all members before any fetch, so one invalid member stops the pull
    // while the others are still untouched. QVT_TRY here unwraps the parallel run itself; the
    // results of the members are checked in the loop below.
    auto validated = QVT_TRY(runtime::par_map_per_host(
        member_ids, total, per_host, host_of, [&](const std::string& id) -> model::Result<void> {
            return pull_validate_member(fs, git, peer, root, manifest, lock, id, policy);
        }));
    for (auto& result : validated) {
        QVT_TRY(std::move(result));
    }

    auto planned = QVT_TRY(runtime::par_map_per_host(
        member_ids, total, per_host, host_of, [&](const std::string& id) -> model::Result<PullHeadPlan> {
            // The second pass may run for several members at once, within the total and per-host
            // limits, so event calls of different members can interleave.
            return pull_head_member_preflight(fs, git, transport, work, root, manifest, lock, id, policy, signed_at_ms,
                                              emitter);
        }));
    for (auto& result : planned) {
        // The first failed member ends the preflight with its error, and the plans collected so
        // far are dropped, so a caller never gets a partial list.
        plans.push_back(QVT_TRY(std::move(result)));
    }
    return plans;
}

}  // namespace qvt::commands::pull
