#pragma once

// The decisions that merge preparation, execution, analysis and the native merge state share:
// frozen signatures, classification of two commits, in-memory merges, the checks that guard a
// prepared merge before and after it runs, and the canonical list of conflicted paths with the
// reconciliation of conflicts in the workspace root's generated metadata. Plain functions over
// an open repository or over values; only `MergeIndexes` keeps state, the merges of one backend.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "git/conflict_files.hpp"
#include "git/libgit2.hpp"
#include "git/git_repository.hpp"
#include "git/merge/merge_types.hpp"
#include "model/attribution.hpp"
#include "model/error.hpp"

namespace qvt::git::merge {

using TransactionPtr = Libgit2Ptr<git_transaction, git_transaction_free>;
using RebasePtr = Libgit2Ptr<git_rebase, git_rebase_free>;

// --- Signatures ---------------------------------------------------------------------------------

// Whole seconds of a millisecond time, rounded down (also before the epoch).
[[nodiscard]] std::int64_t floor_seconds(std::int64_t milliseconds);
// The local time zone's offset from UTC at that moment, in minutes.
[[nodiscard]] Result<int> local_offset_minutes(std::int64_t seconds);

// Author first. Without an attribution both are the repository's default (or fallback)
// signature; with one, the attribution is validated whole before any signature is made. A
// signature whose identity carries no time is made at `signed_at_ms` (the caller's clock) in the
// local time zone.
[[nodiscard]] Result<std::pair<SignaturePtr, SignaturePtr>> merge_signatures(
    git_repository* repository, const std::optional<model::OperationAttribution>& attribution,
    std::int64_t signed_at_ms);
[[nodiscard]] Result<SignaturePtr> signature_from_identity(const model::GitObjectIdentity& identity,
                                                           std::int64_t signed_at_ms);
[[nodiscard]] Result<GitPreparedSignature> prepared_signature(const git_signature& signature);
// A frozen signature that no longer forms a valid one is `MergeRecoveryRequired`.
[[nodiscard]] Result<SignaturePtr> signature_from_prepared(const GitPreparedSignature& prepared);
[[nodiscard]] Result<void> validate_prepared_commit(const GitPreparedCommit& commit);
// Name, e-mail, time and offset; the sign character of a zero offset is not compared.
[[nodiscard]] bool signature_matches_prepared(const git_signature& signature, const GitPreparedSignature& prepared);
[[nodiscard]] bool same_signature(const git_signature& a, const git_signature& b);

// --- Classification and checks -----------------------------------------------------------------

[[nodiscard]] std::string_view repository_state_name(GitRepositoryState state);
// "repository has an integration operation in progress: {}" unless the native state is none.
[[nodiscard]] Result<void> refuse_integration_in_progress(git_repository* repository);
// The parser's message as `GitCommandFailed`.
[[nodiscard]] Result<git_oid> parse_object_id(const std::string& text);
[[nodiscard]] Result<CommitPtr> lookup_commit(git_repository* repository, const git_oid& id);
[[nodiscard]] Result<TreePtr> tree_of_commit(git_repository* repository, const git_oid& commit_id);

class MergeIndexes;

// With `merges`, each of these is worked out once for a pair of commits of a repository and
// taken from there after: what they answer depends only on the two commits and the history under
// them, which never change.
[[nodiscard]] Result<GitMergeClass> classify_merge(git_repository* repository, const git_oid& target,
                                                   const git_oid& source, MergeIndexes* merges = nullptr);
// Whether a three-way merge merges the contents of a file both sides changed, or leaves every such
// file in conflict (its stages those of the trees) without reading a blob.
enum class MergedContents : std::uint8_t { Merged, Left };

// The options of the merge of `target` and `source` git makes in `repository`: renames found with
// git's similarity threshold and the limit it reads (`merge.renameLimit`, else
// `diff.renameLimit`, else git's merge default). Where git
// would search one side for renames by similarity and not the other, which libgit2 cannot do,
// `MergeValidationFailed` naming the setting. Every merge of two commits, in memory or executed,
// takes these.
// The settings are read every time; the count of candidates on each side is `merges`' to keep.
[[nodiscard]] Result<git_merge_options> git_merge_options_of(git_repository* repository, const git_oid& target,
                                                             const git_oid& source, MergeIndexes* merges = nullptr);
// The merge bases of the two commits, none where they share no history.
[[nodiscard]] Result<std::vector<git_oid>> merge_bases_of(git_repository* repository, const git_oid& target,
                                                          const git_oid& source, MergeIndexes* merges = nullptr);
// Whether the two commits have exactly one merge base.
[[nodiscard]] Result<bool> single_merge_base(git_repository* repository, const git_oid& target,
                                             const git_oid& source, MergeIndexes* merges = nullptr);
// The merge of target ("ours") and source ("theirs") as git makes it, over the virtual base of
// several merge bases, in memory only. `Left` leaves every file both sides changed in conflict
// where there is one merge base; over several it is the whole merge.
[[nodiscard]] Result<IndexPtr> in_memory_merge_index(git_repository* repository, const git_oid& target,
                                                     const git_oid& source,
                                                     MergedContents contents = MergedContents::Merged,
                                                     MergeIndexes* merges = nullptr);

// How many rename candidates git's similarity search meets on each side of a merge, once exact
// renames are paired: the sources the merge needs a rename for and the destinations.
struct RenameSearch {
    std::int64_t sources = 0;
    std::int64_t destinations = 0;
};
struct RenameSearches {
    RenameSearch target;
    RenameSearch source;
};

// --- Directory renames --------------------------------------------------------------------------

// A path one side adds (or renames) into a directory the other side renamed, which git's merge
// moves after the directory (or stops on); libgit2's leaves it where it was added.
struct DirectoryRenameMove {
    std::string path;
    std::string directory;
    std::string renamed_to;  // "" for the top of the tree
    std::string moved_to;
    bool renamed_by_target = false;
};
struct DirectoryRenameEffects {
    std::vector<DirectoryRenameMove> moved;  // by path
    // Directories git finds renamed to several others with none taking most files: it stops on them.
    std::vector<std::string> split;
};

// --- Merges kept for a request ------------------------------------------------------------------

// The in-memory merges a backend (one request) has made, each pair of commits of a repository
// merged once however many steps of the request check it: a three-way merge of a large file costs
// what `git merge` does, and the start and the abort each look at the same merge several times.
// Commits never change, so a merge stands for the request; the few most recent are kept. The
// indexes handed out are shared and only read.
class MergeIndexes {
public:
    static constexpr std::size_t capacity = 8;
    [[nodiscard]] Result<std::shared_ptr<git_index>> merged(git_repository* repository, const git_oid& target,
                                                            const git_oid& source,
                                                            MergedContents contents = MergedContents::Merged);
    // How many merges of file contents it has made (each pair asked for at least once).
    [[nodiscard]] std::uint64_t made() const;

    // What `classify_merge`, `merge_bases_of` and `git_merge_options_of` work out for a pair, kept
    // under the same key as its merges; `work` runs outside the lock when the pair has none yet.
    [[nodiscard]] Result<GitMergeClass> merge_class(git_repository* repository, const git_oid& target,
                                                    const git_oid& source,
                                                    const std::function<Result<GitMergeClass>()>& work);
    [[nodiscard]] Result<std::vector<git_oid>> bases(git_repository* repository, const git_oid& target,
                                                     const git_oid& source,
                                                     const std::function<Result<std::vector<git_oid>>()>& work);
    [[nodiscard]] Result<RenameSearches> rename_searches(git_repository* repository, const git_oid& target,
                                                         const git_oid& source,
                                                         const std::function<Result<RenameSearches>()>& work);
    // Under `detection`, which names the rename detection the effects were found with.
    [[nodiscard]] Result<DirectoryRenameEffects> directory_effects(
        git_repository* repository, const git_oid& target, const git_oid& source, const std::string& detection,
        const std::function<Result<DirectoryRenameEffects>()>& work);

private:
    struct PairFacts {
        std::optional<GitMergeClass> merge_class;
        std::optional<std::vector<git_oid>> bases;
        std::optional<RenameSearches> rename_searches;
        std::map<std::string, std::optional<DirectoryRenameEffects>> directory_effects;
    };
    // The fact `slot` picks among a pair's, worked out by `work` the first time.
    template <typename T>
    Result<T> pair_fact(git_repository* repository, const git_oid& target, const git_oid& source,
                        const std::function<std::optional<T>&(PairFacts&)>& slot,
                        const std::function<Result<T>()>& work);
    std::map<std::string, PairFacts> facts_;
    struct Kept {
        std::shared_ptr<git_index> index;
        std::uint64_t used = 0;
    };
    mutable std::mutex mutex_;
    std::map<std::string, Kept> kept_;
    std::uint64_t uses_ = 0;
    std::uint64_t made_ = 0;
};

// The names a merge of `source` gives the sides of its conflicts, as `git merge <id>` names them: HEAD
// and the source's id (the ancestor's, which shows only in markers, is the executing merge's own).
[[nodiscard]] ConflictLabels merge_conflict_labels(const git_oid& source);

// The merge `merges` keeps, or a fresh one without it.
[[nodiscard]] Result<std::shared_ptr<git_index>> merged_index(git_repository* repository, const git_oid& target,
                                                              const git_oid& source, MergeIndexes* merges,
                                                              MergedContents contents = MergedContents::Merged);
// The rename detection a merge made with `options` uses, for the same renames to be found.
[[nodiscard]] git_diff_find_options renames_of(const git_merge_options& options);
// Where git's directory-rename detection ("merge.directoryRenames" true or conflict) would change the
// merge of `source` into `target`, from each of their merge bases, with `renames`' rename detection.
[[nodiscard]] Result<DirectoryRenameEffects> directory_rename_effects(git_repository* repository,
                                                                      const git_oid& target, const git_oid& source,
                                                                      const git_diff_find_options& renames);
// Refuses (`MergeValidationFailed`, naming the paths and the setting) a merge whose result git's
// directory-rename detection changes under the repository's "merge.directoryRenames": the merge
// cannot make git's, and no other result may stand for it.
[[nodiscard]] Result<void> refuse_directory_renames(git_repository* repository, const git_oid& target,
                                                    const git_oid& source, const git_diff_find_options& renames,
                                                    MergeIndexes* merges = nullptr);
[[nodiscard]] Result<void> refuse_directory_renames(git_repository* repository, const git_oid& target,
                                                    const git_oid& source, MergeIndexes* merges = nullptr);

// refs/heads/<branch> and an attached HEAD on it both at `expected`, else `MergeDrift`.
// The commit the local branch's reference peels to.
[[nodiscard]] Result<git_oid> branch_commit(git_repository* repository, const std::string& branch);
[[nodiscard]] Result<void> validate_checked_merge_head(git_repository* repository, const std::string& branch,
                                                       const git_oid& expected);
[[nodiscard]] model::ModelError prepared_merge_mismatch(const std::string& text);
// Whether the repository would still produce exactly `prepared`; answers the live class. With
// `found_clean` (the caller's own read of this step found the checkout clean) no status is read.
[[nodiscard]] Result<GitMergeClass> validate_prepared_merge_upstream_in_repo(
    const GitRepository& backend, const std::string& path, git_repository* repository, const std::string& branch,
    const git_oid& target, const git_oid& source, const GitPreparedMerge& prepared, MergeIndexes* merges = nullptr,
    bool found_clean = false);
// After an integration: HEAD attached to the branch at `expected`, nothing dirty outside the
// checked layer's private trees, no native operation in progress.
[[nodiscard]] Result<void> verify_merge_result(const GitRepository& backend, const std::string& path,
                                               const std::string& branch, const std::string& expected);
// The same check, answering what it read.
[[nodiscard]] Result<GitSettledRead> settled_merge_result(const GitRepository& backend, const std::string& path,
                                                          const std::string& branch, const std::string& expected);

// --- Conflict paths and generated root metadata -----------------------------------------------

// Every path of every conflict entry, as its bytes (never a quoted form), in byte order and distinct.
[[nodiscard]] Result<std::vector<std::string>> conflict_paths(git_index* index);
// Both trees hold the same blob (id and mode) at qvt.conf/qvt.yml.
[[nodiscard]] Result<bool> same_workspace_manifest(git_tree* a, git_tree* b);
[[nodiscard]] Result<void> reset_generated_conflict_to_target(git_repository* repository, git_index* index,
                                                              git_tree* target_tree, const std::string& path);
// Settles conflicts that lie only in the root's generated lock and markers, when both sides
// declare the same manifest, by taking the target's side; answers the tree written, or none
// when the conflicts are genuine. `index` (the merge of target and source) is only read.
[[nodiscard]] Result<std::optional<git_oid>> reconcile_generated_root_metadata_conflicts(git_repository* repository,
                                                                                         const git_oid& target,
                                                                                         const git_oid& source,
                                                                                         git_index* index);

// A file of the Git directory as text; "failed to read {name}: {}" (`GitCommandFailed`) when it
// cannot be read.
[[nodiscard]] Result<std::string> read_git_dir_file(git_repository* repository, const std::string& name);

}  // namespace qvt::git::merge
