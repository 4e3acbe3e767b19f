#pragma once

// The fault-injecting Git backend of the tests, built on the forwarding one: every operation goes
// to a real backend, and every mutating one (it changes a repository's references, index, work
// tree, stashes or configuration, or a peer's) is first counted on a `FaultFileSystem`, the
// schedule, as "git.<operation> <path>". One plan on the schedule thus reaches the filesystem's
// and Git's mutations alike, in the vocabulary of fs_fault.hpp:
// - `fail_mutation(k, ...)`: when the k-th mutating call is a Git one, it answers a
//   `GitCommandFailed` error (or the error given to `fail_with`) without reaching the backend;
// - `crash_at_mutation(k)` / `crash_after_mutation(k)`: the process ends with `_exit` before
//   the call reaches the backend or right after it returned (a forked child only: see
//   fault_sweep.hpp). A Git call cannot be half made; `half_write_at_mutation` stops before it.
// Reading operations pass through uncounted, as the schedule's reads do.
//
//   auto fs = qvt::test::FaultFileSystem::create();
//   qvt::git::test_support::FaultGitRepository git(std::make_shared<Git2Repository>(...), *fs);
//   fs->fail_mutation(3, IoError::from_os(EIO));    // the third mutation, whichever service makes it
//
// Inside `test::sweep`, build it over the service the scenario is given; the sweep's counts and
// fault points then cover both.

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/error.hpp"
#include "support/forwarding_git.hpp"
#include "support/fs_fault.hpp"
#include "support/services.hpp"

namespace qvt::git::test_support {

class FaultGitRepository final : public ForwardingGitRepository {
public:
    // The operation names counted as mutating, without the "git." prefix.
    static constexpr std::array<std::string_view, 49> mutating_operations = {
        "create_repo", "reset_hard", "checkout_commit", "checkout_branch", "checkout_carrying_edits", "branch_create", "branch_delete",
        "switch_branch", "stash_push", "stash_apply", "stash_pop", "stash_drop", "add_remote", "stage_paths",
        "stage_paths_allowing_other_conflicts", "commit", "tag_create", "tag_delete", "set_remote_identity",
        "clone_repo", "clone_repo_with_progress", "clone_repo_named", "fetch", "push", "push_prepared",
        "fetch_anonymous", "push_anonymous", "tag_fetch", "fast_forward", "merge_upstream", "merge_upstream_checked",
        "execute_prepared_merge_upstream_checked", "abort_merge", "set_branch_target_checked",
        "finish_merge_half_step_checked", "delete_branch_target_checked", "rebase_onto", "commit_merge_resolution", "commit_merge_resolution_checked",
        "commit_prepared_merge_resolution_checked", "create_backup_ref", "create_backup_ref_checked",
        "delete_backup_ref_checked", "stash_for_merge_preservation", "stash_for_merge_preservation_checked",
        "rewrite_root_managed_index_checked", "commit_qvt_paths_checked", "commit_bootstrap_paths_checked",
        "rollback_qvt_paths_commit_checked"
    };

    // `schedule` must outlive this backend.
    FaultGitRepository(std::shared_ptr<const GitRepository> inner, const ::qvt::test::FaultFileSystem& schedule)
        : ForwardingGitRepository(std::move(inner)), schedule_(schedule) {}

    [[nodiscard]] static bool is_mutating(std::string_view operation) {
        for (std::string_view name : mutating_operations) {
            if (name == operation) {
                return true;
            }
        }
        return false;
    }

    // The error a failed call answers; by default `GitCommandFailed` naming the call.
    void fail_with(model::ModelError error) {
        std::lock_guard held(mutex_);
        error_ = std::move(error);
    }
    // This backend's mutating calls so far, in order, as the schedule records them; failed ones
    // included.
    [[nodiscard]] std::vector<std::string> mutations() const {
        std::lock_guard held(mutex_);
        return mutations_;
    }

    [[nodiscard]] Result<std::string> create_repo(const std::string& path) const override {
        return mutate("create_repo", path, [&] { return inner().create_repo(path); });
    }
    [[nodiscard]] Result<GitHeadUpdate> reset_hard(const std::string& path, const std::string& branch,
                                                   const std::string& target, std::int64_t signed_at_ms) const override {
        return mutate("reset_hard", path, [&] { return inner().reset_hard(path, branch, target, signed_at_ms); });
    }
    [[nodiscard]] Result<GitHeadUpdate> checkout_commit(const std::string& path,
                                                        const std::string& commit) const override {
        return mutate("checkout_commit", path, [&] { return inner().checkout_commit(path, commit); });
    }
    [[nodiscard]] Result<GitHeadUpdate> checkout_branch(const std::string& path, const std::string& branch,
                                                        const std::string& commit) const override {
        return mutate("checkout_branch", path, [&] { return inner().checkout_branch(path, branch, commit); });
    }
    [[nodiscard]] Result<GitHeadUpdate> checkout_carrying_edits(const std::string& path,
                                                                const std::optional<std::string>& branch,
                                                                const std::string& commit,
                                                                const std::vector<std::string>& carried) const override {
        return mutate("checkout_carrying_edits", path,
                      [&] { return inner().checkout_carrying_edits(path, branch, commit, carried); });
    }
    [[nodiscard]] Result<GitBranchCreate> branch_create(const std::string& path, const std::string& name,
                                                        const std::string& start) const override {
        return mutate("branch_create", path, [&] { return inner().branch_create(path, name, start); });
    }
    [[nodiscard]] Result<void> branch_delete(const std::string& path, const std::string& name) const override {
        return mutate("branch_delete", path, [&] { return inner().branch_delete(path, name); });
    }
    [[nodiscard]] Result<GitHeadUpdate> switch_branch(const std::string& path, const std::string& name) const override {
        return mutate("switch_branch", path, [&] { return inner().switch_branch(path, name); });
    }
    [[nodiscard]] Result<GitStashPushResult> stash_push(const std::string& path, const std::string& message,
                                                        GitStashPushFlags flags) const override {
        return mutate("stash_push", path, [&] { return inner().stash_push(path, message, flags); });
    }
    [[nodiscard]] Result<void> stash_apply(const std::string& path, const GitStashTarget& target,
                                           bool reinstate_index) const override {
        return mutate("stash_apply", path, [&] { return inner().stash_apply(path, target, reinstate_index); });
    }
    [[nodiscard]] Result<void> stash_pop(const std::string& path, const GitStashTarget& target,
                                         bool reinstate_index) const override {
        return mutate("stash_pop", path, [&] { return inner().stash_pop(path, target, reinstate_index); });
    }
    [[nodiscard]] Result<void> stash_drop(const std::string& path, const GitStashTarget& target) const override {
        return mutate("stash_drop", path, [&] { return inner().stash_drop(path, target); });
    }
    [[nodiscard]] Result<GitRemote> add_remote(const std::string& path, const std::string& name,
                                               const std::string& url) const override {
        return mutate("add_remote", path, [&] { return inner().add_remote(path, name, url); });
    }
    [[nodiscard]] Result<std::size_t> stage_paths(const std::string& path,
                                                  const std::vector<std::string>& paths) const override {
        return mutate("stage_paths", path, [&] { return inner().stage_paths(path, paths); });
    }
    [[nodiscard]] Result<std::size_t> stage_paths_allowing_other_conflicts(
        const std::string& path, const std::vector<std::string>& paths) const override {
        return mutate("stage_paths_allowing_other_conflicts", path,
                      [&] { return inner().stage_paths_allowing_other_conflicts(path, paths); });
    }
    [[nodiscard]] Result<std::string> commit(const std::string& path, const std::string& message, bool all,
                                             std::int64_t signed_at_ms) const override {
        return mutate("commit", path, [&] { return inner().commit(path, message, all, signed_at_ms); });
    }
    [[nodiscard]] Result<GitTagCreate> tag_create(const std::string& path, const std::string& name,
                                                  const std::optional<std::string>& message,
                                                  bool is_signed) const override {
        return mutate("tag_create", path, [&] { return inner().tag_create(path, name, message, is_signed); });
    }
    [[nodiscard]] Result<void> tag_delete(const std::string& path, const std::string& name) const override {
        return mutate("tag_delete", path, [&] { return inner().tag_delete(path, name); });
    }
    [[nodiscard]] Result<void> set_remote_identity(const std::string& path, const std::string& remote,
                                                   const std::optional<std::string>& identity) const override {
        return mutate("set_remote_identity", path, [&] { return inner().set_remote_identity(path, remote, identity); });
    }
    [[nodiscard]] Result<GitCloneResult> clone_repo(const std::string& url, const std::string& target) const override {
        return mutate("clone_repo", target, [&] { return inner().clone_repo(url, target); });
    }
    [[nodiscard]] Result<GitCloneResult> clone_repo_with_progress(const std::string& url, const std::string& target,
                                                                  const GitProgressCallback& progress) const override {
        return mutate("clone_repo_with_progress", target,
                      [&] { return inner().clone_repo_with_progress(url, target, progress); });
    }
    [[nodiscard]] Result<GitCloneResult> clone_repo_named(const std::string& url, const std::string& target,
                                                          const std::string& remote,
                                                          const GitProgressCallback& progress) const override {
        return mutate("clone_repo_named", target,
                      [&] { return inner().clone_repo_named(url, target, remote, progress); });
    }
    [[nodiscard]] Result<std::string> fetch(const std::string& path, const std::string& remote,
                                            std::int64_t signed_at_ms) const override {
        return mutate("fetch", path, [&] { return inner().fetch(path, remote, signed_at_ms); });
    }
    [[nodiscard]] Result<GitPushResult> push(const std::string& path, const std::string& remote,
                                             const std::string& refspec) const override {
        return mutate("push", path, [&] { return inner().push(path, remote, refspec); });
    }
    [[nodiscard]] Result<GitPushResult> push_prepared(const std::string& path,
                                                      const GitPreparedPush& prepared) const override {
        return mutate("push_prepared", path, [&] { return inner().push_prepared(path, prepared); });
    }
    [[nodiscard]] Result<std::string> fetch_anonymous(const std::string& path, const std::string& peer,
                                                      const std::vector<std::string>& refspecs) const override {
        return mutate("fetch_anonymous", path, [&] { return inner().fetch_anonymous(path, peer, refspecs); });
    }
    [[nodiscard]] Result<GitPushResult> push_anonymous(const std::string& path, const std::string& peer,
                                                       const std::string& refspec) const override {
        return mutate("push_anonymous", path, [&] { return inner().push_anonymous(path, peer, refspec); });
    }
    [[nodiscard]] Result<std::string> tag_fetch(const std::string& path, const std::string& remote) const override {
        return mutate("tag_fetch", path, [&] { return inner().tag_fetch(path, remote); });
    }
    [[nodiscard]] Result<GitHeadUpdate> fast_forward(const std::string& path, const std::string& branch,
                                                     const std::string& target, std::int64_t signed_at_ms) const override {
        return mutate("fast_forward", path, [&] { return inner().fast_forward(path, branch, target, signed_at_ms); });
    }
    [[nodiscard]] Result<GitIntegrateResult> merge_upstream(const std::string& path, const std::string& branch,
                                                            const std::string& upstream, std::int64_t signed_at_ms) const override {
        return mutate("merge_upstream", path, [&] { return inner().merge_upstream(path, branch, upstream, signed_at_ms); });
    }
    [[nodiscard]] Result<GitIntegrateResult> merge_upstream_checked(
        const std::string& path, const GitMergeUpstreamInputs& inputs) const override {
        return mutate("merge_upstream_checked", path, [&] { return inner().merge_upstream_checked(path, inputs); });
    }
    [[nodiscard]] Result<GitIntegrateResult> execute_prepared_merge_upstream_checked(
        const std::string& path, const GitExecutePreparedMergeInputs& inputs,
        const std::string& message) const override {
        return mutate("execute_prepared_merge_upstream_checked", path,
                      [&] { return inner().execute_prepared_merge_upstream_checked(path, inputs, message); });
    }
    [[nodiscard]] Result<void> abort_merge(const std::string& path, const GitMergeRecoveryInputs& inputs, const GitMergeConflictSnapshot& snapshot) const override {
        return mutate("abort_merge", path, [&] { return inner().abort_merge(path, inputs, snapshot); });
    }
    [[nodiscard]] Result<GitBranchTargetUpdate> set_branch_target_checked(const std::string& path, const std::string& branch, const std::string& from_commit, const std::string& to_commit, std::int64_t signed_at_ms) const override {
        return mutate("set_branch_target_checked", path, [&] { return inner().set_branch_target_checked(path, branch, from_commit, to_commit, signed_at_ms); });
    }
    [[nodiscard]] Result<void> finish_merge_half_step_checked(const std::string& path,
                                                              const GitHalfStepFinish& finish, std::int64_t signed_at_ms) const override {
        return mutate("finish_merge_half_step_checked", path, [&] { return inner().finish_merge_half_step_checked(path, finish, signed_at_ms); });
    }
    [[nodiscard]] Result<void> delete_branch_target_checked(const std::string& path, const std::string& branch, const std::string& expected_commit) const override {
        return mutate("delete_branch_target_checked", path, [&] { return inner().delete_branch_target_checked(path, branch, expected_commit); });
    }
    [[nodiscard]] Result<GitIntegrateResult> rebase_onto(const std::string& path, const std::string& branch,
                                                         const std::string& upstream, std::int64_t signed_at_ms) const override {
        return mutate("rebase_onto", path, [&] { return inner().rebase_onto(path, branch, upstream, signed_at_ms); });
    }
    [[nodiscard]] Result<std::string> commit_merge_resolution(const std::string& path,
                                                              const std::string& message, std::int64_t signed_at_ms) const override {
        return mutate("commit_merge_resolution", path, [&] { return inner().commit_merge_resolution(path, message, signed_at_ms); });
    }
    [[nodiscard]] Result<std::string> commit_merge_resolution_checked(const std::string& path, const GitMergeResolutionInputs& inputs, const std::string& message) const override {
        return mutate("commit_merge_resolution_checked", path, [&] { return inner().commit_merge_resolution_checked(path, inputs, message); });
    }
    [[nodiscard]] Result<std::string> commit_prepared_merge_resolution_checked(const std::string& path, const GitMergeResolutionInputs& inputs, const std::string& message, const GitPreparedCommit& prepared) const override {
        return mutate("commit_prepared_merge_resolution_checked", path, [&] { return inner().commit_prepared_merge_resolution_checked(path, inputs, message, prepared); });
    }
    [[nodiscard]] Result<GitBackupRef> create_backup_ref(const std::string& path, const std::string& reference, const std::string& commit) const override {
        return mutate("create_backup_ref", path, [&] { return inner().create_backup_ref(path, reference, commit); });
    }
    [[nodiscard]] Result<GitBackupRef> create_backup_ref_checked(const std::string& path, const GitBackupRefInputs& inputs, const std::string& reference, const std::string& commit) const override {
        return mutate("create_backup_ref_checked", path, [&] { return inner().create_backup_ref_checked(path, inputs, reference, commit); });
    }
    [[nodiscard]] Result<void> delete_backup_ref_checked(const std::string& path, const std::string& reference, const std::string& expected) const override {
        return mutate("delete_backup_ref_checked", path, [&] { return inner().delete_backup_ref_checked(path, reference, expected); });
    }
    [[nodiscard]] Result<GitStashPushResult> stash_for_merge_preservation(
        const std::string& path, const GitPreservationInputs& inputs) const override {
        return mutate("stash_for_merge_preservation", path,
                      [&] { return inner().stash_for_merge_preservation(path, inputs); });
    }
    [[nodiscard]] Result<GitStashPushResult> stash_for_merge_preservation_checked(const std::string& path, const GitCheckedPreservationInputs& inputs) const override {
        return mutate("stash_for_merge_preservation_checked", path, [&] { return inner().stash_for_merge_preservation_checked(path, inputs); });
    }
    [[nodiscard]] Result<void> rewrite_root_managed_index_checked(const std::string& path, const GitRootManagedIndexFacts& facts) const override {
        return mutate("rewrite_root_managed_index_checked", path, [&] { return inner().rewrite_root_managed_index_checked(path, facts); });
    }
    [[nodiscard]] Result<GitScopedCommitResult> commit_qvt_paths_checked(const std::string& path, const GitScopedCommitInputs& inputs, const std::vector<GitCandidateFile>& candidates, const std::string& message) const override {
        return mutate("commit_qvt_paths_checked", path, [&] { return inner().commit_qvt_paths_checked(path, inputs, candidates, message); });
    }
    [[nodiscard]] Result<std::optional<GitScopedCommitResult>> commit_bootstrap_paths_checked(const std::string& path, const GitScopedCommitInputs& inputs, const std::vector<std::string>& bootstrap_paths, const std::string& message) const override {
        return mutate("commit_bootstrap_paths_checked", path, [&] { return inner().commit_bootstrap_paths_checked(path, inputs, bootstrap_paths, message); });
    }
    [[nodiscard]] Result<void> rollback_qvt_paths_commit_checked(const std::string& path, const GitScopedCommitInputs& inputs, const std::string& branch, const std::string& commit, const std::vector<GitCandidateFile>& candidates, const std::string& message) const override {
        return mutate("rollback_qvt_paths_commit_checked", path, [&] { return inner().rollback_qvt_paths_commit_checked(path, inputs, branch, commit, candidates, message); });
    }

private:
    template <class Call>
    auto mutate(std::string_view operation, const std::string& detail, Call&& call) const -> decltype(call()) {
        const std::string recorded = "git." + std::string(operation) + " " + detail;
        std::optional<model::ModelError> planned;
        {
            std::lock_guard held(mutex_);
            mutations_.push_back(recorded);
            planned = error_;
        }
        if (schedule_.companion_mutation(recorded)) {
            if (planned) {
                return std::unexpected(*std::move(planned));
            }
            return model::fail(model::ErrorCode::GitCommandFailed, "injected fault: " + recorded);
        }
        auto answer = std::forward<Call>(call)();
        schedule_.companion_completed();
        return answer;
    }

    const ::qvt::test::FaultFileSystem& schedule_;
    mutable std::mutex mutex_;
    mutable std::vector<std::string> mutations_;
    std::optional<model::ModelError> error_;
};

}  // namespace qvt::git::test_support

namespace qvt::test {

// A services bundle over `fs` and a fresh libgit2 backend whose mutations count on `schedule` (a
// sweep's or a test's fault service), so that filesystem and Git calls share one count.
[[nodiscard]] inline git::OperationServices counted_services(filesystem::FileSystemPtr fs,
                                                             const FaultFileSystem& schedule) {
    auto git = std::make_shared<git::test_support::FaultGitRepository>(
        std::make_shared<git::Git2Repository>(git::Git2Repository::create()), schedule);
    return services_over(std::move(fs), std::move(git));
}

}  // namespace qvt::test
