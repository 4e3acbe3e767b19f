/*
 * Carries out Git work through libgit2 behind the `GitRepository` interface, on a repository that
 * each operation names by its path. A caller gets a backend from a static factory, or from
 * `with_transport` for one request's transport options, and failures of Git operations come back
 * as `Result` values. The object holds no current repository; what lasts between calls sits behind
 * shared pointers, so copies of a backend work on the same kept openings, readings and digests.
 * Longer work is split into calls that hand values on: a comparison is resolved before it is
 * diffed, a push or merge is prepared before it is carried out, and the caller keeps the value in
 * between.
 */
#pragma once

// The libgit2 implementation of `GitRepository`, the only one. A backend is cheap to make, made
// per request, and may serve several threads at once. Its reads take opened repositories from
// the backend's `RepositoryHandles` (shared by its copies), which gives one back only while a
// fresh opening would see the same repository; its mutations always open afresh.

#include <memory>
#include <utility>

#include "filesystem/filesystem.hpp"
#include "git/git_repository.hpp"
#include "git/operation_services.hpp"
#include "git/repository_handles.hpp"
#include "git/status_readings.hpp"

namespace qvt::git::merge {
// A declaration is enough here because `std::shared_ptr` takes its deleter when it is given the
// object, so the backend can be copied and destroyed without the full type. A `std::unique_ptr`
// member would need the full type wherever the backend is destroyed. Code that calls into the
// object has to include the definition, so it cannot be written inline in this header.
class MergeIndexes;
class ConflictDigests;
}
namespace qvt::git::merge::preservation_image {
// Known here by name alone, on the same terms as the two types above; it stands in its own
// namespace and has to be declared there, or the member below would name a different type.
class KnownFiles;
}

namespace qvt::git {

// Copying a backend is shallow: the copy points at the same handles, status readings, digests and
// merges. The non-static public methods are `const`, yet `const` does not reach through a shared
// pointer, so a read may still change those shared objects. As one backend may serve several
// threads, whatever is added behind these pointers has to stand concurrent calls, and a plain
// mutable field here would need its own lock.
class Git2Repository final : public GitRepository {
public:
    // The backend a request starts with: empty SSH identity selection, the native file system,
    // a fresh list of transport attempts, credential helper allowed. Cannot fail.
    [[nodiscard]] static Git2Repository create();
    // The same with a file system of the caller's choice (tests inject faults through it).
    [[nodiscard]] static Git2Repository with_file_system(filesystem::FileSystemPtr file_system);

    // A backend for one request's transport options: shares the file system, copies the
    // credential-helper switch, starts a fresh list of transport attempts.
    [[nodiscard]] Result<Git2Repository> with_transport(const std::string& base_directory,
                                                        const std::optional<TransportOptions>& options) const;
    // The services bundle over this backend: a shared copy of it as the Git ports (sharing file
    // system and transport attempts), the port source that configures copies for a request's
    // transport options, the shared file system service and `clock` as the request's clock; no
    // event sink.
    [[nodiscard]] OperationServices operation_services(operation::RequestClock clock) const;

    // A reference to the member, valid as long as this backend lives. A caller that may outlast
    // the backend, such as one working on the temporary from `create()`, has to copy the pointer.
    [[nodiscard]] const filesystem::FileSystemPtr& file_system() const { return file_system_; }
    // How often its reads opened a repository, took a kept one, or closed a kept one that changed.
    [[nodiscard]] RepositoryHandles::Counts repository_handle_counts() const { return handles_->counts(); }
    // The status readings taken and those given again (`StatusReadings`), for tests and measurements.
    [[nodiscard]] StatusReadings::Counts status_reading_counts() const { return status_readings_->counts(); }
    // How many in-memory merges of file contents its steps have made (one for each pair of commits
    // merged that needed one).
    [[nodiscard]] std::uint64_t in_memory_merges() const;
    // How many conflicted work-tree files its steps have read to digest them.
    [[nodiscard]] std::uint64_t conflict_file_reads() const;
    // The switch `with_transport` copies into the backend it makes, so turning it off on the
    // starting backend holds for the request's backend too.
    [[nodiscard]] bool credential_helper() const { return credential_helper_; }

    // --- Merge preservation evidence and transport identity -----------------------------------
    [[nodiscard]] Result<std::optional<std::vector<std::string>>> paths_beside_preservation_stash(
        const std::string& path, const std::string& stash_object_id) const override;
    // Answers a list, so a caller has to be ready for no stash and for several with the same
    // `preservation_id`. An empty list is a successful answer, apart from a failure to read.
    [[nodiscard]] Result<std::vector<GitPreservationStashEvidence>> preservation_stashes(
        const std::string& path, const std::string& preservation_id) const override;
    // The attempts belong to this backend and the copies that share its list. A backend made by
    // `with_transport` starts its own list, so attempts made through it have to be read from it or
    // from a copy of it, not from the backend it was derived from.
    [[nodiscard]] TransportObservations transport_observations() const override;
    // Takes remote names without a repository path, unlike the identity checks below, so it can be
    // asked before a repository is chosen.
    [[nodiscard]] Result<void> validate_transport_remotes(const std::vector<std::string>& remotes) const override;
    // Has three outcomes: a failure, success with no identity, and success with one. A caller that
    // tests for success alone would go on to read an identity that may be absent.
    [[nodiscard]] Result<std::optional<std::string>> remote_identity(const std::string& path,
                                                                     const std::string& remote) const override;
    // Takes the identity in the same optional form in which `remote_identity` answers it, so a
    // value read earlier, none included, can be passed back as it is.
    [[nodiscard]] Result<void> set_remote_identity(const std::string& path, const std::string& remote,
                                                   const std::optional<std::string>& identity) const override;
    // A Git remote may have a push URL besides its fetch URL, so a check made for one direction
    // says nothing about the other. `for_push` has no default, which makes the caller name the
    // direction.
    [[nodiscard]] Result<void> validate_remote_identity(const std::string& path, const std::string& remote,
                                                        bool for_push) const override;
    // Needs the refspec as well as the remote, since the refspec's right side names the
    // destination: in `refs/heads/a:refs/heads/b` that is `refs/heads/b`. Success carries no
    // value; an objection can come back only as the error.
    [[nodiscard]] Result<void> check_push_destinations(const std::string& path, const std::string& remote,
                                                       const std::string& refspec) const override;
    // Path and remote are optional because a URL can be known before there is a repository or a
    // named remote, as before a clone.
    [[nodiscard]] Result<void> validate_url_identity(const std::optional<std::string>& path,
                                                     const std::optional<std::string>& remote,
                                                     const std::string& url) const override;
    // An empty string and none are different answers: test the optional, not the length of the
    // text.
    [[nodiscard]] Result<std::optional<std::string>> read_remote_file(const std::string& url, const std::string& remote,
                                                                      const std::string& file) const override;

    // --- Repository facts ----------------------------------------------------------------------
    [[nodiscard]] Result<GitIndexSnapshot> repository_index(const std::string& path) const override;
    [[nodiscard]] Result<GitRepositoryPaths> repository_paths(const std::string& path) const override;
    // `false` is an answer and comes inside a successful result, while a failure means the
    // question could not be settled. Treating the two alike would take an unreadable path for one
    // that holds no repository.
    [[nodiscard]] Result<bool> is_repository(const std::string& path) const override;
    [[nodiscard]] Result<bool> commit_exists(const std::string& path, const std::string& id) const override;
    // In a shallow clone the local history stops at such commits, so an ancestry question that
    // reaches past them cannot be settled from the objects at hand. For a full clone Git records
    // none.
    [[nodiscard]] Result<std::vector<std::string>> shallow_commits(const std::string& path) const override;
    // As with `read_remote_file`, an empty file's text and no text are kept apart by the optional.
    [[nodiscard]] Result<std::optional<std::string>> read_file_at_commit(const std::string& path,
                                                                         const std::string& commit,
                                                                         const std::string& file) const override;
    [[nodiscard]] Result<bool> commit_matches_merge(const std::string& path, const std::string& commit,
                                                    const std::string& target, const std::string& source,
                                                    const std::string& message) const override;
    // Asks about the same four texts as `commit_matches_merge` and adds `prepared`, for a caller
    // that still holds the form the commit was to take.
    [[nodiscard]] Result<bool> commit_matches_prepared_merge(const std::string& path, const std::string& commit,
                                                             const std::string& target, const std::string& source,
                                                             const std::string& message,
                                                             const GitPreparedCommit& prepared) const override;
    // Answers the type that `commit_matches_prepared_merge` takes, so the form of an existing
    // commit can be handed to that check. The optional has to be tested first, as success may
    // carry no form.
    [[nodiscard]] Result<std::optional<GitPreparedCommit>> merge_commit_form(const std::string& path,
                                                                             const std::string& commit,
                                                                             const std::string& target,
                                                                             const std::string& source) const override;
    [[nodiscard]] Result<std::string> create_repo(const std::string& path) const override;

    // --- Clone, fetch, ls-remote -----------------------------------------------------------------
    [[nodiscard]] Result<GitCloneResult> clone_repo(const std::string& url, const std::string& target) const override;
    [[nodiscard]] Result<GitCloneResult> clone_repo_with_progress(const std::string& url, const std::string& target,
                                                                  const GitProgressCallback& progress) const override;
    // Has the callback as a required argument and adds the remote's name. `target` and `remote`
    // are both plain strings side by side, so swapping them compiles.
    [[nodiscard]] Result<GitCloneResult> clone_repo_named(const std::string& url, const std::string& target,
                                                          const std::string& remote,
                                                          const GitProgressCallback& progress) const override;
    [[nodiscard]] Result<std::string> fetch(const std::string& path, const std::string& remote,
                                            std::int64_t signed_at_ms) const override;
    [[nodiscard]] Result<std::vector<GitRemoteRef>> ls_remote(const std::string& path,
                                                              const std::string& remote) const override;
    // The URL is given outright and `remote` goes along as a separate text. `host_path` and
    // `identity_path` are paths of different things, and only the second may be left out.
    [[nodiscard]] Result<std::vector<GitRemoteRef>> ls_remote_url(
        const std::string& host_path, const std::string& url, const std::string& remote,
        const std::optional<std::string>& identity_path) const override;

    // --- Integration and merge execution ---------------------------------------------------------
    [[nodiscard]] Result<GitHeadUpdate> fast_forward(const std::string& path, const std::string& branch,
                                                     const std::string& target, std::int64_t signed_at_ms) const override;
    [[nodiscard]] Result<GitIntegrateResult> merge_upstream(const std::string& path, const std::string& branch,
                                                            const std::string& upstream, std::int64_t signed_at_ms) const override;
    // Bundles its arguments in a struct, so that branch, target and source are set by field name
    // and not by position, where strings are easily swapped.
    [[nodiscard]] Result<GitIntegrateResult> merge_upstream_checked(
        const std::string& path, const GitMergeUpstreamInputs& inputs) const override;
    [[nodiscard]] Result<GitPreparedMerge> prepare_merge_upstream_checked(
        const std::string& path, const GitPrepareMergeInputs& inputs) const override;
    // Takes the inputs of `prepare_merge_upstream_checked` plus `mode`, which has no default, so a
    // caller of this form has to decide it.
    [[nodiscard]] Result<GitPreparedMerge> prepare_merge_upstream_mode_checked(const std::string& path,
                                                                               const GitPrepareMergeInputs& inputs,
                                                                               bool mode) const override;
    // Checks a prepared merge against the repository without returning anything but success or the
    // error. Default arguments of virtual functions follow the static type of the call: one made
    // through `GitRepository` uses the default declared there, so a change to `found_clean =
    // false` has to be made in both places.
    [[nodiscard]] Result<void> validate_prepared_merge_upstream_state(const std::string& path,
                                                                      const std::string& branch,
                                                                      const std::string& target,
                                                                      const std::string& source,
                                                                      const GitPreparedMerge& prepared,
                                                                      bool found_clean = false) const override;
    // The last step of prepare, validate and execute. The repository is not held between these
    // calls, so another process may change it after the preparation; a caller that waits in
    // between cannot rely on its earlier validation.
    [[nodiscard]] Result<GitIntegrateResult> execute_prepared_merge_upstream_checked(
        const std::string& path, const GitExecutePreparedMergeInputs& inputs,
        const std::string& message) const override;
    [[nodiscard]] Result<GitMergeAnalysis> merge_analysis(const std::string& path, const std::string& branch,
                                                          const std::string& source) const override;
    [[nodiscard]] Result<GitMergeSimulation> merge_simulate(const std::string& path, const std::string& a,
                                                            const std::string& b) const override;
    // No state is a successful answer, distinct from a failure to read. Test the optional before
    // using the state.
    [[nodiscard]] Result<std::optional<GitNativeMergeState>> merge_state(const std::string& path) const override;
    [[nodiscard]] Result<GitRepositoryState> repository_state(const std::string& path) const override;
    [[nodiscard]] Result<void> validate_merge_recovery_state(
        const std::string& path, const GitMergeRecoveryInputs& inputs, bool resolved) const override;
    // The snapshot it answers is what `abort_merge` takes, so a caller that means to abort has to
    // take one first and keep it.
    [[nodiscard]] Result<GitMergeConflictSnapshot> merge_conflict_snapshot(
        const std::string& path, const GitMergeRecoveryInputs& inputs) const override;
    // Two results, one inside the other, and both need testing: the outer can succeed while the
    // inner holds an error in place of the snapshot. The layers keep a failed check for an abort
    // apart from a failed reading of the conflicts.
    [[nodiscard]] Result<Result<GitMergeConflictSnapshot>> checked_merge_conflict_snapshot(
        const std::string& path, const GitMergeRecoveryInputs& inputs) const override;
    // Takes the `GitPreparedCommit` that `prepare_merge_resolution_checked` answers for the same
    // kind of inputs; the same pair then goes to `commit_prepared_merge_resolution_checked`.
    // Mixing inputs of one merge with the preparation of another compiles, so keep the two
    // together.
    [[nodiscard]] Result<void> validate_prepared_merge_resolution_state(
        const std::string& path, const GitMergeResolutionInputs& inputs, const GitPreparedCommit& prepared) const override;
    // Needs both the recovery inputs and the snapshot taken earlier, since the abort concerns the
    // merge as the caller saw it. Work done on the conflicts after the snapshot is not described
    // by it, so take the snapshot as late as possible.
    [[nodiscard]] Result<void> abort_merge(
        const std::string& path, const GitMergeRecoveryInputs& inputs, const GitMergeConflictSnapshot& snapshot) const override;
    // The old commit comes before the new one. To move a branch from A to B, pass A and then B;
    // both are plain strings, so the compiler accepts them swapped.
    [[nodiscard]] Result<GitBranchTargetUpdate> set_branch_target_checked(
        const std::string& path, const std::string& branch, const std::string& from_commit,
        const std::string& to_commit, std::int64_t signed_at_ms) const override;
    [[nodiscard]] Result<void> finish_merge_half_step_checked(const std::string& path,
                                                              const GitHalfStepFinish& finish, std::int64_t signed_at_ms) const override;
    // The caller names the commit it believes the branch holds, so that a branch moved by another
    // process in the meantime can be told from the one it meant to delete.
    [[nodiscard]] Result<void> delete_branch_target_checked(
        const std::string& path, const std::string& branch, const std::string& expected_commit) const override;

    // --- Preservation and evidence ---------------------------------------------------------------
    [[nodiscard]] Result<GitBackupRef> create_backup_ref(const std::string& path, const std::string& reference,
                                                         const std::string& commit) const override;
    [[nodiscard]] Result<GitBackupRef> create_backup_ref_checked(const std::string& path,
                                                                 const GitBackupRefInputs& inputs,
                                                                 const std::string& reference,
                                                                 const std::string& commit) const override;
    // `expected` plays the part that `expected_commit` has for branches: the value last seen, not
    // one read afresh just before the call. Reading it again first would make the comparison pass
    // for a reference that someone else has moved.
    [[nodiscard]] Result<void> delete_backup_ref_checked(const std::string& path, const std::string& reference,
                                                         const std::string& expected) const override;
    [[nodiscard]] Result<GitStashPushResult> stash_for_merge_preservation(
        const std::string& path, const GitPreservationInputs& inputs) const override;
    [[nodiscard]] Result<GitStashPushResult> stash_for_merge_preservation_checked(
        const std::string& path, const GitCheckedPreservationInputs& inputs) const override;
    [[nodiscard]] Result<GitPreservationImage> preservation_image(const std::string& path,
                                                                  bool include_untracked) const override;
    // In Git a direct reference holds an object id and a symbolic one holds another reference's
    // name, as `HEAD` does on a branch. The question here is about the reference itself, where
    // `read_ref` takes a revision spec.
    [[nodiscard]] Result<GitDirectRefObservation> observe_direct_ref(const std::string& path,
                                                                     const std::string& reference) const override;
    [[nodiscard]] Result<bool> checkout_matches_commit(const std::string& path, const std::string& branch,
                                                       const std::string& commit) const override;
    // The paths in `left_out` are the caller's exceptions to the comparison, so a `true` answer
    // says nothing about them.
    [[nodiscard]] Result<bool> checkout_matches_commit_except(const std::string& path, const std::string& commit,
                                                              const std::vector<std::string>& left_out) const override;
    // A `true` answer holds for the commit together with the overlay, not for the commit alone;
    // keep the overlay with the answer.
    [[nodiscard]] Result<bool> checkout_matches_commit_with_overlay(const std::string& path, const std::string& commit,
                                                                    const GitCheckoutOverlay& overlay) const override;
    [[nodiscard]] Result<GitPreservationImage> root_preservation_image(
        const std::string& path, const GitRootManagedForm& form,
        const std::vector<std::string>& excluded_paths) const override;
    [[nodiscard]] Result<void> validate_root_preservation_spec(const std::string& path,
                                                               const GitRootPreservationSpec& spec) const override;
    // A question that leaves a mismatch as `false`. `rewrite_root_managed_index_checked` takes the
    // same facts, so one value serves both the check and the rewrite.
    [[nodiscard]] Result<bool> root_managed_index_matches(
        const std::string& path, const GitRootManagedIndexFacts& facts) const override;
    [[nodiscard]] Result<void> rewrite_root_managed_index_checked(
        const std::string& path, const GitRootManagedIndexFacts& facts) const override;
    [[nodiscard]] Result<bool> index_matches_candidate_files(const std::string& path,
                                                             const std::vector<GitCandidateFile>& candidates,
                                                             const std::vector<std::string>& paths) const override;
    // Has the same parameters as `index_matches_candidate_files`, so calling one in place of the
    // other compiles without a warning. They are separate questions; choose by what has to be
    // proved about the index.
    [[nodiscard]] Result<bool> index_entries_match_candidate_files(
        const std::string& path, const std::vector<GitCandidateFile>& candidates,
        const std::vector<std::string>& paths) const override;
    // Starts a chain that shares its arguments: `verify_qvt_paths_commit` and
    // `rollback_qvt_paths_commit_checked` take the same inputs, candidates and message again, plus
    // the commit's id. A caller that may need either has to keep these values unchanged until the
    // commit is settled.
    [[nodiscard]] Result<GitScopedCommitResult> commit_qvt_paths_checked(
        const std::string& path, const GitScopedCommitInputs& inputs, const std::vector<GitCandidateFile>& candidates,
        const std::string& message) const override;
    // Unlike `commit_qvt_paths_checked`, success may come without a commit result, so the optional
    // has to be tested before a commit id is read from it.
    [[nodiscard]] Result<std::optional<GitScopedCommitResult>> commit_bootstrap_paths_checked(
        const std::string& path, const GitScopedCommitInputs& inputs, const std::vector<std::string>& bootstrap_paths,
        const std::string& message) const override;
    [[nodiscard]] Result<GitScopedCommitResult> verify_qvt_paths_commit(
        const std::string& path, const GitScopedCommitInputs& inputs, const std::string& commit,
        const std::vector<GitCandidateFile>& candidates, const std::string& message) const override;
    // Takes the branch and the commit besides the values the commit was made from, so what is to
    // be undone is described in full and not taken from wherever the branch points by then.
    [[nodiscard]] Result<void> rollback_qvt_paths_commit_checked(
        const std::string& path, const GitScopedCommitInputs& inputs, const std::string& branch,
        const std::string& commit, const std::vector<GitCandidateFile>& candidates, const std::string& message) const override;
    [[nodiscard]] Result<GitIntegrateResult> rebase_onto(const std::string& path, const std::string& branch,
                                                         const std::string& upstream, std::int64_t signed_at_ms) const override;

    // --- Checkout and reset (safe checkout strategy only; branches never moved by force) --------
    [[nodiscard]] Result<GitHeadUpdate> reset_hard(const std::string& path, const std::string& branch,
                                                   const std::string& target, std::int64_t signed_at_ms) const override;
    // `read_before` is a status the caller has already read, and the checkout is judged by it; it
    // may then be limited to some paths instead of the whole tree. The pointer is borrowed, and
    // null means no such reading. A status of another repository, or one from before later edits,
    // would have the checkout judged by facts that no longer hold.
    [[nodiscard]] Result<GitHeadUpdate> checkout_commit(const std::string& path, const std::string& commit,
                                                        const GitStatus* read_before = nullptr) const override;
    [[nodiscard]] Result<void> take_back_stopped_checkout(const std::string& path, const std::string& head,
                                                          const std::vector<std::string>& paths) const override;
    // Success says nothing about whether there was anything to settle; `stopped_writes_left` is
    // the question to ask for that.
    [[nodiscard]] Result<void> settle_stopped_writes(const std::string& path) const override;
    [[nodiscard]] Result<bool> stopped_writes_left(const std::string& path) const override;
    // The status pointer has the meaning it has for `checkout_commit`. `branch` comes before
    // `commit`, and as both are strings a swapped pair compiles.
    [[nodiscard]] Result<GitHeadUpdate> checkout_branch(const std::string& path, const std::string& branch,
                                                        const std::string& commit,
                                                        const GitStatus* read_before = nullptr) const override;
    [[nodiscard]] Result<GitHeadUpdate> checkout_carrying_edits(const std::string& path,
                                                                const std::optional<std::string>& branch,
                                                                const std::string& commit,
                                                                const std::vector<std::string>& carried) const override;

    // --- Branches -----------------------------------------------------------------------------
    [[nodiscard]] Result<std::vector<GitBranch>> branch_list(const std::string& path) const override;
    [[nodiscard]] Result<GitBranchCreate> branch_create(const std::string& path, const std::string& name,
                                                        const std::string& start) const override;
    [[nodiscard]] Result<void> branch_delete(const std::string& path, const std::string& name) const override;
    // Here `read_before` has no default, so a caller without a status has to pass `nullptr`
    // itself. No commit is passed, unlike for `checkout_branch`.
    [[nodiscard]] Result<GitHeadUpdate> switch_branch(const std::string& path, const std::string& name,
                                                      const GitStatus* read_before) const override;

    // --- Stashes --------------------------------------------------------------------------------
    [[nodiscard]] Result<GitStashPushResult> stash_push(const std::string& path, const std::string& message,
                                                        GitStashPushFlags flags) const override;
    // Git counts stashes from the newest, so positions shift: once `stash@{0}` is dropped, the
    // former `stash@{1}` is `stash@{0}`. List again after a push, pop or drop before choosing by
    // position.
    [[nodiscard]] Result<std::vector<GitStashEntry>> stash_list(const std::string& path) const override;
    // Git records the index in a stash apart from the work tree; `reinstate_index` asks for the
    // staged state to be brought back as well.
    [[nodiscard]] Result<void> stash_apply(const std::string& path, const GitStashTarget& target,
                                           bool reinstate_index) const override;
    // A pop also removes the stash from the list, so positions read before it no longer hold
    // afterwards.
    [[nodiscard]] Result<void> stash_pop(const std::string& path, const GitStashTarget& target,
                                         bool reinstate_index) const override;
    [[nodiscard]] Result<void> stash_drop(const std::string& path, const GitStashTarget& target) const override;

    // --- Status and HEAD --------------------------------------------------------------------------
    [[nodiscard]] Result<GitStatus> status(const std::string& path) const override;
    // Ignored files can far outnumber the rest, build output for instance, so ask for them only
    // where the answer needs them.
    [[nodiscard]] Result<GitStatus> status_with_options(const std::string& path, bool include_ignored) const override;
    [[nodiscard]] Result<GitHeadState> head(const std::string& path) const override;
    [[nodiscard]] Result<std::optional<GitObservation>> observe(const std::string& path) const override;

    // --- Remotes and push ---------------------------------------------------------------------
    [[nodiscard]] Result<std::vector<GitRemote>> remotes(const std::string& path) const override;
    [[nodiscard]] Result<GitRemote> add_remote(const std::string& path, const std::string& name,
                                               const std::string& url) const override;
    [[nodiscard]] Result<GitPushResult> push(const std::string& path, const std::string& remote,
                                             const std::string& refspec) const override;
    [[nodiscard]] Result<GitPreparedPush> prepare_push(const std::string& path, const std::string& remote,
                                                       const std::string& refspec) const override;
    // Has no remote or refspec argument, so what is pushed has to come from `prepared`. Pass the
    // value that `prepare_push` gave for this same path.
    [[nodiscard]] Result<GitPushResult> push_prepared(const std::string& path,
                                                      const GitPreparedPush& prepared) const override;
    // None is a successful answer and means there is no known value to compare with, which is not
    // the same as a destination known to be empty.
    [[nodiscard]] Result<std::optional<std::string>> last_known_ref(const std::string& path, const std::string& remote,
                                                                    const std::string& destination) const override;
    // Takes several refspecs at once, while `push_anonymous` takes one per call.
    [[nodiscard]] Result<std::string> fetch_anonymous(const std::string& path, const std::string& peer,
                                                      const std::vector<std::string>& refspecs) const override;
    [[nodiscard]] Result<GitPushResult> push_anonymous(const std::string& path, const std::string& peer,
                                                       const std::string& refspec) const override;

    // --- References and history ---------------------------------------------------------------
    [[nodiscard]] Result<std::optional<std::string>> read_ref(const std::string& path,
                                                              const std::string& spec) const override;
    // A rename such as `readme.md` to `README.md` gives one file two names where the file system
    // ignores case, so a checkout can trip over it. This form reports by failing, for callers that
    // just need to stop; `case_only_renames` answers the list.
    [[nodiscard]] Result<void> refuse_case_only_renames(const std::string& path, const std::string& target,
                                                        const std::vector<std::string>& git_arguments) const override;
    [[nodiscard]] Result<std::vector<CaseOnlyRename>> case_only_renames(const std::string& path,
                                                                        const std::string& target) const override;
    // A merge has two sides, so it takes `head` and `source` where the plain form takes one
    // `target`.
    [[nodiscard]] Result<void> refuse_case_only_merge_renames(
        const std::string& path, const std::string& head, const std::string& source,
        const std::vector<std::string>& git_arguments) const override;
    // The order decides the question: with B a child of A, pass A and then B to ask whether A is
    // an ancestor of B. Both are strings, so the swapped call compiles and asks the opposite.
    [[nodiscard]] Result<bool> is_ancestor(const std::string& path, const std::string& ancestor,
                                           const std::string& descendant) const override;
    // Two histories may share no commit, so the answer is optional; code that goes on to diff from
    // the base has to handle none.
    [[nodiscard]] Result<std::optional<std::string>> merge_base(const std::string& path, const std::string& a,
                                                                const std::string& b) const override;
    // Gives bare paths. Use `diff_manifest` where statuses, modes or line counts are needed.
    [[nodiscard]] Result<std::vector<std::string>> changed_paths_between(const std::string& path,
                                                                         const std::string& from,
                                                                         const std::string& to) const override;
    // Takes a comparison that `resolve_comparison` made for the same repository, since its tree
    // ids have to be found there. Empty `pathspecs` cover the whole repository, so a filter that
    // ends up with no paths widens the diff instead of emptying it. Counts are absent for a binary
    // file; a caller that adds them up has to test them first, as absent does not mean zero lines.
    [[nodiscard]] Result<GitDiffManifest> diff_manifest(const std::string& path,
                                                        const GitResolvedComparison& comparison,
                                                        const GitDiffInputs& options) const override;
    // Turns revision texts into tree ids before any diff is made. Two diffs that use one resolved
    // comparison therefore share its trees even if a branch moves between them. The request may be
    // resolved in several repositories, each answer being good for its own. A default request
    // compares the index with the work tree, with no revisions and no merge base.
    [[nodiscard]] Result<GitResolvedComparison> resolve_comparison(const std::string& path,
                                                                   const GitComparisonRequest& request) const override;

    // --- Index and commits --------------------------------------------------------------------
    [[nodiscard]] Result<std::size_t> stage_paths(const std::string& path,
                                                  const std::vector<std::string>& paths) const override;
    [[nodiscard]] Result<std::size_t> stage_paths_forced(const std::string& path,
                                                         const std::vector<std::string>& names) const override;
    // For staging while conflicts remain elsewhere. Its success does not mean that the index is
    // free of conflicts, so a commit must not be concluded from it.
    [[nodiscard]] Result<std::size_t> stage_paths_allowing_other_conflicts(
        const std::string& path, const std::vector<std::string>& paths) const override;
    [[nodiscard]] Result<std::string> commit(const std::string& path, const std::string& message, bool all,
                                             std::int64_t signed_at_ms) const override;
    [[nodiscard]] Result<std::string> commit_merge_resolution(const std::string& path,
                                                              const std::string& message, std::int64_t signed_at_ms) const override;
    [[nodiscard]] Result<std::string> commit_merge_resolution_checked(
        const std::string& path, const GitMergeResolutionInputs& inputs, const std::string& message) const override;
    [[nodiscard]] Result<GitPreparedCommit> prepare_merge_resolution_checked(
        const std::string& path, const GitMergeResolutionInputs& inputs) const override;
    // Takes the message only here, not at the preparation, so the text can still change after
    // `prepare_merge_resolution_checked`; the inputs and the prepared commit have to be the pair
    // from that step.
    [[nodiscard]] Result<std::string> commit_prepared_merge_resolution_checked(
        const std::string& path, const GitMergeResolutionInputs& inputs, const std::string& message,
        const GitPreparedCommit& prepared) const override;

    // --- Tags ---------------------------------------------------------------------------------
    [[nodiscard]] Result<GitTagCreate> tag_create(const std::string& path, const std::string& name,
                                                  const std::optional<std::string>& message,
                                                  bool is_signed) const override;
    [[nodiscard]] Result<std::vector<std::string>> tag_list(const std::string& path) const override;
    [[nodiscard]] Result<void> tag_delete(const std::string& path, const std::string& name) const override;
    [[nodiscard]] Result<std::string> tag_fetch(const std::string& path, const std::string& remote) const override;

private:
    // Private, so a backend comes from a factory, from `with_transport` or by copying;
    // `std::make_shared` can copy one but cannot call this. It takes no handles or readings: their
    // initializers below make fresh ones for each construction, while a copy shares the old ones.
    // The pointers without an initializer stay null until they are set.
    Git2Repository(Selection selection, filesystem::FileSystemPtr file_system, TransportObservations observations,
                   bool credential_helper);

    // `path` opened for a read: a kept opening when it is still exact, else a fresh one.
    [[nodiscard]] Result<LeasedRepository> reading(const std::string& path) const;
    // `path` opened as `git::open_repo` opens it, what libgit2 makes in its Git directory given its
    // shared modes through this backend's file system.
    [[nodiscard]] Result<RepositoryPtr> open_repo(const std::string& path) const;
    // Checks `target`'s tree out in `repository`, judged by `read_before` (see `checkout_commit`):
    // the paths it was limited to, none where it checked out the whole tree.
    [[nodiscard]] Result<std::optional<std::vector<std::string>>> checkout_judged_by(git_repository* repository,
                                                                                     const git_oid& target,
                                                                                     const GitStatus* read_before) const;
    // One reading of a stopped merge for its conflict snapshot: outside, where `abort_check` asks
    // for it, the answer of the check an abort makes (the index held outside the conflicted paths,
    // the work tree abortable); inside, the snapshot of a merge whose index is still whole. Without
    // the check an index changed anywhere answers inside, before the work tree is read.
    [[nodiscard]] Result<Result<GitMergeConflictSnapshot>> read_merge_conflict_snapshot(
        const std::string& path, const GitMergeRecoveryInputs& inputs, bool abort_check) const;

    // The SSH identity selection, empty in a backend from `create()`. Members are initialized in
    // the order they are declared here, whatever order a constructor lists them in.
    Selection selection_;
    // The pointer that `file_system()` hands out. Copies and backends derived by `with_transport`
    // share it, so a file system injected by a test also reaches the backends made for requests.
    filesystem::FileSystemPtr file_system_;
    // Made with the object and then shared by copying, so the counts cover the reads of all copies
    // together. Giving one copy a new object would split them: each would keep its own openings
    // and count its own reads. A moved-from backend is left with null here and must not be used
    // for reads or counts.
    std::shared_ptr<RepositoryHandles> handles_ = RepositoryHandles::create();
    // The status readings its checks have taken, each given again while what it rests on holds.
    std::shared_ptr<StatusReadings> status_readings_ = std::make_shared<StatusReadings>();
    // The blobs its reads have digested (a stash checked again reads none of them again).
    std::shared_ptr<merge::preservation_image::KnownFiles> known_files_;
    // The in-memory merges its steps have made (each made once a request).
    std::shared_ptr<merge::MergeIndexes> merge_indexes_;
    // The conflicted files its steps have digested (each read once a request while it holds still).
    std::shared_ptr<merge::ConflictDigests> conflict_digests_;
    // Copies are meant to share their transport attempts, so copying this value has to keep
    // referring to the same list; a plain container in its place would leave each copy with its
    // own.
    TransportObservations observations_;
    // The initializer agrees with what `create()` promises; a value given by a constructor's
    // initializer list takes its place.
    bool credential_helper_ = true;
};

}  // namespace qvt::git
