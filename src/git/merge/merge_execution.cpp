// Prepared merges: deciding a merge into a frozen result, checking later that the repository
// still produces exactly that result, executing it under a lock of the branch ref, and
// recognising a merge commit that an interrupted execution already made.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "git/case_names.hpp"
#include "git/conflict_files.hpp"
#include "git/git2_repository.hpp"
#include "git/merge/merge_support.hpp"
#include "git/merge/recovery_support.hpp"
#include "git/merge/scoped_support.hpp"
#include "git/repository_support.hpp"
#include "git/worktree_guard.hpp"
#include "git/worktree_writer.hpp"

namespace qvt::git {

using model::ErrorCode;
using model::fail;

namespace {

struct ParsedMergeIds {
    git_oid target;
    git_oid source;
};

Result<ParsedMergeIds> parse_merge_ids(const std::string& target, const std::string& source) {
    const git_oid target_oid = QVT_TRY(merge::parse_object_id(target));
    const git_oid source_oid = QVT_TRY(merge::parse_object_id(source));
    return ParsedMergeIds{target_oid, source_oid};
}

Result<GitPreparedCommit> freeze_merge_commit(git_repository* repository, const git_oid& tree,
                                              const GitPrepareMergeInputs& inputs) {
    auto signatures = QVT_TRY(merge::merge_signatures(repository, inputs.attribution, inputs.signed_at_ms));
    GitPreparedCommit prepared;
    prepared.author = QVT_TRY(merge::prepared_signature(*signatures.first));
    prepared.committer = QVT_TRY(merge::prepared_signature(*signatures.second));
    prepared.tree_oid = oid_hex(tree);
    return prepared;
}

// git_merge writes MERGE_HEAD itself; it is written again where it does not hold exactly the source
// id, whatever libgit2 version made it. Written directly, like every file libgit2 writes in the
// same step (index, work tree): Git's mutations meet faults at the call of the operation, through
// a fault-injecting `GitRepository`, not inside it. Never in place: a file libgit2 already wrote
// exactly is left as it is, and another is replaced whole by a sibling written first, so that a
// stop or a refused write leaves the file libgit2 wrote, never an empty one.
Result<void> write_merge_head(git_repository* repository, const std::string& source_hex) {
    const std::string file = std::string(git_repository_path(repository)) + "MERGE_HEAD";
    const std::string text = source_hex + "\n";
    const Result<std::string> present = merge::read_git_dir_file(repository, "MERGE_HEAD");
    if (present && *present == text) {
        return {};
    }
    const std::string staged = std::string(git_repository_path(repository)) + merge_head_copy_name(::getpid());
    const int fd = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) {
        return fail(ErrorCode::GitCommandFailed, io_error(errno).message());
    }
    const auto refused = [&](int error) {
        ::unlink(staged.c_str());
        return fail(ErrorCode::GitCommandFailed, io_error(error).message());
    };
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t count = ::write(fd, text.data() + written, text.size() - written);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            const int error = errno;
            ::close(fd);
            return refused(error);
        }
        written += static_cast<std::size_t>(count);
    }
    if (::close(fd) < 0) {
        return refused(errno);
    }
    if (::rename(staged.c_str(), file.c_str()) < 0) {
        return refused(errno);
    }
    return {};
}

Result<merge::TransactionPtr> lock_branch(git_repository* repository, const std::string& reference_name) {
    git_transaction* raw = nullptr;
    if (git_transaction_new(&raw, repository) < 0) {
        return std::unexpected(git_error());
    }
    merge::TransactionPtr transaction(raw);
    if (git_transaction_lock_ref(transaction.get(), reference_name.c_str()) < 0) {
        return std::unexpected(git_error());
    }
    return transaction;
}

Result<void> move_locked_branch(git_transaction* transaction, const std::string& reference_name, const git_oid& to,
                                const git_signature* signature, const char* reflog_message) {
    if (git_transaction_set_target(transaction, reference_name.c_str(), &to, signature, reflog_message) < 0) {
        return std::unexpected(git_error());
    }
    if (git_transaction_commit(transaction) < 0) {
        return std::unexpected(git_error());
    }
    return {};
}

// The name libgit2's merge gives the common ancestor's side of a conflict: the summary of the one
// merge base, else what stands for several or none.
Result<std::string> merge_ancestor_label(git_repository* repository, const git_oid& target, const git_oid& source,
                                         merge::MergeIndexes* merges) {
    const std::vector<git_oid> bases = QVT_TRY(merge::merge_bases_of(repository, target, source, merges));
    if (bases.empty()) {
        return std::string("empty base");
    }
    if (bases.size() != 1) {
        return std::string("merged common ancestors");
    }
    const CommitPtr base = QVT_TRY(merge::lookup_commit(repository, bases.front()));
    const char* summary = git_commit_summary(base.get());
    return std::string(summary == nullptr ? "" : summary);
}

// Takes back a merge this step just made: the sides its checkout set aside, the files it wrote,
// the index and git's merge state, leaving the member exactly at `target` as before it. Nothing of
// the user's is in the way: the merge began from a clean checkout and its checkout wrote over no
// untracked file.
Result<void> take_back_unprepared_merge(const Git2Repository& backend, const std::string& path,
                                        git_repository* repository, const git_oid& target, git_index* index) {
    const std::vector<std::string> set_aside =
        QVT_TRY(merge::sides_set_aside(backend, *backend.file_system(), path, index));
    for (const std::string& relative : set_aside) {
        QVT_TRY(merge::remove_set_aside_side(*backend.file_system(), path, relative));
    }
    const CommitPtr commit = QVT_TRY(merge::lookup_commit(repository, target));
    const TreePtr tree = QVT_TRY(merge::tree_of_commit(repository, target));
    WorktreeWriter writer(repository);
    const git_checkout_options options = writer.checkout_options(GIT_CHECKOUT_FORCE);
    if (git_checkout_tree(repository, reinterpret_cast<const git_object*>(commit.get()), &options) < 0) {
        return std::unexpected(writer.failure());
    }
    QVT_TRY(writer.finish());
    auto live = QVT_TRY(repository_index_of(repository));
    if (git_index_read_tree(live.get(), tree.get()) < 0) {
        return std::unexpected(git_error());
    }
    // A lock file a stopped process left is named, with the way that removes it.
    if (git_index_write(live.get()) < 0) {
        return std::unexpected(index_write_error(live.get()));
    }
    if (git_repository_state_cleanup(repository) < 0) {
        return std::unexpected(git_error());
    }
    if (QVT_TRY(backend.status_with_options(path, false)).dirty ||
        git_repository_state(repository) != GIT_REPOSITORY_STATE_NONE) {
        return fail(ErrorCode::GitCommandFailed, "the merge taken back left the checkout changed");
    }
    return {};
}

// What a conflicting merge writes right after libgit2's merge, before the writer's `finish`: each
// conflicted text the merge writes itself (where its checkout wrote our side; else git's modes of
// the files both sides added), then the index and its files laid out as git's.
Result<std::vector<GitLaidOutConflict>> write_merged_conflicts(git_repository* repository, const ConflictLabels& labels,
                                                               bool own_writes, WorktreeWriter& writer,
                                                               const filesystem::FileSystem& fs) {
    QVT_TRY(own_writes ? write_conflicts(repository, labels, writer) : give_added_conflicts_git_modes(repository));
    return write_merge_conflicts_as_git(repository, labels, writer, fs);
}

// The check of a merge just stopped in conflict, read once right after it as the recovery check of
// a stop reads it: the index was just found to be the merge's, so only the work tree is read, for
// anything but the conflicts and the sides the merge set aside, and the conflicted files as written.
Result<GitSettledRead> settled_conflict(const Git2Repository& backend, const std::string& path, GitHeadState head,
                                        git_index* index, merge::ConflictDigests* digests) {
    GitSettledRead settled{std::move(head), GitRepositoryState::Merge, QVT_TRY(backend.status_with_options(path, false))};
    merge::ConflictPathSet conflicts = QVT_TRY(merge::conflicts_of(index));
    const merge::AbortableMerge abortable =
        QVT_TRY(merge::abortable_worktree(*backend.file_system(), path, index, std::move(conflicts), settled.status));
    settled.conflict = QVT_TRY(merge::hash_conflict_files(*backend.file_system(), path, abortable.conflicts, digests));
    return settled;
}

Result<GitIntegrateResult> execute_conflict(const Git2Repository& backend, const std::string& path,
                                            git_repository* repository, const git_oid& target,
                                            const git_oid& source, merge::MergeIndexes* merges,
                                            merge::ConflictDigests* digests) {
    git_annotated_commit* annotated_raw = nullptr;
    if (git_annotated_commit_lookup(&annotated_raw, repository, &source) < 0) {
        return std::unexpected(git_error());
    }
    AnnotatedCommitPtr annotated(annotated_raw);
    const git_annotated_commit* heads[] = {annotated.get()};
    git_merge_options merge_options = QVT_TRY(merge::git_merge_options_of(repository, target, source, merges));
    // The merge the preparation checked: merging the two commits again costs what the whole of
    // `git merge` costs for a large conflicted file.
    const std::shared_ptr<git_index> merged = QVT_TRY(merge::merged_index(repository, target, source, merges));
    {
        // Where merging the contents settles no file, the merge below need not merge them again
        // to find the same index: its checkout still writes each conflicted text with its markers.
        // Only over the one base that merge took: several bases make libgit2 merge them first.
        if (QVT_TRY(merge::single_merge_base(repository, target, source, merges))) {
            auto left = QVT_TRY(merge::merged_index(repository, target, source, merges, merge::MergedContents::Left));
            if (merge::comparable_index_entries(left.get(), {}) == merge::comparable_index_entries(merged.get(), {})) {
                merge_options.default_driver = "binary";
            }
        }
    }
    // The validation found the checkout clean and its index at the target's tree: the merge writes
    // only where the source differs from the target (a path it merges, adds, removes or renames)
    // and at each path of a conflict (a rename's common ancestor's among them, which neither side
    // may hold), so the work tree is read and written there alone, as git's merge reads only the
    // entries its trees differ in.
    const TreePtr target_tree = QVT_TRY(merge::tree_of_commit(repository, target));
    const TreePtr source_tree = QVT_TRY(merge::tree_of_commit(repository, source));
    const std::vector<std::string> conflicted = QVT_TRY(conflicted_paths_of(merged.get()));
    std::vector<std::string> moved = QVT_TRY(paths_changed_between(repository, target_tree.get(), source_tree.get()));
    moved.insert(moved.end(), conflicted.begin(), conflicted.end());
    std::sort(moved.begin(), moved.end());
    moved.erase(std::unique(moved.begin(), moved.end()), moved.end());
    std::vector<char*> moved_names;
    moved_names.reserve(moved.size());
    for (const std::string& name : moved) {
        moved_names.push_back(const_cast<char*>(name.c_str()));
    }
    // Each conflicted file is written whole by the writer, after libgit2 wrote our side of it.
    const bool own_writes = QVT_TRY(conflicts_written_as_ours(merged.get()));
    WorktreeWriter writer(repository);
    // Where libgit2 would read a path as another, the whole index is checked out.
    git_checkout_options checkout_options = writer.checkout_options(
        (own_writes ? GIT_CHECKOUT_SAFE | GIT_CHECKOUT_USE_OURS : GIT_CHECKOUT_SAFE) | GIT_CHECKOUT_DISABLE_PATHSPEC_MATCH);
    if (pathspec_takes_as_written(moved)) {
        checkout_options.paths = git_strarray{moved_names.data(), moved_names.size()};
    }
    QVT_TRY(require_index_unlocked(repository));
    QVT_TRY(require_no_obstacles_on(repository, reinterpret_cast<const git_object*>(source_tree.get()), moved));
    const std::string source_hex = oid_hex(source);
    std::string ancestor = QVT_TRY(merge_ancestor_label(repository, target, source, merges));
    ConflictLabels labels = merge::merge_conflict_labels(source);
    labels.ancestor = std::move(ancestor);
    QVT_TRY(writer.keep_before(conflicted));
    ConflictWrites conflict_writes = QVT_TRY(ConflictWrites::before(repository, conflicted, *backend.file_system()));
    // A conflicted file the disk refused: the merge goes back whole, as a refused checkout leaves it.
    const auto taken_back = [&](model::ModelError error) -> Result<GitIntegrateResult> {
        auto index = QVT_TRY(repository_index_of(repository));
        if (auto back = take_back_unprepared_merge(backend, path, repository, target, index.get()); back) {
            return std::unexpected(std::move(error).with_message(error.message() +
                                                                 "; the merge was taken back and the checkout is as before"));
        } else {
            return std::unexpected(std::move(error).with_message(error.message() + "; taking the merge back failed: " +
                                                                 back.error().message()));
        }
    };
    if (git_merge(repository, heads, 1, &merge_options, &checkout_options) < 0) {
        model::ModelError error = conflict_writes.failed(writer);
        if (!conflict_writes.wrote()) {
            return std::unexpected(std::move(error));
        }
        return taken_back(std::move(error));
    }
    auto laid = write_merged_conflicts(repository, labels, own_writes, writer, *backend.file_system());
    if (!laid) {
        return taken_back(writer.failure(std::move(laid).error()));
    }
    QVT_TRY(writer.finish());
    if (auto kept = check_out_kept_sides(repository, *laid); !kept) {
        return taken_back(std::move(kept).error());
    }
    auto index = QVT_TRY(repository_index_of(repository));
    if (merge::comparable_index_entries(index.get(), {}) != merge::comparable_index_entries(merged.get(), {})) {
        // Every later check of this stop (its snapshot, continue, abort) reads the merge prepared:
        // a stop that is another merge would leave the member where none of them goes on.
        QVT_TRY(take_back_unprepared_merge(backend, path, repository, target, index.get()));
        return fail(ErrorCode::MergeValidationFailed,
                    "git's merge of " + source_hex + " is not the merge prepared (its index differs); the merge was "
                    "taken back and the checkout is as before");
    }
    QVT_TRY(write_merge_head(repository, source_hex));
    const std::vector<std::string> paths = QVT_TRY(merge::conflict_paths(index.get()));
    const std::optional<GitNativeMergeState> state = QVT_TRY(backend.merge_state(path));
    const GitHeadState head = QVT_TRY(repo_head(repository));
    if (paths.empty() || head.commit != oid_hex(target) || !state || state->merge_head != source_hex ||
        state->conflict_paths != paths) {
        return fail(ErrorCode::GitCommandFailed, "merge conflict state did not persist with the expected MERGE_HEAD");
    }
    GitIntegrateResult stopped{paths, std::nullopt};
    // Where the stop's own check cannot be read or does not hold, the check that follows the
    // execution reads the stop afresh and judges it.
    if (auto settled = settled_conflict(backend, path, head, index.get(), digests)) {
        stopped.settled = std::move(*settled);
    }
    return stopped;
}

Result<GitIntegrateResult> execute_merge_commit(const Git2Repository& backend, const std::string& path,
                                                git_repository* repository, git_transaction* transaction,
                                                const std::string& branch, const std::string& message,
                                                const git_oid& target, const git_oid& source,
                                                const GitPreparedCommit& prepared) {
    const git_oid tree_id = QVT_TRY(merge::parse_object_id(prepared.tree_oid));
    git_tree* tree_raw = nullptr;
    if (git_tree_lookup(&tree_raw, repository, &tree_id) < 0) {
        return std::unexpected(git_error());
    }
    TreePtr tree(tree_raw);
    QVT_TRY(require_no_case_only_renames(repository, tree_id, backend.file_system().get(),
                                         git_way(repository, {"merge", oid_hex(source)})));
    auto target_commit = QVT_TRY(merge::lookup_commit(repository, target));
    auto source_commit = QVT_TRY(merge::lookup_commit(repository, source));
    auto author = QVT_TRY(merge::signature_from_prepared(prepared.author));
    auto committer = QVT_TRY(merge::signature_from_prepared(prepared.committer));
    const git_commit* parents[] = {target_commit.get(), source_commit.get()};
    git_oid commit_id;
    if (git_commit_create(&commit_id, repository, nullptr, author.get(), committer.get(), nullptr, message.c_str(),
                          tree.get(), 2, parents) < 0) {
        return std::unexpected(git_error());
    }
    auto made = QVT_TRY(merge::lookup_commit(repository, commit_id));
    const bool matches = git_commit_parentcount(made.get()) == 2 &&
                         git_oid_equal(git_commit_parent_id(made.get(), 0), &target) != 0 &&
                         git_oid_equal(git_commit_parent_id(made.get(), 1), &source) != 0 &&
                         std::string_view(git_commit_message_raw(made.get())) == message &&
                         git_oid_equal(git_commit_tree_id(made.get()), &tree_id) != 0 &&
                         merge::signature_matches_prepared(*git_commit_author(made.get()), prepared.author) &&
                         merge::signature_matches_prepared(*git_commit_committer(made.get()), prepared.committer);
    if (!matches) {
        return fail(ErrorCode::GitCommandFailed, "post-merge commit metadata does not match the checked merge plan");
    }
    // The validation (or its caller's read of this request) found the checkout clean and its index
    // at the target's tree: only the paths the merge changes are read and written, as git's merge
    // reads only the entries its trees differ in.
    const TreePtr before = QVT_TRY(merge::tree_of_commit(repository, target));
    const std::vector<std::string> moved = QVT_TRY(paths_changed_between(repository, before.get(), tree.get()));
    QVT_TRY(checkout_tree_safe_on(repository, tree_id, moved));
    QVT_TRY(move_locked_branch(transaction, "refs/heads/" + branch, commit_id, committer.get(), "qvt merge"));
    if (git_repository_state_cleanup(repository) < 0) {
        return std::unexpected(git_error());
    }
    const std::string commit_hex = oid_hex(commit_id);
    GitSettledRead settled = QVT_TRY(merge::settled_merge_result(backend, path, branch, commit_hex));
    return GitIntegrateResult{{}, commit_hex, std::move(settled)};
}

// The recognisers answer false, never an error, for ids that do not parse or name no commit.
Result<std::optional<CommitPtr>> find_commit_for_match(git_repository* repository, const git_oid& id) {
    git_commit* raw = nullptr;
    const int code = git_commit_lookup(&raw, repository, &id);
    if (is_not_found(code)) {
        return std::optional<CommitPtr>();
    }
    if (code < 0) {
        return std::unexpected(git_error());
    }
    return std::optional<CommitPtr>(CommitPtr(raw));
}

bool has_merge_shape(git_commit* commit, const git_oid& first, const git_oid& second, const std::string& message) {
    if (git_commit_parentcount(commit) != 2) {
        return false;
    }
    const git_oid* parent_one = git_commit_parent_id(commit, 0);
    const git_oid* parent_two = git_commit_parent_id(commit, 1);
    const char* raw_message = git_commit_message_raw(commit);
    return parent_one != nullptr && parent_two != nullptr && git_oid_equal(parent_one, &first) != 0 &&
           git_oid_equal(parent_two, &second) != 0 && raw_message != nullptr && std::string_view(raw_message) == message;
}

std::optional<git_oid> parse_or_none(const std::string& text) {
    git_oid oid;
    if (text.size() != GIT_OID_HEXSZ || git_oid_fromstr(&oid, text.c_str()) < 0) {
        return std::nullopt;
    }
    return oid;
}

// A checkout found clean by a status read that succeeded; anything else is read again where it counts.
bool status_clean(const Result<GitStatus>& status) {
    return status && !status->dirty;
}

}  // namespace

std::string merge_head_copy_name(long pid) { return "MERGE_HEAD.qvt-" + std::to_string(pid) + ".tmp"; }

bool is_merge_head_copy_name(std::string_view name) {
    constexpr std::string_view prefix = "MERGE_HEAD.qvt-";
    constexpr std::string_view suffix = ".tmp";
    if (!name.starts_with(prefix) || !name.ends_with(suffix) || name.size() <= prefix.size() + suffix.size()) {
        return false;
    }
    const std::string_view pid = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    return std::ranges::all_of(pid, [](char c) { return c >= '0' && c <= '9'; });
}

namespace merge {

Result<void> write_stopped_conflict_texts(const GitRepository& backend, const filesystem::FileSystem& fs,
                                          const std::string& path, git_repository* repository, const git_oid& head,
                                          const git_oid& merge_head, MergeIndexes* merges) {
    // What the stopped writer left is settled first; its record, the one sign that these texts
    // were never written, stays where the disk refuses them again.
    WorktreeWriter writer(repository, fs, WorktreeWriter::FinishingStopped{});
    QVT_TRY(validate_expected_native_merge(repository, head, merge_head));
    auto live = QVT_TRY(repository_index_of(repository));
    const ExpectedMerge expected = QVT_TRY(expected_conflicts_and_index(repository, head, merge_head, merges, live.get()));
    if (comparable_index_entries(expected.index.get(), {}) != comparable_index_entries(live.get(), {})) {
        return std::unexpected(recovery_drift("merge conflict index no longer matches its original unresolved state"));
    }
    QVT_TRY(validate_abort_index_and_worktree(backend, fs, path, repository, head, merge_head, merges));
    const std::shared_ptr<git_index> merged = QVT_TRY(merged_index(repository, head, merge_head, merges));
    if (!QVT_TRY(conflicts_written_as_ours(merged.get()))) {
        return {};
    }
    std::string ancestor = QVT_TRY(merge_ancestor_label(repository, head, merge_head, merges));
    const ConflictLabels labels{std::move(ancestor), "HEAD", oid_hex(merge_head)};
    if (auto written = write_conflicts(repository, labels, writer); !written) {
        writer.keep_stopped_records();
        return std::unexpected(writer.failure(std::move(written).error()));
    }
    if (auto finished = writer.finish(); !finished) {
        writer.keep_stopped_records();
        return finished;
    }
    return {};
}

Result<bool> lay_out_stopped_conflicts(const filesystem::FileSystem& fs, git_repository* repository, const git_oid& head,
                                       const git_oid& merge_head, MergeIndexes* merges) {
    if (!validate_expected_native_merge(repository, head, merge_head)) {
        git_error_clear();
        return false;
    }
    auto live = QVT_TRY(repository_index_of(repository));
    const std::shared_ptr<git_index> merged = QVT_TRY(merged_index(repository, head, merge_head, merges));
    const auto expected = comparable_index_entries(merged.get(), {});
    if (comparable_index_entries(live.get(), {}) == expected) {
        return false;
    }
    std::string ancestor = QVT_TRY(merge_ancestor_label(repository, head, merge_head, merges));
    ConflictLabels labels = merge_conflict_labels(merge_head);
    labels.ancestor = std::move(ancestor);
    // Laid out in memory only to compare: the index is read back as its file holds it, which the
    // writes below read and lay out again, as the merge does.
    const GitConflictLayout layout = QVT_TRY(lay_out_conflicts_as_git(repository, live.get(), labels));
    const bool libgit2s = layout.moved && comparable_index_entries(live.get(), {}) == expected;
    if (git_index_read(live.get(), 1) < 0) {
        return std::unexpected(git_error());
    }
    if (!libgit2s) {
        return false;
    }
    const bool own_writes = QVT_TRY(conflicts_written_as_ours(merged.get()));
    WorktreeWriter writer(repository, fs);
    auto laid = write_merged_conflicts(repository, labels, own_writes, writer, fs);
    if (!laid) {
        return std::unexpected(writer.failure(std::move(laid).error()));
    }
    QVT_TRY(writer.finish());
    QVT_TRY(check_out_kept_sides(repository, *laid));
    return true;
}

}  // namespace merge

Result<GitPreparedMerge> Git2Repository::prepare_merge_upstream_checked(const std::string& path,
                                                                        const GitPrepareMergeInputs& inputs) const {
    return prepare_merge_upstream_mode_checked(path, inputs, false);
}

Result<GitPreparedMerge> Git2Repository::prepare_merge_upstream_mode_checked(const std::string& path,
                                                                             const GitPrepareMergeInputs& inputs,
                                                                             bool force_merge_commit) const {
    const ParsedMergeIds ids = QVT_TRY(parse_merge_ids(inputs.target, inputs.source));
    // Read before the opening is taken: a read of the same path while it is held would open
    // another, without the commit-graph the kept one has loaded.
    const bool clean = inputs.found_clean || status_clean(status_with_options(path, false));
    // Only read (the merged tree it writes is an object, which no opening's stamps cover): a kept
    // opening serves, with the commit-graph it already loaded, as a fresh one would see the same.
    auto repository = QVT_TRY(reading(path));
    QVT_TRY(merge::refuse_integration_in_progress(repository.get()));
    if (!clean && QVT_TRY(status_with_options(path, false)).dirty) {
        return fail(ErrorCode::DirtyMember, "merge requires a clean index and worktree");
    }
    QVT_TRY(merge::validate_checked_merge_head(repository.get(), inputs.branch, ids.target));
    auto source_commit = QVT_TRY(merge::lookup_commit(repository.get(), ids.source));
    const GitMergeClass merge_class =
        QVT_TRY(merge::classify_merge(repository.get(), ids.target, ids.source, merge_indexes_.get()));
    switch (merge_class) {
        case GitMergeClass::UpToDate: return GitPreparedMerge::up_to_date();
        case GitMergeClass::FastForward:
            if (!force_merge_commit) {
                return GitPreparedMerge::fast_forward();
            }
            return GitPreparedMerge::merge_commit(QVT_TRY(
                freeze_merge_commit(repository.get(), *git_commit_tree_id(source_commit.get()), inputs)));
        case GitMergeClass::TrueMerge: break;
    }
    QVT_TRY(merge::refuse_directory_renames(repository.get(), ids.target, ids.source, merge_indexes_.get()));
    auto index = QVT_TRY(merge::merged_index(repository.get(), ids.target, ids.source, merge_indexes_.get()));
    git_oid tree;
    if (git_index_has_conflicts(index.get()) != 0) {
        const std::optional<git_oid> reconciled = QVT_TRY(
            merge::reconcile_generated_root_metadata_conflicts(repository.get(), ids.target, ids.source, index.get()));
        if (!reconciled) {
            return GitPreparedMerge::conflict();
        }
        tree = *reconciled;
    } else {
        // Written through an opening of its own: libgit2 looks at the object database afresh
        // whenever it writes an object it lacks, and the kept opening would then read and check
        // its whole commit-graph again at its next walk of the history.
        auto writer = QVT_TRY(open_repo(path));
        if (git_index_write_tree_to(&tree, index.get(), writer.get()) < 0) {
            return std::unexpected(git_error());
        }
    }
    return GitPreparedMerge::merge_commit(QVT_TRY(freeze_merge_commit(repository.get(), tree, inputs)));
}

Result<void> Git2Repository::validate_prepared_merge_upstream_state(const std::string& path, const std::string& branch,
                                                                    const std::string& target,
                                                                    const std::string& source,
                                                                    const GitPreparedMerge& prepared,
                                                                    bool found_clean) const {
    const ParsedMergeIds ids = QVT_TRY(parse_merge_ids(target, source));
    // Read before the opening is taken, as a preparation reads it; a changed checkout is read
    // again where the check refuses it.
    const bool clean = found_clean || status_clean(status_with_options(path, false));
    auto repository = QVT_TRY(reading(path));
    QVT_TRY(merge::validate_prepared_merge_upstream_in_repo(*this, path, repository.get(), branch, ids.target,
                                                            ids.source, prepared, merge_indexes_.get(), clean));
    return {};
}

Result<GitIntegrateResult> Git2Repository::execute_prepared_merge_upstream_checked(
    const std::string& path, const GitExecutePreparedMergeInputs& inputs, const std::string& message) const {
    const ParsedMergeIds ids = QVT_TRY(parse_merge_ids(inputs.target, inputs.source));
    if (message.find('\0') != std::string::npos) {
        return fail(ErrorCode::InvalidRequest, "merge commit message contains a NUL byte");
    }
    // A stop writes no object before its merge, so a kept opening serves it as a fresh one would,
    // with the commit-graph the preparation's walks loaded (libgit2 reads and checks the whole file
    // again in a fresh opening). Every other execution writes a commit or a tree first.
    std::optional<LeasedRepository> kept;
    RepositoryPtr fresh;
    if (inputs.prepared.kind == GitPreparedMergeKind::Conflict) {
        kept.emplace(QVT_TRY(reading(path)));
    } else {
        fresh = QVT_TRY(open_repo(path));
    }
    git_repository* const opened = kept ? kept->get() : fresh.get();
    const std::string reference_name = "refs/heads/" + inputs.branch;
    // Held from before validation until the ref is written, so nothing else moves the branch
    // between the check and the change; dropping it releases the lock without writing.
    auto transaction = QVT_TRY(lock_branch(opened, reference_name));
    const GitMergeClass live = QVT_TRY(merge::validate_prepared_merge_upstream_in_repo(
        *this, path, opened, inputs.branch, ids.target, ids.source, inputs.prepared, merge_indexes_.get(),
        inputs.found_clean));
    QVT_TRY(merge::lookup_commit(opened, ids.source));
    const std::string target_hex = oid_hex(ids.target);
    const std::string source_hex = oid_hex(ids.source);
    if (live == GitMergeClass::UpToDate) {
        transaction.reset();
        GitSettledRead settled = QVT_TRY(merge::settled_merge_result(*this, path, inputs.branch, target_hex));
        return GitIntegrateResult{{}, target_hex, std::move(settled)};
    }
    if (live == GitMergeClass::FastForward && inputs.prepared.kind == GitPreparedMergeKind::FastForward) {
        QVT_TRY(require_no_case_only_renames(opened, ids.source, file_system_.get(),
                                             git_way(opened, {"merge", "--ff-only", source_hex})));
        QVT_TRY(checkout_tree_safe(opened, ids.source));
        const SignaturePtr signature = QVT_TRY(merge_signature_at(opened, inputs.signed_at_ms));
        QVT_TRY(move_locked_branch(transaction.get(), reference_name, ids.source, signature.get(), "qvt fast-forward"));
        GitSettledRead settled = QVT_TRY(merge::settled_merge_result(*this, path, inputs.branch, source_hex));
        return GitIntegrateResult{{}, source_hex, std::move(settled)};
    }
    if (inputs.prepared.kind == GitPreparedMergeKind::Conflict) {
        auto result = execute_conflict(*this, path, opened, ids.target, ids.source, merge_indexes_.get(),
                                       conflict_digests_.get());
        transaction.reset();
        return result;
    }
    // Validation lets only a merge commit reach here.
    return execute_merge_commit(*this, path, opened, transaction.get(), inputs.branch, message, ids.target,
                                ids.source, *inputs.prepared.commit);
}

Result<GitIntegrateResult> Git2Repository::merge_upstream_checked(const std::string& path,
                                                                  const GitMergeUpstreamInputs& inputs) const {
    const GitPreparedMerge prepared = QVT_TRY(prepare_merge_upstream_mode_checked(
        path, GitPrepareMergeInputs{inputs.branch, inputs.target, inputs.source, inputs.attribution, inputs.signed_at_ms},
        false));
    return execute_prepared_merge_upstream_checked(
        path, GitExecutePreparedMergeInputs{inputs.branch, inputs.target, inputs.source, prepared, inputs.signed_at_ms},
        inputs.message);
}

Result<GitIntegrateResult> Git2Repository::merge_upstream(const std::string& path, const std::string& branch,
                                                          const std::string& upstream, std::int64_t signed_at_ms) const {
    const GitStatus status = QVT_TRY(status_with_options(path, false));
    if (status.dirty) {
        return fail(ErrorCode::DirtyMember, "merge requires a clean index and worktree");
    }
    const GitMergeAnalysis analysis = QVT_TRY(merge_analysis(path, branch, upstream));
    const std::string message = "Merge " + upstream + " into " + branch;
    const GitPreparedMerge prepared = QVT_TRY(prepare_merge_upstream_mode_checked(
        path, GitPrepareMergeInputs{branch, analysis.target, analysis.source, std::nullopt, signed_at_ms}, false));
    return execute_prepared_merge_upstream_checked(
        path, GitExecutePreparedMergeInputs{branch, analysis.target, analysis.source, prepared, signed_at_ms}, message);
}

Result<bool> Git2Repository::commit_matches_merge(const std::string& path, const std::string& commit,
                                                  const std::string& target, const std::string& source,
                                                  const std::string& message) const {
    const std::optional<git_oid> commit_id = parse_or_none(commit);
    const std::optional<git_oid> first = parse_or_none(target);
    const std::optional<git_oid> second = parse_or_none(source);
    if (!commit_id || !first || !second) {
        return false;
    }
    auto repository = QVT_TRY(open_repo(path));
    auto found = QVT_TRY(find_commit_for_match(repository.get(), *commit_id));
    return found && has_merge_shape(found->get(), *first, *second, message);
}

Result<bool> Git2Repository::commit_matches_prepared_merge(const std::string& path, const std::string& commit,
                                                           const std::string& target, const std::string& source,
                                                           const std::string& message,
                                                           const GitPreparedCommit& prepared) const {
    const std::optional<git_oid> commit_id = parse_or_none(commit);
    const std::optional<git_oid> first = parse_or_none(target);
    const std::optional<git_oid> second = parse_or_none(source);
    const std::optional<git_oid> tree = parse_or_none(prepared.tree_oid);
    if (!commit_id || !first || !second || !tree) {
        return false;
    }
    auto repository = QVT_TRY(open_repo(path));
    auto found = QVT_TRY(find_commit_for_match(repository.get(), *commit_id));
    if (!found || !has_merge_shape(found->get(), *first, *second, message)) {
        return false;
    }
    git_commit* made = found->get();
    return git_oid_equal(git_commit_tree_id(made), &*tree) != 0 &&
           merge::signature_matches_prepared(*git_commit_author(made), prepared.author) &&
           merge::signature_matches_prepared(*git_commit_committer(made), prepared.committer);
}

Result<std::optional<GitPreparedCommit>> Git2Repository::merge_commit_form(const std::string& path,
                                                                          const std::string& commit,
                                                                          const std::string& target,
                                                                          const std::string& source) const {
    const std::optional<git_oid> commit_id = parse_or_none(commit);
    const std::optional<git_oid> first = parse_or_none(target);
    const std::optional<git_oid> second = parse_or_none(source);
    if (!commit_id || !first || !second) {
        return std::nullopt;
    }
    auto repository = QVT_TRY(open_repo(path));
    auto found = QVT_TRY(find_commit_for_match(repository.get(), *commit_id));
    if (!found) {
        return std::nullopt;
    }
    git_commit* made = found->get();
    const git_oid* parent_one = git_commit_parent_id(made, 0);
    const git_oid* parent_two = git_commit_parent_id(made, 1);
    if (git_commit_parentcount(made) != 2 || parent_one == nullptr || parent_two == nullptr ||
        git_oid_equal(parent_one, &*first) == 0 || git_oid_equal(parent_two, &*second) == 0) {
        return std::nullopt;
    }
    return GitPreparedCommit{oid_hex(*git_commit_tree_id(made)),
                             QVT_TRY(merge::prepared_signature(*git_commit_author(made))),
                             QVT_TRY(merge::prepared_signature(*git_commit_committer(made)))};
}

}  // namespace qvt::git
