// Recovery of a stopped native merge: its conflict snapshot and checks, the abort, the checked
// branch moves of a rollback, and the two-phase checked resolution commit. Each operation checks
// the exact expected state first, changes a branch only inside a reference transaction that
// holds its lock across the last check, and verifies the result afterwards.

#include "base/strings.hpp"
#include "git/git2_repository.hpp"
#include "git/merge/merge_support.hpp"
#include "git/merge/preservation_image.hpp"
#include "git/merge/recovery_support.hpp"
#include "git/merge/scoped_support.hpp"
#include "git/case_names.hpp"
#include "git/repository_support.hpp"
#include "git/worktree_guard.hpp"
#include "git/worktree_writer.hpp"

namespace qvt::git {

using model::ErrorCode;
using model::fail;

namespace {

struct RecoveryIds {
    git_oid head;
    git_oid merge_head;
};

Result<RecoveryIds> parse_recovery_ids(git_repository* repository, const GitMergeRecoveryInputs& inputs) {
    const git_oid head = QVT_TRY(parse_existing_commit(repository, inputs.expected_head));
    const git_oid merge_head = QVT_TRY(parse_existing_commit(repository, inputs.expected_merge_head));
    return RecoveryIds{head, merge_head};
}

// The links of `from` that a checkout of `to` rewrites or removes, where the member checks links
// out as files holding their target (core.symlinks=false). libgit2 takes such a file for a link
// the user changed into a file and refuses a safe checkout over it ("1 conflict prevents
// checkout"); git compares it as the link it stands for.
Result<std::vector<std::string>> links_checked_out_as_files(git_repository* repository, git_tree* from, git_tree* to) {
    git_config* raw_config = nullptr;
    if (git_repository_config_snapshot(&raw_config, repository) < 0) {
        return std::unexpected(git_error());
    }
    const ConfigPtr config(raw_config);
    int symlinks = 1;
    if (const int code = git_config_get_bool(&symlinks, config.get(), "core.symlinks"); code < 0 && !is_not_found(code)) {
        return std::unexpected(git_error());
    }
    std::vector<std::string> paths;
    if (symlinks != 0) {
        return paths;
    }
    git_diff* raw_diff = nullptr;
    if (git_diff_tree_to_tree(&raw_diff, repository, from, to, nullptr) < 0) {
        return std::unexpected(git_error());
    }
    const DiffPtr diff(raw_diff);
    for (std::size_t i = 0; i < git_diff_num_deltas(diff.get()); ++i) {
        const git_diff_delta* delta = git_diff_get_delta(diff.get(), i);
        if (delta->old_file.mode == GIT_FILEMODE_LINK) {
            paths.emplace_back(delta->old_file.path);
        }
    }
    return paths;
}

// Blobs are written byte for byte: a filter configured since the merge could otherwise make the
// restored work tree differ from the commit. `forced` (paths the caller found exactly as the
// index has them, as git compares them) are written first whatever libgit2 makes of their files.
Result<void> checkout_for_recovery(git_repository* repository, const git_oid& commit, unsigned strategy,
                                   const std::vector<std::string>& forced = {}) {
    auto target = QVT_TRY(merge::lookup_commit(repository, commit));
    QVT_TRY(require_index_unlocked(repository));
    if ((strategy & GIT_CHECKOUT_FORCE) != 0) {
        QVT_TRY(refresh_index_through_git(repository));
    }
    QVT_TRY(require_no_obstacles_at(repository, reinterpret_cast<const git_object*>(target.get())));
    // A submodule the target does not hold leaves the index first: its checkout stays where it is,
    // a repository of the user's that the checkout neither reads nor removes (git's checkout
    // leaves it so too).
    {
        auto tree = QVT_TRY(merge::tree_of_commit(repository, commit));
        auto index = QVT_TRY(repository_index_of(repository));
        QVT_TRY(drop_gitlinks_absent_from(index.get(), tree.get()));
    }
    // Names compared as git compares them: under core.ignorecase libgit2 would take an untracked
    // case twin for the tracked file and remove it with the conflict it replaces.
    const CaseNames names = QVT_TRY(CaseNames::of(repository));
    if (!forced.empty()) {
        std::vector<char*> spec;
        for (const std::string& path : forced) {
            spec.push_back(const_cast<char*>(path.c_str()));
        }
        WorktreeWriter writer(repository);
        git_checkout_options options = writer.checkout_options(GIT_CHECKOUT_FORCE | GIT_CHECKOUT_DISABLE_PATHSPEC_MATCH);
        options.disable_filters = 1;
        options.paths = git_strarray{spec.data(), spec.size()};
        if (git_checkout_tree(repository, reinterpret_cast<const git_object*>(target.get()), &options) < 0) {
            return std::unexpected(writer.failure());
        }
        QVT_TRY(writer.finish());
    }
    WorktreeWriter writer(repository);
    git_checkout_options options = writer.checkout_options(strategy);
    options.disable_filters = 1;
    if (git_checkout_tree(repository, reinterpret_cast<const git_object*>(target.get()), &options) < 0) {
        return std::unexpected(writer.failure());
    }
    return writer.finish();
}

// The index holds exactly `tree` without conflicts and the worktree holds exactly the index,
// nothing untracked beside it.
Result<void> require_index_and_worktree_at(git_repository* repository, const git_oid& commit) {
    auto tree = QVT_TRY(merge::tree_of_commit(repository, commit));
    auto index = QVT_TRY(repository_index_of(repository));
    if (git_index_has_conflicts(index.get()) != 0) {
        return std::unexpected(merge::recovery_drift("the index still holds conflicts"));
    }
    git_diff* staged_raw = nullptr;
    if (git_diff_tree_to_index(&staged_raw, repository, tree.get(), index.get(), nullptr) < 0) {
        return std::unexpected(git_error());
    }
    const DiffPtr staged(staged_raw);
    git_diff_options options = GIT_DIFF_OPTIONS_INIT;
    options.flags = GIT_DIFF_INCLUDE_UNTRACKED | GIT_DIFF_RECURSE_UNTRACKED_DIRS;
    git_diff* unstaged_raw = nullptr;
    std::size_t unstaged_count = 0;
    {
        const CaseNames names = QVT_TRY(CaseNames::of(repository));
        if (git_diff_index_to_workdir(&unstaged_raw, repository, index.get(), &options) < 0) {
            return std::unexpected(git_error());
        }
        const DiffPtr unstaged(unstaged_raw);
        for (std::size_t i = 0; i < git_diff_num_deltas(unstaged.get()); ++i) {
            const git_diff_delta* delta = git_diff_get_delta(unstaged.get(), i);
            if (delta->status != GIT_DELTA_UNTRACKED || !names.hides(delta->new_file.path)) {
                ++unstaged_count;
            }
        }
    }
    if (git_diff_num_deltas(staged.get()) != 0 || unstaged_count != 0) {
        return std::unexpected(merge::recovery_drift("index and worktree are not exactly commit " + oid_hex(commit)));
    }
    return {};
}

// The branch moved back to `to` from `from` and the checkout exactly `to`, as git's status sees
// it, but for the user's untracked case twins of files of `from` the checkout removed: git hid
// them beside their twins and leaves them in place (core.ignorecase).
Result<void> verify_moved_back(const Git2Repository& backend, const std::string& path, const std::string& branch,
                               const std::string& to, const std::string& from) {
    auto settled = merge::verify_merge_result(backend, path, branch, to);
    if (settled || from == to) {
        return settled;
    }
    const GitCheckoutOverlay overlay{{}, {}, from};
    if (QVT_TRY(backend.repository_state(path)) == GitRepositoryState::None &&
        QVT_TRY(backend.checkout_matches_commit_with_overlay(path, to, overlay))) {
        const GitHeadState head = QVT_TRY(backend.head(path));
        if (!head.detached && head.branch == branch && head.commit == to &&
            QVT_TRY(backend.read_ref(path, "refs/heads/" + branch)) == to) {
            return {};
        }
    }
    return settled;
}

// The snapshot of the conflicted files as the merge left them, an abort's replacement of a link the
// merge left over HEAD's file read as that link.
Result<GitMergeConflictSnapshot> snapshot_as_the_merge_left(const filesystem::FileSystem& fs, const std::string& path,
                                                            git_repository* repository, const git_oid& head,
                                                            git_index* live, const merge::ConflictPathSet& conflicts,
                                                            merge::ConflictDigests* digests) {
    GitMergeConflictSnapshot snapshot = QVT_TRY(merge::hash_conflict_files(fs, path, conflicts, digests));
    auto head_tree = QVT_TRY(merge::tree_of_commit(repository, head));
    const auto links = QVT_TRY(merge::merge_links_over_head_files(repository, live, head_tree.get(), conflicts));
    QVT_TRY(merge::as_the_merge_left(fs, path, links, snapshot));
    return snapshot;
}

}  // namespace

Result<void> Git2Repository::finish_merge_half_step_checked(const std::string& path, const GitHalfStepFinish& finish,
                                                            std::int64_t signed_at_ms) const {
    auto repository = QVT_TRY(open_repo(path));
    git_repository* repo = repository.get();
    const git_oid from = QVT_TRY(parse_existing_commit(repo, finish.from_commit));
    const git_oid to = QVT_TRY(parse_existing_commit(repo, finish.to_commit));
    if (finish.kind == GitHalfStepFinish::Kind::LayOutConflicts) {
        if (git_oid_equal(&from, &to) == 0) {
            return std::unexpected(merge::recovery_drift("conflicts are laid out over the merge's own commit"));
        }
        const git_oid merge_head = QVT_TRY(parse_existing_commit(repo, finish.merge_head));
        QVT_TRY(merge::lay_out_stopped_conflicts(*file_system(), repo, from, merge_head, merge_indexes_.get()));
        return {};
    }
    if (finish.kind == GitHalfStepFinish::Kind::WriteConflictTexts) {
        if (git_oid_equal(&from, &to) == 0) {
            return std::unexpected(merge::recovery_drift("conflicted texts are written over the merge's own commit"));
        }
        const git_oid merge_head = QVT_TRY(parse_existing_commit(repo, finish.merge_head));
        return merge::write_stopped_conflict_texts(*this, *file_system(), path, repo, from, merge_head,
                                                   merge_indexes_.get());
    }
    const std::string reference = "refs/heads/" + finish.branch;
    // Held from the checks until the branch is written, so nothing moves it in between.
    auto transaction = QVT_TRY(merge::lock_references(repo, {&reference}));
    if (QVT_TRY(merge::attached_head_ref(repo)) != reference) {
        return std::unexpected(merge::recovery_drift("merge target changed; expected attached branch '" +
                                                     finish.branch + "'"));
    }
    const git_oid current = QVT_TRY(merge::branch_commit(repo, finish.branch));
    if (git_oid_equal(&current, &from) == 0) {
        return std::unexpected(merge::recovery_drift("branch '" + finish.branch + "' changed; expected " +
                                                     finish.from_commit + ", observed " + oid_hex(current)));
    }
    const int state = git_repository_state(repo);
    if (state < 0) {
        return std::unexpected(git_error());
    }
    if (finish.kind == GitHalfStepFinish::Kind::WriteIndexMoveBranch) {
        // Every file of `to` in the work tree and the index still exactly `from`'s tree, as the
        // checkout left them when the disk refused its index write: the index is written now, as
        // the checkout would have written it.
        GitCheckoutOverlay overlay;
        overlay.case_twins_of = finish.from_commit;
        overlay.index_at = finish.from_commit;
        if (state != GIT_REPOSITORY_STATE_NONE ||
            !QVT_TRY(merge::preservation_image::checkout_matches_commit_with_overlay(*file_system(), repo, path,
                                                                                    finish.to_commit, overlay))) {
            return std::unexpected(merge::recovery_drift("work tree is not exactly commit " + finish.to_commit +
                                                         " over the index of " + finish.from_commit));
        }
        auto tree = QVT_TRY(merge::tree_of_commit(repo, to));
        auto index = QVT_TRY(repository_index_of(repo));
        if (git_index_read_tree(index.get(), tree.get()) < 0) {
            return std::unexpected(git_error());
        }
        QVT_TRY(record_stat_of_unstated_entries(repo, index.get()));
        if (git_index_write(index.get()) < 0) {
            return std::unexpected(index_write_error(index.get()));
        }
    }
    if (finish.kind == GitHalfStepFinish::Kind::WriteIndexClearAbortedMergeState) {
        // The merge's conflict index exactly as the merge left it (nothing staged since) under a work
        // tree holding every file of `to`, as the abort's checkout left them when the disk refused
        // its index write: the index is written now as the abort writes it.
        const git_oid merge_head = QVT_TRY(parse_existing_commit(repo, finish.merge_head));
        if (state != GIT_REPOSITORY_STATE_MERGE) {
            return std::unexpected(merge::recovery_drift("no merge in progress awaits its aborted index"));
        }
        QVT_TRY(merge::validate_expected_native_merge(repo, to, merge_head));
        auto live = QVT_TRY(repository_index_of(repo));
        const merge::ExpectedMerge expected =
            QVT_TRY(merge::expected_conflicts_and_index(repo, to, merge_head, merge_indexes_.get(), live.get()));
        GitCheckoutOverlay overlay;
        overlay.worktree_only = true;
        if (merge::comparable_index_entries(expected.index.get(), {}) != merge::comparable_index_entries(live.get(), {}) ||
            !QVT_TRY(merge::preservation_image::checkout_matches_commit_with_overlay(*file_system(), repo, path,
                                                                                    finish.to_commit, overlay))) {
            return std::unexpected(merge::recovery_drift("work tree is not exactly commit " + finish.to_commit +
                                                         " over the merge's conflict index"));
        }
        auto tree = QVT_TRY(merge::tree_of_commit(repo, to));
        if (git_index_read_tree(live.get(), tree.get()) < 0) {
            return std::unexpected(git_error());
        }
        QVT_TRY(record_stat_of_unstated_entries(repo, live.get()));
        if (git_index_write(live.get()) < 0) {
            return std::unexpected(index_write_error(live.get()));
        }
    }
    QVT_TRY(require_index_and_worktree_at(repo, to));
    if (finish.kind == GitHalfStepFinish::Kind::MoveBranch || finish.kind == GitHalfStepFinish::Kind::WriteIndexMoveBranch) {
        if (state != GIT_REPOSITORY_STATE_NONE) {
            return std::unexpected(
                merge::recovery_drift("branch move found integration state " + merge::recovery_state_name(state)));
        }
        const SignaturePtr signature = QVT_TRY(merge_signature_at(repo, signed_at_ms));
        if (git_transaction_set_target(transaction.get(), reference.c_str(), &to, signature.get(),
                                       "qvt merge: finish interrupted integration") < 0 ||
            git_transaction_commit(transaction.get()) < 0) {
            return std::unexpected(git_error());
        }
    } else {
        if (state != GIT_REPOSITORY_STATE_MERGE || git_oid_equal(&from, &to) == 0) {
            return std::unexpected(merge::recovery_drift("no finished merge resolution awaits its state cleanup"));
        }
        if (finish.kind == GitHalfStepFinish::Kind::ClearAbortedMergeState ||
            finish.kind == GitHalfStepFinish::Kind::WriteIndexClearAbortedMergeState) {
            // Only the merge the abort took back: a merge begun since names another MERGE_HEAD,
            // and its state is not ours to remove.
            const git_oid merge_head = QVT_TRY(parse_existing_commit(repo, finish.merge_head));
            QVT_TRY(merge::validate_expected_native_merge(repo, to, merge_head));
        }
        if (git_repository_state_cleanup(repo) < 0) {
            return std::unexpected(git_error());
        }
    }
    transaction.reset();
    return merge::verify_merge_result(*this, path, finish.branch, finish.to_commit);
}

Result<Result<GitMergeConflictSnapshot>> Git2Repository::read_merge_conflict_snapshot(
    const std::string& path, const GitMergeRecoveryInputs& inputs, bool abort_check) const {
    auto repository = QVT_TRY(open_repo(path));
    git_repository* repo = repository.get();
    const RecoveryIds ids = QVT_TRY(parse_recovery_ids(repo, inputs));
    QVT_TRY(merge::validate_expected_native_merge(repo, ids.head, ids.merge_head));
    // One reading of the index against the merge serves both: the abort's check holds it to the
    // merge outside the conflicted paths, the snapshot to the merge whole, the conflicts' own
    // stages too.
    merge::RecoveryIndex read =
        QVT_TRY(merge::read_recovery_index(repo, ids.head, ids.merge_head, merge_indexes_.get()));
    const auto changed = [] {
        return fail(ErrorCode::DirtyMember, "merge conflict index no longer matches its original unresolved state");
    };
    if (!read.whole && !abort_check) {
        return Result<GitMergeConflictSnapshot>(changed());
    }
    if (!read.outside_held) {
        return std::unexpected(merge::index_changed_outside_conflicts());
    }
    const GitStatus status = QVT_TRY(status_with_options(path, false));
    const merge::AbortableMerge abortable = QVT_TRY(
        merge::abortable_worktree(*file_system(), path, read.live.get(), std::move(read.expected.conflicts), status));
    if (!read.whole) {
        return Result<GitMergeConflictSnapshot>(changed());
    }
    return snapshot_as_the_merge_left(*file_system(), path, repo, ids.head, read.live.get(), abortable.conflicts,
                                      conflict_digests_.get());
}

Result<GitMergeConflictSnapshot> Git2Repository::merge_conflict_snapshot(const std::string& path,
                                                                         const GitMergeRecoveryInputs& inputs) const {
    return QVT_TRY(read_merge_conflict_snapshot(path, inputs, false));
}

Result<Result<GitMergeConflictSnapshot>> Git2Repository::checked_merge_conflict_snapshot(
    const std::string& path, const GitMergeRecoveryInputs& inputs) const {
    return read_merge_conflict_snapshot(path, inputs, true);
}

Result<void> Git2Repository::validate_merge_recovery_state(const std::string& path,
                                                           const GitMergeRecoveryInputs& inputs, bool resolved) const {
    auto repository = QVT_TRY(open_repo(path));
    git_repository* repo = repository.get();
    const RecoveryIds ids = QVT_TRY(parse_recovery_ids(repo, inputs));
    QVT_TRY(merge::validate_expected_native_merge(repo, ids.head, ids.merge_head));
    if (resolved) {
        return merge::validate_resolution_index_and_worktree(*this, path);
    }
    QVT_TRY(merge::validate_abort_index_and_worktree(*this, *file_system(), path, repo, ids.head, ids.merge_head,
                                                 merge_indexes_.get()));
    return {};
}

Result<void> Git2Repository::abort_merge(const std::string& path, const GitMergeRecoveryInputs& inputs,
                                         const GitMergeConflictSnapshot& snapshot) const {
    {
        auto repository = QVT_TRY(open_repo(path));
        git_repository* repo = repository.get();
        const RecoveryIds ids = QVT_TRY(parse_recovery_ids(repo, inputs));
        if (git_repository_state(repo) == GIT_REPOSITORY_STATE_NONE) {
            return merge::verify_restored_merge_state(*this, path, ids.head);
        }
        const std::string reference = QVT_TRY(merge::attached_head_ref(repo));
        auto transaction = QVT_TRY(merge::lock_references(repo, {&reference}));
        QVT_TRY(merge::validate_expected_native_merge(repo, ids.head, ids.merge_head));
        const merge::AbortableMerge abortable = QVT_TRY(
            merge::validate_abort_index_and_worktree(*this, *file_system(), path, repo, ids.head, ids.merge_head,
                                                 merge_indexes_.get()));
        // The forced checkout below overwrites the conflicted files: each must still hold what the
        // merge left there, so that an edit made since is refused instead of lost.
        auto live = QVT_TRY(repository_index_of(repo));
        auto head_tree = QVT_TRY(merge::tree_of_commit(repo, ids.head));
        const auto links =
            QVT_TRY(merge::merge_links_over_head_files(repo, live.get(), head_tree.get(), abortable.conflicts));
        GitMergeConflictSnapshot current =
            QVT_TRY(merge::hash_conflict_files(*file_system(), path, abortable.conflicts, conflict_digests_.get()));
        QVT_TRY(merge::as_the_merge_left(*file_system(), path, links, current));
        if (current != snapshot) {
            return fail(ErrorCode::DirtyMember,
                        "conflicted files changed since the merge stopped; merge abort would discard them");
        }
        QVT_TRY(merge::refuse_foreign_filtered_abort(repo, head_tree.get()));
        // The sides the merge set aside go first: each is a blob the index holds, so a stop after
        // any of them finds the rest, the conflict and its snapshot as they were.
        for (const std::string& relative : abortable.set_aside) {
            QVT_TRY(merge::remove_set_aside_side(*file_system(), path, relative));
        }
        // Then each link the merge left where HEAD holds a file, replaced by that file whole: the
        // checkout would write it through the link. A stop after it reads as the link still there.
        QVT_TRY(merge::replace_merge_links_with_head_files(repo, *file_system(), path, links));
        // The checkout leaves the index alone: the one write below takes it from the conflict to
        // HEAD's tree whole. libgit2's own write of it would drop a conflicted path whose file it
        // finds as HEAD holds it (the link just replaced) without staging HEAD's entry there, and a
        // stop after that write would leave the path staged as deleted, which reads as the user's.
        QVT_TRY(checkout_for_recovery(repo, ids.head, GIT_CHECKOUT_FORCE | GIT_CHECKOUT_DONT_WRITE_INDEX));
        auto index = QVT_TRY(repository_index_of(repo));
        if (git_index_read_tree(index.get(), head_tree.get()) < 0) {
            return std::unexpected(git_error());
        }
        QVT_TRY(record_stat_of_unstated_entries(repo, index.get()));
        if (git_index_write(index.get()) < 0) {
            return std::unexpected(index_write_error(index.get()));
        }
        if (git_repository_state_cleanup(repo) < 0) {
            return std::unexpected(git_error());
        }
        transaction.reset();
        return merge::verify_restored_merge_state(*this, path, ids.head);
    }
}

Result<GitBranchTargetUpdate> Git2Repository::set_branch_target_checked(const std::string& path,
                                                                        const std::string& branch,
                                                                        const std::string& from_commit,
                                                                        const std::string& to_commit,
                                                                        std::int64_t signed_at_ms) const {
    auto repository = QVT_TRY(open_repo(path));
    git_repository* repo = repository.get();
    const git_oid from = QVT_TRY(parse_existing_commit(repo, from_commit));
    const git_oid to = QVT_TRY(parse_existing_commit(repo, to_commit));
    const std::string reference = "refs/heads/" + branch;
    auto transaction = QVT_TRY(merge::lock_references(repo, {&reference}));
    auto clean = merge::ensure_clean_recovery_state(*this, *file_system(), path, repo, branch);
    const git_oid current = QVT_TRY(merge::branch_commit(repo, branch));
    // A move of this branch a stop cut short inside its checkout: the branch still at `from`, each
    // file and index entry still `from`'s or already `to`'s and nothing else, all of it in the two
    // commits. The checkout is finished over it.
    bool cut_short = false;
    if (!clean && clean.error().code() == ErrorCode::DirtyMember && git_oid_equal(&current, &from) != 0) {
        GitCheckoutOverlay overlay;
        overlay.partly_at = from_commit;
        cut_short = QVT_TRY(merge::preservation_image::checkout_matches_commit_with_overlay(*file_system(), repo, path,
                                                                                           to_commit, overlay));
    }
    if (!clean && !cut_short) {
        return std::unexpected(std::move(clean).error());
    }
    if (git_oid_equal(&current, &to) != 0) {
        transaction.reset();
        QVT_TRY(verify_moved_back(*this, path, branch, to_commit, from_commit));
        return GitBranchTargetUpdate{to_commit, false};
    }
    if (git_oid_equal(&current, &from) == 0) {
        return std::unexpected(merge::recovery_drift("branch '" + branch + "' changed before rollback; expected " +
                                                     from_commit + ", observed " + oid_hex(current)));
    }
    QVT_TRY(merge::lookup_commit(repo, to));
    auto current_tree = QVT_TRY(merge::tree_of_commit(repo, current));
    auto target_tree = QVT_TRY(merge::tree_of_commit(repo, to));
    QVT_TRY(merge::refuse_foreign_filtered_rewrites(repo, current_tree.get(), target_tree.get()));
    // The check above found the checkout exactly the merged commit as git compares it, so the links
    // libgit2 misreads as changed files are the commit's own.
    const std::vector<std::string> links =
        QVT_TRY(links_checked_out_as_files(repo, current_tree.get(), target_tree.get()));
    QVT_TRY(checkout_for_recovery(repo, to, cut_short ? GIT_CHECKOUT_FORCE : GIT_CHECKOUT_SAFE, links));
    const SignaturePtr signature = QVT_TRY(merge_signature_at(repo, signed_at_ms));
    if (git_transaction_set_target(transaction.get(), reference.c_str(), &to, signature.get(),
                                   "qvt checked merge rollback") < 0 ||
        git_transaction_commit(transaction.get()) < 0) {
        return std::unexpected(git_error());
    }
    transaction.reset();
    QVT_TRY(verify_moved_back(*this, path, branch, to_commit, from_commit));
    return GitBranchTargetUpdate{to_commit, true};
}

Result<void> Git2Repository::delete_branch_target_checked(const std::string& path, const std::string& branch,
                                                          const std::string& expected_commit) const {
    {
        auto repository = QVT_TRY(open_repo(path));
        git_repository* repo = repository.get();
        const git_oid expected = QVT_TRY(parse_existing_commit(repo, expected_commit));
        const std::string reference = "refs/heads/" + branch;
        if (QVT_TRY(merge::scoped_attached_head_ref(repo)) != reference) {
            return std::unexpected(merge::recovery_drift("checked branch deletion requires the attached target branch"));
        }
        // A repeat after success finds HEAD on the branch and the branch gone: that is the state
        // this call makes, so it only checks it.
        git_oid tip;
        const int lookup = git_reference_name_to_id(&tip, repo, reference.c_str());
        if (lookup < 0 && !is_not_found(lookup)) {
            return std::unexpected(git_error());
        }
        const std::string head_name = "HEAD";
        auto transaction = QVT_TRY(merge::lock_references(repo, {&head_name, &reference}));
        if (!is_not_found(lookup)) {
            QVT_TRY(merge::validate_scoped_expected_head(repo, reference, expected));
            if (git_transaction_remove(transaction.get(), reference.c_str()) < 0 ||
                git_transaction_commit(transaction.get()) < 0) {
                return std::unexpected(git_error());
            }
        }
    }
    const GitHeadState after = QVT_TRY(head(path));
    if (after.detached || after.branch != branch || after.commit) {
        return fail(ErrorCode::GitCommandFailed, "checked branch deletion did not leave the expected unborn branch");
    }
    return {};
}

Result<GitPreparedCommit> Git2Repository::prepare_merge_resolution_checked(
    const std::string& path, const GitMergeResolutionInputs& inputs) const {
    auto repository = QVT_TRY(open_repo(path));
    git_repository* repo = repository.get();
    QVT_TRY(merge::validate_expected_resolution_repository_state(*this, path, repo, inputs.branch, inputs.expected_head,
                                                                 inputs.expected_merge_head));
    auto index = QVT_TRY(repository_index_of(repo));
    git_oid tree;
    if (git_index_write_tree(&tree, index.get()) < 0) {
        return std::unexpected(git_error());
    }
    if (!inputs.signed_at_ms) {
        return fail(ErrorCode::InternalError, "a merge resolution was prepared without a signing time");
    }
    auto signatures = QVT_TRY(merge::merge_signatures(repo, inputs.attribution, *inputs.signed_at_ms));
    GitPreparedCommit prepared;
    prepared.tree_oid = oid_hex(tree);
    prepared.author = QVT_TRY(merge::prepared_signature(*signatures.first));
    prepared.committer = QVT_TRY(merge::prepared_signature(*signatures.second));
    return prepared;
}

Result<std::string> Git2Repository::commit_prepared_merge_resolution_checked(const std::string& path,
                                                                             const GitMergeResolutionInputs& inputs,
                                                                             const std::string& message,
                                                                             const GitPreparedCommit& prepared) const {
    // The message goes to libgit2 as a C string; a NUL would cut it short without a word.
    if (message.find('\0') != std::string::npos) {
        return fail(ErrorCode::InvalidRequest, "merge commit message contains a NUL byte");
    }
    auto repository = QVT_TRY(open_repo(path));
    git_repository* repo = repository.get();
    const std::string reference = "refs/heads/" + inputs.branch;
    auto transaction = QVT_TRY(merge::lock_references(repo, {&reference}));
    const merge::ValidatedPreparedMergeResolution validated =
        QVT_TRY(merge::validate_prepared_merge_resolution_in_repo(*this, path, repo, inputs.branch, inputs.expected_head,
                                                                  inputs.expected_merge_head, prepared));
    auto head_commit = QVT_TRY(merge::lookup_commit(repo, validated.head));
    auto merge_head_commit = QVT_TRY(merge::lookup_commit(repo, validated.merge_head));
    const git_commit* parents[] = {head_commit.get(), merge_head_commit.get()};
    git_oid commit_id;
    if (git_commit_create(&commit_id, repo, nullptr, validated.author.get(), validated.committer.get(), nullptr,
                          message.c_str(), validated.tree.get(), 2, parents) < 0) {
        return std::unexpected(git_error());
    }
    auto made = QVT_TRY(merge::lookup_commit(repo, commit_id));
    const char* raw_message = git_commit_message_raw(made.get());
    const bool matches = git_commit_parentcount(made.get()) == 2 &&
                         git_oid_equal(git_commit_parent_id(made.get(), 0), &validated.head) != 0 &&
                         git_oid_equal(git_commit_parent_id(made.get(), 1), &validated.merge_head) != 0 &&
                         raw_message != nullptr && std::string_view(raw_message) == message &&
                         git_oid_equal(git_commit_tree_id(made.get()), git_tree_id(validated.tree.get())) != 0 &&
                         merge::same_signature(*git_commit_author(made.get()), *validated.author) &&
                         merge::same_signature(*git_commit_committer(made.get()), *validated.committer);
    if (!matches) {
        return fail(ErrorCode::GitCommandFailed, "merge resolution commit does not match its checked specification");
    }
    if (git_transaction_set_target(transaction.get(), reference.c_str(), &commit_id, validated.committer.get(),
                                   "qvt merge resolution") < 0 ||
        git_transaction_commit(transaction.get()) < 0) {
        return std::unexpected(git_error());
    }
    transaction.reset();
    if (git_repository_state_cleanup(repo) < 0) {
        return std::unexpected(git_error());
    }
    const std::string commit_hex = oid_hex(commit_id);
    QVT_TRY(merge::verify_merge_result(*this, path, inputs.branch, commit_hex));
    return commit_hex;
}

Result<std::string> Git2Repository::commit_merge_resolution_checked(const std::string& path,
                                                                    const GitMergeResolutionInputs& inputs,
                                                                    const std::string& message) const {
    const GitPreparedCommit prepared = QVT_TRY(prepare_merge_resolution_checked(path, inputs));
    return commit_prepared_merge_resolution_checked(path, inputs, message, prepared);
}

Result<void> Git2Repository::validate_prepared_merge_resolution_state(const std::string& path,
                                                                      const GitMergeResolutionInputs& inputs,
                                                                      const GitPreparedCommit& prepared) const {
    auto repository = QVT_TRY(open_repo(path));
    QVT_TRY(merge::validate_prepared_merge_resolution_in_repo(*this, path, repository.get(), inputs.branch,
                                                              inputs.expected_head, inputs.expected_merge_head,
                                                              prepared));
    return {};
}

}  // namespace qvt::git
