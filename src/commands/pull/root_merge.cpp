/*
 * Takes the workspace root through three steps that share one frozen RootMergePullPlan. Planning
 * fetches, classifies the local commit against the fetched one by ancestry, and stores the
 * prepared merge with both commit ids. Validation checks that the root still matches those ids,
 * and application executes the stored merge. The steps have to run in that order, since the later
 * two read the plan and do not classify again. A plan without a target passes validation and
 * application with nothing done, and errors from all three steps are tagged with the root's id and
 * path.
 */
#include "commands/pull/root_merge.hpp"

#include "base/strings.hpp"
#include "base/utf8.hpp"
#include "commands/pull/root_pull.hpp"
#include "commands/framework/selection.hpp"
#include "commands/pull/validation.hpp"

namespace qvt::commands::pull {

namespace {

using model::ErrorCode;
using Kind = RootMergePullPlan::Kind;

constexpr std::string_view root_member_id = "@root";
constexpr std::string_view root_member_path = ".";

// An error that already names a member keeps its label, so a more specific one set deeper down is
// not overwritten.
model::ModelError root_context(model::ModelError error) {
    if (error.member_id()) {
        return error;
    }
    return std::move(error).with_member(std::string(root_member_id), std::string(root_member_path));
}

// Leaves the member unset; the public functions add it by passing their errors through
// root_context.
model::ModelError root_error(ErrorCode code, std::string message) {
    return model::ModelError(code, std::move(message));
}

// Chooses the message for conflicts met while executing a merge that was prepared without any. The
// default stands for Merge: a NotApplicable plan has no target, so apply_root_merge_pull returns
// before it could ask for a text.
std::string_view prepared_drift_text(Kind kind) {
    switch (kind) {
        case Kind::UpToDate:
            return "workspace root up-to-date result changed after pull preparation";
        case Kind::FastForward:
            return "workspace root fast-forward changed after pull preparation";
        default:
            return "workspace root merge changed after conflict prediction";
    }
}

model::Result<RootMergePullPlan> plan_root(const filesystem::FileSystem& fs, const git::GitReader& git,
                                           const git::GitTransport& transport, const std::filesystem::path& root,
                                           const std::optional<protocol::OperationPolicy>& policy,
                                           std::int64_t signed_at_ms, records::ManifestArtifact manifest,
                                           records::LockArtifact lock) {
    const std::string path = root.string();
    // Starts as the plan for a root with nothing to pull. The caller's manifest and lock stay in
    // it unless the fast-forward case replaces them, so the early returns can hand it back as it
    // is.
    RootMergePullPlan plan{Kind::NotApplicable, std::move(manifest), std::move(lock), std::nullopt};
    if (!QVT_TRY(git.is_repository(path))) {
        return plan;
    }
    const std::optional<std::string> remote = QVT_TRY(pull_root_remote_name(git, root, policy));
    if (!remote) {
        return plan;
    }
    const git::GitHeadState head = QVT_TRY(git.head(path));
    // The merge needs a branch to move and a commit to start from. The three checks here are what
    // allow head.branch and head.commit to be dereferenced further down.
    if (head.detached) {
        return std::unexpected(root_error(ErrorCode::BranchDetachedHead,
                                          "workspace root is detached; root pull requires an attached branch"));
    }
    if (!head.branch) {
        return std::unexpected(root_error(ErrorCode::BranchUnbornHead, "workspace root has no branch"));
    }
    if (!head.commit) {
        return std::unexpected(root_error(ErrorCode::BranchUnbornHead, "workspace root has unborn HEAD"));
    }
    const git::GitStatus status =
        root_status_for_pull(QVT_TRY(git.status(path)), records::conf_integrity::inspect_conf_integrity_in(fs, root));
    // Runs before the fetch, so a refused pull leaves the remote-tracking refs as they were. The
    // mode is passed as Merge outright, not derived from the policy.
    if (auto refusal = pull_dirty_guard(protocol::SyncBehavior::Merge, status, policy,
                                        std::string(framework::root_target_key), ".")) {
        return std::unexpected(std::move(*refusal));
    }
    if (auto fetched = transport.fetch(path, *remote, signed_at_ms); !fetched) {
        return std::unexpected(root_context(std::move(fetched).error()));
    }
    // With remote "origin" and branch "main" this is refs/remotes/origin/main. The upstream is
    // found by the local branch's name, so a branch absent on the remote ends in MissingRemote.
    const std::string remote_ref = "refs/remotes/" + *remote + "/" + *head.branch;
    const std::optional<std::string> remote_commit = QVT_TRY(git.read_ref(path, remote_ref));
    if (!remote_commit) {
        return std::unexpected(root_error(ErrorCode::MissingRemote, "root remote branch not found"));
    }
    // Pins both sides by commit id. Everything below compares these ids, so a ref that moves later
    // shows up as drift in validation instead of changing what gets merged.
    RootMergeTarget target{git::GitPreparedMerge{}, *head.branch, *head.commit, *remote_commit, remote_ref};
    // Stores the prepared merge in target and compares its kind with the one the ancestry tests
    // led to. A mismatch means the two disagree about the root, so planning stops instead of
    // freezing a result under the wrong kind.
    auto prepare = [&](git::GitPreparedMergeKind expected, std::string_view changed) -> model::Result<void> {
        target.prepared = QVT_TRY(git.prepare_merge_upstream_checked(
            path, git::GitPrepareMergeInputs{target.branch, target.local_commit, target.remote_commit, std::nullopt,
                                             signed_at_ms}));
        if (target.prepared.kind != expected) {
            return std::unexpected(root_error(ErrorCode::MergeRecoveryRequired, std::string(changed)));
        }
        return {};
    };
    constexpr std::string_view up_to_date_changed = "root up-to-date result changed during pull preparation";

    // Also covers a root that is ahead: with history A-B-C, local at C and remote at B, the remote
    // commit is an ancestor and there is nothing to merge. Testing this first leaves the next
    // branch only roots that are strictly behind.
    if (target.local_commit == target.remote_commit ||
        QVT_TRY(git.is_ancestor(path, target.remote_commit, target.local_commit))) {
        QVT_TRY(prepare(git::GitPreparedMergeKind::UpToDate, up_to_date_changed));
        plan.kind = Kind::UpToDate;
    } else if (QVT_TRY(git.is_ancestor(path, target.local_commit, target.remote_commit))) {
        QVT_TRY(prepare(git::GitPreparedMergeKind::FastForward, "root fast-forward result changed during pull preparation"));
        QVT_TRY(git.refuse_case_only_renames(path, target.remote_commit, {"merge", "--ff-only", target.remote_commit}));
        // After a fast-forward the root's tree is exactly the remote commit's, so the manifest and
        // lock are read from that commit while the work tree still shows the old ones.
        plan.manifest = QVT_TRY(read_manifest_at(git, root, target.remote_commit));
        plan.lock = QVT_TRY(read_lock_at(git, root, target.remote_commit));
        plan.kind = Kind::FastForward;
    } else {
        const std::optional<std::string> base = QVT_TRY(git.merge_base(path, target.local_commit, target.remote_commit));
        if (!base) {
            return std::unexpected(
                root_error(ErrorCode::GitCommandFailed, "workspace root and remote do not share a merge base"));
        }
        // Looks only at what the remote side changed since the merge base. If it touched neither
        // file, the merge cannot alter the local versions, so the manifest and lock already in the
        // plan also describe the merged root. If it touched either one, the pull is refused.
        for (const std::string& changed : QVT_TRY(git.changed_paths_between(path, *base, target.remote_commit))) {
            if (changed == lock_path || changed == manifest_path) {
                return std::unexpected(
                    root_error(ErrorCode::MergeValidationFailed,
                               "diverged root pull changes workspace metadata and cannot be projected safely"));
            }
        }
        const git::GitMergeSimulation simulated =
            QVT_TRY(git.merge_simulate(path, target.local_commit, target.remote_commit));
        // Tests whether a conflict list is present at all, not whether it has entries.
        if (simulated.conflicts) {
            return std::unexpected(root_error(ErrorCode::MergeValidationFailed,
                                              "pull merge is predicted to conflict in: " +
                                                  base::join(*simulated.conflicts, ", ")));
        }
        QVT_TRY(prepare(git::GitPreparedMergeKind::Commit, "root merge result changed during pull preparation"));
        // A merge can bring in a rename that neither id shows alone, so the tree checked is the
        // one the prepared commit will have, not the remote commit's.
        if (target.prepared.commit) {
            QVT_TRY(git.refuse_case_only_renames(path, target.prepared.commit->tree_oid, {"merge", target.remote_commit}));
        }
        plan.kind = Kind::Merge;
    }
    plan.target = std::move(target);
    return plan;
}

}  // namespace

// Missing and undecodable files are reported as separate messages under one code. Since
// read_lock_at reads through here too, an absent lock also fails with ManifestInvalid.
model::Result<std::string> read_utf8_at(const git::GitReader& git, const std::filesystem::path& root,
                                        const std::string& commit, std::string_view path) {
    std::optional<std::string> bytes = QVT_TRY(git.read_file_at_commit(root.string(), commit, std::string(path)));
    if (!bytes) {
        return model::fail(ErrorCode::ManifestInvalid, "missing '" + std::string(path) + "'");
    }
    if (!base::valid_utf8(*bytes)) {
        return model::fail(ErrorCode::ManifestInvalid, "'" + std::string(path) + "' is not valid UTF-8");
    }
    return std::move(*bytes);
}

model::Result<records::ManifestArtifact> read_manifest_at(const git::GitReader& git,
                                                          const std::filesystem::path& root,
                                                          const std::string& commit) {
    return records::ManifestArtifact::from_yaml(QVT_TRY(read_utf8_at(git, root, commit, manifest_path)));
}

model::Result<records::LockArtifact> read_lock_at(const git::GitReader& git, const std::filesystem::path& root,
                                                  const std::string& commit) {
    return records::LockArtifact::from_yaml(QVT_TRY(read_utf8_at(git, root, commit, lock_path)));
}

model::Result<RootMergePullPlan> plan_root_merge_pull(const filesystem::FileSystem& fs,
                                                      const git::GitReader& git,
                                                      const git::GitTransport& transport,
                                                      const std::filesystem::path& root,
                                                      const std::optional<protocol::OperationPolicy>& policy,
                                                      std::int64_t signed_at_ms,
                                                      records::ManifestArtifact manifest,
                                                      records::LockArtifact lock) {
    // The manifest and lock are moved into the planner, so after a failure the caller's arguments
    // are gone.
    auto plan = plan_root(fs, git, transport, root, policy, signed_at_ms, std::move(manifest), std::move(lock));
    if (!plan) {
        return std::unexpected(root_context(std::move(plan).error()));
    }
    return plan;
}

model::Result<void> validate_root_merge_pull(const git::GitReader& git, const std::filesystem::path& root,
                                             const RootMergePullPlan& plan) {
    if (!plan.target) {
        return {};
    }
    const RootMergeTarget& target = *plan.target;
    // Run on the spot as a lambda so that every failure inside, including the early returns of
    // QVT_TRY, comes out in one place and gets the root's label.
    auto checked = [&]() -> model::Result<void> {
        // Compares the local tracking ref only, without fetching again. A ref that has been
        // deleted counts as moved.
        const std::optional<std::string> now = QVT_TRY(git.read_ref(root.string(), target.remote_ref));
        if (!now || *now != target.remote_commit) {
            return model::fail(ErrorCode::MergeDrift,
                               "workspace root remote-tracking ref changed after pull preparation");
        }
        return git.validate_prepared_merge_upstream_state(root.string(), target.branch, target.local_commit,
                                                          target.remote_commit, target.prepared);
    }();
    if (!checked) {
        return std::unexpected(root_context(std::move(checked).error()));
    }
    return {};
}

model::Result<bool> apply_root_merge_pull(const git::GitMergeExecution& merge, const std::filesystem::path& root,
                                          const RootMergePullPlan& plan, std::int64_t signed_at_ms) {
    if (!plan.target) {
        return false;
    }
    const RootMergeTarget& target = *plan.target;
    auto executed = merge.execute_prepared_merge_upstream_checked(
        root.string(),
        git::GitExecutePreparedMergeInputs{target.branch, target.local_commit, target.remote_commit, target.prepared,
                                           signed_at_ms},
        "Merge " + target.remote_ref + " into " + target.branch);
    if (!executed) {
        return std::unexpected(root_context(std::move(executed).error()));
    }
    // Planning accepted this merge as free of conflicts, so finding some now means the root is no
    // longer what was planned, and it is reported as such instead of being resolved here.
    if (!executed->conflicts.empty()) {
        return std::unexpected(
            root_context(root_error(ErrorCode::MergeRecoveryRequired, std::string(prepared_drift_text(plan.kind)))));
    }
    // An up-to-date plan is still executed above, but it leaves the branch where it was, so only
    // FastForward and Merge report a move.
    return plan.kind != Kind::UpToDate;
}

}  // namespace qvt::commands::pull
