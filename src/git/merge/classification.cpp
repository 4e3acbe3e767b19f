// How two commits relate, their merge computed in memory, and the checks that guard a prepared
// merge: before it is executed the repository must still produce exactly what was frozen, and
// afterwards branch, HEAD, work tree and native state must be exactly as promised.

#include <algorithm>
#include <climits>
#include <set>
#include <tuple>

#include "git/merge/merge_support.hpp"
#include "git/repository_support.hpp"

namespace qvt::git::merge {

using model::ErrorCode;
using model::fail;

namespace {

// Repeats the merge and compares its result with the tree recorded at preparation. The recorded id
// is checked before the merge is computed, so a malformed or unavailable tree is reported without
// that work.
Result<GitMergeClass> validate_true_merge_commit(git_repository* repository, const git_oid& target,
                                                 const git_oid& source, const GitPreparedCommit& prepared,
                                                 MergeIndexes* merges) {
    QVT_TRY(validate_prepared_commit(prepared));
    git_oid recorded;
    // The length is tested first because `git_oid_fromstr` expects a full 40-digit id and may read
    // past a shorter text.
    if (prepared.tree_oid.size() != GIT_OID_HEXSZ || git_oid_fromstr(&recorded, prepared.tree_oid.c_str()) < 0) {
        return std::unexpected(prepared_merge_mismatch("recorded tree object id is malformed"));
    }
    git_tree* recorded_raw = nullptr;
    if (git_tree_lookup(&recorded_raw, repository, &recorded) < 0) {
        return std::unexpected(prepared_merge_mismatch("recorded tree object is unavailable"));
    }
    TreePtr recorded_tree(recorded_raw);
    auto index = QVT_TRY(merged_index(repository, target, source, merges));
    if (git_index_has_conflicts(index.get()) != 0) {
        // Conflicts do not end the check at once: they may all be ones that reconciling generated
        // root metadata settles. The merge still counts as unchanged only if that yields a tree
        // and its id is the recorded one.
        const std::optional<git_oid> reconciled =
            QVT_TRY(reconcile_generated_root_metadata_conflicts(repository, target, source, index.get()));
        if (!reconciled || git_oid_equal(&*reconciled, &recorded) == 0) {
            return std::unexpected(prepared_merge_mismatch("prepared clean merge now has conflicts"));
        }
        return GitMergeClass::TrueMerge;
    }
    git_diff* diff_raw = nullptr;
    // Diffing the recorded tree against the in-memory index answers whether they are equal without
    // writing the merged index out as a tree object. Zero deltas means the same content at every
    // path.
    if (git_diff_tree_to_index(&diff_raw, repository, recorded_tree.get(), index.get(), nullptr) < 0) {
        return std::unexpected(git_error());
    }
    DiffPtr diff(diff_raw);
    if (git_diff_num_deltas(diff.get()) != 0) {
        return std::unexpected(prepared_merge_mismatch("clean merge tree changed after intent persistence"));
    }
    return GitMergeClass::TrueMerge;
}

}  // namespace

std::string_view repository_state_name(GitRepositoryState state) {
    switch (state) {
        case GitRepositoryState::None: return "None";
        case GitRepositoryState::Merge: return "Merge";
        case GitRepositoryState::Revert: return "Revert";
        case GitRepositoryState::RevertSequence: return "RevertSequence";
        case GitRepositoryState::CherryPick: return "CherryPick";
        case GitRepositoryState::CherryPickSequence: return "CherryPickSequence";
        case GitRepositoryState::Bisect: return "Bisect";
        case GitRepositoryState::Rebase: return "Rebase";
        case GitRepositoryState::RebaseInteractive: return "RebaseInteractive";
        case GitRepositoryState::RebaseMerge: return "RebaseMerge";
        case GitRepositoryState::ApplyMailbox: return "ApplyMailbox";
        case GitRepositoryState::ApplyMailboxOrRebase: return "ApplyMailboxOrRebase";
    }
    // Reached only by a value outside the enumeration, which a cast from an integer can produce.
    return "Unknown";
}

// Passes only when the repository has no unfinished operation. A negative state is a failure to
// read and is reported as such, apart from the refusal.
Result<void> refuse_integration_in_progress(git_repository* repository) {
    const int state = git_repository_state(repository);
    if (state < 0) {
        return std::unexpected(git_error());
    }
    if (state == GIT_REPOSITORY_STATE_NONE) {
        return {};
    }
    // The cast is made only for numbers up to the last enumerator; a greater one, from a library
    // that knows more states, is shown as its digits.
    const std::string name = state <= static_cast<int>(GitRepositoryState::ApplyMailboxOrRebase)
                                 ? std::string(repository_state_name(static_cast<GitRepositoryState>(state)))
                                 : std::to_string(state);
    return fail(ErrorCode::GitCommandFailed, "repository has an integration operation in progress: " + name);
}

Result<git_oid> parse_object_id(const std::string& text) {
    // libgit2 1.5 reads a prefix of a longer text and pads a shorter one; an id is whole.
    if (text.size() != GIT_OID_HEXSZ) {
        return fail(ErrorCode::GitCommandFailed, "unable to parse OID - invalid length");
    }
    git_oid oid;
    if (git_oid_fromstr(&oid, text.c_str()) < 0) {
        return std::unexpected(git_error());
    }
    return oid;
}

// The returned pointer owns the commit and frees it. A missing object, or an id that names
// something other than a commit, comes back as an error.
Result<CommitPtr> lookup_commit(git_repository* repository, const git_oid& id) {
    git_commit* raw = nullptr;
    if (git_commit_lookup(&raw, repository, &id) < 0) {
        return std::unexpected(git_error());
    }
    return CommitPtr(raw);
}

// The tree is an object of its own in libgit2, so it stays valid after the commit it was read from
// is freed on return.
Result<TreePtr> tree_of_commit(git_repository* repository, const git_oid& commit_id) {
    auto commit = QVT_TRY(lookup_commit(repository, commit_id));
    git_tree* raw = nullptr;
    if (git_commit_tree(&raw, commit.get()) < 0) {
        return std::unexpected(git_error());
    }
    return TreePtr(raw);
}

// On a history A-B-C, target C with source B is UpToDate, and target B with source C is
// FastForward. If C and D both start from B, neither contains the other and the pair is a
// TrueMerge. Swapping target and source can change the answer.
Result<GitMergeClass> classify_merge(git_repository* repository, const git_oid& target, const git_oid& source,
                                     MergeIndexes* merges) {
    // Equal commits are settled first because `git_graph_descendant_of` does not count a commit as
    // its own descendant; without this they would pass both tests below and end as a TrueMerge.
    if (git_oid_equal(&target, &source) != 0) {
        return GitMergeClass::UpToDate;
    }
    if (merges != nullptr) {
        // The work passed in calls this function again with no cache, so it takes the direct path
        // below instead of coming back here.
        return merges->merge_class(repository, target, source,
                                   [&] { return classify_merge(repository, target, source, nullptr); });
    }
    const int target_contains = git_graph_descendant_of(repository, &target, &source);
    if (target_contains < 0) {
        return std::unexpected(git_error());
    }
    if (target_contains == 1) {
        return GitMergeClass::UpToDate;
    }
    const int source_contains = git_graph_descendant_of(repository, &source, &target);
    if (source_contains < 0) {
        return std::unexpected(git_error());
    }
    if (source_contains == 1) {
        return GitMergeClass::FastForward;
    }
    // The base itself is not used further; finding one only proves that the two histories are
    // related. Unrelated histories are refused with a message of their own.
    git_oid base;
    const int code = git_merge_base(&base, repository, &target, &source);
    if (is_not_found(code)) {
        return fail(ErrorCode::GitCommandFailed, "target and source do not share a merge base");
    }
    if (code < 0) {
        return std::unexpected(git_error());
    }
    return GitMergeClass::TrueMerge;
}

namespace {

using ConfigPtr = Libgit2Ptr<git_config, git_config_free>;

// An integer setting as git reads it (its k, m and g suffixes too), or none where it is not set.
Result<std::optional<std::int32_t>> config_int(git_config* config, const char* name) {
    std::int32_t value = 0;
    if (const int code = git_config_get_int32(&value, config, name); is_not_found(code)) {
        // An unset name is an ordinary result, so the error text libgit2 left behind is cleared;
        // otherwise a later report could pick it up.
        git_error_clear();
        return std::optional<std::int32_t>();
    } else if (code < 0) {
        return std::unexpected(git_error());
    }
    return std::optional<std::int32_t>(value);
}

// Git's merge looks at this many rename candidates when neither setting names a number.
constexpr std::int64_t git_merge_rename_limit = 7000;

// What one side of a merge changed from the base, as rename detection sees it: the paths it
// deleted and added (their blob ids), and the paths it modified. Empty files and gitlinks are
// never renamed.
struct SideChanges {
    std::map<std::string, std::string> deleted;
    // The order of the keys matters: `rename_search` uses `lower_bound` here to find the first
    // path under a directory.
    std::map<std::string, std::string> added;
    std::set<std::string> modified;
};

// `base` may be null, which libgit2 reads as an empty tree: every path of the side then counts as
// added, and nothing as deleted or modified.
Result<SideChanges> side_changes(git_repository* repository, git_tree* base, git_tree* side) {
    git_diff* raw = nullptr;
    git_diff_options options = GIT_DIFF_OPTIONS_INIT;
    if (git_diff_tree_to_tree(&raw, repository, base, side, &options) < 0) {
        return std::unexpected(git_error());
    }
    const DiffPtr diff(raw);
    git_oid empty;
    if (git_odb_hash(&empty, "", 0, GIT_OBJECT_BLOB) < 0) {
        return std::unexpected(git_error());
    }
    SideChanges changes;
    for (std::size_t i = 0; i < git_diff_num_deltas(diff.get()); ++i) {
        const git_diff_delta* delta = git_diff_get_delta(diff.get(), i);
        // Modified paths are recorded before the filter on empty files and gitlinks, so a file
        // that this side emptied still counts as modified.
        if (delta->status == GIT_DELTA_MODIFIED || delta->status == GIT_DELTA_TYPECHANGE) {
            changes.modified.insert(delta->old_file.path);
            continue;
        }
        const bool deleted = delta->status == GIT_DELTA_DELETED;
        if (!deleted && delta->status != GIT_DELTA_ADDED) {
            continue;
        }
        const git_diff_file& file = deleted ? delta->old_file : delta->new_file;
        // Leaves out gitlinks and blobs with the id of empty content. Without this, unrelated
        // empty files would pair up as exact renames, since they all share one id.
        if (file.mode == GIT_FILEMODE_COMMIT || git_oid_equal(&file.id, &empty) != 0) {
            continue;
        }
        (deleted ? changes.deleted : changes.added).emplace(file.path, oid_hex(file.id));
    }
    return changes;
}

// `src/a/b.c` gives `src/a`, and a file at the root such as `b.c` gives the empty string, which
// callers take as having no directory.
std::string parent_directory(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// What git's similarity search on one side has to look at once exact renames are paired: the
// sources the merge needs a rename for (their content changed on the other side, or the side
// removed their directory and the other side added a file under it, which a directory rename
// would move), and the destinations.
Result<RenameSearch> rename_search(git_tree* side_tree, const SideChanges& side, const SideChanges& other) {
    // For each blob id, the number of paths this side deleted with it (first) and added with it
    // (second).
    std::map<std::string, std::pair<std::int64_t, std::int64_t>> by_content;
    for (const auto& [path, id] : side.deleted) {
        ++by_content[id].first;
    }
    for (const auto& [path, id] : side.added) {
        ++by_content[id].second;
    }
    // Exact renames pair a content's deleted paths with its added paths; what either has beyond the
    // other stays a candidate.
    RenameSearch search;
    // Starts from every added path and takes off the exact pairs. With one content deleted at
    // three paths and added at one, a single pair is made: destinations drop by one and two
    // deletions stay unpaired.
    search.destinations = static_cast<std::int64_t>(side.added.size());
    std::map<std::string, std::int64_t> unpaired;
    for (const auto& [id, counts] : by_content) {
        const std::int64_t paired = std::min(counts.first, counts.second);
        search.destinations -= paired;
        unpaired[id] = counts.first - paired;
    }
    // Which of several equal deletions counts as unpaired follows path order: with two left over
    // from `a`, `b` and `c`, the paths `a` and `b` are examined and `c` is taken as paired.
    for (const auto& [path, id] : side.deleted) {
        std::int64_t& left = unpaired[id];
        if (left == 0) {
            continue;
        }
        --left;
        bool relevant = other.modified.contains(path);
        const std::string directory = parent_directory(path);
        // Only a source that the other side did not modify needs the directory test, and a file at
        // the root has no directory that could have been renamed.
        if (!relevant && !directory.empty()) {
            git_tree_entry* entry = nullptr;
            // Looks in this side's own tree. If the directory is still there it was not renamed
            // away, and the source stays irrelevant.
            const int code = git_tree_entry_bypath(&entry, side_tree, directory.c_str());
            if (code == 0) {
                git_tree_entry_free(entry);
            } else if (is_not_found(code)) {
                git_error_clear();
                // The trailing slash keeps neighbours out: for `src/a` the prefix `src/a/` matches
                // `src/a/x.c` but not `src/ab.c`. `lower_bound` gives the first path not before
                // the prefix, so testing that one path is enough.
                const std::string prefix = directory + "/";
                const auto after = other.added.lower_bound(prefix);
                relevant = after != other.added.end() && after->first.starts_with(prefix);
            } else {
                return std::unexpected(git_error());
            }
        }
        search.sources += relevant ? 1 : 0;
    }
    return search;
}

// Both sides' rename candidates, over the one merge base git's rename counting starts from.
Result<RenameSearches> rename_searches_of(git_repository* repository, const git_oid& target, const git_oid& source) {
    // Stays empty when the commits share no history. That is no error here: both sides are then
    // compared with an empty tree, which leaves no deleted paths and so no sources.
    std::optional<git_oid> base;
    {
        git_oid found;
        const int code = git_merge_base(&found, repository, &target, &source);
        if (code == 0) {
            base = found;
        } else if (!is_not_found(code)) {
            return std::unexpected(git_error());
        }
        git_error_clear();
    }
    TreePtr base_tree;
    if (base) {
        base_tree = QVT_TRY(tree_of_commit(repository, *base));
    }
    const TreePtr target_tree = QVT_TRY(tree_of_commit(repository, target));
    const TreePtr source_tree = QVT_TRY(tree_of_commit(repository, source));
    const SideChanges ours = QVT_TRY(side_changes(repository, base_tree.get(), target_tree.get()));
    const SideChanges theirs = QVT_TRY(side_changes(repository, base_tree.get(), source_tree.get()));
    // The roles are swapped between the two calls: a deletion on one side is a needed source
    // depending on what the opposite side modified or added.
    return RenameSearches{QVT_TRY(rename_search(target_tree.get(), ours, theirs)),
                          QVT_TRY(rename_search(source_tree.get(), theirs, ours))};
}

}  // namespace

// Builds the merge options from the configuration and the two commits, and fails where a single
// libgit2 setting cannot stand for what git would do on both sides. The configuration is read as a
// snapshot, so both limits come from the same state of it.
Result<git_merge_options> git_merge_options_of(git_repository* repository, const git_oid& target,
                                               const git_oid& source, MergeIndexes* merges) {
    git_config* raw = nullptr;
    if (git_repository_config_snapshot(&raw, repository) < 0) {
        return std::unexpected(git_error());
    }
    const ConfigPtr config(raw);
    git_merge_options options = GIT_MERGE_OPTIONS_INIT;
    // Git's merge finds renames whatever `merge.renames` says, with this similarity score.
    options.flags = GIT_MERGE_FIND_RENAMES;
    options.rename_threshold = 50;
    std::optional<std::int32_t> limit = QVT_TRY(config_int(config.get(), "merge.renamelimit"));
    const char* setting = "merge.renameLimit";
    if (!limit) {
        // `diff.renameLimit` is asked only when `merge.renameLimit` is not set at all. `setting`
        // follows along so that the error below names the setting to change, and it stays
        // `diff.renameLimit` when neither is set.
        limit = QVT_TRY(config_int(config.get(), "diff.renamelimit"));
        setting = "diff.renameLimit";
    }
    // Zero and negative values count as no number: `merge.renameLimit` set to 0 gives 7000,
    // without falling back to `diff.renameLimit`.
    const std::int64_t git_limit = limit && *limit > 0 ? *limit : git_merge_rename_limit;
    // Git searches a side for renames by similarity unless that side's sources times destinations,
    // left once exact renames are paired, pass the square of its limit. Libgit2 searches both
    // sides or neither, bounded by the count of every path either side changed: it is told to
    // search wherever git searches, and to search nowhere where git searches no side.
    const RenameSearches searches =
        merges != nullptr ? QVT_TRY(merges->rename_searches(repository, target, source,
                                                            [&] { return rename_searches_of(repository, target, source); }))
                          : QVT_TRY(rename_searches_of(repository, target, source));
    // Four outcomes follow from these two: only searched turns the search on, only skipped or
    // neither turns it off, and both together is refused, because one limit cannot serve the two
    // sides differently.
    bool searched = false;
    bool skipped = false;
    std::string skipped_side;
    std::int64_t needed = 0;
    for (const auto& [search, name] :
         {std::pair{searches.target, "the target's"}, std::pair{searches.source, "the source's"}}) {
        // A side with no sources or no destinations has nothing to search, so it counts as neither
        // searched nor skipped and cannot cause the refusal below.
        if (search.sources == 0 || search.destinations == 0) {
            continue;
        }
        // The product is compared, not each count. At 7000 the bound is 49,000,000: 10,000 sources
        // with 4,000 destinations (40,000,000) are searched, though one count is past 7000, while
        // 10,000 with 5,000 (50,000,000) are skipped. The 64-bit type holds the square of any
        // 32-bit limit.
        if (search.sources * search.destinations <= git_limit * git_limit) {
            searched = true;
        } else {
            skipped = true;
            skipped_side = name;
            // The larger count is a limit that suffices, since its square is never less than the
            // product: for 10,000 and 5,000 the message asks for 10,000.
            needed = std::max(search.sources, search.destinations);
        }
    }
    if (searched && skipped) {
        return fail(ErrorCode::MergeValidationFailed,
                    "git's merge would look for renames by similarity on one side only: " + skipped_side + " " +
                        std::to_string(needed) + " rename candidates are past " + setting + " (" +
                        std::to_string(git_limit) + "), which this merge cannot follow; set " + setting +
                        " to at least " + std::to_string(needed) + ", or merge with git");
    }
    // One, not zero: libgit2 reads zero as "take the configured limit".
    options.target_limit = searched ? UINT_MAX : 1;
    return options;
}

// The index returned exists only in memory; the repository's own index and work tree are not
// touched. Conflicts are laid out before it is handed over, so no caller sees libgit2's own
// arrangement of them.
Result<IndexPtr> in_memory_merge_index(git_repository* repository, const git_oid& target,
                                               const git_oid& source, MergedContents contents, MergeIndexes* merges) {
    auto target_commit = QVT_TRY(lookup_commit(repository, target));
    auto source_commit = QVT_TRY(lookup_commit(repository, source));
    git_merge_options options = QVT_TRY(git_merge_options_of(repository, target, source, merges));
    // Libgit2's binary driver answers a conflict without reading a blob, over the one merge base
    // alone: where there are several, the virtual base made of them is a merge of their contents,
    // and this merge is the whole one. A path whose attribute names a driver still goes through
    // that driver.
    if (contents == MergedContents::Left && QVT_TRY(single_merge_base(repository, target, source, merges))) {
        // Only the default driver is replaced, the one used for paths whose attributes choose
        // none. The option points at a string literal, so it outlives the merge.
        options.default_driver = "binary";
    }
    // The merge git makes: over the virtual base of several merge bases, as `git_merge` executes it.
    git_index* raw = nullptr;
    if (git_merge_commits(&raw, repository, target_commit.get(), source_commit.get(), &options) < 0) {
        return std::unexpected(git_error());
    }
    IndexPtr index(raw);
    // Its conflicts where git's merge records them, as the merge's execution leaves them.
    QVT_TRY(lay_out_conflicts_as_git(repository, index.get(), merge_conflict_labels(source)));
    return index;
}

// Gives all best common ancestors, not just one: criss-cross merges can have several. Unrelated
// histories give an empty list, not an error.
Result<std::vector<git_oid>> merge_bases_of(git_repository* repository, const git_oid& target, const git_oid& source,
                                            MergeIndexes* merges) {
    if (merges != nullptr) {
        return merges->bases(repository, target, source,
                             [&] { return merge_bases_of(repository, target, source, nullptr); });
    }
    git_oidarray bases{};
    const int code = git_merge_bases(&bases, repository, &target, &source);
    if (is_not_found(code)) {
        git_error_clear();
        return std::vector<git_oid>();
    }
    if (code < 0) {
        return std::unexpected(git_error());
    }
    // The ids are copied out before the array is disposed, as disposing frees the memory they lie
    // in.
    std::vector<git_oid> found(bases.ids, bases.ids + bases.count);
    git_oidarray_dispose(&bases);
    return found;
}

// False for no base as well as for several, so unrelated histories are treated like the
// several-base case by those who ask.
Result<bool> single_merge_base(git_repository* repository, const git_oid& target, const git_oid& source,
                               MergeIndexes* merges) {
    return QVT_TRY(merge_bases_of(repository, target, source, merges)).size() == 1;
}

namespace {

// The zero byte cannot occur in a path, so it separates the directory from the ids without
// ambiguity. Target comes before source, and the swapped pair has a key of its own, as it must:
// its merge class can differ.
std::string pair_key(git_repository* repository, const git_oid& target, const git_oid& source) {
    const char* gitdir = git_repository_path(repository);
    return std::string(gitdir != nullptr ? gitdir : "") + '\0' + oid_hex(target) + oid_hex(source);
}

}  // namespace

template <typename T>
Result<T> MergeIndexes::pair_fact(git_repository* repository, const git_oid& target, const git_oid& source,
                                  const std::function<std::optional<T>&(PairFacts&)>& slot,
                                  const std::function<Result<T>()>& work) {
    // Every kept fact about a pair goes through here: look under the lock, work without it, then
    // store under it again. Two threads that miss together both do the work and the later one
    // overwrites an equal value. A failure returns before the store, so it is not kept and the
    // next call tries again.
    const std::string key = pair_key(repository, target, source);
    {
        const std::lock_guard lock(mutex_);
        // A first request creates an empty entry for the key, whose slot holds nothing yet. A kept
        // value is copied out while the lock is held, since other threads may write to the map
        // after that.
        if (const std::optional<T>& kept = slot(facts_[key])) {
            return *kept;
        }
    }
    T value = QVT_TRY(work());
    // The slot is looked up anew, because no reference into the map is carried across the unlocked
    // stretch.
    const std::lock_guard lock(mutex_);
    // Facts are a few bytes a pair, and a request merges a pair of each member at most.
    slot(facts_[key]) = value;
    return value;
}

Result<GitMergeClass> MergeIndexes::merge_class(git_repository* repository, const git_oid& target,
                                                const git_oid& source,
                                                const std::function<Result<GitMergeClass>()>& work) {
    // The `auto&` return type makes the lambda yield the slot itself; a plain lambda would yield a
    // copy, and the value stored would never reach the kept facts.
    return pair_fact<GitMergeClass>(
        repository, target, source, [](PairFacts& facts) -> auto& { return facts.merge_class; }, work);
}

Result<std::vector<git_oid>> MergeIndexes::bases(git_repository* repository, const git_oid& target,
                                                 const git_oid& source,
                                                 const std::function<Result<std::vector<git_oid>>()>& work) {
    return pair_fact<std::vector<git_oid>>(
        repository, target, source, [](PairFacts& facts) -> auto& { return facts.bases; }, work);
}

// The pair alone does not decide this fact, so it is kept once for each `detection` text: the same
// pair with another text is worked out anew.
Result<DirectoryRenameEffects> MergeIndexes::directory_effects(
    git_repository* repository, const git_oid& target, const git_oid& source, const std::string& detection,
    const std::function<Result<DirectoryRenameEffects>()>& work) {
    return pair_fact<DirectoryRenameEffects>(
        repository, target, source,
        [&detection](PairFacts& facts) -> auto& { return facts.directory_effects[detection]; }, work);
}

// The counts depend on the commits and not on any rename limit, so they can be kept while the
// configuration changes; `git_merge_options_of` reads the limit on each call and applies it to
// them.
Result<RenameSearches> MergeIndexes::rename_searches(git_repository* repository, const git_oid& target,
                                                     const git_oid& source,
                                                     const std::function<Result<RenameSearches>()>& work) {
    return pair_fact<RenameSearches>(
        repository, target, source, [](PairFacts& facts) -> auto& { return facts.rename_searches; }, work);
}

// Answers from the kept indexes where it can, and otherwise merges and keeps the result, dropping
// the least recently used one when full. The index is shared with later callers, so it has to be
// treated as read-only.
Result<std::shared_ptr<git_index>> MergeIndexes::merged(git_repository* repository, const git_oid& target,
                                                        const git_oid& source, MergedContents contents) {
    // Over several merge bases the merge that leaves contents unmerged is the whole merge (its
    // virtual base is a merge of theirs), so it is kept and answered as that one.
    if (contents == MergedContents::Left && !QVT_TRY(single_merge_base(repository, target, source, this))) {
        contents = MergedContents::Merged;
    }
    // The `-` suffix keeps a merge with contents left unmerged apart from the full merge of the
    // same pair. It is chosen after the switch above, so a request that became a full merge finds
    // and fills the full merge's entry.
    const std::string key = pair_key(repository, target, source) + (contents == MergedContents::Merged ? "" : "-");
    {
        const std::lock_guard lock(mutex_);
        if (const auto found = kept_.find(key); found != kept_.end()) {
            // Each hit takes the next number of the counter, so a greater `used` means a more
            // recent use and no clock is needed.
            found->second.used = ++uses_;
            return found->second.index;
        }
    }
    // Merged outside the lock: other repositories' steps need not wait for this one's merge.
    std::shared_ptr<git_index> index(QVT_TRY(in_memory_merge_index(repository, target, source, contents, this)).release(),
                                     git_index_free);
    // Sorted now, so that a reader's lookup never sorts the shared entries.
    std::size_t position = 0;
    (void)git_index_find(&position, index.get(), "");
    const std::lock_guard lock(mutex_);
    // Counts full merges actually computed: an answer from the kept indexes adds nothing, nor does
    // a merge that left contents unmerged.
    if (contents == MergedContents::Merged) {
        ++made_;
    }
    // The key is looked for again because another thread may have stored it during the merge;
    // replacing that entry needs no room. Otherwise the smallest stamp goes: of 4, 9 and 6, the
    // entry stamped 4.
    if (kept_.size() >= capacity && !kept_.contains(key)) {
        const auto oldest = std::min_element(kept_.begin(), kept_.end(), [](const auto& a, const auto& b) {
            return a.second.used < b.second.used;
        });
        // This drops only the cache's share of the index; a caller still holding the pointer keeps
        // it alive.
        kept_.erase(oldest);
    }
    kept_[key] = Kept{index, ++uses_};
    return index;
}

std::uint64_t MergeIndexes::made() const {
    // The counter is written under this lock by merges on other threads, so it is read under it
    // too.
    const std::lock_guard lock(mutex_);
    return made_;
}

ConflictLabels merge_conflict_labels(const git_oid& source) { return ConflictLabels{{}, "HEAD", oid_hex(source)}; }

// With `merges` the index may be shared with other callers, and a change made through it would
// show up in their results. Without it the merge is computed afresh and the caller is the sole
// owner.
Result<std::shared_ptr<git_index>> merged_index(git_repository* repository, const git_oid& target,
                                                const git_oid& source, MergeIndexes* merges, MergedContents contents) {
    if (merges != nullptr) {
        return merges->merged(repository, target, source, contents);
    }
    return std::shared_ptr<git_index>(QVT_TRY(in_memory_merge_index(repository, target, source, contents)).release(),
                                      git_index_free);
}

Result<git_oid> branch_commit(git_repository* repository, const std::string& branch) {
    // The full name restricts the lookup to branches, so a tag with the same short name cannot be
    // taken instead.
    const std::string reference_name = "refs/heads/" + branch;
    git_reference* raw = nullptr;
    if (git_reference_lookup(&raw, repository, reference_name.c_str()) < 0) {
        return std::unexpected(git_error());
    }
    ReferencePtr reference(raw);
    git_object* peeled_raw = nullptr;
    if (git_reference_peel(&peeled_raw, reference.get(), GIT_OBJECT_COMMIT) < 0) {
        return std::unexpected(git_error());
    }
    ObjectPtr peeled(peeled_raw);
    // The id is copied into the result before `peeled` frees the object it is read from.
    return *git_object_id(peeled.get());
}

// Requires the branch and HEAD to agree with the expected commit, both in one go: the branch may
// have moved, or HEAD may have been switched to another branch that happens to be at the same
// commit.
Result<void> validate_checked_merge_head(git_repository* repository, const std::string& branch,
                                         const git_oid& expected) {
    const git_oid tip = QVT_TRY(branch_commit(repository, branch));
    const GitHeadState head = QVT_TRY(repo_head(repository));
    const std::string expected_hex = oid_hex(expected);
    if (git_oid_equal(&tip, &expected) != 0 && !head.detached && head.branch == branch &&
        head.commit == expected_hex) {
        return {};
    }
    return fail(ErrorCode::MergeDrift,
                "target branch '" + branch + "' changed before merge preparation; expected " + expected_hex);
}

model::ModelError prepared_merge_mismatch(const std::string& text) {
    return model::ModelError(ErrorCode::MergeRecoveryRequired,
                             "prepared merge intent no longer matches the repository: " + text);
}

// Checks run from the cheap to the costly: native state, branch and HEAD, cleanliness, source, and
// only then the class and, where needed, the merge itself. The class returned is the one found
// now, once it has been matched with what was prepared.
Result<GitMergeClass> validate_prepared_merge_upstream_in_repo(const GitRepository& backend, const std::string& path,
                                                               git_repository* repository, const std::string& branch,
                                                               const git_oid& target, const git_oid& source,
                                                               const GitPreparedMerge& prepared, MergeIndexes* merges,
                                                               bool found_clean) {
    QVT_TRY(refuse_integration_in_progress(repository));
    QVT_TRY(validate_checked_merge_head(repository, branch, target));
    // The status scan is skipped when the caller says the repository was already found clean, so
    // `found_clean` must come from a check that still holds.
    if (!found_clean && QVT_TRY(backend.status_with_options(path, false)).dirty) {
        return fail(ErrorCode::DirtyMember, "merge requires a clean index and worktree");
    }
    // The commit itself is not needed; the lookup makes an unavailable source fail here, before
    // any comparison of histories.
    QVT_TRY(lookup_commit(repository, source));
    const GitMergeClass live = QVT_TRY(classify_merge(repository, target, source, merges));
    switch (live) {
        case GitMergeClass::UpToDate:
            if (prepared.kind != GitPreparedMergeKind::UpToDate) {
                return std::unexpected(prepared_merge_mismatch("up-to-date result class changed"));
            }
            return live;
        case GitMergeClass::FastForward:
            // Two prepared kinds fit a fast-forward: a plain one, and a merge commit made although
            // none was required. The second is held to its tree below.
            if (prepared.kind == GitPreparedMergeKind::FastForward) {
                return live;
            }
            if (prepared.kind != GitPreparedMergeKind::Commit || !prepared.commit) {
                return std::unexpected(prepared_merge_mismatch("fast-forward result class changed"));
            }
            QVT_TRY(validate_prepared_commit(*prepared.commit));
            {
                auto source_tree = QVT_TRY(tree_of_commit(repository, source));
                // When the target is an ancestor of the source, the merge adds nothing to the
                // source, so a forced merge commit must carry exactly the source's tree.
                if (oid_hex(*git_tree_id(source_tree.get())) != prepared.commit->tree_oid) {
                    return std::unexpected(
                        prepared_merge_mismatch("forced merge-commit tree does not match the source tree"));
                }
            }
            return live;
        case GitMergeClass::TrueMerge:
            // A prepared conflict has no result tree to compare, so what is tested is that the
            // merge still ends in conflicts.
            if (prepared.kind == GitPreparedMergeKind::Conflict) {
                auto index = QVT_TRY(merged_index(repository, target, source, merges));
                if (git_index_has_conflicts(index.get()) == 0) {
                    return std::unexpected(prepared_merge_mismatch("prepared conflict merge is now clean"));
                }
                return live;
            }
            if (prepared.kind != GitPreparedMergeKind::Commit || !prepared.commit) {
                return std::unexpected(prepared_merge_mismatch("true-merge result class changed"));
            }
            return validate_true_merge_commit(repository, target, source, *prepared.commit, merges);
    }
    return live;
}

// Reads HEAD, status and native state once and returns those same readings on success, so the
// caller can use them without asking again. The repository is opened anew for the native state.
Result<GitSettledRead> settled_merge_result(const GitRepository& backend, const std::string& path,
                                            const std::string& branch, const std::string& expected) {
    GitHeadState head = QVT_TRY(backend.head(path));
    GitStatus status = QVT_TRY(backend.status_with_options(path, false));
    auto reopened = QVT_TRY(open_repo(path));
    const int state = git_repository_state(reopened.get());
    // All conditions must hold together. `expected` is compared as text, so it must be the full id
    // in the form `backend.head` reports.
    if (!head.detached && head.branch == branch && head.commit == expected &&
        !status_dirty_outside_checked_artifact_private(status) && state == GIT_REPOSITORY_STATE_NONE) {
        return GitSettledRead{std::move(head), GitRepositoryState::None, std::move(status)};
    }
    // Said as what moved, since another process working in the repository meanwhile (a plain `git
    // commit`, a checkout) is the usual cause: the caller names the member and the way on.
    std::string moved;
    // The tests go from the widest cause to the narrowest and name only the first that applies.
    // The last branch needs no test: with branch, commit and state ruled out, only the status can
    // have failed.
    if (head.detached || head.branch != branch) {
        moved = head.detached ? "HEAD is detached" : "HEAD is on " + (head.branch ? "branch '" + *head.branch + "'" : std::string("no branch"));
        moved += ", not on branch '" + branch + "'";
    } else if (head.commit != expected) {
        moved = "branch '" + branch + "' is at " + head.commit.value_or("no commit") + ", not at the merge result " + expected;
    } else if (state != GIT_REPOSITORY_STATE_NONE) {
        moved = "a Git operation is in progress there";
    } else {
        moved = "its index or work tree holds changes the merge did not make";
    }
    return fail(ErrorCode::GitCommandFailed,
                "post-merge branch, HEAD, worktree, or native state did not match: " + moved +
                    " (another process changed the repository meanwhile)");
}

// The same check for callers that need only the verdict; the readings are dropped and an error
// passes through unchanged.
Result<void> verify_merge_result(const GitRepository& backend, const std::string& path, const std::string& branch,
                                 const std::string& expected) {
    QVT_TRY(settled_merge_result(backend, path, branch, expected));
    return {};
}

}  // namespace qvt::git::merge
