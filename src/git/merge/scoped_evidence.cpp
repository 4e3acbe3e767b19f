// Scoped evidence commits of the workspace root's managed files: a commit built in the object
// database from the parent's tree and the candidates' exact bytes, published by moving the
// attached branch inside a locked reference transaction. The index and the work tree are never
// read or written, so a user's unrelated staged or unstaged work is neither included nor
// disturbed.

#include <algorithm>
#include <array>
#include <optional>

#include "git/git2_repository.hpp"
#include "git/merge/merge_support.hpp"
#include "git/merge/scoped_support.hpp"
#include "git/repository_support.hpp"

namespace qvt::git {

using model::ErrorCode;
using model::fail;

namespace {

// A missing time is an error and is not replaced by the current clock, so the signatures carry a
// time that the caller chose.
Result<std::int64_t> signing_time(const GitScopedCommitInputs& inputs) {
    if (!inputs.signed_at_ms) {
        return fail(ErrorCode::InternalError, "a scoped commit or its rollback was asked for without a signing time");
    }
    return *inputs.signed_at_ms;
}

// Complete list of paths a bootstrap commit accepts, matched by exact text. The array length has
// to follow the list: with fewer than six names the remaining slots would be empty views, and an
// empty path would then count as known.
constexpr std::array<std::string_view, 6> scoped_bootstrap_paths = {
    "AGENTS.md",           "AGENTS_QVT.md",          "qvt.conf/qvt.yml",
    "qvt.conf/qvt.lock.yml", ".claude/settings.json", "qvt.conf/markers/conf-integrity.yml"};

// An absent id stands for an unborn branch and gives an empty optional, while a given id that
// cannot be resolved to a commit is an error. Callers depend on the two staying distinct.
Result<std::optional<git_oid>> scoped_parse_parent(git_repository* repository,
                                                   const std::optional<std::string>& expected_parent) {
    if (!expected_parent) {
        return std::optional<git_oid>();
    }
    return std::optional<git_oid>(QVT_TRY(parse_existing_commit(repository, *expected_parent)));
}

// Null for an unborn branch.
Result<TreePtr> scoped_parent_tree(git_repository* repository, const std::optional<git_oid>& parent) {
    if (!parent) {
        return TreePtr();
    }
    return merge::tree_of_commit(repository, *parent);
}

Result<TreePtr> scoped_lookup_tree(git_repository* repository, const git_oid& id) {
    git_tree* raw = nullptr;
    if (git_tree_lookup(&raw, repository, &id) < 0) {
        return std::unexpected(git_error());
    }
    return TreePtr(raw);
}

// Holds references and a raw pointer, so it must not outlive the arguments it was built from. Both
// callers create it inside the call itself.
struct ScopedCommitRequest {
    const GitScopedCommitInputs& start;
    const merge::CandidateRefs& candidates;
    const std::string& message;
    // False selects the bootstrap behaviour: the root must have no conflicts and no operation in
    // progress, and an unchanged tree yields no commit. True skips both rules.
    bool composition = true;
    const char* reflog_message = "";
};

// The common procedure; none when a bootstrap commit would not change the parent's tree.
Result<std::optional<GitScopedCommitResult>> commit_scoped_candidates(const std::string& path,
                                                                      const ScopedCommitRequest& request) {
    // Blobs, tree and commit are written first and the branch moves last, so a failure before the
    // transaction is committed leaves at most unreferenced objects behind.
    auto repository = QVT_TRY(open_repo(path));
    git_repository* repo = repository.get();
    if (!request.composition) {
        // The repository's own index is opened just to look for conflicts; the tree is built from
        // a separate index further down.
        auto index = QVT_TRY(repository_index_of(repo));
        if (git_repository_state(repo) != GIT_REPOSITORY_STATE_NONE || git_index_has_conflicts(index.get()) != 0) {
            return std::unexpected(
                merge::recovery_drift("scoped commit requires a resolved root outside a native Git operation"));
        }
    }
    const std::string reference = QVT_TRY(merge::scoped_attached_head_ref(repo));
    const std::optional<git_oid> parent = QVT_TRY(scoped_parse_parent(repo, request.start.expected_parent));
    // An early check that saves writing objects for a request that is already stale. It proves
    // nothing about later moments and is therefore repeated under the lock.
    QVT_TRY(merge::validate_scoped_expected_head(repo, reference, parent));

    git_index* index_raw = nullptr;
    // This index lives in memory and has no file behind it. It starts as a copy of the parent's
    // tree, which carries all other paths over unchanged; on an unborn branch it starts empty, so
    // the tree will hold the candidates alone.
    if (git_index_new(&index_raw) < 0) {
        return std::unexpected(git_error());
    }
    IndexPtr index(index_raw);
    auto parent_tree = QVT_TRY(scoped_parent_tree(repo, parent));
    if (parent_tree && git_index_read_tree(index.get(), parent_tree.get()) < 0) {
        return std::unexpected(git_error());
    }
    GitScopedCommitResult result;
    for (const GitCandidateFile* candidate : request.candidates) {
        // The entry's size field has 32 bits: 4294967295 bytes still fits, 4294967296 would be cut
        // to 0 by the cast below. The shift is done in 64 bits because a 32-bit 1 cannot be
        // shifted that far.
        if (candidate->bytes.size() >= (std::uint64_t{1} << 32)) {
            return fail(ErrorCode::InvalidRequest,
                        "candidate '" + candidate->path + "' is too large for a Git blob entry");
        }
        git_oid blob;
        if (git_blob_create_from_buffer(&blob, repo, candidate->bytes.data(), candidate->bytes.size()) < 0) {
            return std::unexpected(git_error());
        }
        git_index_entry entry{};
        entry.path = candidate->path.c_str();
        entry.id = blob;
        entry.mode = GIT_FILEMODE_BLOB;
        entry.file_size = static_cast<std::uint32_t>(candidate->bytes.size());
        // A path that the parent's tree already has is replaced; a new one is inserted.
        if (git_index_add(index.get(), &entry) < 0) {
            return std::unexpected(git_error());
        }
        result.hashes.push_back({candidate->path, QVT_TRY(merge::candidate_sha256(candidate->bytes))});
    }
    git_oid tree_id;
    // The repository is named explicitly because an in-memory index belongs to none.
    if (git_index_write_tree_to(&tree_id, index.get(), repo) < 0) {
        return std::unexpected(git_error());
    }
    auto tree = QVT_TRY(scoped_lookup_tree(repo, tree_id));
    // Reads the written tree back: each candidate must be there byte for byte, and nothing else
    // may differ from the parent.
    QVT_TRY(merge::verify_scoped_candidate_tree(repo, parent_tree.get(), tree.get(), request.candidates));
    // Git names trees by content, so equal ids mean that nothing changed. The test comes before
    // the locks, so a bootstrap without changes takes none. On an unborn branch there is no tree
    // to compare with and the commit goes ahead.
    if (!request.composition && parent_tree && git_oid_equal(git_tree_id(parent_tree.get()), &tree_id) != 0) {
        return std::optional<GitScopedCommitResult>();
    }

    const std::string head_name = "HEAD";
    // HEAD is locked along with the branch so that the root cannot be switched to another branch
    // while this one is moved. Both were read before the lock, so both are checked again now that
    // they are held.
    auto transaction = QVT_TRY(merge::lock_references(repo, {&head_name, &reference}));
    const auto attached = merge::scoped_attached_head_ref(repo);
    if (!attached || *attached != reference) {
        return std::unexpected(merge::recovery_drift("workspace root HEAD changed before scoped commit publication"));
    }
    // If the parent was A and another commit B landed before the lock was taken, this is where B
    // is noticed and refused instead of being dropped from the branch.
    QVT_TRY(merge::validate_scoped_expected_head(repo, reference, parent));
    const std::int64_t signed_at_ms = QVT_TRY(signing_time(request.start));
    auto signatures = QVT_TRY(merge::merge_signatures(repo, request.start.attribution, signed_at_ms));
    std::optional<CommitPtr> parent_commit;
    if (parent) {
        parent_commit = QVT_TRY(merge::lookup_commit(repo, *parent));
    }
    // On an unborn branch the single slot is null, but the count passed below is 0, so it is not
    // read.
    const git_commit* parents[] = {parent_commit ? parent_commit->get() : nullptr};
    git_oid commit_id;
    // The null reference name makes libgit2 write the commit object without touching a branch. The
    // move has to go through the transaction, which holds the branch's lock.
    if (git_commit_create(&commit_id, repo, nullptr, signatures.first.get(), signatures.second.get(), nullptr,
                          request.message.c_str(), tree.get(), parent ? 1 : 0, parents) < 0) {
        return std::unexpected(git_error());
    }
    // Comes before the move, so a commit that does not match what was asked for never becomes the
    // branch's tip.
    QVT_TRY(merge::verify_scoped_commit_object(repo, commit_id, parent, tree_id, request.message,
                                               *signatures.first, *signatures.second));
    // Setting the target only queues the change and the commit applies it. HEAD gets no new
    // target; it was locked merely to keep it still.
    if (git_transaction_set_target(transaction.get(), reference.c_str(), &commit_id, signatures.second.get(),
                                   request.reflog_message) < 0 ||
        git_transaction_commit(transaction.get()) < 0) {
        return std::unexpected(git_error());
    }
    // Releases any lock still held before the result is read back.
    transaction.reset();
    // The branch has already moved here, so an error from this check does not mean that nothing
    // was committed.
    QVT_TRY(merge::verify_scoped_commit_publication(repo, reference, commit_id, tree_id, request.candidates));
    result.commit = oid_hex(commit_id);
    result.tree = oid_hex(tree_id);
    return std::optional<GitScopedCommitResult>(std::move(result));
}

}  // namespace

Result<GitScopedCommitResult> Git2Repository::commit_qvt_paths_checked(const std::string& path,
                                                                       const GitScopedCommitInputs& inputs,
                                                                       const std::vector<GitCandidateFile>& candidates,
                                                                       const std::string& message) const {
    // The ordered list points into the caller's vector, which lives until the call ends.
    const merge::CandidateRefs ordered = QVT_TRY(merge::validate_scoped_candidates(candidates, message));
    auto made = QVT_TRY(commit_scoped_candidates(
        path, {inputs, ordered, message, true, "qvt merge composition"}));
    // With composition set, the common procedure has no path that returns none; this turns a break
    // of that rule into an error instead of reading an empty optional.
    if (!made) {
        return fail(ErrorCode::InternalError, "missing scoped commit");
    }
    return std::move(*made);
}

// Commits what is staged, not what lies in the work tree: the bytes come from the blobs of the
// index entries. An empty result means that the parent already has exactly this content.
Result<std::optional<GitScopedCommitResult>> Git2Repository::commit_bootstrap_paths_checked(
    const std::string& path, const GitScopedCommitInputs& inputs, const std::vector<std::string>& bootstrap_paths,
    const std::string& message) const {
    const auto refused = [] {
        return fail(ErrorCode::InvalidRequest, "bootstrap commit requires unique managed bootstrap paths");
    };
    // These checks stand here because validate_scoped_candidates would refuse paths outside
    // qvt.conf, such as "AGENTS.md".
    if (bootstrap_paths.empty() || message.find('\0') != std::string::npos) {
        return refused();
    }
    for (std::size_t i = 0; i < bootstrap_paths.size(); ++i) {
        const std::string& candidate = bootstrap_paths[i];
        const bool known = std::find(scoped_bootstrap_paths.begin(), scoped_bootstrap_paths.end(), candidate) !=
                           scoped_bootstrap_paths.end();
        // Only the paths before position i are searched. With "AGENTS.md" given twice, the second
        // one finds the first and is refused; at position 0 the range is empty and nothing can be
        // found.
        if (!known || std::find(bootstrap_paths.begin(), bootstrap_paths.begin() + static_cast<std::ptrdiff_t>(i),
                                candidate) != bootstrap_paths.begin() + static_cast<std::ptrdiff_t>(i)) {
            return refused();
        }
    }
    // Declared outside the block because the bytes are needed after the repository and index
    // opened within it are closed; the common procedure opens its own.
    std::vector<GitCandidateFile> files;
    {
        auto repository = QVT_TRY(open_repo(path));
        auto index = QVT_TRY(repository_index_of(repository.get()));
        if (git_repository_state(repository.get()) != GIT_REPOSITORY_STATE_NONE ||
            git_index_has_conflicts(index.get()) != 0) {
            return std::unexpected(
                merge::recovery_drift("bootstrap commit requires a resolved index and no native Git operation"));
        }
        for (const std::string& candidate : bootstrap_paths) {
            // Asks for stage 0, the resolved entry. The pointer belongs to the index and must not
            // be used once that is gone.
            const git_index_entry* entry = git_index_get_bypath(index.get(), candidate.c_str(), 0);
            if (entry == nullptr) {
                return std::unexpected(merge::recovery_drift("bootstrap path is not staged: " + candidate));
            }
            // Assume-valid sits in the flags; skip-worktree and intent-to-add sit in the extended
            // ones. An intent-to-add entry, for example, records a path whose content has not been
            // staged.
            if (entry->mode != GIT_FILEMODE_BLOB || (entry->flags & GIT_INDEX_ENTRY_VALID) != 0 ||
                entry->flags_extended != 0) {
                return std::unexpected(
                    merge::recovery_drift("bootstrap path is not an ordinary unsuppressed file: " + candidate));
            }
            files.push_back({candidate, QVT_TRY(blob_bytes(repository.get(), entry->id))});
        }
    }
    merge::CandidateRefs ordered;
    // Pointers are taken only now that the vector is complete, since growing it could move its
    // elements and leave earlier pointers dangling.
    for (const GitCandidateFile& file : files) {
        ordered.push_back(&file);
    }
    // Gives the same path order as validate_scoped_candidates, so the reported hashes do not
    // depend on the order of the request.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const GitCandidateFile* a, const GitCandidateFile* b) { return a->path < b->path; });
    return commit_scoped_candidates(
        path, {inputs, ordered, message, false, "qvt init --update --commit"});
}

// Reads only, and rebuilds the result of an earlier commit from its stored object. Parent,
// message, tree and branch tip must match; attribution and signing time are not compared.
Result<GitScopedCommitResult> Git2Repository::verify_qvt_paths_commit(const std::string& path,
                                                                      const GitScopedCommitInputs& inputs,
                                                                      const std::string& commit,
                                                                      const std::vector<GitCandidateFile>& candidates,
                                                                      const std::string& message) const {
    const merge::CandidateRefs ordered = QVT_TRY(merge::validate_scoped_candidates(candidates, message));
    auto repository = QVT_TRY(open_repo(path));
    git_repository* repo = repository.get();
    const git_oid commit_id = QVT_TRY(parse_existing_commit(repo, commit));
    const std::optional<git_oid> parent = QVT_TRY(scoped_parse_parent(repo, inputs.expected_parent));
    auto stored = QVT_TRY(merge::lookup_commit(repo, commit_id));
    const unsigned parents = git_commit_parentcount(stored.get());
    // With an expected parent there must be exactly one, so a merge commit is refused even if its
    // first parent fits.
    const bool parents_match = parent ? parents == 1 && git_oid_equal(git_commit_parent_id(stored.get(), 0), &*parent) != 0
                                      : parents == 0;
    // The raw form is used because git_commit_message strips leading newlines, which would spoil
    // an exact comparison.
    const char* raw_message = git_commit_message_raw(stored.get());
    if (!parents_match || raw_message == nullptr || std::string_view(raw_message) != message) {
        return std::unexpected(merge::recovery_drift("root HEAD is not the recorded merge composition commit"));
    }
    auto parent_tree = QVT_TRY(scoped_parent_tree(repo, parent));
    auto tree = QVT_TRY(merge::tree_of_commit(repo, commit_id));
    // Any failure, a read error included, is reported as drift, and the more detailed error is
    // dropped.
    if (!merge::verify_scoped_candidate_tree(repo, parent_tree.get(), tree.get(), ordered)) {
        return std::unexpected(merge::recovery_drift("root composition candidate tree changed"));
    }
    const std::string reference = QVT_TRY(merge::scoped_attached_head_ref(repo));
    // The commit must still be the tip; once another commit sits on top of it, verification fails.
    QVT_TRY(merge::validate_scoped_expected_head(repo, reference, commit_id));
    GitScopedCommitResult result{commit, oid_hex(*git_tree_id(tree.get())), {}};
    for (const GitCandidateFile* candidate : ordered) {
        result.hashes.push_back({candidate->path, QVT_TRY(merge::candidate_sha256(candidate->bytes))});
    }
    return result;
}

Result<void> Git2Repository::rollback_qvt_paths_commit_checked(const std::string& path,
                                                               const GitScopedCommitInputs& inputs,
                                                               const std::string& branch, const std::string& commit,
                                                               const std::vector<GitCandidateFile>& candidates,
                                                               const std::string& message) const {
    // Refuses a wrong or outdated commit before any lock is taken. The same call is made again
    // under the lock, and that one decides.
    QVT_TRY(verify_qvt_paths_commit(path, inputs, commit, candidates, message));
    {
        // The block ends before HEAD is read back, so that the transaction's locks and this
        // repository handle are gone by then.
        auto repository = QVT_TRY(open_repo(path));
        git_repository* repo = repository.get();
        const git_oid commit_id = QVT_TRY(parse_existing_commit(repo, commit));
        const std::optional<git_oid> parent = QVT_TRY(scoped_parse_parent(repo, inputs.expected_parent));
        const std::string reference = "refs/heads/" + branch;
        const auto attached = merge::scoped_attached_head_ref(repo);
        // Verification accepts whichever branch is attached, so the caller's branch is matched
        // here by name.
        if (!attached || *attached != reference) {
            return std::unexpected(merge::recovery_drift("scoped evidence rollback requires the attached target branch"));
        }
        const std::string head_name = "HEAD";
        auto transaction = QVT_TRY(merge::lock_references(repo, {&head_name, &reference}));
        const auto still_attached = merge::scoped_attached_head_ref(repo);
        if (!still_attached || *still_attached != reference) {
            return std::unexpected(merge::recovery_drift("workspace root HEAD changed before scoped evidence rollback"));
        }
        QVT_TRY(merge::validate_scoped_expected_head(repo, reference, commit_id));
        QVT_TRY(verify_qvt_paths_commit(path, inputs, commit, candidates, message));
        // The branch's log entry is signed at the caller's time, not at libgit2's present.
        const std::int64_t signed_at_ms = QVT_TRY(signing_time(inputs));
        const SignaturePtr signature = QVT_TRY(merge_signature_at(repo, signed_at_ms));
        // With a parent the branch goes back to it. Without one the branch is removed, and HEAD,
        // which still names it, is unborn again as it was before the commit.
        const int moved = parent ? git_transaction_set_target(transaction.get(), reference.c_str(), &*parent,
                                                              signature.get(),
                                                              "qvt checked composition evidence rollback")
                                 : git_transaction_remove(transaction.get(), reference.c_str());
        if (moved < 0 || git_transaction_commit(transaction.get()) < 0) {
            return std::unexpected(git_error());
        }
    }
    const GitHeadState after = QVT_TRY(head(path));
    // The commit is compared as an optional: after removing a first commit both sides must be
    // empty.
    const bool restored = !after.detached && after.branch == branch && after.commit == inputs.expected_parent;
    if (!restored) {
        return fail(ErrorCode::GitCommandFailed,
                    "checked composition evidence rollback did not restore the expected root HEAD");
    }
    return {};
}

}  // namespace qvt::git
