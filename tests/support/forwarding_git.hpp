/*
 * Wraps one shared Git backend and answers each interface call with that backend's own result,
 * unchanged. An override takes one of two routes: a direct call on `inner_`, which no hook sees,
 * or the private `mutation` template, which puts the two hooks around the call. The route is
 * picked by hand in each override, so an operation added later has to be given the right one. The
 * wrapper keeps no state besides the pointer to the backend, so counts, schedules and switches
 * belong to the derived class.
 */
#pragma once

// A `GitRepository` that hands every operation to another one. Tests derive from it and override
// the few operations they want to watch or change (count, block, fail); the rest stays real.
//
// Every call of a mutating role (`GitLocalWork`, `GitTransport`, `GitMergeExecution`,
// `GitPreservation`) goes through `mutation`, which asks `before_mutation` first and tells
// `after_mutation` once the inner backend answered: a derived backend that overrides those two
// sees every mutation, a new one included, without naming any.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "git/git_repository.hpp"
#include "model/error.hpp"

// Declared inside qvt::git so that the interface's own type names need no qualification.
namespace qvt::git::test_support {

// Wrappers can be stacked, since the inner backend may itself be a forwarding one. With A around
// B, one push runs A's before_mutation, B's before_mutation, the real push, B's after_mutation,
// then A's after_mutation. If A refuses, B hears nothing; if B refuses, A still gets its
// after_mutation, because to A the refusal is simply the inner answer.
class ForwardingGitRepository : public GitRepository {
public:
    // `inner` must not be null, since each forwarded call dereferences it. The wrapper co-owns the
    // backend, so a test may drop its own pointer and the backend lives on; the pointee is const
    // because the operations forwarded here are const members.
    explicit ForwardingGitRepository(std::shared_ptr<const GitRepository> inner) : inner_(std::move(inner)) {}

    // A call made through this reference skips this object's hooks. An override that wants to do
    // something extra and still be counted should call the base method, such as
    // ForwardingGitRepository::push, and not inner().push.
    [[nodiscard]] const GitRepository& inner() const { return *inner_; }

protected:
    // Before a mutating call named `operation` on `detail` (the repository's path, or a clone's
    // target) reaches the inner backend; an error stops it there and is its answer.
    [[nodiscard]] virtual std::optional<model::ModelError> before_mutation(std::string_view /*operation*/,
                                                                           const std::string& /*detail*/) const {
        // The default lets everything through. The hook is const, so a derived counter has to be
        // mutable or live behind a pointer. `operation` views a string literal here and may be
        // kept; `detail` refers to the caller's string and must be copied to outlive the call.
        return std::nullopt;
    }
    // After the inner backend answered the mutating call `before_mutation` let through.
    virtual void after_mutation() const {}

public:
    // Reads such as this one go directly to the backend and stay invisible to the hooks. To count,
    // block or fail one, a derived class overrides that method itself.
    [[nodiscard]] Result<std::vector<GitPreservationStashEvidence>> preservation_stashes(
        const std::string& path,
        const std::string& preservation_id) const override {
        return inner_->preservation_stashes(path, preservation_id);
    }
    // Three outcomes pass through untouched and stay distinct: an error, a success without a list,
    // and a success with a list that may be empty.
    [[nodiscard]] Result<std::optional<std::vector<std::string>>> paths_beside_preservation_stash(
        const std::string& path, const std::string& stash_object_id) const override {
        return inner_->paths_beside_preservation_stash(path, stash_object_id);
    }
    // Returns a plain value and not a Result, so there is no error to inject here. The
    // observations are the inner backend's own: a transport call refused by before_mutation never
    // reached it and cannot show up in them.
    [[nodiscard]] TransportObservations transport_observations() const override {
        return inner_->transport_observations();
    }
    [[nodiscard]] Result<void> validate_transport_remotes(const std::vector<std::string>& remotes) const override {
        return inner_->validate_transport_remotes(remotes);
    }
    [[nodiscard]] Result<std::optional<std::string>> remote_identity(
        const std::string& path,
        const std::string& remote) const override {
        return inner_->remote_identity(path, remote);
    }
    // The hook gets the operation name and the path, nothing else. For set_remote_identity("/w/r",
    // "origin", nullopt) it sees "set_remote_identity" and "/w/r"; a test that cares about the
    // remote or the identity overrides this method. The lambda may capture the parameters by
    // reference because `mutation` runs it before returning.
    [[nodiscard]] Result<void> set_remote_identity(
        const std::string& path,
        const std::string& remote,
        const std::optional<std::string>& identity) const override {
        return mutation("set_remote_identity", path, [&](const GitRepository& git) { return git.set_remote_identity(path, remote, identity); });
    }
    [[nodiscard]] Result<void> validate_remote_identity(
        const std::string& path,
        const std::string& remote,
        bool for_push) const override {
        return inner_->validate_remote_identity(path, remote, for_push);
    }
    // Outside the hooks although it concerns a push: a test that refuses "push" in before_mutation
    // still gets the backend's real answer from this check.
    [[nodiscard]] Result<void> check_push_destinations(
        const std::string& path,
        const std::string& remote,
        const std::string& refspec) const override {
        return inner_->check_push_destinations(path, remote, refspec);
    }
    [[nodiscard]] Result<void> validate_url_identity(
        const std::optional<std::string>& path,
        const std::optional<std::string>& remote,
        const std::string& url) const override {
        return inner_->validate_url_identity(path, remote, url);
    }
    // Takes a URL and no repository path, and runs without a hook. A schedule that counts
    // mutations therefore does not move when a remote file is read.
    [[nodiscard]] Result<std::optional<std::string>> read_remote_file(
        const std::string& url,
        const std::string& remote,
        const std::string& file) const override {
        return inner_->read_remote_file(url, remote, file);
    }
    [[nodiscard]] Result<GitIndexSnapshot> repository_index(const std::string& path) const override {
        return inner_->repository_index(path);
    }
    [[nodiscard]] Result<GitRepositoryPaths> repository_paths(const std::string& path) const override {
        return inner_->repository_paths(path);
    }
    [[nodiscard]] Result<std::vector<std::string>> shallow_commits(const std::string& path) const override {
        return inner_->shallow_commits(path);
    }
    [[nodiscard]] Result<bool> is_repository(const std::string& path) const override {
        return inner_->is_repository(path);
    }
    [[nodiscard]] Result<bool> commit_exists(const std::string& path, const std::string& id) const override {
        return inner_->commit_exists(path, id);
    }
    // An empty optional is a successful answer, separate from an error, and reaches the caller as
    // it came.
    [[nodiscard]] Result<std::optional<std::string>> read_file_at_commit(
        const std::string& path,
        const std::string& commit,
        const std::string& file) const override {
        return inner_->read_file_at_commit(path, commit, file);
    }
    // `target` and `source` are neighbouring strings of one type, so exchanging them would still
    // compile. The order here has to match the interface's parameter by parameter.
    [[nodiscard]] Result<bool> commit_matches_merge(
        const std::string& path,
        const std::string& commit,
        const std::string& target,
        const std::string& source,
        const std::string& message) const override {
        return inner_->commit_matches_merge(path, commit, target, source, message);
    }
    [[nodiscard]] Result<bool> commit_matches_prepared_merge(
        const std::string& path,
        const std::string& commit,
        const std::string& target,
        const std::string& source,
        const std::string& message,
        const GitPreparedCommit& prepared) const override {
        return inner_->commit_matches_prepared_merge(path, commit, target, source, message, prepared);
    }
    [[nodiscard]] Result<std::optional<GitPreparedCommit>> merge_commit_form(
        const std::string& path,
        const std::string& commit,
        const std::string& target,
        const std::string& source) const override {
        return inner_->merge_commit_form(path, commit, target, source);
    }
    // The name literal is written by hand and equals the method name. Renaming the method does not
    // change it, and a derived hook that compares names would silently stop matching if only one
    // of the two were altered.
    [[nodiscard]] Result<std::string> create_repo(const std::string& path) const override {
        return mutation("create_repo", path, [&](const GitRepository& git) { return git.create_repo(path); });
    }
    // Reported under `target`, because the path of a repository does not exist as a parameter
    // here: clone_repo("u", "/w/a") is seen as "clone_repo" on "/w/a". The URL is not shown to the
    // hook.
    [[nodiscard]] Result<GitCloneResult> clone_repo(
        const std::string& url,
        const std::string& target) const override {
        return mutation("clone_repo", target, [&](const GitRepository& git) { return git.clone_repo(url, target); });
    }
    // The callback is handed on and not called by this class. Progress can arrive only between the
    // two hooks, and a refused clone reports none.
    [[nodiscard]] Result<GitCloneResult> clone_repo_with_progress(
        const std::string& url,
        const std::string& target,
        const GitProgressCallback& progress) const override {
        return mutation("clone_repo_with_progress", target, [&](const GitRepository& git) { return git.clone_repo_with_progress(url, target, progress); });
    }
    // Each clone variant has its own operation name. A hook meant to catch every clone has to
    // match "clone_repo", "clone_repo_with_progress" and "clone_repo_named", or compare the common
    // beginning.
    [[nodiscard]] Result<GitCloneResult> clone_repo_named(
        const std::string& url,
        const std::string& target,
        const std::string& remote,
        const GitProgressCallback& progress) const override {
        return mutation("clone_repo_named", target, [&](const GitRepository& git) { return git.clone_repo_named(url, target, remote, progress); });
    }
    // `signed_at_ms` comes from the caller and goes on unchanged; the wrapper reads no clock, so a
    // test with a fixed time keeps that time down to the backend.
    [[nodiscard]] Result<std::string> fetch(const std::string& path, const std::string& remote,
                                            std::int64_t signed_at_ms) const override {
        return mutation("fetch", path, [&](const GitRepository& git) { return git.fetch(path, remote, signed_at_ms); });
    }
    // Asking a remote for its refs is not counted, unlike `fetch` above. A sweep that fails the
    // n-th mutation keeps the same numbering whether or not refs were listed in between.
    [[nodiscard]] Result<std::vector<GitRemoteRef>> ls_remote(
        const std::string& path,
        const std::string& remote) const override {
        return inner_->ls_remote(path, remote);
    }
    [[nodiscard]] Result<std::vector<GitRemoteRef>> ls_remote_url(
        const std::string& host_path,
        const std::string& url,
        const std::string& remote,
        const std::optional<std::string>& identity_path) const override {
        return inner_->ls_remote_url(host_path, url, remote, identity_path);
    }
    // The answer may be an error of the backend, and after_mutation is told all the same. A
    // derived class cannot conclude from that hook that the head moved.
    [[nodiscard]] Result<GitHeadUpdate> fast_forward(
        const std::string& path,
        const std::string& branch,
        const std::string& target, std::int64_t signed_at_ms) const override {
        return mutation("fast_forward", path, [&](const GitRepository& git) { return git.fast_forward(path, branch, target, signed_at_ms); });
    }
    [[nodiscard]] Result<GitIntegrateResult> merge_upstream(
        const std::string& path,
        const std::string& branch,
        const std::string& upstream, std::int64_t signed_at_ms) const override {
        return mutation("merge_upstream", path, [&](const GitRepository& git) { return git.merge_upstream(path, branch, upstream, signed_at_ms); });
    }
    [[nodiscard]] Result<GitIntegrateResult> merge_upstream_checked(
        const std::string& path,
        const GitMergeUpstreamInputs& inputs) const override {
        return mutation("merge_upstream_checked", path, [&](const GitRepository& git) { return git.merge_upstream_checked(path, inputs); });
    }
    // Preparing takes the direct route, executing goes through `mutation`. Preparing once and
    // executing once is thus one event, and a refusal of that event comes when the inner backend
    // has already done the preparation.
    [[nodiscard]] Result<GitPreparedMerge> prepare_merge_upstream_checked(
        const std::string& path,
        const GitPrepareMergeInputs& inputs) const override {
        return inner_->prepare_merge_upstream_checked(path, inputs);
    }
    [[nodiscard]] Result<GitPreparedMerge> prepare_merge_upstream_mode_checked(
        const std::string& path,
        const GitPrepareMergeInputs& inputs,
        bool mode) const override {
        return inner_->prepare_merge_upstream_mode_checked(path, inputs, mode);
    }
    // A default argument is picked by the static type of the object. The `false` here serves calls
    // made through this class; calls through a GitRepository reference take whatever default the
    // interface declares, so the two should agree.
    [[nodiscard]] Result<void> validate_prepared_merge_upstream_state(
        const std::string& path,
        const std::string& branch,
        const std::string& target,
        const std::string& source,
        const GitPreparedMerge& prepared,
        bool found_clean = false) const override {
        return inner_->validate_prepared_merge_upstream_state(path, branch, target, source, prepared, found_clean);
    }
    // The second half of the prepared merge. before_mutation runs after `inputs` were made, so a
    // hook that changes the repository at this point lets a test see how the backend takes inputs
    // that no longer fit.
    [[nodiscard]] Result<GitIntegrateResult> execute_prepared_merge_upstream_checked(
        const std::string& path,
        const GitExecutePreparedMergeInputs& inputs,
        const std::string& message) const override {
        return mutation("execute_prepared_merge_upstream_checked", path, [&](const GitRepository& git) { return git.execute_prepared_merge_upstream_checked(path, inputs, message); });
    }
    // Analysis and simulation are both direct, so a test can refuse all mutations and still learn
    // what a merge would do.
    [[nodiscard]] Result<GitMergeAnalysis> merge_analysis(
        const std::string& path,
        const std::string& branch,
        const std::string& source) const override {
        return inner_->merge_analysis(path, branch, source);
    }
    [[nodiscard]] Result<GitMergeSimulation> merge_simulate(
        const std::string& path,
        const std::string& a,
        const std::string& b) const override {
        return inner_->merge_simulate(path, a, b);
    }
    // No merge in the optional is a success, not a failure; a caller has to look at the Result
    // first and at the optional second.
    [[nodiscard]] Result<std::optional<GitNativeMergeState>> merge_state(const std::string& path) const override {
        return inner_->merge_state(path);
    }
    [[nodiscard]] Result<GitRepositoryState> repository_state(const std::string& path) const override {
        return inner_->repository_state(path);
    }
    [[nodiscard]] Result<void> validate_merge_recovery_state(
        const std::string& path,
        const GitMergeRecoveryInputs& inputs,
        bool resolved) const override {
        return inner_->validate_merge_recovery_state(path, inputs, resolved);
    }
    // Its answer has the type `abort_merge` takes. Taking the snapshot is not an event, the abort
    // that uses it is.
    [[nodiscard]] Result<GitMergeConflictSnapshot> merge_conflict_snapshot(
        const std::string& path,
        const GitMergeRecoveryInputs& inputs) const override {
        return inner_->merge_conflict_snapshot(path, inputs);
    }
    [[nodiscard]] Result<void> validate_prepared_merge_resolution_state(
        const std::string& path,
        const GitMergeResolutionInputs& inputs,
        const GitPreparedCommit& prepared) const override {
        return inner_->validate_prepared_merge_resolution_state(path, inputs, prepared);
    }
    // The snapshot was made before the hook runs. A before_mutation that touches the repository
    // makes it outdated by the time the backend receives it, which is a way to provoke the
    // backend's own answer to a changed conflict.
    [[nodiscard]] Result<void> abort_merge(
        const std::string& path,
        const GitMergeRecoveryInputs& inputs,
        const GitMergeConflictSnapshot& snapshot) const override {
        return mutation("abort_merge", path, [&](const GitRepository& git) { return git.abort_merge(path, inputs, snapshot); });
    }
    // `from_commit` comes before `to_commit`, and both are plain strings: exchanged in the lambda,
    // they would compile and ask for the opposite move.
    [[nodiscard]] Result<GitBranchTargetUpdate> set_branch_target_checked(
        const std::string& path,
        const std::string& branch,
        const std::string& from_commit,
        const std::string& to_commit, std::int64_t signed_at_ms) const override {
        return mutation("set_branch_target_checked", path, [&](const GitRepository& git) { return git.set_branch_target_checked(path, branch, from_commit, to_commit, signed_at_ms); });
    }
    [[nodiscard]] Result<void> finish_merge_half_step_checked(const std::string& path,
                                                              const GitHalfStepFinish& finish, std::int64_t signed_at_ms) const override {
        return mutation("finish_merge_half_step_checked", path, [&](const GitRepository& git) { return git.finish_merge_half_step_checked(path, finish, signed_at_ms); });
    }
    // The wrapper compares nothing itself. `expected_commit` goes to the backend unread, here as
    // in the other calls whose names end in `_checked`.
    [[nodiscard]] Result<void> delete_branch_target_checked(
        const std::string& path,
        const std::string& branch,
        const std::string& expected_commit) const override {
        return mutation("delete_branch_target_checked", path, [&](const GitRepository& git) { return git.delete_branch_target_checked(path, branch, expected_commit); });
    }
    [[nodiscard]] Result<GitBackupRef> create_backup_ref(
        const std::string& path,
        const std::string& reference,
        const std::string& commit) const override {
        return mutation("create_backup_ref", path, [&](const GitRepository& git) { return git.create_backup_ref(path, reference, commit); });
    }
    // A separate event from `create_backup_ref`. Equality with the shorter name does not match
    // this one, while a test for the beginning of the name matches both.
    [[nodiscard]] Result<GitBackupRef> create_backup_ref_checked(
        const std::string& path,
        const GitBackupRefInputs& inputs,
        const std::string& reference,
        const std::string& commit) const override {
        return mutation("create_backup_ref_checked", path, [&](const GitRepository& git) { return git.create_backup_ref_checked(path, inputs, reference, commit); });
    }
    [[nodiscard]] Result<void> delete_backup_ref_checked(
        const std::string& path,
        const std::string& reference,
        const std::string& expected) const override {
        return mutation("delete_backup_ref_checked", path, [&](const GitRepository& git) { return git.delete_backup_ref_checked(path, reference, expected); });
    }
    // One call here is one event, however many steps the backend takes: the steps run on the inner
    // object and do not come back through this wrapper. A fault between those steps needs a
    // different tool than before_mutation.
    [[nodiscard]] Result<GitStashPushResult> stash_for_merge_preservation(
        const std::string& path,
        const GitPreservationInputs& inputs) const override {
        return mutation("stash_for_merge_preservation", path, [&](const GitRepository& git) { return git.stash_for_merge_preservation(path, inputs); });
    }
    [[nodiscard]] Result<GitStashPushResult> stash_for_merge_preservation_checked(
        const std::string& path,
        const GitCheckedPreservationInputs& inputs) const override {
        return mutation("stash_for_merge_preservation_checked", path, [&](const GitRepository& git) { return git.stash_for_merge_preservation_checked(path, inputs); });
    }
    // Direct, so images can be taken before and after a refused mutation and compared without
    // adding events of their own.
    [[nodiscard]] Result<GitPreservationImage> preservation_image(const std::string& path, bool flag) const override {
        return inner_->preservation_image(path, flag);
    }
    [[nodiscard]] Result<GitDirectRefObservation> observe_direct_ref(
        const std::string& path,
        const std::string& reference) const override {
        return inner_->observe_direct_ref(path, reference);
    }
    [[nodiscard]] Result<bool> checkout_matches_commit(
        const std::string& path,
        const std::string& branch,
        const std::string& commit) const override {
        return inner_->checkout_matches_commit(path, branch, commit);
    }
    [[nodiscard]] Result<bool> checkout_matches_commit_except(
        const std::string& path,
        const std::string& commit,
        const std::vector<std::string>& left_out) const override {
        return inner_->checkout_matches_commit_except(path, commit, left_out);
    }
    // `overlay` is passed by reference to the backend; the wrapper neither copies nor inspects it.
    [[nodiscard]] Result<bool> checkout_matches_commit_with_overlay(
        const std::string& path,
        const std::string& commit,
        const GitCheckoutOverlay& overlay) const override {
        return inner_->checkout_matches_commit_with_overlay(path, commit, overlay);
    }
    [[nodiscard]] Result<GitPreservationImage> root_preservation_image(
        const std::string& path,
        const GitRootManagedForm& form, const std::vector<std::string>& excluded_paths) const override {
        return inner_->root_preservation_image(path, form, excluded_paths);
    }
    [[nodiscard]] Result<void> validate_root_preservation_spec(
        const std::string& path,
        const GitRootPreservationSpec& spec) const override {
        return inner_->validate_root_preservation_spec(path, spec);
    }
    // Takes the same facts as `rewrite_root_managed_index_checked`, but only the rewrite is an
    // event. Asking whether the index matches stays possible while rewrites are being refused.
    [[nodiscard]] Result<bool> root_managed_index_matches(
        const std::string& path,
        const GitRootManagedIndexFacts& facts) const override {
        return inner_->root_managed_index_matches(path, facts);
    }
    [[nodiscard]] Result<void> rewrite_root_managed_index_checked(
        const std::string& path,
        const GitRootManagedIndexFacts& facts) const override {
        return mutation("rewrite_root_managed_index_checked", path, [&](const GitRepository& git) { return git.rewrite_root_managed_index_checked(path, facts); });
    }
    // This and the next method have the same parameters and the same result type. Each must
    // forward to its own namesake, as a mix-up would pass the compiler.
    [[nodiscard]] Result<bool> index_matches_candidate_files(
        const std::string& path,
        const std::vector<GitCandidateFile>& candidates,
        const std::vector<std::string>& paths) const override {
        return inner_->index_matches_candidate_files(path, candidates, paths);
    }
    [[nodiscard]] Result<bool> index_entries_match_candidate_files(
        const std::string& path,
        const std::vector<GitCandidateFile>& candidates,
        const std::vector<std::string>& paths) const override {
        return inner_->index_entries_match_candidate_files(path, candidates, paths);
    }
    // Of the four arguments only `path` reaches the hook. A test that wants to react to certain
    // candidate files or to a message has to override this method and then call the base version.
    [[nodiscard]] Result<GitScopedCommitResult> commit_qvt_paths_checked(
        const std::string& path,
        const GitScopedCommitInputs& inputs,
        const std::vector<GitCandidateFile>& candidates,
        const std::string& message) const override {
        return mutation("commit_qvt_paths_checked", path, [&](const GitRepository& git) { return git.commit_qvt_paths_checked(path, inputs, candidates, message); });
    }
    // A success may carry no commit result. after_mutation runs in that case too, so the number of
    // events is not the number of commits made.
    [[nodiscard]] Result<std::optional<GitScopedCommitResult>> commit_bootstrap_paths_checked(
        const std::string& path,
        const GitScopedCommitInputs& inputs,
        const std::vector<std::string>& bootstrap_paths,
        const std::string& message) const override {
        return mutation("commit_bootstrap_paths_checked", path, [&](const GitRepository& git) { return git.commit_bootstrap_paths_checked(path, inputs, bootstrap_paths, message); });
    }
    // The verification is direct while the commit and its rollback are events. Commit, verify,
    // rollback therefore gives two events, and a fault set for the second one strikes the
    // rollback.
    [[nodiscard]] Result<GitScopedCommitResult> verify_qvt_paths_commit(
        const std::string& path,
        const GitScopedCommitInputs& inputs,
        const std::string& commit,
        const std::vector<GitCandidateFile>& candidates,
        const std::string& message) const override {
        return inner_->verify_qvt_paths_commit(path, inputs, commit, candidates, message);
    }
    // `branch` and `commit` stand side by side as strings, so their order in the lambda has to be
    // kept by eye.
    [[nodiscard]] Result<void> rollback_qvt_paths_commit_checked(
        const std::string& path,
        const GitScopedCommitInputs& inputs,
        const std::string& branch,
        const std::string& commit,
        const std::vector<GitCandidateFile>& candidates,
        const std::string& message) const override {
        return mutation("rollback_qvt_paths_commit_checked", path, [&](const GitRepository& git) { return git.rollback_qvt_paths_commit_checked(path, inputs, branch, commit, candidates, message); });
    }
    [[nodiscard]] Result<GitIntegrateResult> rebase_onto(
        const std::string& path,
        const std::string& branch,
        const std::string& upstream, std::int64_t signed_at_ms) const override {
        return mutation("rebase_onto", path, [&](const GitRepository& git) { return git.rebase_onto(path, branch, upstream, signed_at_ms); });
    }
    // A refusal in before_mutation stops the reset before the backend is called, so nothing is
    // half done: the caller gets the hook's error and the backend has not been asked.
    [[nodiscard]] Result<GitHeadUpdate> reset_hard(
        const std::string& path,
        const std::string& branch,
        const std::string& target, std::int64_t signed_at_ms) const override {
        return mutation("reset_hard", path, [&](const GitRepository& git) { return git.reset_hard(path, branch, target, signed_at_ms); });
    }
    // `read_before` is a borrowed pointer that may be null. It is forwarded as it is, and the
    // status it points to only has to live until this call returns. That status was read before
    // the hook ran, so changes made by the hook are not in it.
    [[nodiscard]] Result<GitHeadUpdate> checkout_commit(
        const std::string& path,
        const std::string& commit,
        const GitStatus* read_before = nullptr) const override {
        return mutation("checkout_commit", path,
                        [&](const GitRepository& git) { return git.checkout_commit(path, commit, read_before); });
    }
    [[nodiscard]] Result<GitHeadUpdate> checkout_branch(
        const std::string& path,
        const std::string& branch,
        const std::string& commit,
        const GitStatus* read_before = nullptr) const override {
        return mutation("checkout_branch", path,
                        [&](const GitRepository& git) { return git.checkout_branch(path, branch, commit, read_before); });
    }
    // `branch` may be empty, and the empty optional is forwarded as such, not turned into an empty
    // string.
    [[nodiscard]] Result<GitHeadUpdate> checkout_carrying_edits(const std::string& path,
                                                                const std::optional<std::string>& branch,
                                                                const std::string& commit,
                                                                const std::vector<std::string>& carried) const override {
        return mutation("checkout_carrying_edits", path, [&](const GitRepository& git) { return git.checkout_carrying_edits(path, branch, commit, carried); });
    }
    [[nodiscard]] Result<std::vector<GitBranch>> branch_list(const std::string& path) const override {
        return inner_->branch_list(path);
    }
    [[nodiscard]] Result<GitBranchCreate> branch_create(
        const std::string& path,
        const std::string& name,
        const std::string& start) const override {
        return mutation("branch_create", path, [&](const GitRepository& git) { return git.branch_create(path, name, start); });
    }
    // Result<void> goes through `mutation` like the others: it is still an object that can be
    // stored and returned, which a bare void could not be.
    [[nodiscard]] Result<void> branch_delete(const std::string& path, const std::string& name) const override {
        return mutation("branch_delete", path, [&](const GitRepository& git) { return git.branch_delete(path, name); });
    }
    // Both this and `settle_stopped_writes` are events. A schedule that counts up to a failure
    // goes on counting through them, so a second fault can strike here as well.
    [[nodiscard]] Result<void> take_back_stopped_checkout(
        const std::string& path,
        const std::string& head,
        const std::vector<std::string>& paths) const override {
        return mutation("take_back_stopped_checkout", path,
                        [&](const GitRepository& git) { return git.take_back_stopped_checkout(path, head, paths); });
    }
    [[nodiscard]] Result<void> settle_stopped_writes(const std::string& path) const override {
        return mutation("settle_stopped_writes", path,
                        [&](const GitRepository& git) { return git.settle_stopped_writes(path); });
    }
    // Direct, in contrast to `settle_stopped_writes`: a test may ask whether anything is left
    // without using up a scheduled fault.
    [[nodiscard]] Result<bool> stopped_writes_left(const std::string& path) const override {
        return inner_->stopped_writes_left(path);
    }
    // No default for `read_before` here, unlike the two checkout methods: a call through this
    // class has to name it, if only as nullptr.
    [[nodiscard]] Result<GitHeadUpdate> switch_branch(
        const std::string& path,
        const std::string& name,
        const GitStatus* read_before) const override {
        return mutation("switch_branch", path,
                        [&](const GitRepository& git) { return git.switch_branch(path, name, read_before); });
    }
    [[nodiscard]] Result<GitStashPushResult> stash_push(
        const std::string& path,
        const std::string& message,
        GitStashPushFlags flags) const override {
        return mutation("stash_push", path, [&](const GitRepository& git) { return git.stash_push(path, message, flags); });
    }
    [[nodiscard]] Result<std::vector<GitStashEntry>> stash_list(const std::string& path) const override {
        return inner_->stash_list(path);
    }
    [[nodiscard]] Result<void> stash_apply(
        const std::string& path,
        const GitStashTarget& target,
        bool reinstate_index) const override {
        return mutation("stash_apply", path, [&](const GitRepository& git) { return git.stash_apply(path, target, reinstate_index); });
    }
    // A pop is one event named "stash_pop". It does not show up as "stash_apply" or "stash_drop",
    // whatever the backend does inside, so a hook on those names misses it.
    [[nodiscard]] Result<void> stash_pop(
        const std::string& path,
        const GitStashTarget& target,
        bool reinstate_index) const override {
        return mutation("stash_pop", path, [&](const GitRepository& git) { return git.stash_pop(path, target, reinstate_index); });
    }
    [[nodiscard]] Result<void> stash_drop(const std::string& path, const GitStashTarget& target) const override {
        return mutation("stash_drop", path, [&](const GitRepository& git) { return git.stash_drop(path, target); });
    }
    [[nodiscard]] Result<GitStatus> status(const std::string& path) const override {
        return inner_->status(path);
    }
    [[nodiscard]] Result<GitStatus> status_with_options(
        const std::string& path,
        bool include_ignored) const override {
        return inner_->status_with_options(path, include_ignored);
    }
    [[nodiscard]] Result<GitHeadState> head(const std::string& path) const override {
        return inner_->head(path);
    }
    [[nodiscard]] Result<std::vector<GitRemote>> remotes(const std::string& path) const override {
        return inner_->remotes(path);
    }
    // On refusal the caller gets an error and no GitRemote; `name` and `url` are not part of what
    // the hook sees.
    [[nodiscard]] Result<GitRemote> add_remote(
        const std::string& path,
        const std::string& name,
        const std::string& url) const override {
        return mutation("add_remote", path, [&](const GitRepository& git) { return git.add_remote(path, name, url); });
    }
    [[nodiscard]] Result<GitPushResult> push(
        const std::string& path,
        const std::string& remote,
        const std::string& refspec) const override {
        return mutation("push", path, [&](const GitRepository& git) { return git.push(path, remote, refspec); });
    }
    // Preparing is direct and only `push_prepared` is an event. The direct push gives "push", the
    // prepared one gives "push_prepared", so a hook that compares with "push" alone lets the
    // second kind pass.
    [[nodiscard]] Result<GitPreparedPush> prepare_push(
        const std::string& path,
        const std::string& remote,
        const std::string& refspec) const override {
        return inner_->prepare_push(path, remote, refspec);
    }
    // The hook learns the path only. Which remote and refspec are meant was given to
    // `prepare_push` earlier, so a test that needs them has to note them there.
    [[nodiscard]] Result<GitPushResult> push_prepared(
        const std::string& path,
        const GitPreparedPush& prepared) const override {
        return mutation("push_prepared", path, [&](const GitRepository& git) { return git.push_prepared(path, prepared); });
    }
    [[nodiscard]] Result<std::optional<std::string>> last_known_ref(
        const std::string& path,
        const std::string& remote,
        const std::string& destination) const override {
        return inner_->last_known_ref(path, remote, destination);
    }
    // The peer is not the reported detail: two fetches into "/w/r" from different peers look the
    // same to the hook.
    [[nodiscard]] Result<std::string> fetch_anonymous(
        const std::string& path,
        const std::string& peer,
        const std::vector<std::string>& refspecs) const override {
        return mutation("fetch_anonymous", path, [&](const GitRepository& git) { return git.fetch_anonymous(path, peer, refspecs); });
    }
    [[nodiscard]] Result<GitPushResult> push_anonymous(
        const std::string& path,
        const std::string& peer,
        const std::string& refspec) const override {
        return mutation("push_anonymous", path, [&](const GitRepository& git) { return git.push_anonymous(path, peer, refspec); });
    }
    [[nodiscard]] Result<std::optional<std::string>> read_ref(
        const std::string& path,
        const std::string& spec) const override {
        return inner_->read_ref(path, spec);
    }
    [[nodiscard]] Result<bool> is_ancestor(
        const std::string& path,
        const std::string& ancestor,
        const std::string& descendant) const override {
        return inner_->is_ancestor(path, ancestor, descendant);
    }
    // A refusal from this check is the backend's own error and has nothing to do with
    // before_mutation. It also comes without an event, so it does not shift the numbering of later
    // mutations.
    [[nodiscard]] Result<void> refuse_case_only_renames(
        const std::string& path,
        const std::string& target,
        const std::vector<std::string>& git_arguments) const override {
        return inner_->refuse_case_only_renames(path, target, git_arguments);
    }
    [[nodiscard]] Result<std::vector<CaseOnlyRename>> case_only_renames(const std::string& path,
                                                                        const std::string& target) const override {
        return inner_->case_only_renames(path, target);
    }
    [[nodiscard]] Result<void> refuse_case_only_merge_renames(
        const std::string& path,
        const std::string& head,
        const std::string& source,
        const std::vector<std::string>& git_arguments) const override {
        return inner_->refuse_case_only_merge_renames(path, head, source, git_arguments);
    }
    // No common base is an empty optional inside a success and stays apart from a failed lookup.
    [[nodiscard]] Result<std::optional<std::string>> merge_base(
        const std::string& path,
        const std::string& a,
        const std::string& b) const override {
        return inner_->merge_base(path, a, b);
    }
    [[nodiscard]] Result<std::vector<std::string>> changed_paths_between(
        const std::string& path,
        const std::string& from,
        const std::string& to) const override {
        return inner_->changed_paths_between(path, from, to);
    }
    [[nodiscard]] Result<GitDiffManifest> diff_manifest(
        const std::string& path,
        const GitResolvedComparison& comparison,
        const GitDiffInputs& options) const override {
        return inner_->diff_manifest(path, comparison, options);
    }
    [[nodiscard]] Result<GitResolvedComparison> resolve_comparison(
        const std::string& path,
        const GitComparisonRequest& request) const override {
        return inner_->resolve_comparison(path, request);
    }
    // A count of zero is a success. A refusal arrives as an error and not as a count, so a caller
    // that only looks at the number must check the Result first.
    [[nodiscard]] Result<std::size_t> stage_paths(
        const std::string& path,
        const std::vector<std::string>& paths) const override {
        return mutation("stage_paths", path, [&](const GitRepository& git) { return git.stage_paths(path, paths); });
    }
    [[nodiscard]] Result<std::size_t> stage_paths_forced(
        const std::string& path,
        const std::vector<std::string>& names) const override {
        return mutation("stage_paths_forced", path, [&](const GitRepository& git) { return git.stage_paths_forced(path, names); });
    }
    [[nodiscard]] Result<std::size_t> stage_paths_allowing_other_conflicts(
        const std::string& path,
        const std::vector<std::string>& paths) const override {
        return mutation("stage_paths_allowing_other_conflicts", path, [&](const GitRepository& git) { return git.stage_paths_allowing_other_conflicts(path, paths); });
    }
    // `all` and `signed_at_ms` convert into each other implicitly. If they changed places in the
    // lambda it would still compile, with the time read as true and the flag as 0 or 1 ms.
    [[nodiscard]] Result<std::string> commit(
        const std::string& path,
        const std::string& message,
        bool all,
        std::int64_t signed_at_ms) const override {
        return mutation("commit", path, [&](const GitRepository& git) { return git.commit(path, message, all, signed_at_ms); });
    }
    [[nodiscard]] Result<std::string> commit_merge_resolution(
        const std::string& path,
        const std::string& message, std::int64_t signed_at_ms) const override {
        return mutation("commit_merge_resolution", path, [&](const GitRepository& git) { return git.commit_merge_resolution(path, message, signed_at_ms); });
    }
    [[nodiscard]] Result<std::string> commit_merge_resolution_checked(
        const std::string& path,
        const GitMergeResolutionInputs& inputs,
        const std::string& message) const override {
        return mutation("commit_merge_resolution_checked", path, [&](const GitRepository& git) { return git.commit_merge_resolution_checked(path, inputs, message); });
    }
    // As with the upstream merge, preparing is direct and committing is the event.
    // prepare_merge_resolution_checked followed by commit_prepared_merge_resolution_checked gives
    // one event under the second name.
    [[nodiscard]] Result<GitPreparedCommit> prepare_merge_resolution_checked(
        const std::string& path,
        const GitMergeResolutionInputs& inputs) const override {
        return inner_->prepare_merge_resolution_checked(path, inputs);
    }
    [[nodiscard]] Result<std::string> commit_prepared_merge_resolution_checked(
        const std::string& path,
        const GitMergeResolutionInputs& inputs,
        const std::string& message,
        const GitPreparedCommit& prepared) const override {
        return mutation("commit_prepared_merge_resolution_checked", path, [&](const GitRepository& git) { return git.commit_prepared_merge_resolution_checked(path, inputs, message, prepared); });
    }
    // An absent message and an empty one are different values and both reach the backend as given.
    [[nodiscard]] Result<GitTagCreate> tag_create(
        const std::string& path,
        const std::string& name,
        const std::optional<std::string>& message,
        bool is_signed) const override {
        return mutation("tag_create", path, [&](const GitRepository& git) { return git.tag_create(path, name, message, is_signed); });
    }
    [[nodiscard]] Result<std::vector<std::string>> tag_list(const std::string& path) const override {
        return inner_->tag_list(path);
    }
    [[nodiscard]] Result<void> tag_delete(const std::string& path, const std::string& name) const override {
        return mutation("tag_delete", path, [&](const GitRepository& git) { return git.tag_delete(path, name); });
    }
    // An event like `fetch`, under its own name; the detail is the local path and not the remote.
    [[nodiscard]] Result<std::string> tag_fetch(const std::string& path, const std::string& remote) const override {
        return mutation("tag_fetch", path, [&](const GitRepository& git) { return git.tag_fetch(path, remote); });
    }

private:
    // Private, so a derived class reaches it only through the public overrides and cannot count an
    // operation twice by wrapping it again. The return type is spelled out from the call because
    // the two returns differ: one gives an unexpected error, the other a Result, and plain
    // deduction would reject that. There is no lock, so calls from several threads run the hooks
    // side by side.
    template <class Call>
    auto mutation(std::string_view operation, const std::string& detail, Call&& call) const
        -> decltype(call(std::declval<const GitRepository&>())) {
        // The hook decides before the backend is touched. On refusal the error becomes the
        // caller's answer and after_mutation is not called. If a hook refuses its third mutation,
        // three before calls face two after calls.
        if (std::optional<model::ModelError> refused = before_mutation(operation, detail)) {
            return std::unexpected(*std::move(refused));
        }
        // Kept in a variable because after_mutation has to run between the backend's answer and
        // the return. An exception thrown by the backend leaves from here and skips
        // after_mutation.
        auto answer = std::forward<Call>(call)(*inner_);
        // Runs for a successful and for a failed answer alike, and receives neither. A derived
        // class that wants the operation's name here has to remember it in before_mutation.
        after_mutation();
        return answer;
    }

    // Set once by the constructor and not replaced by anything in this class; derived classes read
    // it through `inner()`.
    std::shared_ptr<const GitRepository> inner_;
};

}  // namespace qvt::git::test_support

namespace qvt::test {
using git::test_support::ForwardingGitRepository;
}  // namespace qvt::test
