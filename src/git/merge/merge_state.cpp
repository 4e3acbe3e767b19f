// The native merge left in a repository when a merge stopped with conflicts: reading it, and
// the plain commit that finishes it once every conflict is resolved and staged.

#include "base/strings.hpp"
#include "git/git2_repository.hpp"
#include "git/merge/merge_support.hpp"
#include "git/repository_support.hpp"

namespace qvt::git {

using model::ErrorCode;
using model::fail;

// Reports a stopped native merge and completes it with a commit. `merge_state` answers an empty
// optional, not an error, when the repository is in any state but a merge; otherwise it gives the
// hex id from MERGE_HEAD and the paths still in conflict. Once those are staged,
// `commit_merge_resolution` writes the index as a tree, commits it on HEAD with the merged commits
// as further parents, and then clears the merge state. The two share nothing in memory: MERGE_HEAD
// and the index on disk carry the merge from one call to the other.
Result<std::optional<GitNativeMergeState>> Git2Repository::merge_state(const std::string& path) const {
    auto repository = QVT_TRY(reading(path));
    const int state = git_repository_state(repository.get());
    if (state < 0) {
        return std::unexpected(git_error());
    }
    if (state != GIT_REPOSITORY_STATE_MERGE) {
        return std::optional<GitNativeMergeState>();
    }
    const std::string text = QVT_TRY(merge::read_git_dir_file(repository.get(), "MERGE_HEAD"));
    // The whole text, trimmed, must name one commit: a file of several lines fails here.
    const git_oid merge_head = QVT_TRY(resolve_commit_oid(repository.get(), std::string(base::trim(text))));
    auto index = QVT_TRY(repository_index_of(repository.get()));
    std::vector<std::string> paths = QVT_TRY(merge::conflict_paths(index.get()));
    return std::optional<GitNativeMergeState>(GitNativeMergeState{oid_hex(merge_head), std::move(paths)});
}

Result<std::string> Git2Repository::commit_merge_resolution(const std::string& path, const std::string& message,
                                                            std::int64_t signed_at_ms) const {
    // The message goes to libgit2 as a C string; a NUL would cut it short without a word.
    if (message.find('\0') != std::string::npos) {
        return fail(ErrorCode::InvalidRequest, "merge commit message contains a NUL byte");
    }
    auto repository = QVT_TRY(open_repo(path));
    auto index = QVT_TRY(repository_index_of(repository.get()));
    // A tree has no place for conflict stages, so an unresolved index could not be written below;
    // refusing here gives a clear message before anything is changed.
    if (git_index_has_conflicts(index.get()) != 0) {
        return fail(ErrorCode::GitCommandFailed, "cannot commit merge resolution while index has conflicts");
    }
    const std::string text = QVT_TRY(merge::read_git_dir_file(repository.get(), "MERGE_HEAD"));
    std::vector<git_oid> merge_heads;
    std::string_view rest = text;
    // Takes one id per line, so a merge of several heads keeps them all in file order. For
    // "A\nB\n" the first pass takes A and leaves "B\n", the second takes B and leaves nothing. A
    // last line without a newline is taken whole, and blank lines are skipped.
    while (!rest.empty()) {
        const std::size_t newline = rest.find('\n');
        const std::string_view line = base::trim(rest.substr(0, newline));
        rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
        if (!line.empty()) {
            merge_heads.push_back(QVT_TRY(merge::parse_object_id(std::string(line))));
        }
    }
    if (merge_heads.empty()) {
        return fail(ErrorCode::GitCommandFailed, "MERGE_HEAD is empty");
    }
    // HEAD must come first: libgit2 refuses to update a reference whose current tip is not the new
    // commit's first parent. These owners must also outlive the raw pointers collected from them
    // below.
    std::vector<CommitPtr> parents;
    {
        git_object* raw = nullptr;
        if (git_revparse_single(&raw, repository.get(), "HEAD^{commit}") < 0) {
            return std::unexpected(git_error());
        }
        ObjectPtr head(raw);
        parents.push_back(QVT_TRY(merge::lookup_commit(repository.get(), *git_object_id(head.get()))));
    }
    for (const git_oid& id : merge_heads) {
        parents.push_back(QVT_TRY(merge::lookup_commit(repository.get(), id)));
    }
    git_oid tree_id;
    if (git_index_write_tree(&tree_id, index.get()) < 0) {
        return std::unexpected(git_error());
    }
    git_tree* tree_raw = nullptr;
    if (git_tree_lookup(&tree_raw, repository.get(), &tree_id) < 0) {
        return std::unexpected(git_error());
    }
    TreePtr tree(tree_raw);
    auto signature = QVT_TRY(merge_signature_at(repository.get(), signed_at_ms));
    // Taken before the commit moves HEAD, because `sign_added` uses it afterwards.
    const ReflogStamp stamp = QVT_TRY(ReflogStamp::of_head(repository.get()));
    std::vector<const git_commit*> parent_pointers;
    for (const CommitPtr& parent : parents) {
        parent_pointers.push_back(parent.get());
    }
    git_oid commit_id;
    if (git_commit_create(&commit_id, repository.get(), "HEAD", signature.get(), signature.get(), nullptr,
                          message.c_str(), tree.get(), parent_pointers.size(), parent_pointers.data()) < 0) {
        return std::unexpected(git_error());
    }
    QVT_TRY(stamp.sign_added(repository.get(), signed_at_ms));
    // Removes MERGE_HEAD, so it runs only once the commit exists; a failure before that leaves the
    // merge in place with its parents still recorded.
    if (git_repository_state_cleanup(repository.get()) < 0) {
        return std::unexpected(git_error());
    }
    const std::string commit_hex = oid_hex(commit_id);
    // Reads HEAD again through the path rather than relying on the id just created, so a HEAD that
    // ended up elsewhere is reported as an error, although the commit has been written by then.
    const GitHeadState after = QVT_TRY(head(path));
    if (after.commit != commit_hex) {
        return fail(ErrorCode::GitCommandFailed, "post-merge-resolution HEAD is not the merge commit");
    }
    return commit_hex;
}

}  // namespace qvt::git
