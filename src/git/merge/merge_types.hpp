#pragma once

// Values that the backend hands between its callers and the merge execution, preservation and
// diff layers. The merge execution values carry their fields; the preservation and evidence
// values stay opaque until that layer lands, and the operations that take or answer them refuse
// with `UnsupportedOperation`.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "git/diff_types.hpp"
#include "git/types.hpp"
#include "model/attribution.hpp"

namespace qvt::git {

// Merge execution.

// A Git signature frozen when a commit is prepared, so that executing it later (possibly in
// another process) writes exactly the same author and committer. The sign character is not
// kept: it follows from the offset.
struct GitPreparedSignature {
    std::string name;
    std::string email;
    std::int64_t time_seconds = 0;
    std::int32_t timezone_offset_minutes = 0;

    friend bool operator==(const GitPreparedSignature&, const GitPreparedSignature&) = default;
};

// A commit fixed in advance: its tree (lowercase hex) and both signatures, times included.
struct GitPreparedCommit {
    std::string tree_oid;
    GitPreparedSignature author;
    GitPreparedSignature committer;

    friend bool operator==(const GitPreparedCommit&, const GitPreparedCommit&) = default;
};

// How a source commit relates to a target commit.
enum class GitMergeClass : std::uint8_t {
    // The target equals the source or already contains it.
    UpToDate = 0,
    // The source contains the target.
    FastForward = 1,
    // Neither contains the other; they share a merge base.
    TrueMerge = 2,
};

enum class GitPreparedMergeKind : std::uint8_t {
    UpToDate = 0,
    FastForward = 1,
    // A true merge whose conflicts the generated root-metadata reconciliation cannot settle.
    Conflict = 2,
    // One merge commit, target first and source second, with a frozen tree and signatures.
    Commit = 3,
};

// The frozen result of merging a source into a branch. It does not carry the repository, the
// branch, the two commits or the message: its keeper passes those again to validation and
// execution.
struct GitPreparedMerge {
    GitPreparedMergeKind kind = GitPreparedMergeKind::UpToDate;
    // Present exactly for `Commit`.
    std::optional<GitPreparedCommit> commit;

    [[nodiscard]] static GitPreparedMerge up_to_date() { return {GitPreparedMergeKind::UpToDate, std::nullopt}; }
    [[nodiscard]] static GitPreparedMerge fast_forward() { return {GitPreparedMergeKind::FastForward, std::nullopt}; }
    [[nodiscard]] static GitPreparedMerge conflict() { return {GitPreparedMergeKind::Conflict, std::nullopt}; }
    [[nodiscard]] static GitPreparedMerge merge_commit(GitPreparedCommit prepared) {
        return {GitPreparedMergeKind::Commit, std::move(prepared)};
    }

    friend bool operator==(const GitPreparedMerge& a, const GitPreparedMerge& b) {
        return a.kind == b.kind && (a.kind != GitPreparedMergeKind::Commit || a.commit == b.commit);
    }
};

// A branch head classified against a source revision.
struct GitMergeAnalysis {
    std::string branch;
    // Where refs/heads/<branch> points (lowercase hex).
    std::string target;
    // The commit the source revision resolves to.
    std::string source;
    bool true_merge = false;
    // Always the negation of `true_merge`.
    bool no_merge_commit_needed = true;
    GitMergeClass merge_class = GitMergeClass::UpToDate;

    friend bool operator==(const GitMergeAnalysis&, const GitMergeAnalysis&) = default;
};

// The prediction of an in-memory merge: absent when it would be clean, otherwise the conflicted
// paths (byte order, distinct, never empty).
struct GitMergeSimulation {
    std::optional<std::vector<std::string>> conflicts;

    friend bool operator==(const GitMergeSimulation&, const GitMergeSimulation&) = default;
};

// A native merge in progress: the commit MERGE_HEAD names and the conflicted index paths.
struct GitNativeMergeState {
    std::string merge_head;
    std::vector<std::string> conflict_paths;

    friend bool operator==(const GitNativeMergeState&, const GitNativeMergeState&) = default;
};

// One conflicted work-tree file as the merge left it: its repository-relative path and the
// SHA-256 (64 lowercase hex digits) of its bytes, conflict markers included.
struct GitConflictFileSnapshot {
    std::string path;
    std::string sha256;

    friend bool operator==(const GitConflictFileSnapshot&, const GitConflictFileSnapshot&) = default;
};

// Every conflicted file of a stopped merge, in byte order of the paths.
struct GitMergeConflictSnapshot {
    std::vector<GitConflictFileSnapshot> files;

    friend bool operator==(const GitMergeConflictSnapshot&, const GitMergeConflictSnapshot&) = default;
};

// A member as an integration's own check found it right after its change landed, from one read:
// HEAD, the native operation state and the status; for a merge stopped in conflict, also the
// snapshot of its conflicted files as it wrote them, the work tree found holding nothing else
// but the sides it set aside.
struct GitSettledRead {
    GitHeadState head;
    GitRepositoryState state = GitRepositoryState::None;
    GitStatus status;
    std::optional<GitMergeConflictSnapshot> conflict{};

    friend bool operator==(const GitSettledRead&, const GitSettledRead&) = default;
};

// The outcome of one integration: conflicted paths (byte order, distinct) and no head when it
// stopped with conflicts; otherwise no conflicts and the commit the branch points at. `settled` is
// what the integration's check after its change read, where it ran one.
struct GitIntegrateResult {
    std::vector<std::string> conflicts;
    std::optional<std::string> head;
    std::optional<GitSettledRead> settled{};

    friend bool operator==(const GitIntegrateResult&, const GitIntegrateResult&) = default;
};

// Prepare and execute in one call.
struct GitMergeUpstreamInputs {
    std::string branch;
    std::string target;
    std::string source;
    std::string message;
    std::optional<model::OperationAttribution> attribution;
    // As for a prepared merge.
    std::int64_t signed_at_ms;
};

// `target` is where the branch must point now ("ours"), `source` the commit merged in
// ("theirs"); both full ids. The attribution, when present, signs a merge commit.
struct GitPrepareMergeInputs {
    std::string branch;
    std::string target;
    std::string source;
    std::optional<model::OperationAttribution> attribution;
    // The time of the signatures the attribution does not time itself and of the ref-log entries,
    // from the caller's clock (milliseconds since the epoch).
    std::int64_t signed_at_ms;
    // The caller's own read of the repository found index and worktree clean an instant before:
    // the preparation takes that finding instead of reading the status again. Nothing is run on
    // what it prepares before the execution has checked the status afresh.
    bool found_clean = false;
};

// The same branch and commits the merge was prepared with, and what the preparation froze.
struct GitExecutePreparedMergeInputs {
    std::string branch;
    std::string target;
    std::string source;
    GitPreparedMerge prepared;
    // The time a fast-forward's ref-log entry is signed at, from the caller's clock (milliseconds
    // since the epoch); a merge commit's move is logged at its frozen committer's time.
    std::int64_t signed_at_ms;
    // The caller's check of this same step read index and worktree clean an instant before and
    // nothing was done to the checkout since: the execution takes that finding instead of a second
    // status pass. Everything else it checks again, and its checkout still refuses to write over a
    // file changed meanwhile.
    bool found_clean = false;
};

// A stopped native merge as its keeper recorded it: the branch's commit when the merge began
// ("ours") and the commit MERGE_HEAD names ("theirs"); full lowercase ids.
struct GitMergeRecoveryInputs {
    std::string expected_head;
    std::string expected_merge_head;
};

// The same for a resolution commit, with the branch HEAD must be attached to and the
// attribution that signs the commit (without one, the repository's identity or "qvt").
struct GitMergeResolutionInputs {
    std::string branch;
    std::string expected_head;
    std::string expected_merge_head;
    std::optional<model::OperationAttribution> attribution;
    // As for a prepared merge. None only for a validation, which signs nothing: preparing a
    // resolution without a time is refused.
    std::optional<std::int64_t> signed_at_ms;
};

// The second half of a checked integration that a crash cut short. `MoveBranch`: the index and
// worktree are already exactly `to_commit`'s tree, no operation in progress, while `branch` still
// points at `from_commit`: the branch is moved. `ClearMergeState`: `branch` is already at the
// resolution commit `to_commit` (equal to `from_commit`) with its tree checked out, but the native
// merge's state files were left: they are removed. `ClearAbortedMergeState`: an abort's checkout
// put `branch`'s commit `to_commit` (equal to `from_commit`) back in the index and worktree, no
// conflict left, but the native merge's state files, MERGE_HEAD naming `merge_head` alone, were
// left: they are removed.
struct GitHalfStepFinish {
    // `WriteIndexMoveBranch`: a move whose checkout wrote every file of `to_commit` and whose index
    // write was refused, the index still exactly `from_commit`'s tree: the index is written, then
    // the branch moved.
    // `WriteIndexClearAbortedMergeState`: an abort whose checkout wrote every file of `to_commit`
    // over the merge's conflict index, which it could not write: the index is written, then the
    // merge's state removed.
    enum class Kind : std::uint8_t {
        MoveBranch = 0,
        ClearMergeState = 1,
        ClearAbortedMergeState = 2,
        WriteIndexMoveBranch = 3,
        WriteIndexClearAbortedMergeState = 4,
        // A conflicting merge stopped while it wrote its conflicted texts (libgit2's merge had
        // written the index, MERGE_HEAD and our side of each file): the merge at `merge_head` over
        // `from_commit` (equal to `to_commit`) exactly in place, each text is written whole as the
        // merge writes it. No branch moves, and the branch's lock file is not taken.
        WriteConflictTexts = 5,
        // A conflicting merge stopped once libgit2's merge had written its index, MERGE_HEAD and its
        // checkout, before that index was laid out as git's: where the merge at `merge_head` over
        // `from_commit` (equal to `to_commit`) is exactly there in libgit2's layout, the index and
        // its files are laid out as the merge lays them out. Anything else is left as it is, for the
        // run to read. No branch moves, and the branch's lock file is not taken.
        LayOutConflicts = 6,
    };
    Kind kind = Kind::MoveBranch;
    std::string branch;
    std::string from_commit;
    std::string to_commit;
    // Only for `ClearAbortedMergeState`, `WriteConflictTexts` and `LayOutConflicts`: the commit the
    // merge was merging.
    std::string merge_head = {};

    friend bool operator==(const GitHalfStepFinish&, const GitHalfStepFinish&) = default;
};

// The answer of a checked branch move: where the branch now points, and whether this call
// moved it (false when it already was there).
struct GitBranchTargetUpdate {
    std::string commit;
    bool moved = false;

    friend bool operator==(const GitBranchTargetUpdate&, const GitBranchTargetUpdate&) = default;
};

// Preservation and evidence.
// The attached HEAD a checked backup-ref creation was planned against: the branch's short name
// and the commit HEAD stood on (lowercase hex), as persisted.
struct GitBackupRefInputs {
    std::string branch;
    std::string head_commit;
};

// A backup reference as created or found: its full name and its target (lowercase hex).
struct GitBackupRef {
    std::string reference;
    std::string commit;

    friend bool operator==(const GitBackupRef&, const GitBackupRef&) = default;
};

// What a reference name holds: nothing, a commit id (lowercase hex), or a symbolic target.
struct GitDirectRefObservation {
    enum class Kind : std::uint8_t { Absent = 0, Direct = 1, NotDirect = 2 };
    Kind kind = Kind::Absent;
    // Only for `Direct`.
    std::string target;

    [[nodiscard]] static GitDirectRefObservation absent() { return {Kind::Absent, {}}; }
    [[nodiscard]] static GitDirectRefObservation direct(std::string target) { return {Kind::Direct, std::move(target)}; }
    [[nodiscard]] static GitDirectRefObservation not_direct() { return {Kind::NotDirect, {}}; }
    friend bool operator==(const GitDirectRefObservation&, const GitDirectRefObservation&) = default;
};

// A preservation stash of the identifier's own name; untracked files go in when asked, ignored
// files never.
struct GitPreservationInputs {
    std::string preservation_id;
    bool include_untracked = false;
    // The time the stash commits are signed at, from the caller's clock (milliseconds since the
    // epoch), so that a repeated run at the same time makes the same stash.
    std::int64_t signed_at_ms;
};

// The crash-exact form: it acts only while HEAD is still attached to `branch` at `head_commit`
// and the checkout's pre-image digest is still `preimage_sha256`, all as persisted.
struct GitCheckedPreservationInputs {
    std::string branch;
    std::string head_commit;
    std::string preimage_sha256;
    std::string preservation_id;
    bool include_untracked = false;
    // As for an unchecked preservation stash.
    std::int64_t signed_at_ms;
};

// A native stash of one preservation identifier, read back into the pre-image it holds.
struct GitPreservationStashEvidence {
    // Lowercase hexadecimal.
    std::string stash_object_id;
    // The preservation stash message, without the branch prefix Git records before it.
    std::string message;
    // The commit the stash was made on.
    std::string head_commit;
    std::string preimage_sha256;
    bool staged = false;
    bool unstaged = false;
    bool untracked = false;

    friend bool operator==(const GitPreservationStashEvidence&, const GitPreservationStashEvidence&) = default;
};

// What a checkout comparison leaves out: paths (and everything below them) whose working-tree
// state, and whose index state, is not compared.
struct GitCheckoutOverlay {
    std::vector<std::string> ignored_worktree_paths;
    std::vector<std::string> ignored_index_paths;
    // A commit the checkout left (a rollback's merged commit): where the repository folds case
    // (core.ignorecase), an untracked file that only differs in case from a file of that commit was
    // hidden from git's status while the commit stood, is the user's, and stays where it is when the
    // checkout removes its twin, as git's own checkout leaves it. It is not compared.
    std::optional<std::string> case_twins_of;
    // The commit whose tree the index is compared with, where it is not the checkout's commit: a
    // checkout whose files were all written and whose index write was refused (a full disk) holds
    // the commit's files over the index of the commit it left.
    std::optional<std::string> index_at = std::nullopt;
    // The index left out of the comparison altogether: only the work tree is compared with the
    // commit (an abort's checkout whose files were all written over a conflict index it could not
    // write).
    bool worktree_only = false;
    // A commit the checkout was leaving when a stop cut its checkout short: each path's index entry
    // and work-tree form may still be this commit's instead of the compared one's (the files not
    // yet written, the index not yet written), and nothing else.
    std::optional<std::string> partly_at = std::nullopt;

    friend bool operator==(const GitCheckoutOverlay&, const GitCheckoutOverlay&) = default;
};
// One managed root file with the exact bytes a scoped commit records: a repository-relative,
// "/"-separated path below qvt.conf/.
struct GitCandidateFile {
    std::string path;
    std::string bytes;

    friend bool operator==(const GitCandidateFile&, const GitCandidateFile&) = default;
};

// What the index holds for one managed path of the root: nothing (`entry` absent), or exactly
// one entry with these values.
struct GitRootManagedIndexEntry {
    // Lowercase hexadecimal blob id.
    std::string oid;
    std::uint32_t mode = 0;
    std::uint8_t stage = 0;
    bool assume_valid = false;
    bool skip_worktree = false;
    bool intent_to_add = false;

    friend bool operator==(const GitRootManagedIndexEntry&, const GitRootManagedIndexEntry&) = default;
};

struct GitRootManagedIndexFact {
    std::string path;
    std::optional<GitRootManagedIndexEntry> entry;

    friend bool operator==(const GitRootManagedIndexFact&, const GitRootManagedIndexFact&) = default;
};

// The exact clean form of the root's two managed files: the lock, the optional merge marker,
// and the index fact of each.
struct GitRootManagedForm {
    GitCandidateFile lock;
    std::optional<GitCandidateFile> marker;
    GitRootManagedIndexFact marker_index;
    GitRootManagedIndexFact lock_index;

    friend bool operator==(const GitRootManagedForm&, const GitRootManagedForm&) = default;
};

// The two managed index entries of the root, as the index operations receive them: the marker's
// fact, then the lock's.
struct GitRootManagedIndexFacts {
    GitRootManagedIndexFact marker;
    GitRootManagedIndexFact lock;

    friend bool operator==(const GitRootManagedIndexFacts&, const GitRootManagedIndexFacts&) = default;
};

// What root preservation moves between: the attached branch, the commit HEAD is on when it
// starts and the one a branch reset moves to, the merge marker's path, three forms of the
// managed files (0 the clean form of `base_commit`, 1 that of `target_commit`, 2 the files as
// the publication left them), the exact bytes of the root's info/exclude, and the paths left out
// of the normalized pre-image.
struct GitRootPreservationSpec {
    std::string branch;
    std::string base_commit;
    std::string target_commit;
    std::string marker_path;
    std::vector<GitRootManagedForm> forms;
    std::string boundary;
    std::vector<std::string> excluded_paths;

    friend bool operator==(const GitRootPreservationSpec&, const GitRootPreservationSpec&) = default;
};

// A candidate's path and the SHA-256 of its bytes (64 lowercase hex digits).
struct GitCandidateHash {
    std::string path;
    std::string sha256;

    friend bool operator==(const GitCandidateHash&, const GitCandidateHash&) = default;
};

// Where a scoped commit starts: the commit the attached branch must point at (none: the branch
// must be unborn), and the attribution that signs a new commit (without one, the repository's
// identity or "qvt"; verification never compares signatures).
struct GitScopedCommitInputs {
    std::optional<std::string> expected_parent;
    std::optional<model::OperationAttribution> attribution;
    // As for a prepared merge. None only for a verification, which signs nothing: a commit or a
    // rollback without a time is refused.
    std::optional<std::int64_t> signed_at_ms;
};

// A scoped commit: its id, its tree and one hash per candidate in candidate order.
struct GitScopedCommitResult {
    std::string commit;
    std::string tree;
    std::vector<GitCandidateHash> hashes;

    friend bool operator==(const GitScopedCommitResult&, const GitScopedCommitResult&) = default;
};


}  // namespace qvt::git
