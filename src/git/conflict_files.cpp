// Conflicted files written whole through the work-tree writer, as libgit2's checkout would write
// them.

#include "git/conflict_files.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <git2/sys/index.h>

#include "git/repository_support.hpp"

namespace qvt::git {

using model::ErrorCode;
using model::fail;
using model::Result;

namespace {

// Turns the conflicts an index records into work-tree files and index entries laid out as git lays
// them out, merging blobs in memory and handing the filtered bytes to a `WorktreeWriter`.
// `write_merge_conflicts_as_git` rearranges the index through `lay_out_conflicts_as_git`, writes
// the files, then the index, and returns the list `check_out_kept_sides` works from. Separate
// queries tell, from trees or from a merged index, whether renames or file-against-folder clashes
// are in play. `ConflictWrites` lists the names around conflicted files before a checkout, so that
// after a failure it can take away those that appeared since.
bool regular_blob(const git_index_entry* entry) {
    return entry != nullptr && (entry->mode == GIT_FILEMODE_BLOB || entry->mode == GIT_FILEMODE_BLOB_EXECUTABLE);
}

}  // namespace

// A conflict libgit2's checkout writes as merged text with conflict markers, through a lock file:
// both sides regular files at one path, neither of them binary. Every other form it writes as a
// plain file (one side, or ours), which needs no lock file.
Result<bool> written_as_merged_text(git_repository* repository, const git_index_entry* our,
                                    const git_index_entry* their) {
    // `regular_blob` is false for a null entry, so `strcmp` is reached only when both sides exist.
    if (!regular_blob(our) || !regular_blob(their) || std::strcmp(our->path, their->path) != 0) {
        return false;
    }
    // One binary side is enough to rule out a text merge. Each blob is held only for its own turn
    // of the loop, so the two are not in memory together.
    for (const git_index_entry* side : {our, their}) {
        const HeldBlob side_blob = QVT_TRY(held_blob(repository, side->id));
        if (git_blob_is_binary(side_blob.blob.get()) != 0) {
            return false;
        }
    }
    return true;
}

namespace {

// The marker style libgit2's checkout takes from `merge.conflictStyle`.
Result<std::uint32_t> conflict_style(git_repository* repository) {
    git_config* raw = nullptr;
    // A snapshot, since libgit2 hands out a string by pointer only from one. `value` and the
    // `style` view over it point into it, so `config` has to live until the comparisons below are
    // done.
    if (git_repository_config_snapshot(&raw, repository) < 0) {
        return std::unexpected(git_error());
    }
    const Libgit2Ptr<git_config, git_config_free> config(raw);
    const char* value = nullptr;
    if (const int code = git_config_get_string(&value, config.get(), "merge.conflictstyle"); code == GIT_ENOTFOUND) {
        // An unset key is the default case and no failure, so libgit2's error is cleared before it
        // can be taken for that of a later call.
        git_error_clear();
        return GIT_MERGE_FILE_STYLE_MERGE;
    } else if (code < 0) {
        return std::unexpected(git_error());
    }
    const std::string_view style(value);
    if (style == "merge") {
        return GIT_MERGE_FILE_STYLE_MERGE;
    }
    if (style == "diff3") {
        return GIT_MERGE_FILE_STYLE_DIFF3;
    }
    if (style == "zdiff3") {
        return GIT_MERGE_FILE_STYLE_ZDIFF3;
    }
    // An unknown value fails instead of falling back to the default. `write_conflicts` asks for
    // the style before it visits a conflict, so there a bad setting stops the call with no file
    // written.
    return fail(ErrorCode::GitCommandFailed, "unknown style '" + std::string(style) + "' given for 'merge.conflictstyle'");
}

}  // namespace

namespace {

// The bytes of `blob` as the work tree holds them at `path`: its filters applied, as libgit2's
// checkout applies them.
Result<std::string> to_worktree(git_repository* repository, const char* path, std::string_view bytes) {
    git_filter_list* filters_raw = nullptr;
    // No blob is passed, so the filters are chosen by `path` and its attributes alone. The same
    // bytes can come out differently for two paths, which is why callers pass the path the file is
    // written at.
    if (git_filter_list_load(&filters_raw, repository, nullptr, path, GIT_FILTER_TO_WORKTREE, GIT_FILTER_DEFAULT) < 0) {
        return std::unexpected(git_error());
    }
    const Libgit2Ptr<git_filter_list, git_filter_list_free> filters(filters_raw);
    // libgit2 gives a null list, with success, when no filter applies to the path; the bytes then
    // go out unchanged.
    if (!filters) {
        return std::string(bytes);
    }
    OwnedBuf filtered;
    if (git_filter_list_apply_to_buffer(filtered.out(), filters.get(), bytes.data(), bytes.size()) < 0) {
        return std::unexpected(git_error());
    }
    // Copied out, because the view is into `filtered`, which is released on return.
    return std::string(filtered.view());
}

}  // namespace

// Visits each conflict in the repository's index and rewrites only two kinds: a link of ours
// against a regular file of theirs, and two text files at one path. The rest return early and keep
// what the checkout put there. Neither the index nor its stages are changed, and a failure part
// way leaves the files already handed to `writer` to the caller.
Result<void> write_conflicts(git_repository* repository, const ConflictLabels& labels, WorktreeWriter& writer) {
    const std::uint32_t style = QVT_TRY(conflict_style(repository));
    auto index = QVT_TRY(repository_index_of(repository));
    const auto write_one = [&](const ConflictEntries& conflict) -> Result<bool> {
        const git_index_entry* our = conflict.ours;
        const git_index_entry* their = conflict.theirs;
        if (our == nullptr || their == nullptr || std::strcmp(our->path, their->path) != 0) {
            // One side: the checkout wrote it as it is.
            return false;
        }
        // Only this direction needs a write. With a file of ours against a link of theirs,
        // `written_as_merged_text` below returns false and our file stays as it is.
        if (our->mode == GIT_FILEMODE_LINK && regular_blob(their)) {
            // A link against a file: the file's side, as libgit2's checkout writes it.
            const HeldBlob blob = QVT_TRY(held_blob(repository, their->id));
            const std::string text = QVT_TRY(to_worktree(repository, their->path, blob.bytes));
            QVT_TRY(writer.write_whole(their->path, text, their->mode == GIT_FILEMODE_BLOB_EXECUTABLE));
            return false;
        }
        if (!QVT_TRY(written_as_merged_text(repository, our, their))) {
            // Our side (a binary file, a link), which the checkout wrote.
            return false;
        }
        git_merge_file_options options = GIT_MERGE_FILE_OPTIONS_INIT;
        // The style is a flag bit added to the default flags. The labels below are borrowed
        // pointers, so `labels` has to outlive the merge call.
        options.flags = static_cast<std::uint32_t>(options.flags) | style;
        options.ancestor_label = labels.ancestor.c_str();
        options.our_label = labels.ours.c_str();
        options.their_label = labels.theirs.c_str();
        git_merge_file_result result{};
        if (git_merge_file_from_index(&result, repository, conflict.ancestor, our, their, &options) < 0) {
            return std::unexpected(git_error());
        }
        // The result struct is on the stack; this pointer exists for its deleter, which frees the
        // buffers libgit2 put into the struct and not the struct itself. It is set up only after
        // success, and every return from here on runs it.
        const std::unique_ptr<git_merge_file_result, void (*)(git_merge_file_result*)> owned(&result,
                                                                                               git_merge_file_result_free);
        // The merge works on blob bytes, so the merged text still has to pass the filters. An
        // empty result may have a null `ptr`, and the empty literal then gives the view a valid
        // start.
        const std::string text =
            QVT_TRY(to_worktree(repository, our->path, std::string_view(result.ptr == nullptr ? "" : result.ptr, result.len)));
        // Git's mode for the merged file: theirs where ours kept the common one, else ours (libgit2 makes
        // a file both sides added executable where either side has it so).
        const git_index_entry* ancestor = conflict.ancestor;
        // With the ancestor at 100644, ours at 100644 and theirs at 100755, ours kept the common
        // mode and theirs is taken: executable. With ours at 100755 and theirs at 100644, ours is
        // taken: executable again. With no ancestor, ours at 100644 and theirs at 100755, ours is
        // taken: not executable.
        const std::uint32_t mode =
            our->mode == their->mode || (ancestor != nullptr && our->mode == ancestor->mode) ? their->mode : our->mode;
        QVT_TRY(writer.write_whole(our->path, text, mode == GIT_FILEMODE_BLOB_EXECUTABLE));
        return false;
    };
    QVT_TRY(each_conflict(index.get(), write_one));
    return {};
}

// Sets the file mode where both sides added a regular file at one path with different modes, and
// gives it ours: 100644 against 100755 ends up not executable. This is the same choice
// `write_conflicts` makes when there is no ancestor, here applied without rewriting the bytes. A
// repository without a work tree has nothing to do and succeeds.
Result<void> give_added_conflicts_git_modes(git_repository* repository) {
    const char* workdir = git_repository_workdir(repository);
    if (workdir == nullptr) {
        return {};
    }
    const mode_t umask = process_umask();
    auto index = QVT_TRY(repository_index_of(repository));
    const auto give_mode = [&](const ConflictEntries& conflict) -> Result<bool> {
        const git_index_entry* our = conflict.ours;
        const git_index_entry* their = conflict.theirs;
        if (conflict.ancestor == nullptr && regular_blob(our) && regular_blob(their) && our->mode != their->mode &&
            std::strcmp(our->path, their->path) == 0) {
            QVT_TRY(give_git_file_mode(workdir, our->path, our->mode == GIT_FILEMODE_BLOB_EXECUTABLE, umask));
        }
        return false;
    };
    QVT_TRY(each_conflict(index.get(), give_mode));
    return {};
}

namespace {

// The change from `from` to `to`, tree against tree.
Result<Libgit2Ptr<git_diff, git_diff_free>> tree_change(git_repository* repository, const git_tree* from,
                                                        const git_tree* to) {
    git_diff* raw = nullptr;
    // The casts are there for libgit2's signature, which takes non-const trees. A null tree counts
    // as an empty one. No rename detection is run on the diff, so a renamed file shows as one
    // deleted and one added path; `change_may_rename` relies on that.
    if (git_diff_tree_to_tree(&raw, repository, const_cast<git_tree*>(from), const_cast<git_tree*>(to), nullptr) < 0) {
        return std::unexpected(git_error());
    }
    return Libgit2Ptr<git_diff, git_diff_free>(raw);
}

}  // namespace

// Gives the paths in the diff's order. A changed file has the same old and new path, and the
// comparison with the last element keeps it from being listed twice.
Result<std::vector<std::string>> paths_changed_between(git_repository* repository, const git_tree* from,
                                                       const git_tree* to) {
    const auto diff = QVT_TRY(tree_change(repository, from, to));
    std::vector<std::string> paths;
    const std::size_t count = git_diff_num_deltas(diff.get());
    for (std::size_t position = 0; position < count; ++position) {
        const git_diff_delta* delta = git_diff_get_delta(diff.get(), position);
        for (const char* path : {delta->old_file.path, delta->new_file.path}) {
            if (path != nullptr && (paths.empty() || paths.back() != path)) {
                paths.emplace_back(path);
            }
        }
    }
    return paths;
}

namespace {

// Whether the change from `from` to `to` both adds and removes a path (what rename detection pairs),
// and the paths it touches.
Result<bool> change_may_rename(git_repository* repository, const git_tree* from, const git_tree* to,
                               std::vector<std::string>& paths) {
    const auto diff = QVT_TRY(tree_change(repository, from, to));
    bool added = false;
    bool removed = false;
    const std::size_t count = git_diff_num_deltas(diff.get());
    for (std::size_t position = 0; position < count; ++position) {
        const git_diff_delta* delta = git_diff_get_delta(diff.get(), position);
        // Both flags gather over the whole diff: `a` deleted and `b` added gives true, two added
        // files give false. The loop does not stop once both are set, because `paths` has to
        // receive every path.
        added = added || delta->status == GIT_DELTA_ADDED;
        removed = removed || delta->status == GIT_DELTA_DELETED;
        paths.emplace_back(delta->new_file.path != nullptr ? delta->new_file.path : delta->old_file.path);
    }
    return added && removed;
}

// Whether `tree` holds a folder at `path`, or a file at a folder above it.
Result<bool> folder_or_file_in_the_way(const git_tree* tree, const std::string& path) {
    if (tree == nullptr) {
        return false;
    }
    // Walks down from the top folder. For `a/b/c` it looks up `a`, `a/b` and `a/b/c`: a file at
    // `a` or `a/b` gives true, a missing one ends the search with false since nothing can be below
    // it, and the full path gives true only if it is a folder.
    for (std::size_t slash = path.find('/');; slash = path.find('/', slash + 1)) {
        const std::string prefix = slash == std::string::npos ? path : path.substr(0, slash);
        git_tree_entry* raw = nullptr;
        if (const int code = git_tree_entry_bypath(&raw, tree, prefix.c_str()); code == GIT_ENOTFOUND) {
            git_error_clear();
            return false;
        } else if (code < 0) {
            return std::unexpected(git_error());
        }
        const Libgit2Ptr<git_tree_entry, git_tree_entry_free> entry(raw);
        const bool folder = git_tree_entry_type(entry.get()) == GIT_OBJECT_TREE;
        if (slash == std::string::npos) {
            return folder;
        }
        if (!folder) {
            return true;
        }
    }
}

}  // namespace

// Answers from the three trees alone, with no merge made. False as soon as either side's change
// could contain a rename, or a path one side changed meets a folder, or a file above it, in the
// other side's tree. If the first `change_may_rename` is true the second is not run, so
// `theirs_changed` stays empty, but the function returns before reading it.
Result<bool> conflicts_written_as_ours(git_repository* repository, const git_tree* base, const git_tree* ours,
                                       const git_tree* theirs) {
    std::vector<std::string> ours_changed;
    std::vector<std::string> theirs_changed;
    if (QVT_TRY(change_may_rename(repository, base, ours, ours_changed)) ||
        QVT_TRY(change_may_rename(repository, base, theirs, theirs_changed))) {
        return false;
    }
    // Both directions are needed. If theirs adds `lib/x` while ours has a file `lib`, looking up
    // theirs' path in ours finds it; if theirs adds the file `lib` while ours has `lib/x`, the
    // same lookup finds the folder.
    for (const std::string& path : theirs_changed) {
        if (QVT_TRY(folder_or_file_in_the_way(ours, path))) {
            return false;
        }
    }
    for (const std::string& path : ours_changed) {
        if (QVT_TRY(folder_or_file_in_the_way(theirs, path))) {
            return false;
        }
    }
    return true;
}

// The same question put to the index a merge produced, where recorded renames and the entries
// themselves give the answer. Any rename record gives false at once.
Result<bool> conflicts_written_as_ours(git_index* merged) {
    if (git_index_name_entrycount(merged) > 0) {
        return false;
    }
    // A conflict on a path another entry has a folder at, or one under another entry's path.
    std::vector<std::string> paths;
    const std::size_t count = git_index_entrycount(merged);
    for (std::size_t position = 0; position < count; ++position) {
        const git_index_entry* entry = git_index_get_byindex(merged, position);
        // A conflicted path has up to three entries, one for each stage, next to each other in the
        // index, so comparing with the last one keeps each path once.
        if (paths.empty() || paths.back() != entry->path) {
            paths.emplace_back(entry->path);
        }
    }
    // Sorted by bytes for the binary searches below, whatever order the index itself keeps.
    std::sort(paths.begin(), paths.end());
    const std::vector<std::string> conflicted = QVT_TRY(conflicted_paths_of(merged));
    for (const std::string& path : conflicted) {
        // The slash belongs to the search key. `lib.c` sorts between `lib` and `lib/x`, so the
        // element after `lib` proves nothing; the first path not less than `lib/` is inside the
        // folder if any path is.
        const std::string folder = path + "/";
        const auto after = std::lower_bound(paths.begin(), paths.end(), folder);
        if (after != paths.end() && after->starts_with(folder)) {
            return false;
        }
        // The opposite clash: for a conflict at `a/b/c` this looks for entries at `a` and `a/b`,
        // which would be files where the conflict needs folders.
        for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
            if (std::binary_search(paths.begin(), paths.end(), path.substr(0, slash))) {
                return false;
            }
        }
    }
    return true;
}

namespace {

// The sides of one conflicted path, by stage (1 the common ancestor's, 2 ours, 3 theirs; 0 unused).
using ConflictSides = std::array<std::optional<git_index_entry>, 4>;

bool regular_mode(std::uint32_t mode) { return mode == GIT_FILEMODE_BLOB || mode == GIT_FILEMODE_BLOB_EXECUTABLE; }

// A missing side equals nothing, not even another missing side. The mode counts too, so a file
// that only became executable is a changed one.
bool same_blob(const std::optional<git_index_entry>& a, const std::optional<git_index_entry>& b) {
    return a && b && a->mode == b->mode && git_oid_equal(&a->id, &b->id) != 0;
}

// Replaces the two stage bits and keeps the others: flags 0x1005, which is stage 1, become 0x2005
// for stage 2.
void set_stage(git_index_entry& entry, unsigned stage) {
    entry.flags = static_cast<std::uint16_t>((entry.flags & ~static_cast<unsigned>(GIT_INDEX_ENTRY_STAGEMASK)) |
                                             (stage << GIT_INDEX_ENTRY_STAGESHIFT));
}

// Whether `sorted` holds a path under the folder `path`.
bool folder_in(const std::set<std::string, std::less<>>& sorted, const std::string& path) {
    const std::string folder = path + "/";
    const auto after = sorted.lower_bound(folder);
    return after != sorted.end() && after->starts_with(folder);
}

// The merge git makes of a rename onto a path the other side added, where the other side changed the
// old file too: the common ancestor's file, ours and theirs merged into the renamed file, as the
// renamer's side `renamed` at the new path (its blob written). None where git's merge of them
// conflicts, or one of them is no text: git then records nested conflict markers of its own there.
Result<std::optional<git_index_entry>> merged_rename(git_repository* repository, const git_index_entry& ancestor,
                                                     const git_index_entry& ours, const git_index_entry& theirs,
                                                     const git_index_entry& renamed) {
    // Links and submodules have no text to merge, so they are turned away before a blob is looked
    // up.
    if (!regular_mode(ancestor.mode) || !regular_mode(ours.mode) || !regular_mode(theirs.mode)) {
        return std::nullopt;
    }
    for (const git_index_entry* side : {&ancestor, &ours, &theirs}) {
        const HeldBlob side_blob = QVT_TRY(held_blob(repository, side->id));
        if (git_blob_is_binary(side_blob.blob.get()) != 0) {
            return std::nullopt;
        }
    }
    git_merge_file_result result{};
    // Runs with libgit2's default options, with no labels or style, because a result that would
    // need markers is dropped just below.
    if (git_merge_file_from_index(&result, repository, &ancestor, &ours, &theirs, nullptr) < 0) {
        return std::unexpected(git_error());
    }
    const std::unique_ptr<git_merge_file_result, void (*)(git_merge_file_result*)> owned(&result,
                                                                                           git_merge_file_result_free);
    if (result.automergeable == 0) {
        return std::nullopt;
    }
    // Starts from the renamer's entry, so its path and stage flags carry over; the blob id, mode
    // and size are then those of the merge. The new blob is written to the object database, since
    // an index entry can only refer to an object by id.
    git_index_entry merged = renamed;
    if (git_blob_create_from_buffer(&merged.id, repository, result.ptr == nullptr ? "" : result.ptr, result.len) < 0) {
        return std::unexpected(git_error());
    }
    merged.mode = result.mode;
    merged.file_size = static_cast<std::uint32_t>(result.len);
    return merged;
}

}  // namespace

// Works on copies: entries are grouped by path into `staged`, renames are folded together there,
// the outcome goes to `placed`, and only then is `index` changed. Until that point a return leaves
// the index as it was, and `moved` stays false when the layout already fits. The change is made in
// memory only; writing the index to disk is left to the caller.
Result<GitConflictLayout> lay_out_conflicts_as_git(git_repository* repository, git_index* index,
                                                   const ConflictLabels& labels) {
    if (git_index_has_conflicts(index) == 0) {
        return GitConflictLayout{};
    }
    std::map<std::string, ConflictSides> staged;
    std::set<std::string, std::less<>> settled;
    const std::size_t count = git_index_entrycount(index);
    for (std::size_t position = 0; position < count; ++position) {
        const git_index_entry* entry = git_index_get_byindex(index, position);
        if (const int stage = git_index_entry_stage(entry); stage == 0) {
            settled.insert(entry->path);
        } else {
            // The copied entry still borrows its path string from the index. That holds while the
            // index is unchanged, and the path is replaced before the entry is added back.
            staged[entry->path][static_cast<std::size_t>(stage)] = *entry;
        }
    }
    if (staged.empty()) {
        return GitConflictLayout{};
    }
    // The original conflict paths are noted now, because the rename pass erases some from `staged`
    // and their old entries still have to leave the index.
    std::vector<std::string> recorded_at;
    for (const auto& [path, sides] : staged) {
        recorded_at.push_back(path);
    }
    std::vector<GitLaidOutConflict> laid;
    bool moved = false;
    // Renames libgit2 found: one side's new path, the other side's at the old one.
    const std::size_t renames = git_index_name_entrycount(index);
    for (std::size_t position = 0; position < renames; ++position) {
        const git_index_name_entry* rename = git_index_name_get_byindex(index, position);
        // Without an ancestor path there is no old name to move a conflict from.
        if (rename->ancestor == nullptr) {
            continue;
        }
        const std::string from = rename->ancestor;
        std::string to;
        // Holds a stage number, 2 for ours or 3 for theirs, so that it can index a `ConflictSides`
        // directly; `other` below is the opposite one.
        std::size_t renamer = 0;
        if (rename->ours != nullptr && from != rename->ours && (rename->theirs == nullptr || from == rename->theirs)) {
            to = rename->ours;
            renamer = 2;
        } else if (rename->theirs != nullptr && from != rename->theirs &&
                   (rename->ours == nullptr || from == rename->ours)) {
            to = rename->theirs;
            renamer = 3;
        } else {
            // Both sides renamed it, each elsewhere: libgit2 records it as git does.
            continue;
        }
        const auto old_path = staged.find(from);
        const auto new_path = staged.find(to);
        if (old_path == staged.end() || new_path == staged.end()) {
            continue;
        }
        const std::size_t other = renamer == 2 ? 3 : 2;
        ConflictSides& old_sides = old_path->second;
        ConflictSides& new_sides = new_path->second;
        // Goes on only where the stages have the shape of a one-sided rename: the renamer has
        // nothing left at the old path and has its file at the new one, and the new path has no
        // ancestor of its own. Anything else stays as recorded.
        if (old_sides[renamer] || new_sides[1] || !new_sides[renamer]) {
            continue;
        }
        if (new_sides[other]) {
            // The other side added a file at the new path. Where it left the old file as it was, the
            // rename is settled and the conflict is the two files at the new path alone; where it
            // changed it too, git merges that change into the renamed file first, and the renamer's
            // side at the new path is that merge.
            if (!old_sides[other] || !old_sides[1]) {
                continue;
            }
            if (!same_blob(old_sides[1], old_sides[other])) {
                // The arguments keep ours and theirs in place whoever renamed. If ours renamed `a`
                // to `b` while theirs changed `a` and added its own `b`, this merges `a` from
                // stage 1, `b` from stage 2 and `a` from stage 3. The result becomes stage 2 of
                // `b`, against theirs' added `b` at stage 3.
                const std::optional<git_index_entry> merged =
                    QVT_TRY(merged_rename(repository, *old_sides[1], renamer == 2 ? *new_sides[2] : *old_sides[2],
                                          renamer == 2 ? *old_sides[3] : *new_sides[3], *new_sides[renamer]));
                if (!merged) {
                    continue;
                }
                new_sides[renamer] = merged;
            }
            // Comes after the last read of `old_sides`, which refers into the element erased here.
            staged.erase(old_path);
            laid.push_back(GitLaidOutConflict{to, {}, {}});
            moved = true;
            continue;
        }
        // Brings the three stages together at the new path. With `a` renamed to `b` by ours, `a`
        // had stages 1 and 3 and `b` stage 2; afterwards `b` has 1, 2 and 3 and `a` is gone.
        new_sides[1] = old_sides[1];
        new_sides[other] = old_sides[other];
        staged.erase(old_path);
        moved = true;
    }
    // Built after the rename pass, so an old path that was folded away no longer counts when
    // looking for folders.
    std::set<std::string, std::less<>> present = settled;
    for (const auto& [path, sides] : staged) {
        present.insert(path);
    }
    std::map<std::string, ConflictSides> placed;
    for (auto& [path, sides] : staged) {
        // With ours at `lib`, an entry at `lib/x` and the label `HEAD`, the stages move to
        // `lib~HEAD`. A path with both sides present is not moved as a whole, but may still be
        // split by the next check.
        if (folder_in(present, path) && !(sides[2] && sides[3])) {
            // A file against a folder: the file's sides beside it, under its side's label.
            placed[path + "~" + (sides[2] ? labels.ours : labels.theirs)] = sides;
            moved = true;
            continue;
        }
        // A file against a link or a submodule: the file beside the path, under its side's label, with the
        // common ancestor's when that was a file too; the other kind of entry keeps the path.
        if (sides[2] && sides[3] && regular_mode(sides[2]->mode) != regular_mode(sides[3]->mode)) {
            const std::size_t file = regular_mode(sides[2]->mode) ? 2 : 3;
            const std::string beside = path + "~" + (file == 2 ? labels.ours : labels.theirs);
            // Only the file's side, and a regular ancestor with it, goes to the new name. The
            // stage numbers are kept, so a file of ours is still stage 2 there, and what is left
            // in `sides` is placed at the original path below.
            ConflictSides& away = placed[beside];
            away[file] = sides[file];
            sides[file].reset();
            if (sides[1] && regular_mode(sides[1]->mode)) {
                away[1] = sides[1];
                sides[1].reset();
            }
            laid.push_back(GitLaidOutConflict{{}, path, beside});
            moved = true;
        }
        placed[path] = sides;
    }
    if (!moved) {
        return GitConflictLayout{};
    }
    // All old conflicts leave before any new entry is added. A target such as a rename's new path
    // is often among the old paths too, and removing it afterwards would drop the entries just
    // placed.
    for (const std::string& path : recorded_at) {
        if (git_index_conflict_remove(index, path.c_str()) < 0) {
            return std::unexpected(git_error());
        }
    }
    for (const auto& [path, sides] : placed) {
        for (std::size_t stage = 1; stage < sides.size(); ++stage) {
            if (!sides[stage]) {
                continue;
            }
            // A fresh copy, with the path pointed at the map's key: the stored pointer may refer
            // to an index entry removed above. The stage is set from the slot.
            git_index_entry entry = *sides[stage];
            entry.path = path.c_str();
            set_stage(entry, static_cast<unsigned>(stage));
            if (git_index_add(index, &entry) < 0) {
                return std::unexpected(git_error());
            }
        }
    }
    return GitConflictLayout{true, std::move(laid)};
}

namespace {

// The bytes of the blob `entry` holds as the work tree holds them at `path`.
Result<std::string> worktree_bytes_of(git_repository* repository, const git_index_entry& entry, const char* path) {
    const HeldBlob blob = QVT_TRY(held_blob(repository, entry.id));
    return to_worktree(repository, path, blob.bytes);
}

// Whether exactly `bytes` are in a regular file at `full`.
bool holds_file(const filesystem::FileSystem& fs, const std::string& full, std::string_view bytes) {
    struct stat info {};
    // `lstat` does not follow links, so a link to a file with the same content does not count.
    // Comparing the size first avoids reading a file that cannot match.
    if (::lstat(full.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<std::size_t>(info.st_size) != bytes.size()) {
        return false;
    }
    const auto held = fs.read(full);
    // Compared as unsigned bytes, since `char` may be signed: a byte 0xE9 is 233 on one side and
    // could be -23 on the other.
    return held && std::equal(held->begin(), held->end(), bytes.begin(), bytes.end(),
                              [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); });
}

}  // namespace

// Keeps a fixed order: lay out the index in memory, write the files, write the index, and last
// remove the files that are no longer wanted. The returned list is empty when there is no work
// tree or nothing moved, and in both cases the index is not written.
Result<std::vector<GitLaidOutConflict>> write_merge_conflicts_as_git(git_repository* repository,
                                                                     const ConflictLabels& labels,
                                                                     WorktreeWriter& writer,
                                                                     const filesystem::FileSystem& fs) {
    const char* workdir_raw = git_repository_workdir(repository);
    if (workdir_raw == nullptr) {
        return std::vector<GitLaidOutConflict>{};
    }
    const std::string workdir = workdir_raw;
    auto index = QVT_TRY(repository_index_of(repository));
    GitConflictLayout layout = QVT_TRY(lay_out_conflicts_as_git(repository, index.get(), labels));
    if (!layout.moved) {
        return std::vector<GitLaidOutConflict>{};
    }
    std::vector<std::string> written_beside;
    for (const GitLaidOutConflict& conflict : layout.laid) {
        if (!conflict.renamed_onto.empty()) {
            const char* path = conflict.renamed_onto.c_str();
            // Looked up after the layout, so stage 2 or 3 may already be the merged rename. The
            // pointers refer into `index`, whose entries this loop does not change.
            const git_index_entry* our = git_index_get_bypath(index.get(), path, 2);
            const git_index_entry* their = git_index_get_bypath(index.get(), path, 3);
            if (our == nullptr || their == nullptr) {
                continue;
            }
            std::string text;
            if (QVT_TRY(written_as_merged_text(repository, our, their))) {
                git_merge_file_options options = GIT_MERGE_FILE_OPTIONS_INIT;
                options.flags = static_cast<std::uint32_t>(options.flags) | QVT_TRY(conflict_style(repository));
                options.our_label = labels.ours.c_str();
                options.their_label = labels.theirs.c_str();
                git_merge_file_result result{};
                // No ancestor is passed: the two files at this path were added independently, as
                // the layout also records them, without a stage 1.
                if (git_merge_file_from_index(&result, repository, nullptr, our, their, &options) < 0) {
                    return std::unexpected(git_error());
                }
                const std::unique_ptr<git_merge_file_result, void (*)(git_merge_file_result*)> owned(
                    &result, git_merge_file_result_free);
                text = QVT_TRY(
                    to_worktree(repository, path, std::string_view(result.ptr == nullptr ? "" : result.ptr, result.len)));
            } else {
                // A binary file: our side, as git leaves it.
                text = QVT_TRY(worktree_bytes_of(repository, *our, path));
            }
            // These are the bytes a checkout would have written for each side, filters included.
            // They are needed to recognise its files on disk, not to write them.
            const std::string our_side = QVT_TRY(worktree_bytes_of(repository, *our, path));
            const std::string their_side = QVT_TRY(worktree_bytes_of(repository, *their, path));
            QVT_TRY(writer.write_whole(conflict.renamed_onto, text, our->mode == GIT_FILEMODE_BLOB_EXECUTABLE));
            // libgit2's checkout wrote each side beside the path, under its side's label.
            for (const auto& [label, bytes] : {std::pair{&labels.ours, &our_side}, std::pair{&labels.theirs, &their_side}}) {
                // A file beside the path is marked for removal only if its content is exactly that
                // side's. One with other content, such as a user's own file of that name, is left
                // alone.
                if (std::string beside = conflict.renamed_onto + "~" + *label; holds_file(fs, workdir + beside, *bytes)) {
                    written_beside.push_back(std::move(beside));
                }
            }
            continue;
        }
        // The moved file keeps the stage of its side, so both are tried and the one that is absent
        // is skipped.
        for (const int stage : {2, 3}) {
            if (const git_index_entry* file = git_index_get_bypath(index.get(), conflict.moved_to.c_str(), stage)) {
                const std::string bytes = QVT_TRY(worktree_bytes_of(repository, *file, conflict.moved_to.c_str()));
                QVT_TRY(writer.write_whole(conflict.moved_to, bytes, file->mode == GIT_FILEMODE_BLOB_EXECUTABLE));
            }
        }
    }
    // These records name the paths from before the move. Left in place, `conflicted_paths_of`
    // would go on reporting the old names.
    git_index_name_clear(index.get());
    if (git_index_write(index.get()) < 0) {
        return std::unexpected(index_write_error(index.get()));
    }
    // Once the index records the conflict at the path: a stop before these leaves files an abort knows
    // as the sides a merge set beside its conflicted paths.
    for (const std::string& beside : written_beside) {
        if (auto removed = fs.remove_file(workdir + beside); !removed) {
            return fail(ErrorCode::GitCommandFailed, "failed to remove '" + beside +
                                                         "', written beside a conflicted file: " + removed.error().text());
        }
    }
    return std::move(layout.laid);
}

// Puts the entry that kept its path, the link or submodule of a split conflict, into the work
// tree. Entries of `laid` with an empty `kept`, those of renames, are skipped, as are paths the
// index no longer has a side for.
Result<void> check_out_kept_sides(git_repository* repository, const std::vector<GitLaidOutConflict>& laid) {
    const char* workdir = git_repository_workdir(repository);
    if (workdir == nullptr) {
        return {};
    }
    auto live = QVT_TRY(repository_index_of(repository));
    for (const GitLaidOutConflict& conflict : laid) {
        if (conflict.kept.empty()) {
            continue;
        }
        // Only one of the two sides stayed at this path, ours or theirs, so stage 3 is tried when
        // stage 2 is absent.
        const git_index_entry* kept = git_index_get_bypath(live.get(), conflict.kept.c_str(), 2);
        if (kept == nullptr) {
            kept = git_index_get_bypath(live.get(), conflict.kept.c_str(), 3);
        }
        if (kept == nullptr) {
            continue;
        }
        if (kept->mode == GIT_FILEMODE_LINK) {
            const std::string target = QVT_TRY(worktree_bytes_of(repository, *kept, conflict.kept.c_str()));
            // One byte longer than the target, so that a longer link cannot pass for it: for the
            // target `abc` the buffer has 4 bytes, and a link to `abcd` gives length 4, not 3. A
            // link that already matches is not checked out again.
            std::string held(target.size() + 1, '\0');
            const std::string full = std::string(workdir) + conflict.kept;
            if (const ssize_t length = ::readlink(full.c_str(), held.data(), held.size());
                length >= 0 && static_cast<std::size_t>(length) == target.size() && held.compare(0, target.size(), target) == 0) {
                continue;
            }
        }
        // One entry, at its path, checked out from an index of its own: the repository's keeps its conflict.
        git_index* raw = nullptr;
        if (git_index_new(&raw) < 0) {
            return std::unexpected(git_error());
        }
        const IndexPtr alone(raw);
        git_index_entry entry = *kept;
        // At stage 0 the entry is an ordinary file to the checkout; with its conflict stage it
        // would be one side of a conflict.
        set_stage(entry, 0);
        if (git_index_add(alone.get(), &entry) < 0) {
            return std::unexpected(git_error());
        }
        WorktreeWriter writer(repository);
        // Force replaces whatever is at the path. The path is matched literally, so a name with
        // `*` in it selects only itself, and the two index flags keep the checkout from recording
        // anything in the repository's index.
        git_checkout_options options = writer.checkout_options(GIT_CHECKOUT_FORCE | GIT_CHECKOUT_DISABLE_PATHSPEC_MATCH |
                                                               GIT_CHECKOUT_DONT_UPDATE_INDEX |
                                                               GIT_CHECKOUT_DONT_WRITE_INDEX);
        char* paths[] = {const_cast<char*>(conflict.kept.c_str())};
        options.paths = {paths, 1};
        if (git_checkout_index(repository, alone.get(), &options) < 0) {
            return std::unexpected(writer.failure());
        }
        QVT_TRY(writer.finish());
    }
    return {};
}

// Gathers the names under which a conflict may be known: the path of each side, the path before a
// `~<label>` ending, and the three names of each rename record. The result is sorted and without
// duplicates. It can hold a path with no conflict entry of its own, since any `~` in a name is
// read as the start of a label.
Result<std::vector<std::string>> conflicted_paths_of(git_index* index) {
    std::vector<std::string> paths;
    QVT_TRY(each_conflict(index, [&paths](const ConflictEntries& conflict) -> Result<bool> {
        for (const git_index_entry* side : {conflict.ancestor, conflict.ours, conflict.theirs}) {
            if (side == nullptr) {
                continue;
            }
            const std::string_view path = side->path;
            if (paths.empty() || paths.back() != path) {
                paths.emplace_back(path);
            }
            // The last tilde is used: `lib~HEAD` also gives `lib`, and `a~b~HEAD` gives `a~b`. A
            // tilde at the very start has no name before it and is passed over.
            if (const std::size_t tilde = path.rfind('~'); tilde != std::string_view::npos && tilde > 0) {
                paths.emplace_back(path.substr(0, tilde));
            }
        }
        return false;
    }));
    const std::size_t renames = git_index_name_entrycount(index);
    for (std::size_t position = 0; position < renames; ++position) {
        const git_index_name_entry* rename = git_index_name_get_byindex(index, position);
        for (const char* path : {rename->ancestor, rename->ours, rename->theirs}) {
            if (path != nullptr) {
                paths.emplace_back(path);
            }
        }
    }
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    return paths;
}

namespace {

// Whether `name` is a name libgit2's checkout gives one of the conflicted files `files` of its folder:
// the file's own, `<file>~<label>` or `<file>.lock`.
bool written_name_of(std::string_view name, const std::set<std::string, std::less<>>& files) {
    if (files.contains(name) || (name.ends_with(".lock") && files.contains(name.substr(0, name.size() - 5)))) {
        return true;
    }
    // Each tilde is tried, because the file name may contain one itself: for `a~b~HEAD` first `a`
    // is looked up, then `a~b`.
    for (std::size_t tilde = name.find('~'); tilde != std::string_view::npos; tilde = name.find('~', tilde + 1)) {
        if (files.contains(name.substr(0, tilde))) {
            return true;
        }
    }
    return false;
}

// Failures of the disk as a whole: full, over quota or read-only. For other errors, such as a
// denied permission, `failed` returns the writer's own error.
bool disk_refused(int os_error) { return os_error == ENOSPC || os_error == EDQUOT || os_error == EROFS; }

}  // namespace

// Reads the disk as it is at the time of the call, so one call before a checkout and one after can
// be compared. A folder that cannot be opened, for instance one that does not exist yet, adds no
// names. The result is sorted because `failed` searches it by halves.
std::vector<std::string> ConflictWrites::names_beside() const {
    std::vector<std::string> names;
    for (const auto& [folder, files] : conflicted_) {
        const std::unique_ptr<DIR, int (*)(DIR*)> directory(::opendir((workdir_ + folder).c_str()), ::closedir);
        if (!directory) {
            continue;
        }
        while (const dirent* entry = ::readdir(directory.get())) {
            if (written_name_of(entry->d_name, files)) {
                names.push_back(folder + entry->d_name);
            }
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Has to run before the checkout starts, as `present_` is what tells older files from new ones. It
// keeps a pointer to `fs`, which therefore has to outlive the returned object.
Result<ConflictWrites> ConflictWrites::before(git_repository* repository, const std::vector<std::string>& conflicted,
                                              const filesystem::FileSystem& fs) {
    ConflictWrites writes;
    writes.fs_ = &fs;
    if (const char* workdir = git_repository_workdir(repository); workdir != nullptr) {
        writes.workdir_ = workdir;
    }
    for (const std::string& path : conflicted) {
        const std::size_t slash = path.rfind('/');
        // The folder keeps its slash so that it can be put in front of a name as it is: `src/a.c`
        // is stored as `a.c` under `src/`, and a top-level `a.c` under the empty string.
        writes.conflicted_[slash == std::string::npos ? std::string() : path.substr(0, slash + 1)].insert(
            slash == std::string::npos ? path : path.substr(slash + 1));
    }
    if (!writes.workdir_.empty()) {
        writes.present_ = writes.names_beside();
    }
    return writes;
}

// Cleans up after a failed checkout and picks the error to report. New files beside the conflicted
// ones are removed whatever the cause; the message is replaced only when the disk refused the
// write and a file can be named.
model::ModelError ConflictWrites::failed(WorktreeWriter& writer) {
    // `errno` and libgit2's message are taken first, the message as a copy, since the calls that
    // follow may overwrite either.
    int refused = errno;
    const ::git_error* last = ::git_error_last();
    const std::string text = last != nullptr && last->message != nullptr ? last->message : "";
    model::ModelError error = writer.failure();
    if (workdir_.empty()) {
        return error;
    }
    std::vector<std::string> taken_away;
    for (const std::string& name : names_beside()) {
        if (std::binary_search(present_.begin(), present_.end(), name)) {
            continue;
        }
        struct stat info {};
        const std::string full = workdir_ + name;
        // Folders are left in place, and a name counts as taken away only when its removal
        // succeeded.
        if (::lstat(full.c_str(), &info) == 0 && !S_ISDIR(info.st_mode) && fs_->remove_file(full)) {
            taken_away.push_back(name);
        }
    }
    wrote_ = !taken_away.empty();
    // libgit2 names the file it was writing in full, with the system's reason after it; where it
    // names neither, the file the call made is the one it was writing.
    for (const int reason : {ENOSPC, EDQUOT, EROFS}) {
        // A reason found in the text replaces the saved `errno`, which cleanup inside libgit2 may
        // have changed: a message with the system's text for `ENOSPC` gives `ENOSPC` even if
        // `errno` says otherwise.
        if (text.find(std::strerror(reason)) != std::string::npos) {
            refused = reason;
        }
    }
    if (!disk_refused(refused)) {
        return error;
    }
    // Set here even if nothing was taken away above.
    wrote_ = true;
    std::string relative;
    // With the work tree `/w/` and a text containing `'/w/src/a.c.lock'`, `from` skips the quote
    // and the 3 bytes of the work tree, and `relative` becomes `src/a.c.lock`. If no such path is
    // in the text, the first name taken away is used.
    if (const std::size_t start = text.find("'" + workdir_); start != std::string::npos) {
        const std::size_t from = start + 1 + workdir_.size();
        if (const std::size_t end = text.find('\'', from); end != std::string::npos) {
            relative = text.substr(from, end - from);
        }
    } else if (!taken_away.empty()) {
        relative = taken_away.front();
    }
    // A lock file stands for the file it was to become, so `src/a.c.lock` is reported as
    // `src/a.c`.
    if (relative.ends_with(".lock")) {
        relative.resize(relative.size() - 5);
    }
    if (relative.empty()) {
        return error;
    }
    return io_error(refused).with_message("'" + relative + "' could not be written: " + io_error(refused).message() +
                                          "; every file not yet written whole keeps its old bytes");
}

}  // namespace qvt::git
