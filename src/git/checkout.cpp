// Moving HEAD, index and work tree: hard reset of the current branch and checkouts of a
// commit (detached) or of a branch made or found at a commit. Each verifies its result.

#include <algorithm>
#include <cstddef>
#include <optional>
#include <set>
#include <string_view>

#include "git/case_names.hpp"
#include "git/conflict_files.hpp"
#include "git/git2_repository.hpp"
#include "git/merge/merge_support.hpp"
#include "git/repository_support.hpp"
#include "git/worktree_guard.hpp"
#include "git/worktree_writer.hpp"

namespace qvt::git {

using model::ErrorCode;
using model::fail;

namespace {

// The paths of the index's stage-0 entries marked skip-worktree.
Result<std::vector<std::string>> skip_worktree_paths(git_repository* repository) {
    const IndexPtr index = QVT_TRY(repository_index_of(repository));
    std::vector<std::string> paths;
    const std::size_t count = git_index_entrycount(index.get());
    for (std::size_t i = 0; i < count; ++i) {
        const git_index_entry* entry = git_index_get_byindex(index.get(), i);
        if (entry != nullptr && GIT_INDEX_ENTRY_STAGE(entry) == 0 &&
            (entry->flags_extended & GIT_INDEX_ENTRY_SKIP_WORKTREE) != 0) {
            paths.emplace_back(entry->path);
        }
    }
    return paths;
}

// Marks skip-worktree again each of `paths` the index still holds at stage 0: git's checkout
// carries the mark over onto the entry it writes at a marked path, where libgit2's takes the
// target's entry whole. The index is written only where a mark went.
Result<void> mark_skip_worktree_again(git_repository* repository, const std::vector<std::string>& paths) {
    if (paths.empty()) {
        return {};
    }
    const IndexPtr index = QVT_TRY(repository_index_of(repository));
    if (git_index_read(index.get(), false) < 0) {
        return std::unexpected(git_error());
    }
    bool marked = false;
    for (const std::string& path : paths) {
        const git_index_entry* entry = git_index_get_bypath(index.get(), path.c_str(), 0);
        if (entry == nullptr || (entry->flags_extended & GIT_INDEX_ENTRY_SKIP_WORKTREE) != 0) {
            continue;
        }
        git_index_entry again = *entry;
        again.flags_extended |= GIT_INDEX_ENTRY_SKIP_WORKTREE;
        if (git_index_add(index.get(), &again) < 0) {
            return std::unexpected(git_error());
        }
        marked = true;
    }
    if (marked && git_index_write(index.get()) < 0) {
        return std::unexpected(index_write_error(index.get()));
    }
    return {};
}

// A checkout of `target`; of the `only` paths alone when given (none: nothing is written).
Result<void> checkout_tree_through(git_repository* repository, const git_oid& target,
                                   const filesystem::FileSystem* written, const std::vector<std::string>* only) {
    QVT_TRY(require_index_unlocked(repository));
    if (only != nullptr && only->empty()) {
        // Nothing moves (an empty path list would be libgit2's whole tree); what a stopped writer
        // left is settled all the same, as by every checkout.
        const WorktreeWriter settled(repository);
        return {};
    }
    git_object* raw = nullptr;
    if (git_object_lookup(&raw, repository, &target, GIT_OBJECT_ANY) < 0) {
        return std::unexpected(git_error());
    }
    ObjectPtr object(raw);
    std::vector<char*> names;
    if (only == nullptr) {
        QVT_TRY(require_no_obstacles_at(repository, object.get()));
    } else {
        QVT_TRY(require_no_obstacles_on(repository, object.get(), *only));
        names.reserve(only->size());
        for (const std::string& name : *only) {
            names.push_back(const_cast<char*>(name.c_str()));
        }
    }
    std::optional<WorktreeWriter> writer;
    if (written != nullptr) {
        writer.emplace(repository, *written);
    } else {
        writer.emplace(repository);
    }
    // Strategy 0 would be a dry run that reports success and writes nothing.
    git_checkout_options options =
        writer->checkout_options(GIT_CHECKOUT_SAFE | (only != nullptr ? unsigned{GIT_CHECKOUT_DISABLE_PATHSPEC_MATCH} : 0U));
    if (only != nullptr) {
        // libgit2 then reads the work tree at these paths only, as git's checkout reads only the
        // entries its two trees differ in.
        options.paths = git_strarray{names.data(), names.size()};
    }
    const std::vector<std::string> skipped = QVT_TRY(skip_worktree_paths(repository));
    if (git_checkout_tree(repository, object.get(), &options) < 0) {
        return std::unexpected(writer->failure());
    }
    QVT_TRY(writer->finish());
    return mark_skip_worktree_again(repository, skipped);
}

// The branch made or found at `commit`, and a checkout of it refused where it renames a path in
// letter case alone on a work tree that folds case: a branch still to make is made only after that
// check, its way then making it as git does.
Result<void> branch_then_case_safe(git_repository* repository, const std::string& branch, const git_oid& commit,
                                   const filesystem::FileSystem* file_system) {
    git_reference* raw = nullptr;
    const std::string reference_name = "refs/heads/" + branch;
    const bool exists = git_reference_lookup(&raw, repository, reference_name.c_str()) == 0;
    git_reference_free(raw);
    git_error_clear();
    if (exists) {
        QVT_TRY(ensure_branch_at_commit(repository, branch, commit));
        return require_no_case_only_renames(repository, commit, file_system, git_way(repository, {"checkout", branch}));
    }
    QVT_TRY(require_no_case_only_renames(repository, commit, file_system,
                                         git_way(repository, {"checkout", "-b", branch, oid_hex(commit)})));
    QVT_TRY(ensure_branch_at_commit(repository, branch, commit));
    return {};
}

}  // namespace

Result<void> checkout_tree_safe(git_repository* repository, const git_oid& target) {
    return checkout_tree_through(repository, target, nullptr, nullptr);
}

Result<void> checkout_tree_safe(git_repository* repository, const git_oid& target,
                                const filesystem::FileSystem& written) {
    return checkout_tree_through(repository, target, &written, nullptr);
}

Result<void> checkout_tree_safe_on(git_repository* repository, const git_oid& target,
                                   const filesystem::FileSystem& written, const std::vector<std::string>& moved) {
    return checkout_tree_through(repository, target, &written, &moved);
}

bool pathspec_takes_as_written(const std::vector<std::string>& paths) {
    return std::all_of(paths.begin(), paths.end(), [](const std::string& path) {
        return !path.empty() && path.front() != '!' && path.front() != '#' && path.back() != '/' &&
               std::none_of(path.begin(), path.end(), [](char c) {
                   const auto byte = static_cast<unsigned char>(c);
                   return byte <= ' ' || byte == 0x7f || c == '\\';
               });
    });
}

bool reading_holds_after(const std::vector<std::string>& moved) {
    return std::none_of(moved.begin(), moved.end(), [](const std::string& path) {
        const std::size_t slash = path.rfind('/');
        const std::string_view name = std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
        return name == ".gitignore" || name == ".gitattributes";
    });
}

Result<std::vector<std::string>> checkout_tree_moving(git_repository* repository, const std::optional<std::string>& head,
                                                      const git_oid& target, const filesystem::FileSystem& written) {
    TreePtr from;
    if (head) {
        git_oid head_oid;
        if (git_oid_fromstr(&head_oid, head->c_str()) < 0) {
            return std::unexpected(git_error());
        }
        from = QVT_TRY(merge::tree_of_commit(repository, head_oid));
    }
    const TreePtr to = QVT_TRY(merge::tree_of_commit(repository, target));
    std::vector<std::string> moved = QVT_TRY(paths_changed_between(repository, from.get(), to.get()));
    QVT_TRY(checkout_tree_safe_on(repository, target, written, moved));
    return moved;
}

Result<void> checkout_tree_safe_on(git_repository* repository, const git_oid& target,
                                   const std::vector<std::string>& moved) {
    return checkout_tree_through(repository, target, nullptr, &moved);
}

Result<GitHeadUpdate> Git2Repository::reset_hard(const std::string& path, const std::string& branch,
                                                 const std::string& target, std::int64_t signed_at_ms) const {
    auto repository = QVT_TRY(open_repo(path));
    // A hard reset moves whatever branch HEAD is on, so HEAD's branch is checked first: a reset
    // of another branch would throw away its work tree changes and move the wrong branch.
    const GitHeadState before = QVT_TRY(repo_head(repository.get()));
    if (before.detached || before.branch != branch) {
        return fail(ErrorCode::GitCommandFailed, "HEAD is not on branch '" + branch + "'; nothing was reset");
    }
    git_oid target_oid;
    {
        git_object* parsed_raw = nullptr;
        if (git_revparse_single(&parsed_raw, repository.get(), target.c_str()) < 0) {
            return std::unexpected(git_error());
        }
        ObjectPtr parsed(parsed_raw);
        target_oid = *git_object_id(parsed.get());
    }
    git_object* raw = nullptr;
    if (git_object_lookup(&raw, repository.get(), &target_oid, GIT_OBJECT_ANY) < 0) {
        return std::unexpected(git_error());
    }
    ObjectPtr object(raw);
    QVT_TRY(require_no_obstacles_at(repository.get(), object.get()));
    QVT_TRY(require_no_case_only_renames(repository.get(), object.get(), file_system_.get(),
                                         git_way(repository.get(), {"reset", "--hard", oid_hex(target_oid)})));
    QVT_TRY(refresh_index_through_git(repository.get()));
    WorktreeWriter writer(repository.get());
    const git_checkout_options options = writer.checkout_options(GIT_CHECKOUT_FORCE);
    const ReflogStamp stamp = QVT_TRY(ReflogStamp::of_head(repository.get()));
    if (git_reset(repository.get(), object.get(), GIT_RESET_HARD, &options) < 0) {
        return std::unexpected(writer.failure());
    }
    QVT_TRY(writer.finish());
    QVT_TRY(stamp.sign_added(repository.get(), signed_at_ms));
    const std::string target_hex = oid_hex(target_oid);
    QVT_TRY(verify_checkout_state(path, target_hex));
    const GitHeadState after = QVT_TRY(head(path));
    if (after.detached || after.branch != branch) {
        return fail(ErrorCode::GitCommandFailed, "post-reset HEAD is not on branch '" + branch + "'");
    }
    return GitHeadUpdate{target_hex, true};
}

Result<bool> Git2Repository::stopped_writes_left(const std::string& path) const {
    auto repository = QVT_TRY(open_repo(path));
    return WorktreeWriter::stopped_writer_left(repository.get());
}

Result<void> Git2Repository::settle_stopped_writes(const std::string& path) const {
    auto repository = QVT_TRY(open_repo(path));
    // A writer settles what a stopped one left as it is made.
    const WorktreeWriter writer(repository.get());
    return {};
}

Result<void> Git2Repository::take_back_stopped_checkout(const std::string& path, const std::string& head,
                                                        const std::vector<std::string>& paths) const {
    if (paths.empty()) {
        return {};
    }
    auto repository = QVT_TRY(open_repo(path));
    QVT_TRY(require_index_unlocked(repository.get()));
    const GitHeadState before = QVT_TRY(repo_head(repository.get()));
    if (before.commit != head) {
        return fail(ErrorCode::GitCommandFailed, "HEAD is no longer at " + head + "; nothing was taken back");
    }
    git_oid oid;
    if (git_oid_fromstr(&oid, head.c_str()) < 0) {
        return std::unexpected(git_error());
    }
    git_object* raw = nullptr;
    if (git_object_lookup(&raw, repository.get(), &oid, GIT_OBJECT_COMMIT) < 0) {
        return std::unexpected(git_error());
    }
    ObjectPtr commit(raw);
    QVT_TRY(require_no_obstacles_at(repository.get(), commit.get()));
    std::vector<char*> names;
    names.reserve(paths.size());
    for (const std::string& name : paths) {
        names.push_back(const_cast<char*>(name.c_str()));
    }
    const git_strarray exactly{names.data(), names.size()};
    // The index entries first (a path HEAD does not have leaves the index), then the files: HEAD's
    // written over them, and those HEAD does not have, untracked now, removed. Only these paths.
    if (git_reset_default(repository.get(), commit.get(), &exactly) < 0) {
        return std::unexpected(git_error());
    }
    WorktreeWriter writer(repository.get(), *file_system_);
    git_checkout_options options = writer.checkout_options(GIT_CHECKOUT_FORCE | GIT_CHECKOUT_REMOVE_UNTRACKED |
                                                           GIT_CHECKOUT_DISABLE_PATHSPEC_MATCH);
    options.paths = exactly;
    if (git_checkout_tree(repository.get(), commit.get(), &options) < 0) {
        return std::unexpected(writer.failure());
    }
    return writer.finish();
}

// A checkout of `target` as the two below make it: over a work tree `read_before` found clean, the
// paths HEAD's tree and the target's differ in alone, as git's checkout reads only those; else the
// whole tree. Answers the paths it was limited to.
Result<std::optional<std::vector<std::string>>> Git2Repository::checkout_judged_by(git_repository* repository,
                                                                                   const git_oid& target,
                                                                                   const GitStatus* read_before) const {
    if (read_before == nullptr || read_before->dirty) {
        QVT_TRY(checkout_tree_safe(repository, target, *file_system_));
        return std::optional<std::vector<std::string>>();
    }
    const GitHeadState before = QVT_TRY(repo_head(repository));
    return std::optional<std::vector<std::string>>(
        QVT_TRY(checkout_tree_moving(repository, before.commit, target, *file_system_)));
}

Result<GitHeadUpdate> Git2Repository::checkout_commit(const std::string& path, const std::string& commit,
                                                      const GitStatus* read_before) const {
    auto repository = QVT_TRY(open_repo(path));
    git_oid oid;
    if (git_oid_fromstr(&oid, commit.c_str()) < 0) {
        return std::unexpected(git_error());
    }
    QVT_TRY(require_no_case_only_renames(repository.get(), oid, file_system_.get(),
                                         git_way(repository.get(), {"checkout", "--detach", oid_hex(oid)})));
    const std::optional<std::vector<std::string>> moved = QVT_TRY(checkout_judged_by(repository.get(), oid, read_before));
    if (git_repository_set_head_detached(repository.get(), &oid) < 0) {
        return std::unexpected(git_error());
    }
    const std::string hex = oid_hex(oid);
    QVT_TRY(moved ? verify_checkout_state(path, hex, *moved) : verify_checkout_state(path, hex));
    return GitHeadUpdate{hex, true, moved && reading_holds_after(*moved)};
}

Result<GitHeadUpdate> Git2Repository::checkout_branch(const std::string& path, const std::string& branch,
                                                      const std::string& commit, const GitStatus* read_before) const {
    auto repository = QVT_TRY(open_repo(path));
    git_oid oid;
    if (git_oid_fromstr(&oid, commit.c_str()) < 0) {
        return std::unexpected(git_error());
    }
    QVT_TRY(branch_then_case_safe(repository.get(), branch, oid, file_system_.get()));
    const std::optional<std::vector<std::string>> moved = QVT_TRY(checkout_judged_by(repository.get(), oid, read_before));
    const std::string reference_name = "refs/heads/" + branch;
    if (git_repository_set_head(repository.get(), reference_name.c_str()) < 0) {
        return std::unexpected(git_error());
    }
    const std::string hex = oid_hex(oid);
    QVT_TRY(moved ? verify_checkout_state(path, hex, *moved) : verify_checkout_state(path, hex));
    const GitHeadState after = QVT_TRY(head(path));
    if (after.detached || after.branch != branch) {
        return fail(ErrorCode::GitCommandFailed, "post-checkout HEAD is not on branch '" + branch + "'");
    }
    return GitHeadUpdate{hex, true, moved && reading_holds_after(*moved)};
}

Result<GitHeadUpdate> Git2Repository::checkout_carrying_edits(const std::string& path,
                                                              const std::optional<std::string>& branch,
                                                              const std::string& commit,
                                                              const std::vector<std::string>& carried) const {
    auto repository = QVT_TRY(open_repo(path));
    git_oid oid;
    if (git_oid_fromstr(&oid, commit.c_str()) < 0) {
        return std::unexpected(git_error());
    }
    if (branch) {
        QVT_TRY(branch_then_case_safe(repository.get(), *branch, oid, file_system_.get()));
    } else {
        QVT_TRY(require_no_case_only_renames(repository.get(), oid, file_system_.get(),
                                             git_way(repository.get(), {"checkout", "--detach", oid_hex(oid)})));
    }
    QVT_TRY(checkout_tree_safe(repository.get(), oid, *file_system_));
    const std::string reference_name = branch ? "refs/heads/" + *branch : std::string();
    const int moved = branch ? git_repository_set_head(repository.get(), reference_name.c_str())
                             : git_repository_set_head_detached(repository.get(), &oid);
    if (moved < 0) {
        return std::unexpected(git_error());
    }
    const std::string hex = oid_hex(oid);
    const GitHeadState after = QVT_TRY(head(path));
    if (after.commit != hex || (branch ? after.detached || after.branch != branch : !after.detached)) {
        return fail(ErrorCode::GitCommandFailed, "post-checkout HEAD is not at target " + hex);
    }
    const std::set<std::string> kept(carried.begin(), carried.end());
    for (const GitFileStatus& entry : QVT_TRY(status(path)).entries) {
        // Untracked files stay behind any checkout; they are not the checkout's to verify.
        const bool tracked_change = !(entry.index_status == " " && entry.worktree_status == "?");
        if (tracked_change && !kept.contains(entry.path) && !(entry.old_path && kept.contains(*entry.old_path))) {
            return fail(ErrorCode::GitCommandFailed,
                        "post-checkout '" + entry.path + "' differs from the target tree and held no local edit");
        }
    }
    return GitHeadUpdate{hex, true};
}

}  // namespace qvt::git
