// Revisions, references and ancestry: resolving revisions to commits, reading references,
// making sure a branch stands at a commit, and history comparison between two commits.

#include <algorithm>

#include "base/utf8.hpp"
#include "git/case_names.hpp"
#include "git/git2_repository.hpp"
#include "git/repository_support.hpp"
#include "git/revision_error.hpp"
#include "git/shallow.hpp"
#include "base/hex.hpp"

namespace qvt::git {

using model::ErrorCode;
using model::fail;

namespace {

// Expects a complete id: libgit2 reads exactly the full hex length, so shorter text fails and
// anything after that length is not looked at.
Result<git_oid> parse_oid(const std::string& text) {
    git_oid oid;
    if (git_oid_fromstr(&oid, text.c_str()) < 0) {
        return std::unexpected(git_error());
    }
    return oid;
}

// Takes an id that names a commit directly; a tag's id is not peeled here and fails.
Result<CommitPtr> lookup_commit(git_repository* repository, const git_oid& oid) {
    git_commit* raw = nullptr;
    if (git_commit_lookup(&raw, repository, &oid) < 0) {
        return std::unexpected(git_error());
    }
    return CommitPtr(raw);
}

}  // namespace

// Accepts any revision syntax libgit2 parses and follows tags down to the commit, so an annotated
// tag gives the id of its commit and not its own.
Result<git_oid> resolve_commit_oid(git_repository* repository, const std::string& revision) {
    git_object* raw = nullptr;
    if (const int code = git_revparse_single(&raw, repository, revision.c_str()); code < 0) {
        return std::unexpected(revision_error(code, revision));
    }
    ObjectPtr object(raw);
    git_object* commit_raw = nullptr;
    if (const int code = git_object_peel(&commit_raw, object.get(), GIT_OBJECT_COMMIT); code < 0) {
        // A tree or a blob (`HEAD:`, `HEAD^{tree}`), or a tag of one: it resolved, but to no commit.
        if (code == GIT_EINVALIDSPEC || code == GIT_EPEEL) {
            return std::unexpected(not_a_commit_error(revision));
        }
        return std::unexpected(git_error());
    }
    ObjectPtr commit(commit_raw);
    // The id is copied out, since the pointer libgit2 returns belongs to the commit object
    // released on return.
    return *git_object_id(commit.get());
}

// The length is checked first because `parse_oid` would accept longer text by its beginning. The
// lookup then proves that the object exists and is a commit, so an id that merely looks right is
// refused.
Result<git_oid> parse_existing_commit(git_repository* repository, const std::string& text) {
    // libgit2 1.5 knows only SHA-1 repositories.
    if (text.size() != GIT_OID_HEXSZ || !base::is_lower_hex(text)) {
        return fail(ErrorCode::GitCommandFailed,
                    "commit id is not a complete lowercase id in the repository object format");
    }
    const git_oid oid = QVT_TRY(parse_oid(text));
    QVT_TRY(lookup_commit(repository, oid));
    return oid;
}

// Answers true when the branch was created here and false when it already stood at the commit. A
// branch that stands elsewhere is an error and is never moved.
Result<bool> ensure_branch_at_commit(git_repository* repository, const std::string& branch, const git_oid& commit) {
    const std::string reference_name = "refs/heads/" + branch;
    git_reference* raw = nullptr;
    const int code = git_reference_lookup(&raw, repository, reference_name.c_str());
    ReferencePtr reference(raw);
    if (code == 0) {
        git_object* peeled_raw = nullptr;
        // Peeling follows a symbolic reference too, so the comparison is between commits whatever
        // form the branch has.
        if (git_reference_peel(&peeled_raw, reference.get(), GIT_OBJECT_COMMIT) < 0) {
            return std::unexpected(git_error());
        }
        ObjectPtr peeled(peeled_raw);
        const git_oid* current = git_object_id(peeled.get());
        if (git_oid_equal(current, &commit) != 0) {
            return false;
        }
        return fail(ErrorCode::DivergedMember, "branch '" + branch + "' is at " + oid_hex(*current) +
                                                   ", not the target " + oid_hex(commit) +
                                                   "; refusing to move it");
    }
    // Only a missing reference leads on to creation; any other lookup failure says nothing about
    // whether the branch exists.
    if (!is_not_found(code)) {
        return std::unexpected(git_error());
    }
    auto target = QVT_TRY(lookup_commit(repository, commit));
    git_reference* created_raw = nullptr;
    // The last argument, 0, means no force: if the branch has appeared since the lookup, creation
    // fails and the branch keeps its place.
    if (git_branch_create(&created_raw, repository, branch.c_str(), target.get(), 0) < 0) {
        return std::unexpected(git_error());
    }
    ReferencePtr created(created_raw);
    return true;
}

// An absent answer means that the spec names nothing yet, while a malformed or ambiguous spec is
// an error.
Result<std::optional<std::string>> Git2Repository::read_ref(const std::string& path, const std::string& spec) const {
    auto repository = QVT_TRY(reading(path));
    git_object* raw = nullptr;
    const int code = git_revparse_single(&raw, repository.get(), spec.c_str());
    ObjectPtr object(raw);
    // HEAD on a branch without commits answers "unborn" and not "not found"; both mean there is no
    // object to name.
    if (is_not_found(code) || code == GIT_EUNBORNBRANCH) {
        return std::optional<std::string>();
    }
    if (code < 0) {
        return std::unexpected(revision_error(code, spec));
    }
    // The object is not peeled, so an annotated tag gives the tag object's own id, unlike
    // `resolve_commit_oid`.
    return std::optional<std::string>(oid_hex(*git_object_id(object.get())));
}

// The target must be a full object id, not a revision. The Git arguments matter only to `git_way`,
// whose result the check receives.
Result<void> Git2Repository::refuse_case_only_renames(const std::string& path, const std::string& target,
                                                      const std::vector<std::string>& git_arguments) const {
    auto repository = QVT_TRY(open_repo(path));
    const git_oid target_oid = QVT_TRY(parse_oid(target));
    return require_no_case_only_renames(repository.get(), target_oid, file_system_.get(),
                                        git_way(repository.get(), git_arguments));
}

Result<std::vector<CaseOnlyRename>> Git2Repository::case_only_renames(const std::string& path,
                                                                     const std::string& target) const {
    auto repository = QVT_TRY(open_repo(path));
    const git_oid target_oid = QVT_TRY(parse_oid(target));
    git_object* raw = nullptr;
    // Any object type passes the lookup, so the target need not be a commit.
    if (git_object_lookup(&raw, repository.get(), &target_oid, GIT_OBJECT_ANY) < 0) {
        return std::unexpected(git_error());
    }
    const ObjectPtr object(raw);
    // The qualifier is needed: inside this member the plain name would find the member itself and
    // not the free function.
    return git::case_only_renames(repository.get(), object.get(), file_system_.get());
}

Result<bool> Git2Repository::is_ancestor(const std::string& path, const std::string& ancestor,
                                         const std::string& descendant) const {
    auto repository = QVT_TRY(reading(path));
    const git_oid ancestor_oid = QVT_TRY(parse_oid(ancestor));
    const git_oid descendant_oid = QVT_TRY(parse_oid(descendant));
    // The list of cut commits is read from the common directory, because linked work trees share
    // one history.
    const std::vector<std::string> cut = QVT_TRY(shallow_commits_in(git_repository_commondir(repository.get())));
    if (!cut.empty()) {
        // In a shallow repository parents beyond the cut are absent, so the walk is handed the cut
        // commits and libgit2's own graph query is not used.
        return descends_within_cut(repository.get(), descendant_oid, ancestor_oid, cut);
    }
    // libgit2 takes the descendant first, the reverse of this method's parameters. It does not
    // count a commit as its own descendant, so equal ids answer false on this path.
    const int answer = git_graph_descendant_of(repository.get(), &descendant_oid, &ancestor_oid);
    if (answer < 0) {
        return std::unexpected(git_error());
    }
    return answer == 1;
}

// Unrelated histories have no merge base, which is an absent value here and not a failure. Where
// several best bases exist, libgit2 gives one of them.
Result<std::optional<std::string>> Git2Repository::merge_base(const std::string& path, const std::string& a,
                                                              const std::string& b) const {
    auto repository = QVT_TRY(reading(path));
    const git_oid a_oid = QVT_TRY(parse_oid(a));
    const git_oid b_oid = QVT_TRY(parse_oid(b));
    git_oid base;
    const int code = git_merge_base(&base, repository.get(), &a_oid, &b_oid);
    if (is_not_found(code)) {
        return std::optional<std::string>();
    }
    if (code < 0) {
        return std::unexpected(git_error());
    }
    return std::optional<std::string>(oid_hex(base));
}

// Compares the two end trees only, so a path changed and then restored between the commits does
// not appear. The result is sorted and free of duplicates.
Result<std::vector<std::string>> Git2Repository::changed_paths_between(const std::string& path, const std::string& from,
                                                                       const std::string& to) const {
    auto repository = QVT_TRY(reading(path));
    const git_oid from_oid = QVT_TRY(parse_oid(from));
    auto from_commit = QVT_TRY(lookup_commit(repository.get(), from_oid));
    const git_oid to_oid = QVT_TRY(parse_oid(to));
    auto to_commit = QVT_TRY(lookup_commit(repository.get(), to_oid));
    git_tree* from_raw = nullptr;
    if (git_commit_tree(&from_raw, from_commit.get()) < 0) {
        return std::unexpected(git_error());
    }
    TreePtr from_tree(from_raw);
    git_tree* to_raw = nullptr;
    if (git_commit_tree(&to_raw, to_commit.get()) < 0) {
        return std::unexpected(git_error());
    }
    TreePtr to_tree(to_raw);
    git_diff* diff_raw = nullptr;
    // No rename detection is run on the diff, so a moved file comes as one deletion and one
    // addition and both of its paths are listed.
    if (git_diff_tree_to_tree(&diff_raw, repository.get(), from_tree.get(), to_tree.get(), nullptr) < 0) {
        return std::unexpected(git_error());
    }
    DiffPtr diff(diff_raw);
    std::vector<std::string> paths;
    const std::size_t count = git_diff_num_deltas(diff.get());
    for (std::size_t position = 0; position < count; ++position) {
        const git_diff_delta* delta = git_diff_get_delta(diff.get(), position);
        if (delta == nullptr) {
            continue;
        }
        // Both sides are taken. A file modified in place as `a.c` is therefore pushed twice, and
        // the sort and erase below leave it once.
        if (delta->old_file.path != nullptr) {
            paths.push_back(base::lossy_utf8(delta->old_file.path));
        }
        if (delta->new_file.path != nullptr) {
            paths.push_back(base::lossy_utf8(delta->new_file.path));
        }
    }
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    return paths;
}

}  // namespace qvt::git
