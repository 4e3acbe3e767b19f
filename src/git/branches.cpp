// Local branches: listing, creating, deleting, switching HEAD to one, and fast-forwarding.

#include <algorithm>
#include <memory>
#include <vector>

#include "base/utf8.hpp"
#include "git/case_names.hpp"
#include "git/conflict_files.hpp"
#include "git/git2_repository.hpp"
#include "git/libgit2.hpp"
#include "git/merge/merge_support.hpp"
#include "git/ref_names.hpp"
#include "git/repository_support.hpp"

namespace qvt::git {

using model::ErrorCode;
using model::fail;

namespace {

// Takes every `branch.<name>.*` entry out of the repository's own configuration file.
Result<void> remove_branch_section(git_repository* repository, const std::string& name) {
    // The handle from `git_repository_config` merges several levels (system, user, repository).
    // Deletion goes through the local level opened from it below, so a `branch.*` entry in a
    // user's global file stays.
    git_config* raw = nullptr;
    if (git_repository_config(&raw, repository) < 0) {
        return std::unexpected(git_error());
    }
    const ConfigPtr all(raw);
    raw = nullptr;
    if (const int code = git_config_open_level(&raw, all.get(), GIT_CONFIG_LEVEL_LOCAL); code < 0) {
        // With no local level there is no section to remove, which counts as success. The error
        // libgit2 recorded is cleared so that a later `git_error()` does not report it.
        if (code == GIT_ENOTFOUND) {
            git_error_clear();
            return {};
        }
        return std::unexpected(git_error());
    }
    const ConfigPtr local(raw);
    // Names are copied out first and deleted once the iterator is freed: an entry belongs to the
    // iterator, and deleting changes the configuration being walked.
    std::vector<std::string> names;
    {
        git_config_iterator* iterator = nullptr;
        if (git_config_iterator_new(&iterator, local.get()) < 0) {
            return std::unexpected(git_error());
        }
        const std::unique_ptr<git_config_iterator, decltype(&git_config_iterator_free)> owned(iterator,
                                                                                             git_config_iterator_free);
        git_config_entry* entry = nullptr;
        int code = 0;
        while ((code = git_config_next(&entry, iterator)) == 0) {
            const ConfigName entry_name = split_config_name(entry->name);
            // A key with several values comes up once per value. Two `branch.topic.merge` lines
            // give one name here, so the delete loop does not look for a key it has already
            // removed.
            if (entry_name.section == "branch" && entry_name.subsection == name &&
                std::find(names.begin(), names.end(), entry->name) == names.end()) {
                names.emplace_back(entry->name);
            }
        }
        // Any code but the normal end of iteration is a read failure. Stopping here means nothing
        // is deleted on the strength of a partial list.
        if (code != GIT_ITEROVER) {
            return std::unexpected(git_error());
        }
        git_error_clear();
    }
    for (const std::string& entry_name : names) {
        // A name given more than once (a branch merging several) goes with its every value.
        if (git_config_delete_entry(local.get(), entry_name.c_str()) < 0 &&
            git_config_delete_multivar(local.get(), entry_name.c_str(), "") < 0) {
            return std::unexpected(git_error());
        }
    }
    return {};
}

// Compares names, not commits: with `main` and `topic` at the same commit, only the one HEAD names
// matches. A detached HEAD is on no branch, whatever its `branch` field holds.
bool head_is_on(const GitHeadState& head, const std::string& branch) {
    return !head.detached && head.branch == branch;
}

// Takes the short name, without `refs/heads/`. A missing branch is an error here, not an empty
// result.
Result<ReferencePtr> lookup_local_branch(git_repository* repository, const std::string& name) {
    git_reference* raw = nullptr;
    if (git_branch_lookup(&raw, repository, name.c_str(), GIT_BRANCH_LOCAL) < 0) {
        return std::unexpected(git_error());
    }
    return ReferencePtr(raw);
}

// Peeling follows the reference through to a commit and fails if there is none. The id is returned
// by value, so it outlives the object freed on return.
Result<git_oid> peeled_commit(git_reference* reference) {
    git_object* raw = nullptr;
    if (git_reference_peel(&raw, reference, GIT_OBJECT_COMMIT) < 0) {
        return std::unexpected(git_error());
    }
    ObjectPtr commit(raw);
    return *git_object_id(commit.get());
}

}  // namespace

bool valid_branch_name(const std::string& name) {
    // `c_str()` is read only up to the first NUL, so a name such as `a\0b` would otherwise be
    // judged as `a`.
    if (name.find('\0') != std::string::npos) {
        return false;
    }
    int valid = 0;
    // The return code tells whether the check ran, `valid` what it found. A check that fails to
    // run counts as an invalid name.
    return git_branch_name_is_valid(&valid, name.c_str()) == 0 && valid != 0;
}

Result<std::vector<GitBranch>> Git2Repository::branch_list(const std::string& path) const {
    auto repository = QVT_TRY(open_repo(path));
    // HEAD is read once, before the loop, so every `is_head` in the list is judged against the
    // same state.
    const GitHeadState head_state = QVT_TRY(repo_head(repository.get()));
    git_branch_iterator* iterator_raw = nullptr;
    if (git_branch_iterator_new(&iterator_raw, repository.get(), GIT_BRANCH_LOCAL) < 0) {
        return std::unexpected(git_error());
    }
    BranchIteratorPtr iterator(iterator_raw);
    std::vector<GitBranch> branches;
    for (;;) {
        git_reference* reference_raw = nullptr;
        git_branch_t type = GIT_BRANCH_LOCAL;
        const int code = git_branch_next(&reference_raw, &type, iterator.get());
        // Ownership is taken before the code is looked at, so each way out of the loop frees the
        // reference. At the end of iteration it is null.
        ReferencePtr reference(reference_raw);
        if (code == GIT_ITEROVER) {
            break;
        }
        if (code < 0) {
            return std::unexpected(git_error());
        }
        const char* name = nullptr;
        if (git_branch_name(&name, reference.get()) < 0) {
            return std::unexpected(git_error());
        }
        // One name that is not UTF-8 fails the whole listing; the branch is not silently left out.
        if (!base::valid_utf8(name)) {
            return fail(ErrorCode::GitCommandFailed, "branch name is not UTF-8");
        }
        const git_oid commit = QVT_TRY(peeled_commit(reference.get()));
        GitBranch branch{name, oid_hex(commit), false};
        branch.is_head = head_is_on(head_state, branch.name);
        branches.push_back(std::move(branch));
    }
    // Order is by bytes, not by locale: `Zed` comes before `alpha`.
    std::stable_sort(branches.begin(), branches.end(),
                     [](const GitBranch& a, const GitBranch& b) { return a.name < b.name; });
    return branches;
}

Result<GitBranchCreate> Git2Repository::branch_create(const std::string& path, const std::string& name,
                                                      const std::string& start) const {
    auto repository = QVT_TRY(open_repo(path));
    // The start is resolved before the branch is touched, so one that names no commit fails with
    // nothing created.
    const git_oid commit = QVT_TRY(resolve_commit_oid(repository.get(), start));
    const bool created = QVT_TRY(ensure_branch_at_commit(repository.get(), name, commit));
    const GitHeadState head_state = QVT_TRY(repo_head(repository.get()));
    return GitBranchCreate{GitBranch{name, oid_hex(commit), head_is_on(head_state, name)}, created};
}

Result<void> Git2Repository::branch_delete(const std::string& path, const std::string& name) const {
    auto repository = QVT_TRY(open_repo(path));
    const GitHeadState head_state = QVT_TRY(repo_head(repository.get()));
    // Also an unborn HEAD whose HEAD file names the branch.
    if (head_state.branch == name) {
        return fail(ErrorCode::InvalidRequest, "cannot delete current branch '" + name + "'");
    }
    {
        // Looking the branch up first makes a missing one fail before any configuration is
        // removed. The enclosing scope frees this handle before the check below looks the name up
        // afresh.
        auto branch = QVT_TRY(lookup_local_branch(repository.get(), name));
        // `git_branch_delete` takes the branch's section out of the configuration through a
        // pattern, whose match data libgit2 1.5 keeps for every other entry: the entries are
        // picked by name here, as git removes the section, and the ref (with its log) deleted.
        QVT_TRY(remove_branch_section(repository.get(), name));
        if (git_reference_delete(branch.get()) < 0) {
            return std::unexpected(git_error());
        }
    }
    git_reference* again_raw = nullptr;
    // Here "not found" is the successful outcome. Code 0 means the branch survived the delete, and
    // any other code means its absence could not be confirmed.
    const int code = git_branch_lookup(&again_raw, repository.get(), name.c_str(), GIT_BRANCH_LOCAL);
    ReferencePtr again(again_raw);
    if (code == 0) {
        return fail(ErrorCode::GitCommandFailed, "branch '" + name + "' still present after delete");
    }
    if (!is_not_found(code)) {
        return std::unexpected(git_error());
    }
    return {};
}

Result<GitHeadUpdate> Git2Repository::switch_branch(const std::string& path, const std::string& name,
                                                    const GitStatus* read_before) const {
    auto repository = QVT_TRY(open_repo(path));
    git_oid target;
    {
        auto branch = QVT_TRY(lookup_local_branch(repository.get(), name));
        target = QVT_TRY(peeled_commit(branch.get()));
    }
    const std::string target_hex = oid_hex(target);
    const GitHeadState before = QVT_TRY(repo_head(repository.get()));
    // When both branches stand at the same commit, no file has to change: the dirty check and the
    // checkout are skipped, and only HEAD is rewritten.
    const bool commit_changes = before.commit != target_hex;
    if (git_repository_state(repository.get()) != GIT_REPOSITORY_STATE_NONE) {
        return fail(ErrorCode::GitCommandFailed, "cannot switch branches during an in-progress Git operation");
    }
    // The paths the switch changes: with the work tree clean before it, the only ones its check reads.
    std::vector<std::string> moved;
    if (commit_changes) {
        // A status passed by the caller is trusted in place of a new read, so it must still
        // describe the work tree at this moment.
        const bool dirty = read_before != nullptr ? read_before->dirty : QVT_TRY(status_with_options(path, false)).dirty;
        if (dirty) {
            return fail(ErrorCode::GitCommandFailed, "cannot switch a dirty worktree to a different commit");
        }
        // Runs before the checkout, so a refusal leaves the files as they were. An example is a
        // tracked `Readme` that the target holds as `README`, where the file system folds case.
        QVT_TRY(require_no_case_only_renames(repository.get(), target, file_system_.get(),
                                             git_way(repository.get(), {"checkout", name})));
        // Files move before HEAD does: if the checkout fails, HEAD still names the old branch.
        moved = QVT_TRY(checkout_tree_moving(repository.get(), before.commit, target, *file_system_));
    }
    const std::string reference_name = "refs/heads/" + name;
    // The full reference name keeps HEAD attached to the branch; setting it by commit id would
    // detach it.
    if (git_repository_set_head(repository.get(), reference_name.c_str()) < 0) {
        return std::unexpected(git_error());
    }
    if (commit_changes) {
        QVT_TRY(verify_checkout_state(path, target_hex, moved));
    } else {
        // HEAD is read back through a newly opened repository, not the handle that just wrote it.
        auto fresh = QVT_TRY(open_repo(path));
        const GitHeadState after = QVT_TRY(repo_head(fresh.get()));
        if (after.commit != target_hex) {
            return fail(ErrorCode::GitCommandFailed, "post-switch HEAD does not match target " + target_hex);
        }
    }
    const GitHeadState after = QVT_TRY(head(path));
    // The commit checks above cannot tell two branches at one commit apart, so the name is checked
    // as well.
    if (!head_is_on(after, name)) {
        return fail(ErrorCode::GitCommandFailed, "post-switch HEAD is not on branch '" + name + "'");
    }
    // The last field can be true only if the caller supplied a status; `moved` is empty when the
    // commit did not change.
    return GitHeadUpdate{target_hex, true, read_before != nullptr && reading_holds_after(moved)};
}

Result<GitHeadUpdate> Git2Repository::fast_forward(const std::string& path, const std::string& branch,
                                                   const std::string& target, std::int64_t signed_at_ms) const {
    auto repository = QVT_TRY(open_repo(path));
    git_oid target_oid;
    {
        git_object* raw = nullptr;
        if (git_revparse_single(&raw, repository.get(), target.c_str()) < 0) {
            return std::unexpected(git_error());
        }
        ObjectPtr object(raw);
        target_oid = *git_object_id(object.get());
    }
    const std::string target_hex = oid_hex(target_oid);
    git_annotated_commit* annotated_raw = nullptr;
    if (git_annotated_commit_lookup(&annotated_raw, repository.get(), &target_oid) < 0) {
        return std::unexpected(git_error());
    }
    AnnotatedCommitPtr annotated(annotated_raw);
    git_merge_analysis_t analysis = GIT_MERGE_ANALYSIS_NONE;
    git_merge_preference_t preference = GIT_MERGE_PREFERENCE_NONE;
    const git_annotated_commit* heads[] = {annotated.get()};
    if (git_merge_analysis(&analysis, &preference, repository.get(), heads, 1) < 0) {
        return std::unexpected(git_error());
    }
    // HEAD already contains the target: with history A-B-C, HEAD at C and target B, nothing is
    // written and the second field is false.
    if ((analysis & GIT_MERGE_ANALYSIS_UP_TO_DATE) != 0) {
        return GitHeadUpdate{target_hex, false};
    }
    // The analysis is a set of flags, so the bit is tested, not the whole value: libgit2 reports a
    // possible fast-forward together with the normal-merge flag, or with the unborn one.
    if ((analysis & GIT_MERGE_ANALYSIS_FASTFORWARD) == 0) {
        return fail(ErrorCode::DivergedMember, "branch cannot be fast-forwarded");
    }
    const std::string reference_name = "refs/heads/" + branch;
    git_reference* reference_raw = nullptr;
    if (git_reference_lookup(&reference_raw, repository.get(), reference_name.c_str()) < 0) {
        return std::unexpected(git_error());
    }
    ReferencePtr reference(reference_raw);
    // The analysis is against HEAD. A branch HEAD is not on may stand anywhere, so it moves
    // only when the target descends from its own tip; otherwise commits would be lost.
    const GitHeadState head_state = QVT_TRY(repo_head(repository.get()));
    if (!head_is_on(head_state, branch)) {
        const git_oid tip = QVT_TRY(peeled_commit(reference.get()));
        // libgit2 does not count a commit as its own descendant. Without this test, a branch
        // already at the target would be refused as diverged.
        if (git_oid_equal(&tip, &target_oid) == 0) {
            const int descends = git_graph_descendant_of(repository.get(), &target_oid, &tip);
            if (descends < 0) {
                return std::unexpected(git_error());
            }
            if (descends == 0) {
                return fail(ErrorCode::DivergedMember, "branch cannot be fast-forwarded");
            }
        }
    }
    QVT_TRY(require_no_case_only_renames(repository.get(), target_oid, file_system_.get(),
                                         git_way(repository.get(), {"merge", "--ff-only", target_hex})));
    // The files are written before the reference moves, so a failed checkout leaves the branch at
    // its old tip.
    QVT_TRY(checkout_tree_safe(repository.get(), target_oid, *file_system_));
    // Taken before the branch and HEAD are written and used after both, so the reflog entries of
    // the two writes fall in between. Keep that order.
    const ReflogStamp stamp = QVT_TRY(ReflogStamp::of_head(repository.get(), {reference_name}));
    git_reference* moved_raw = nullptr;
    // libgit2 writes only if the reference still holds the value read at lookup; a branch moved
    // meanwhile by another process gives an error instead of being overwritten.
    if (git_reference_set_target(&moved_raw, reference.get(), &target_oid, "qvt fast-forward") < 0) {
        return std::unexpected(git_error());
    }
    ReferencePtr moved(moved_raw);
    // This also attaches HEAD to the branch when it was detached or on another one, matching the
    // files just checked out.
    if (git_repository_set_head(repository.get(), reference_name.c_str()) < 0) {
        return std::unexpected(git_error());
    }
    QVT_TRY(stamp.sign_added(repository.get(), signed_at_ms));
    QVT_TRY(verify_checkout_state(path, target_hex));
    return GitHeadUpdate{target_hex, true};
}

}  // namespace qvt::git
