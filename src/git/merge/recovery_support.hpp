#pragma once

// The read-only checks that the recovery of a stopped native merge runs before it changes
// anything (abort, resolution commit, branch rollback) and the post-conditions it checks
// afterwards. Each answers a value or the first difference found; none writes a ref, the index
// or the work tree.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "filesystem/filesystem.hpp"
#include "git/libgit2.hpp"
#include "git/git_repository.hpp"
#include "git/merge/merge_types.hpp"

namespace qvt::git::merge {

class MergeIndexes;

// Conflicted index paths as bytes, in byte order, distinct.
using ConflictPathSet = std::set<std::string>;

struct ComparableIndexEntry {
    std::string path;
    std::uint32_t mode = 0;
    // The object id's bytes: compared as its hex would be, without spelling out every entry's.
    std::array<unsigned char, GIT_OID_RAWSZ> id{};
    std::uint16_t stage = 0;

    friend auto operator<=>(const ComparableIndexEntry&, const ComparableIndexEntry&) = default;
};

struct ExpectedMerge {
    ConflictPathSet conflicts;
    // Shared with the other steps that check the same merge: only read.
    std::shared_ptr<git_index> index;
};

struct ValidatedPreparedMergeResolution {
    SignaturePtr author;
    SignaturePtr committer;
    TreePtr tree;
    git_oid head{};
    git_oid merge_head{};
};

// "Clean" for no operation, else the state's name.
[[nodiscard]] std::string recovery_state_name(int state);
[[nodiscard]] Result<std::string> attached_head_ref(git_repository* repository);
// The in-memory merge of the two commits: its conflicted paths and its index. Given the live
// index, the merge that leaves contents unmerged where the live index is exactly that merge.
[[nodiscard]] Result<ExpectedMerge> expected_conflicts_and_index(git_repository* repository, const git_oid& head,
                                                                 const git_oid& merge_head,
                                                                 MergeIndexes* merges = nullptr,
                                                                 git_index* live = nullptr);
[[nodiscard]] std::vector<ComparableIndexEntry> comparable_index_entries(git_index* index,
                                                                         const ConflictPathSet& left_out);
// The paths of `index`'s conflicts.
[[nodiscard]] Result<ConflictPathSet> conflicts_of(git_index* index);
// The live index, read afresh, against the recomputed merge: `whole` where it is exactly the
// merge's, the conflicts' own stages too; `outside_held` where it is the merge's outside the
// conflicted paths (whatever is staged on them).
struct RecoveryIndex {
    IndexPtr live;
    ExpectedMerge expected;
    bool whole = false;
    bool outside_held = false;
};
// What a recovery check answers for an index changed outside the merge's conflicted paths.
[[nodiscard]] model::ModelError index_changed_outside_conflicts();
[[nodiscard]] Result<RecoveryIndex> read_recovery_index(git_repository* repository, const git_oid& head,
                                                        const git_oid& merge_head, MergeIndexes* merges = nullptr);
// The live index equals the recomputed merge outside the conflicted paths; answers those paths.
[[nodiscard]] Result<ConflictPathSet> validate_recovery_index(git_repository* repository, const git_oid& head,
                                                              const git_oid& merge_head,
                                                              MergeIndexes* merges = nullptr);
// A native merge of exactly these commits, HEAD on a local branch at `head`.
[[nodiscard]] Result<void> validate_expected_native_merge(git_repository* repository, const git_oid& head,
                                                          const git_oid& merge_head);
// Writes whole, as a conflicting merge of `merge_head` into `head` writes them, the conflicted
// texts of that merge where a process stopped before it wrote them: the native merge, its index
// and every file outside its conflicts exactly as the merge left them (else a drift, nothing
// written), and the merge one whose texts the core writes after libgit2 wrote our side (else
// nothing to write). A text already written is written again with the same bytes. It settles what
// the stopped writer left itself; where the disk refuses a text, that writer's record stays, so the
// next command still finds the texts to write.
[[nodiscard]] Result<void> write_stopped_conflict_texts(const GitRepository& backend, const filesystem::FileSystem& fs,
                                                        const std::string& path, git_repository* repository,
                                                        const git_oid& head, const git_oid& merge_head,
                                                        MergeIndexes* merges);
// Lays out as git's, as a conflicting merge of `merge_head` into `head` does right after libgit2's
// merge, the index and the files that merge left where a process stopped before it did: the native
// merge exactly that one and its index exactly libgit2's layout of it (anything else is left as it
// is: answers whether it laid them out).
[[nodiscard]] Result<bool> lay_out_stopped_conflicts(const filesystem::FileSystem& fs, git_repository* repository,
                                                     const git_oid& head, const git_oid& merge_head,
                                                     MergeIndexes* merges);
struct AbortableMerge {
    ConflictPathSet conflicts;
    // The untracked files the merge put a conflict's side aside to (`<path>~<label>` beside a
    // directory that took the path): byte for byte a side the index holds, and no work of the
    // user's, so the abort removes them with the merge.
    std::vector<std::string> set_aside;
};

// The untracked files that are sides of `index`'s conflicts a merge's checkout set aside.
[[nodiscard]] Result<std::vector<std::string>> sides_set_aside(const GitRepository& backend,
                                                               const filesystem::FileSystem& fs,
                                                               const std::string& path, git_index* index);

// Removes the file a merge set a conflict's side aside to, reached from the work tree one directory
// at a time, never through a link; one already gone is success.
[[nodiscard]] Result<void> remove_set_aside_side(const filesystem::FileSystem& fs, const std::string& path,
                                                 const std::string& relative);

// Fit for an abort: the index pinned as above, work-tree changes only on conflicted paths, no
// untracked file but the sides the merge set aside. Answers the conflicted paths and those sides.
[[nodiscard]] Result<AbortableMerge> validate_abort_index_and_worktree(const GitRepository& backend,
                                                                       const filesystem::FileSystem& fs,
                                                                       const std::string& path,
                                                                       git_repository* repository,
                                                                       const git_oid& head, const git_oid& merge_head,
                                                                       MergeIndexes* merges = nullptr);
// The work-tree half of that check, against `status` read of the work tree and `index`, the live
// index already held to the merge outside `conflicts`.
[[nodiscard]] Result<AbortableMerge> abortable_worktree(const filesystem::FileSystem& fs, const std::string& path,
                                                        git_index* index, ConflictPathSet conflicts,
                                                        const GitStatus& status);
// Fit for a resolution commit: nothing conflicted, unstaged or untracked; the index, whatever
// paths it holds, is the resolution.
[[nodiscard]] Result<void> validate_resolution_index_and_worktree(const GitRepository& backend,
                                                                  const std::string& path);
[[nodiscard]] Result<std::pair<git_oid, git_oid>> validate_expected_resolution_repository_state(
    const GitRepository& backend, const std::string& path, git_repository* repository, const std::string& branch,
    const std::string& head_text, const std::string& merge_head_text);
[[nodiscard]] Result<ValidatedPreparedMergeResolution> validate_prepared_merge_resolution_in_repo(
    const GitRepository& backend, const std::string& path, git_repository* repository, const std::string& branch,
    const std::string& head_text, const std::string& merge_head_text, const GitPreparedCommit& prepared);
// No native operation, HEAD attached to `branch` (unborn allowed), nothing dirty outside the
// checked layer's private trees.
[[nodiscard]] Result<void> ensure_clean_recovery_state(const GitRepository& backend,
                                                       const filesystem::FileSystem& file_system,
                                                       const std::string& path, git_repository* repository,
                                                       const std::string& branch);
[[nodiscard]] Result<void> verify_restored_merge_state(const GitRepository& backend, const std::string& path,
                                                       const git_oid& head);
// The filter drivers a repository's paths pass through that libgit2 cannot run: a path's `filter`
// attribute names one when the repository configures its clean or process command (LFS aside).
// Each name is looked up in the configuration once.
class ForeignFilters {
public:
    explicit ForeignFilters(git_repository* repository) : repository_(repository) {}
    // The driver's name as it is shown ("<non-utf8 filter name>" for a name that is not UTF-8),
    // or nothing when `path` passes through no such driver.
    [[nodiscard]] Result<std::optional<std::string>> of(const std::string& path);

private:
    git_repository* repository_;
    ConfigPtr snapshot_;
    std::map<std::string, bool> configured_;
    // Whether any such driver is configured at all: where none is, no path's attributes are read.
    std::optional<bool> any_;
};

// Whether `repository` configures a filter driver libgit2 cannot run (a `filter.<name>.clean` or
// `.process` command, LFS aside) for any path.
[[nodiscard]] Result<bool> configures_foreign_filters(git_repository* repository);

// Refuses a checkout from `from_tree` to `to_tree` that would write a path through a filter the
// repository configures (its clean or process command), since the worktree bytes would then not
// be the blob's.
[[nodiscard]] Result<void> refuse_foreign_filtered_rewrites(git_repository* repository, git_tree* from_tree,
                                                            git_tree* to_tree);
// The same for the abort of a merge stopped on its conflicts: the checkout back to `head_tree`
// writes only what the merge changed, the paths where the index differs from it.
[[nodiscard]] Result<void> refuse_foreign_filtered_abort(git_repository* repository, git_tree* head_tree);

// The SHA-256 of the conflicted files one backend (one request) has read, by the stamp each file
// had: a later step of the request that finds a file with the same stamp takes its digest instead
// of reading the file again. Only a stamp that held still across the reading and had settled
// before it is kept, so a file written again within the clock's tick is read again.
class ConflictDigests {
public:
    using Stamp = filesystem::FileStamp;
    static constexpr std::size_t capacity = std::size_t{1} << 16;

    [[nodiscard]] std::optional<std::string> find(const Stamp& stamp) const;
    void keep(const Stamp& stamp, const std::string& sha256);
    // How many files its steps have read (a digest taken from it reads none).
    [[nodiscard]] std::uint64_t read() const;
    void count_read();

private:
    mutable std::mutex mutex_;
    std::map<Stamp, std::string> digests_;
    std::uint64_t read_ = 0;
};

// The SHA-256 of each conflicted work-tree file, in byte order of the paths (each path its bytes,
// whatever they are); `DirtyMember` for a path that is not a normalized relative path or not a
// regular file. A file `digests` knows by its stamp is not read again.
[[nodiscard]] Result<GitMergeConflictSnapshot> hash_conflict_files(const filesystem::FileSystem& fs,
                                                                   const std::string& path,
                                                                   const ConflictPathSet& conflicts,
                                                                   ConflictDigests* digests = nullptr);

// Our file against their link: the merge leaves their link at the path (our file beside it), where
// HEAD holds a file and the index holds the path only in conflict. libgit2's checkout back to HEAD
// would write HEAD's file through that link, so the abort first replaces the link with HEAD's file,
// whole. Each such conflicted path of `index`, with HEAD's file and the link the merge left.
struct MergeLinkOverHeadFile {
    std::string path;
    git_oid head_blob{};
    bool executable = false;
    std::string link_target;
};
[[nodiscard]] Result<std::vector<MergeLinkOverHeadFile>> merge_links_over_head_files(git_repository* repository,
                                                                                    git_index* index,
                                                                                    const git_tree* head_tree,
                                                                                    const ConflictPathSet& conflicts);
// The snapshot of the conflicted files as the merge left them where an abort stopped after it
// replaced such a link: a path holding exactly HEAD's file is the link the abort took away (the abort
// writes those very bytes there, so nothing of the user's can be read as unchanged and lost).
[[nodiscard]] Result<void> as_the_merge_left(const filesystem::FileSystem& fs, const std::string& path,
                                             const std::vector<MergeLinkOverHeadFile>& links,
                                             GitMergeConflictSnapshot& snapshot);
// Replaces each link of `links` still at its path with HEAD's file, through the work-tree writer.
[[nodiscard]] Result<void> replace_merge_links_with_head_files(git_repository* repository,
                                                               const filesystem::FileSystem& fs,
                                                               const std::string& path,
                                                               const std::vector<MergeLinkOverHeadFile>& links);

}  // namespace qvt::git::merge
