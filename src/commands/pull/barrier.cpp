/*
 * Guards and carries out pull plans that were computed earlier. validate_pull_barrier compares the
 * root plan and the member plans with the current refs and writes nothing; apply_pull_action then
 * acts on one plan at a time. Callers need to pass the barrier for all plans before the first
 * apply, or a drift found late would leave some members already moved. Both sides use source_of to
 * get the frozen commits and merge out of an action.
 */
#include "commands/pull/barrier.hpp"

namespace qvt::commands::pull {

namespace {

using model::ErrorCode;

// Borrowed pointers into a PullHeadAction, valid while that action lives and is not reassigned.
// source is always set by source_of; a null prepared means the action has no frozen merge.
struct PreparedSource {
    const git::GitPreparedMerge* prepared;
    const PullHeadSource* source;
};

// The source and, for the prepared-merge actions, the frozen merge; nothing for the actions the
// barrier and the apply leave alone.
std::optional<PreparedSource> source_of(const PullHeadAction& action) {
    // An up-to-date result holds a prepared merge only if it was planned in an integrating mode,
    // so the pointer may be null here.
    if (const auto* up = std::get_if<UpToDate>(&action)) {
        return PreparedSource{up->prepared ? &*up->prepared : nullptr, &up->source};
    }
    if (const auto* ff = std::get_if<FastForward>(&action)) {
        return PreparedSource{&ff->prepared, &ff->source};
    }
    if (const auto* merge = std::get_if<Merge>(&action)) {
        return PreparedSource{&merge->prepared, &merge->source};
    }
    if (const auto* rebase = std::get_if<Rebase>(&action)) {
        return PreparedSource{nullptr, &rebase->source};
    }
    if (const auto* reset = std::get_if<Reset>(&action)) {
        return PreparedSource{nullptr, &reset->source};
    }
    return std::nullopt;
}

model::Result<void> validate_member_plan(const git::GitReader& git, const std::string& path,
                                         const PullHeadPlan& plan) {
    const std::optional<PreparedSource> planned = source_of(plan.action);
    if (!planned) {
        return {};
    }
    const PullHeadSource& source = *planned->source;
    QVT_TRY(validate_source_ref(git, path, source));
    // With a frozen merge, the branch, both commits and the merge itself are validated together by
    // git. The head comparison below covers the rest: rebase, reset and an up-to-date result
    // without a merge.
    if (planned->prepared != nullptr) {
        return git.validate_prepared_merge_upstream_state(path, plan.branch, source.local_commit,
                                                          source.remote_commit, *planned->prepared);
    }
    const git::GitHeadState head = QVT_TRY(git.head(path));
    // The branch must still be checked out at the planned commit. A detached head, a switched
    // branch or a new local commit each count as drift, because a rebase or reset would then act
    // on something the plan never saw.
    if (head.detached || head.branch != plan.branch || head.commit != source.local_commit) {
        return model::fail(ErrorCode::MergeDrift, "target branch '" + plan.branch + "' changed after pull preparation");
    }
    return {};
}

}  // namespace

model::Result<void> validate_source_ref(const git::GitReader& git, const std::string& path,
                                        const PullHeadSource& source) {
    const std::optional<std::string> now = QVT_TRY(git.read_ref(path, source.remote_ref));
    // A deleted ref counts as changed, just like one that names another commit.
    if (now && *now == source.remote_commit) {
        return {};
    }
    return model::fail(ErrorCode::MergeDrift,
                       "remote-tracking ref '" + source.remote_ref + "' changed after pull preparation");
}

// Checks the root first and stops at the first drift, so later members are not looked at.
model::Result<void> validate_pull_barrier(const git::GitReader& git, const std::filesystem::path& root,
                                          const RootMergePullPlan* root_plan,
                                          const std::vector<PullHeadPlan>& plans) {
    if (root_plan != nullptr) {
        QVT_TRY(validate_root_merge_pull(git, root, *root_plan));
    }
    for (const PullHeadPlan& plan : plans) {
        const std::string path = (root / plan.resolved.path).string();
        if (auto checked = validate_member_plan(git, path, plan); !checked) {
            return std::unexpected(std::move(checked).error().with_member(plan.member_id, plan.resolved.path));
        }
    }
    return {};
}

model::Result<std::vector<std::string>> execute_prepared_pull_merge(const git::GitMergeExecution& merge,
                                                                    const std::string& path,
                                                                    const std::string& branch,
                                                                    const PullHeadSource& source,
                                                                    const git::GitPreparedMerge& prepared,
                                                                    std::int64_t signed_at_ms) {
    const git::GitIntegrateResult executed = QVT_TRY(merge.execute_prepared_merge_upstream_checked(
        path, git::GitExecutePreparedMergeInputs{branch, source.local_commit, source.remote_commit, prepared, signed_at_ms},
        "Merge " + source.remote_ref + " into " + branch));
    // The merge was predicted to be clean, so a conflict here means the repository no longer
    // matches the plan. It is returned as an error, not as a list of paths.
    if (!executed.conflicts.empty()) {
        return model::fail(ErrorCode::MergeRecoveryRequired, "pull merge changed after its clean preflight prediction");
    }
    return std::vector<std::string>{};
}

model::Result<std::vector<std::string>> apply_pull_action(const git::GitLocalWork& work,
                                                          const git::GitMergeExecution& merge, const std::string& path,
                                                          const PullHeadPlan& plan, std::int64_t signed_at_ms) {
    if (const auto* rebase = std::get_if<Rebase>(&plan.action)) {
        // Conflicts of a rebase are a normal result: no merge was simulated for it during
        // planning, so they first show up here.
        return QVT_TRY(merge.rebase_onto(path, plan.branch, rebase->source.remote_commit, signed_at_ms)).conflicts;
    }
    if (const auto* reset = std::get_if<Reset>(&plan.action)) {
        QVT_TRY(work.reset_hard(path, plan.branch, reset->source.remote_commit, signed_at_ms));
        return std::vector<std::string>{};
    }
    // Covers fast-forward, merge and an up-to-date result with a frozen merge; the last one goes
    // through the checked execution too.
    if (const std::optional<PreparedSource> planned = source_of(plan.action); planned && planned->prepared) {
        return execute_prepared_pull_merge(merge, path, plan.branch, *planned->source, *planned->prepared,
                                           signed_at_ms);
    }
    // Actions with no work, such as local-only, fetch-only, a skipped conflict or an up-to-date
    // result without a merge, end here with no conflicts.
    return std::vector<std::string>{};
}

}  // namespace qvt::commands::pull
