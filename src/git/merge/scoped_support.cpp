// The checks of scoped commits of the root's managed files. Each accepts or refuses; none of them
// writes a ref, the index or the work tree.

#include "git/merge/scoped_support.hpp"

#include <algorithm>
#include <cstring>

#include "base/hex.hpp"
#include "base/sha256.hpp"
#include "base/utf8.hpp"
#include "git/merge/merge_support.hpp"
#include "git/repository_support.hpp"

namespace qvt::git::merge {

using model::ErrorCode;
using model::fail;

namespace {

// The regular, non-executable file mode, the one that scoped commits give each candidate.
constexpr std::uint32_t scoped_blob_mode = 0100644;

// Plain names only: not empty, not "." or "..", no "/" or NUL, valid UTF-8.
bool scoped_plain_name(std::string_view name) {
    // A slash is not tested here, because the caller has already split the path at each one.
    return !name.empty() && name != "." && name != ".." && name.find('\0') == std::string_view::npos &&
           base::valid_utf8(name);
}

// Accepts only a file strictly below qvt.conf. "qvt.conf/markers/m.yaml" splits into three names
// and passes; "qvt.conf" alone has one and fails. A component named ".git" is refused at any
// depth.
bool scoped_candidate_path_is_normal(const std::string& path) {
    if (path.empty() || path.front() == '/') {
        return false;
    }
    std::vector<std::string_view> components;
    std::string_view rest = path;
    while (true) {
        const std::size_t slash = rest.find('/');
        // Without a further slash the length is npos and substr takes the whole rest, so the last
        // name is stored before the loop ends. For "qvt.conf/" that last name is empty, which
        // makes the path fail below.
        components.push_back(rest.substr(0, slash));
        if (slash == std::string_view::npos) {
            break;
        }
        rest = rest.substr(slash + 1);
    }
    if (components.size() < 2 || components.front() != "qvt.conf") {
        return false;
    }
    // An empty component is a doubled or trailing "/": the path would not equal its names
    // joined with "/".
    return std::all_of(components.begin(), components.end(),
                       [](std::string_view name) { return scoped_plain_name(name) && name != ".git"; });
}

bool scoped_path_bytes_less(const GitCandidateFile* a, const GitCandidateFile* b) {
    // std::string compares as unsigned bytes through char_traits<char>::compare (memcmp).
    return a->path < b->path;
}

// Prefers the new side and falls back to the old one. With neither, the empty result matches no
// candidate and the change is refused.
std::string scoped_delta_path(const git_diff_delta& delta) {
    const char* path = delta.new_file.path != nullptr ? delta.new_file.path : delta.old_file.path;
    return path == nullptr ? std::string() : std::string(path);
}

}  // namespace

// Returns a bare error, not a result, so callers wrap it in std::unexpected, whereas fail can be
// returned directly.
model::ModelError recovery_drift(std::string text) { return model::ModelError(ErrorCode::MergeDrift, std::move(text)); }

// Hashes the file's bytes alone. This is not a Git object id, which also covers a header: for
// "abc" Git hashes "blob 3", a NUL and then "abc".
Result<std::string> candidate_sha256(std::string_view bytes) {
    const auto digest = base::sha256(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    if (!digest) {
        return fail(ErrorCode::InternalError, "SHA-256 could not be computed");
    }
    return base::hex_lower(*digest);
}

// The result holds pointers into the caller's vector, which must stay alive and unchanged for as
// long as they are used.
Result<CandidateRefs> validate_scoped_candidates(const std::vector<GitCandidateFile>& candidates,
                                                 const std::string& message) {
    if (candidates.empty()) {
        return fail(ErrorCode::InvalidRequest, "scoped root commit requires at least one candidate file");
    }
    // The message later goes to libgit2 as a C string, which ends at the first NUL, so the text
    // after it would be lost from the commit.
    if (message.find('\0') != std::string::npos) {
        return fail(ErrorCode::InvalidRequest, "scoped root commit message contains a NUL byte");
    }
    CandidateRefs ordered;
    for (const GitCandidateFile& candidate : candidates) {
        if (!scoped_candidate_path_is_normal(candidate.path)) {
            return fail(ErrorCode::InvalidRequest, "candidate path '" + candidate.path +
                                                       "' must be a normalized repository-relative file below qvt.conf/");
        }
        // Two candidates with one path cannot both hold: the second would replace the first in the
        // index, and the byte check of the first would then fail.
        const bool repeated = std::any_of(ordered.begin(), ordered.end(),
                                          [&](const GitCandidateFile* seen) { return seen->path == candidate.path; });
        if (repeated) {
            return fail(ErrorCode::InvalidRequest, "duplicate scoped root candidate path '" + candidate.path + "'");
        }
        ordered.push_back(&candidate);
    }
    std::stable_sort(ordered.begin(), ordered.end(), scoped_path_bytes_less);
    return ordered;
}

// Reads HEAD itself without resolving it, so the name is found even when the branch has no commit
// yet. A detached HEAD holds an id instead of a name and is refused.
Result<std::string> scoped_attached_head_ref(git_repository* repository) {
    git_reference* raw = nullptr;
    if (git_reference_lookup(&raw, repository, "HEAD") < 0) {
        return std::unexpected(git_error());
    }
    ReferencePtr head(raw);
    constexpr std::string_view prefix = "refs/heads/";
    const char* target = git_reference_type(head.get()) == GIT_REFERENCE_SYMBOLIC
                             ? git_reference_symbolic_target(head.get())
                             : nullptr;
    const std::string_view name = target == nullptr ? std::string_view() : std::string_view(target);
    // The size test refuses the 11 characters of the prefix on their own, with no branch name
    // after them.
    if (name.size() <= prefix.size() || !name.starts_with(prefix)) {
        return std::unexpected(recovery_drift("scoped root commit requires an attached local branch"));
    }
    // The view points into memory owned by the reference, which is freed on return, hence the
    // copy.
    return std::string(name);
}

// Passes in two cases: a branch that does not exist when none is expected, or a tip equal to the
// expected commit. The other combinations are drift, and a lookup that fails for another reason
// keeps its Git error.
Result<void> validate_scoped_expected_head(git_repository* repository, const std::string& reference,
                                           const std::optional<git_oid>& expected) {
    git_reference* raw = nullptr;
    const int code = git_reference_lookup(&raw, repository, reference.c_str());
    if (code < 0 && !is_not_found(code)) {
        return std::unexpected(git_error());
    }
    // Only not-found is left at this point, and that means the branch is unborn.
    if (code < 0) {
        if (expected) {
            return std::unexpected(recovery_drift("workspace root was expected at " + oid_hex(*expected) +
                                                  ", but its attached branch is unborn"));
        }
        return {};
    }
    ReferencePtr found(raw);
    git_object* peeled_raw = nullptr;
    if (git_reference_peel(&peeled_raw, found.get(), GIT_OBJECT_COMMIT) < 0) {
        return std::unexpected(git_error());
    }
    ObjectPtr peeled(peeled_raw);
    // Copied by value, because the returned pointer lives only as long as the peeled object.
    const git_oid observed = *git_object_id(peeled.get());
    if (!expected) {
        return std::unexpected(
            recovery_drift("workspace root was expected to be unborn, observed " + oid_hex(observed)));
    }
    if (git_oid_equal(&observed, &*expected) == 0) {
        return std::unexpected(recovery_drift("workspace root changed before scoped commit; expected " +
                                              oid_hex(*expected) + ", observed " + oid_hex(observed)));
    }
    return {};
}

// Looks at the candidates alone, so further files in the tree go unnoticed here;
// verify_scoped_candidate_tree covers those through a diff.
Result<void> verify_scoped_candidate_blobs(git_repository* repository, git_tree* tree,
                                           std::span<const GitCandidateFile* const> candidates) {
    for (const GitCandidateFile* candidate : candidates) {
        git_tree_entry* raw = nullptr;
        if (git_tree_entry_bypath(&raw, tree, candidate->path.c_str()) < 0) {
            return std::unexpected(git_error());
        }
        TreeEntryPtr entry(raw);
        const auto inexact = [&] {
            return fail(ErrorCode::GitCommandFailed,
                        "candidate tree does not contain exact file '" + candidate->path + "'");
        };
        if (git_tree_entry_type(entry.get()) != GIT_OBJECT_BLOB ||
            static_cast<std::uint32_t>(git_tree_entry_filemode(entry.get())) != scoped_blob_mode) {
            return inexact();
        }
        // Compares content read back from the object database, so a match proves that the stored
        // blob can be read and is exact.
        if (QVT_TRY(held_blob(repository, *git_tree_entry_id(entry.get()))).bytes != candidate->bytes) {
            return inexact();
        }
    }
    return {};
}

// Works in two halves: the candidates must be present and exact, and each changed path must be a
// candidate. A candidate that equals the parent's file gives no delta and is still accepted.
Result<void> verify_scoped_candidate_tree(git_repository* repository, git_tree* base, git_tree* tree,
                                          std::span<const GitCandidateFile* const> candidates) {
    QVT_TRY(verify_scoped_candidate_blobs(repository, tree, candidates));
    git_diff* raw = nullptr;
    // A null base counts as an empty tree, so on an unborn branch each file shows up as added. No
    // rename detection is run, so a moved file appears as a deletion and an addition, and both
    // paths are checked.
    if (git_diff_tree_to_tree(&raw, repository, base, tree, nullptr) < 0) {
        return std::unexpected(git_error());
    }
    DiffPtr diff(raw);
    const std::size_t count = git_diff_num_deltas(diff.get());
    for (std::size_t i = 0; i < count; ++i) {
        const std::string path = scoped_delta_path(*git_diff_get_delta(diff.get(), i));
        const bool candidate = base::valid_utf8(path) &&
                               std::any_of(candidates.begin(), candidates.end(),
                                           [&](const GitCandidateFile* c) { return c->path == path; });
        if (!candidate) {
            return fail(ErrorCode::GitCommandFailed, "scoped candidate tree changes a path outside the supplied QVT files");
        }
    }
    return {};
}

// Reads the new commit back from the database and compares it with what was asked for. It is the
// only check here that covers author and committer.
Result<void> verify_scoped_commit_object(git_repository* repository, const git_oid& commit,
                                         const std::optional<git_oid>& parent, const git_oid& tree,
                                         const std::string& message, const git_signature& author,
                                         const git_signature& committer) {
    auto stored = QVT_TRY(lookup_commit(repository, commit));
    const unsigned parents = git_commit_parentcount(stored.get());
    // The parent is fetched only once the count is known to be 1, since libgit2 returns null for a
    // parent that does not exist.
    const bool parents_match = parent ? parents == 1 && git_oid_equal(git_commit_parent_id(stored.get(), 0), &*parent) != 0
                                      : parents == 0;
    const char* raw_message = git_commit_message_raw(stored.get());
    // The null test must stay ahead of the string_view, which cannot be built from a null pointer.
    const bool matches = parents_match && git_oid_equal(git_commit_tree_id(stored.get()), &tree) != 0 &&
                         raw_message != nullptr && std::string_view(raw_message) == message &&
                         same_signature(*git_commit_author(stored.get()), author) &&
                         same_signature(*git_commit_committer(stored.get()), committer);
    if (!matches) {
        return fail(ErrorCode::GitCommandFailed, "scoped root commit does not match its checked specification");
    }
    return {};
}

// Starts again from HEAD and follows it to branch, commit, tree and blobs, so the check rests on
// what was stored and not on values kept in memory.
Result<void> verify_scoped_commit_publication(git_repository* repository, const std::string& reference,
                                              const git_oid& commit, const git_oid& tree,
                                              std::span<const GitCandidateFile* const> candidates) {
    const std::string attached = QVT_TRY(scoped_attached_head_ref(repository));
    const auto unpublished = [] { return fail(ErrorCode::GitCommandFailed, "scoped root commit ref publication did not persist"); };
    if (attached != reference) {
        return unpublished();
    }
    git_oid tip;
    // A tip that cannot be read and a tip that differs give the same error; a branch moved by
    // someone else right after the locks were released ends up here too.
    if (git_reference_name_to_id(&tip, repository, reference.c_str()) < 0 || git_oid_equal(&tip, &commit) == 0) {
        return unpublished();
    }
    auto published = QVT_TRY(lookup_commit(repository, commit));
    git_tree* tree_raw = nullptr;
    // The id is compared first, so the tree is loaded only when it is the expected one.
    if (git_oid_equal(git_commit_tree_id(published.get()), &tree) == 0 ||
        git_commit_tree(&tree_raw, published.get()) < 0) {
        return fail(ErrorCode::GitCommandFailed, "published scoped root commit tree changed");
    }
    TreePtr published_tree(tree_raw);
    if (!verify_scoped_candidate_blobs(repository, published_tree.get(), candidates)) {
        return fail(ErrorCode::GitCommandFailed, "published scoped root commit tree changed");
    }
    return {};
}

// The locks last until the returned transaction is committed or destroyed, so the caller must keep
// it for the whole checked section and let it go before the repository. If a later reference
// cannot be locked, leaving the function frees the transaction and with it the locks already
// taken.
Result<Libgit2Ptr<git_transaction, git_transaction_free>> lock_references(
    git_repository* repository, std::initializer_list<const std::string*> references) {
    git_transaction* raw = nullptr;
    if (git_transaction_new(&raw, repository) < 0) {
        return std::unexpected(git_error());
    }
    Libgit2Ptr<git_transaction, git_transaction_free> transaction(raw);
    for (const std::string* reference : references) {
        if (git_transaction_lock_ref(transaction.get(), reference->c_str()) < 0) {
            return std::unexpected(git_error());
        }
    }
    return transaction;
}

}  // namespace qvt::git::merge
