// The checks of merge recovery. Every libgit2 failure is `GitCommandFailed` with libgit2's
// message; the refusals name the first difference found and carry no member.

#include "git/merge/recovery_support.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <string_view>

#include "base/hex.hpp"
#include "base/sha256_stream.hpp"
#include "base/strings.hpp"
#include "base/utf8.hpp"
#include "git/lock_failure.hpp"
#include "git/merge/merge_support.hpp"
#include "git/merge/preservation_image.hpp"
#include "git/merge/scoped_support.hpp"
#include "git/case_names.hpp"
#include "git/repository_support.hpp"
#include "git/worktree_writer.hpp"

namespace qvt::git::merge {

using model::ErrorCode;
using model::fail;

namespace {

// Hands out the repository's index as it is on disk now. The forced read replaces whatever libgit2
// held in memory, so an index another process has written since is the one compared, and unsaved
// changes made through this handle are lost.
Result<IndexPtr> recovery_live_index(git_repository* repository) {
    auto index = QVT_TRY(repository_index_of(repository));
    if (git_index_read(index.get(), 1) < 0) {
        return std::unexpected(git_error());
    }
    return index;
}

}  // namespace

// The one refusal for staged work outside the conflicts; `validate_recovery_index` and
// `validate_abort_index_and_worktree` both return it, so the two report the same condition in the
// same words.
model::ModelError index_changed_outside_conflicts() {
    return model::ModelError(ErrorCode::DirtyMember, "merge index contains changes outside the expected conflict paths");
}

namespace {

// Status as recovery reads it: no ignored files, untracked ones listed, renames detected.
Result<GitStatus> recovery_status(const GitRepository& backend, const std::string& path) {
    return backend.status_with_options(path, false);
}

// Walks the path segment by segment and refuses what could name something other than an entry
// below the work tree: an empty path, a leading slash, a ".." anywhere, or a "." at the start. So
// "a/../b" and "./a" are refused, while "a/./b" passes because `first` is false by its second
// segment.
bool recovery_path_is_normal(std::string_view path) {
    if (path.empty() || path.front() == '/') {
        return false;
    }
    bool first = true;
    while (true) {
        const std::size_t slash = path.find('/');
        const std::string_view segment = path.substr(0, slash);
        if (segment == ".." || (first && segment == ".")) {
            return false;
        }
        first = false;
        if (slash == std::string_view::npos) {
            return true;
        }
        path = path.substr(slash + 1);
    }
}

// The forms a conflicted path can have in the work tree, other than a regular file, that
// `hash_conflict_files` can still record. Each has its own tag, so a path that changes from one
// form to another changes its digest.
enum class ConflictForm : std::uint8_t { Absent, Link, Directory };

// What a conflicted path that is no ordinary file is digested as: a tag no Git blob of that path
// holds in practice (it begins with a NUL), then for a link its target.
std::string conflict_form_tag(ConflictForm form) {
    using namespace std::string_literals;
    // The `s` suffix is needed: it takes the literal's full length, NULs included. Built from a
    // plain `const char*`, each string would end at its first byte, and all three forms would get
    // the same empty tag. The closing NUL parts the tag from a link target appended to it.
    switch (form) {
        case ConflictForm::Absent: return "\0qvt conflict side absent\0"s;
        case ConflictForm::Link: return "\0qvt conflict side link\0"s;
        case ConflictForm::Directory: return "\0qvt conflict side directory\0"s;
    }
    return {};
}

}  // namespace

// Names a state for a refusal's message. The range is checked before the cast, so a number the
// enum does not cover is printed as digits instead of being cast to no enumerator. The cast relies
// on `GitRepositoryState` keeping libgit2's numbering.
std::string recovery_state_name(int state) {
    if (state == GIT_REPOSITORY_STATE_NONE) {
        return "Clean";
    }
    if (state > 0 && state <= static_cast<int>(GitRepositoryState::ApplyMailboxOrRebase)) {
        return std::string(repository_state_name(static_cast<GitRepositoryState>(state)));
    }
    return std::to_string(state);
}

// Returns the full name of the branch HEAD is on, such as "refs/heads/main", the form
// `validate_expected_resolution_repository_state` compares with. An unborn branch and a detached
// HEAD are drift, which is a different error from libgit2 failing.
Result<std::string> attached_head_ref(git_repository* repository) {
    git_reference* raw = nullptr;
    const int code = git_repository_head(&raw, repository);
    // `git_repository_head` also succeeds on a detached HEAD and then hands over a reference, so
    // that case needs its own question, and `raw` has to be freed here because no `ReferencePtr`
    // owns it yet.
    if (code == GIT_EUNBORNBRANCH || git_repository_head_detached(repository) == 1) {
        if (raw != nullptr) {
            git_reference_free(raw);
        }
        return std::unexpected(recovery_drift("merge recovery requires an attached local branch"));
    }
    if (code < 0) {
        return std::unexpected(git_error());
    }
    ReferencePtr head(raw);
    // HEAD can be attached to a reference outside refs/heads/, which is not a local branch, so
    // being attached is not enough.
    if (git_reference_is_branch(head.get()) == 0) {
        return std::unexpected(recovery_drift("merge recovery requires an attached local branch"));
    }
    const std::string name = git_reference_name(head.get());
    if (!base::valid_utf8(name)) {
        return fail(ErrorCode::GitCommandFailed, "branch name is not valid UTF-8");
    }
    return name;
}

// Collects the path of each conflict in the index, once however many stages it has.
Result<ConflictPathSet> conflicts_of(git_index* index) {
    ConflictPathSet conflicts;
    QVT_TRY(each_conflict(index, [&conflicts](const ConflictEntries& conflict) -> Result<bool> {
        // A conflict may lack any of its sides, so the name comes from the first one present. A
        // file deleted on our side and changed on theirs has no `ours` entry and is named by
        // `theirs`; one that only the ancestor still holds is named by `ancestor`.
        const git_index_entry* named = conflict.ours != nullptr     ? conflict.ours
                                       : conflict.theirs != nullptr ? conflict.theirs
                                                                    : conflict.ancestor;
        if (named != nullptr) {
            conflicts.insert(named->path);
        }
        return false;
    }));
    return conflicts;
}

// Computes the index the merge of the two commits should have produced, and the conflicts in it.
// `live` is borrowed and may be null, which skips the cheap comparison and goes straight to the
// full merge. The index returned is the one its conflict list was read from, so the two agree.
Result<ExpectedMerge> expected_conflicts_and_index(git_repository* repository, const git_oid& head,
                                                   const git_oid& merge_head, MergeIndexes* merges, git_index* live) {
    // The commits themselves are not used here; the lookups make a missing one fail before any
    // merge is attempted.
    QVT_TRY(lookup_commit(repository, head));
    QVT_TRY(lookup_commit(repository, merge_head));
    if (live != nullptr) {
        // A live index that is exactly the merge leaving every file both sides changed in conflict
        // holds nothing but the trees' own entries: merging the contents could only settle some of
        // those conflicts, which the index then does not show, so nothing staged is there to lose.
        // That merge reads no blob; merging the contents costs a pass of xdiff over every large
        // conflicted file, what the whole of `git merge` costs.
        auto left = QVT_TRY(merged_index(repository, head, merge_head, merges, MergedContents::Left));
        // The comparison covers stages as well as paths, modes and ids, so it holds only if the
        // live index has the same conflicts with the same sides. One path settled to stage 0 is
        // enough to fall through to the merge of contents below.
        if (comparable_index_entries(left.get(), {}) == comparable_index_entries(live, {})) {
            ConflictPathSet conflicts = QVT_TRY(conflicts_of(left.get()));
            return ExpectedMerge{std::move(conflicts), std::move(left)};
        }
    }
    // With contents merged, a file both sides changed in different places comes out at stage 0 and
    // is not in `conflicts`. The set can therefore be smaller than the one from the shortcut
    // above.
    auto index = QVT_TRY(merged_index(repository, head, merge_head, merges));
    ConflictPathSet conflicts = QVT_TRY(conflicts_of(index.get()));
    return ExpectedMerge{std::move(conflicts), std::move(index)};
}

// Reduces an index to what decides its content: path, mode, object id and stage. Time stamps,
// sizes and the other cached file data are dropped, since an index merged in memory has none that
// would match one written by a checkout. A path in `left_out` is dropped at all its stages.
std::vector<ComparableIndexEntry> comparable_index_entries(git_index* index, const ConflictPathSet& left_out) {
    std::vector<ComparableIndexEntry> entries;
    const std::size_t count = git_index_entrycount(index);
    for (std::size_t i = 0; i < count; ++i) {
        const git_index_entry* entry = git_index_get_byindex(index, i);
        if (entry == nullptr || left_out.contains(entry->path)) {
            continue;
        }
        ComparableIndexEntry& compared = entries.emplace_back();
        compared.path = entry->path;
        compared.mode = entry->mode;
        std::copy(std::begin(entry->id.id), std::end(entry->id.id), compared.id.begin());
        // Stage 0 is a settled entry; 1, 2 and 3 are the ancestor's, our and their side of a
        // conflict. Without it, a conflict and its resolution to one of the sides would differ
        // only in the number of entries.
        compared.stage = static_cast<std::uint16_t>(git_index_entry_stage(entry));
    }
    // Sorted so that `==` on two of these lists compares their contents, whatever order each index
    // keeps its entries in.
    std::sort(entries.begin(), entries.end());
    return entries;
}

// Reads the live index and the expected one and records how far they agree, leaving it to the
// callers to refuse. The live index has to be read first, because `expected_conflicts_and_index`
// tries it against the cheap merge.
Result<RecoveryIndex> read_recovery_index(git_repository* repository, const git_oid& head, const git_oid& merge_head,
                                          MergeIndexes* merges) {
    RecoveryIndex read;
    read.live = QVT_TRY(recovery_live_index(repository));
    read.expected = QVT_TRY(expected_conflicts_and_index(repository, head, merge_head, merges, read.live.get()));
    // `whole` includes the conflict stages, `outside_held` leaves the conflicted paths out. If the
    // only conflict is on "f" and the user has staged a resolution of it, "f" is at stage 0 in the
    // live index: `whole` is false and `outside_held` is true.
    read.whole = comparable_index_entries(read.expected.index.get(), {}) == comparable_index_entries(read.live.get(), {});
    // The whole index held holds it outside the conflicts too.
    read.outside_held = read.whole || comparable_index_entries(read.expected.index.get(), read.expected.conflicts) ==
                                          comparable_index_entries(read.live.get(), read.expected.conflicts);
    return read;
}

// Returns the conflicts the merge is expected to have, not those still open in the live index, so
// a path the user has already resolved is in the set too.
Result<ConflictPathSet> validate_recovery_index(git_repository* repository, const git_oid& head,
                                                const git_oid& merge_head, MergeIndexes* merges) {
    RecoveryIndex read = QVT_TRY(read_recovery_index(repository, head, merge_head, merges));
    if (!read.outside_held) {
        return std::unexpected(index_changed_outside_conflicts());
    }
    return std::move(read.expected.conflicts);
}

// Confirms that the repository is still in the middle of exactly this merge: merge state first,
// then HEAD, then MERGE_HEAD. Each difference is drift with what was expected, while a failure to
// read the state itself is a Git error.
Result<void> validate_expected_native_merge(git_repository* repository, const git_oid& head,
                                            const git_oid& merge_head) {
    const int state = git_repository_state(repository);
    if (state < 0) {
        return std::unexpected(git_error());
    }
    if (state != GIT_REPOSITORY_STATE_MERGE) {
        return std::unexpected(recovery_drift("expected native merge state, observed " + recovery_state_name(state)));
    }
    const GitHeadState observed = QVT_TRY(repo_head(repository));
    const std::string head_hex = oid_hex(head);
    // `observed.commit` is optional, and an empty one compares unequal to any text, so a branch
    // without a commit is refused here as well and shown as "none".
    if (observed.detached || !observed.branch || observed.commit != head_hex) {
        return std::unexpected(recovery_drift("merge target changed; expected " + head_hex + ", observed " +
                                              observed.commit.value_or("none")));
    }
    const auto text = read_git_dir_file(repository, "MERGE_HEAD");
    if (!text) {
        return std::unexpected(recovery_drift("failed to read expected MERGE_HEAD: " + text.error().message()));
    }
    const std::string merge_head_hex = oid_hex(merge_head);
    // MERGE_HEAD holds one object id per line. Lines are trimmed and blank ones dropped, so a
    // final newline does not count as a second parent.
    std::vector<std::string_view> lines;
    std::string_view rest = *text;
    while (!rest.empty()) {
        const std::size_t newline = rest.find('\n');
        const std::string_view line = base::trim(rest.substr(0, newline));
        rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
        if (!line.empty()) {
            lines.push_back(line);
        }
    }
    // Only a single parent can match. A merge of several branches leaves two or more lines and is
    // refused. The empty `Result` merely fills the other branch: the size test on the next line
    // comes first and ends the condition before it is looked at.
    const auto parsed = lines.size() == 1 ? parse_object_id(std::string(lines.front())) : Result<git_oid>();
    if (lines.size() != 1 || !parsed || git_oid_equal(&*parsed, &merge_head) == 0) {
        return std::unexpected(recovery_drift("MERGE_HEAD changed; expected " + merge_head_hex));
    }
    return {};
}

namespace {

// Whether the untracked file at `relative` is a side of the conflict on `conflict` that the merge
// set aside: named `<conflict>~<label>` beside it and holding exactly that side's blob (a link's
// target for a link).
Result<bool> is_set_aside_side(const filesystem::FileSystem& fs, const std::string& path, git_index* index,
                               const std::string& conflict, const std::string& relative) {
    // Searching from `conflict.size() + 1` starts just after the '~', so the label must not
    // contain a slash. For the conflict "dir/f", "dir/f~HEAD" goes on to the content check, while
    // "dir/f~x/y" is no file beside it and is turned away.
    if (!relative.starts_with(conflict + "~") || relative.find('/', conflict.size() + 1) != std::string::npos) {
        return false;
    }
    const git_index_entry* ancestor = nullptr;
    const git_index_entry* ours = nullptr;
    const git_index_entry* theirs = nullptr;
    // A path the index holds no conflict for has no side to compare with. The error is cleared so
    // that its message cannot turn up in a later, unrelated `git_error()`.
    if (git_index_conflict_get(&ancestor, &ours, &theirs, index, conflict.c_str()) < 0) {
        git_error_clear();
        return false;
    }
    const std::filesystem::path file = std::filesystem::path(path) / relative;
    // Here and below, a file that cannot be examined is answered with false instead of an error.
    // `abortable_worktree` then treats it as foreign work and refuses, and `sides_set_aside`
    // leaves it off its list.
    const auto metadata = fs.metadata(file);
    if (!metadata) {
        return false;
    }
    std::string bytes;
    if (metadata->kind == filesystem::FsKind::File) {
        const auto read = fs.read(file);
        if (!read) {
            return false;
        }
        bytes.assign(reinterpret_cast<const char*>(read->data()), read->size());
    } else if (metadata->kind == filesystem::FsKind::Symlink) {
        const auto target = fs.link_target(file);
        if (!target) {
            return false;
        }
        bytes = target->native();
    } else {
        return false;
    }
    git_oid id;
    // Computes the id the bytes would have as a blob without storing anything in the object
    // database. The bytes are hashed as they lie on disk, with no filter applied.
    if (git_odb_hash(&id, bytes.data(), bytes.size(), GIT_OBJECT_BLOB) < 0) {
        return std::unexpected(git_error());
    }
    const bool link = metadata->kind == filesystem::FsKind::Symlink;
    // The kinds have to agree as well as the ids, because a link to "x" and a file containing "x"
    // have the same blob id. A gitlink is left out since its id names a commit. The ancestor is
    // not asked: only our side or theirs counts as set aside.
    for (const git_index_entry* side : {ours, theirs}) {
        if (side != nullptr && (side->mode == GIT_FILEMODE_LINK) == link && side->mode != GIT_FILEMODE_COMMIT &&
            git_oid_equal(&side->id, &id) != 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

// Removes the file a merge set a conflict's side aside to, reached from the work tree one directory
// at a time, never through a link; one already gone is success.
Result<void> remove_set_aside_side(const filesystem::FileSystem& fs, const std::string& path,
                                   const std::string& relative) {
    const auto failed = [&](const filesystem::IoError& error) {
        return fail(ErrorCode::GitCommandFailed,
                    "failed to remove '" + base::shown_name(relative) + "', set aside by the merge: " + error.text());
    };
    auto directory = fs.open_directory(path);
    if (!directory) {
        return failed(directory.error());
    }
    std::string_view rest = relative;
    // Opens one directory per segment, each relative to the handle before it. For "a/b/f~HEAD" it
    // opens "a", then "b" inside it, and leaves "f~HEAD" in `rest` for the removal.
    for (std::size_t slash = rest.find('/'); slash != std::string_view::npos; slash = rest.find('/')) {
        auto next = fs.open_directory_at(*directory, rest.substr(0, slash));
        if (!next) {
            return failed(next.error());
        }
        directory = std::move(next);
        rest = rest.substr(slash + 1);
    }
    // A file that is already gone counts as removed, so recovery can be run again after stopping
    // halfway.
    if (auto removed = fs.remove_file_at(*directory, rest);
        !removed && removed.error().kind() != filesystem::IoErrorKind::NotFound) {
        return failed(removed.error());
    }
    return {};
}

// Lists the untracked files that are sides of the index's conflicts. Untracked files that match no
// conflict are passed over in silence here; refusing them is `abortable_worktree`'s part.
Result<std::vector<std::string>> sides_set_aside(const GitRepository& backend, const filesystem::FileSystem& fs,
                                                 const std::string& path, git_index* index) {
    const ConflictPathSet conflicts = QVT_TRY(conflicts_of(index));
    const GitStatus status = QVT_TRY(recovery_status(backend, path));
    std::vector<std::string> set_aside;
    for (const GitFileStatus& entry : status.entries) {
        // "?" marks an untracked path. One that is a repository of its own is a directory and
        // cannot be a side's file.
        if (entry.worktree_status != "?" || entry.repository) {
            continue;
        }
        for (const std::string& conflict : conflicts) {
            if (QVT_TRY(is_set_aside_side(fs, path, index, conflict, entry.path))) {
                set_aside.push_back(entry.path);
                // One match is enough. Going on could list the same file twice if it fitted two
                // conflicts.
                break;
            }
        }
    }
    return set_aside;
}

// Checks the index before the work tree, since the work tree's check judges paths by the expected
// conflicts and knows nothing of what is staged elsewhere. `read` keeps the live index alive
// through the call below, although its conflicts are moved out.
Result<AbortableMerge> validate_abort_index_and_worktree(const GitRepository& backend, const filesystem::FileSystem& fs,
                                                         const std::string& path, git_repository* repository,
                                                         const git_oid& head, const git_oid& merge_head,
                                                         MergeIndexes* merges) {
    RecoveryIndex read = QVT_TRY(read_recovery_index(repository, head, merge_head, merges));
    if (!read.outside_held) {
        return std::unexpected(index_changed_outside_conflicts());
    }
    const GitStatus status = QVT_TRY(recovery_status(backend, path));
    return abortable_worktree(fs, path, read.live.get(), std::move(read.expected.conflicts), status);
}

// Decides whether an abort would destroy anything but the merge's own leavings. Every status entry
// must be unchanged in the work tree, lie on a conflicted path, or be a side the merge set aside;
// the first that is none of these refuses the abort. What was set aside is returned with the
// conflicts so the caller knows those files.
Result<AbortableMerge> abortable_worktree(const filesystem::FileSystem& fs, const std::string& path, git_index* index,
                                          ConflictPathSet conflicts, const GitStatus& status) {
    // The set is moved into the result first and read from there; the parameter is empty of use
    // from here on, so `conflicted` must refer to the member.
    AbortableMerge abortable{std::move(conflicts), {}};
    const ConflictPathSet& conflicted = abortable.conflicts;
    const auto refuse = [] {
        return fail(ErrorCode::DirtyMember, "merge abort would overwrite work outside the expected conflict paths");
    };
    for (const GitFileStatus& entry : status.entries) {
        // A submodule's checkout at a conflicted gitlink that no side of the index holds at stage 0
        // is listed as a repository of its own ("sub/"): it is the conflict's own path.
        const std::string named =
            entry.repository && entry.path.ends_with('/') ? entry.path.substr(0, entry.path.size() - 1) : entry.path;
        // A blank work tree status means the file agrees with the index. Staged changes are not
        // judged here: `validate_abort_index_and_worktree` has compared the index before.
        if (entry.worktree_status == " " || conflicted.contains(named)) {
            continue;
        }
        bool set_aside = false;
        if (entry.worktree_status == "?" && !entry.repository) {
            for (const std::string& conflict : conflicted) {
                if (!set_aside) {
                    set_aside = QVT_TRY(is_set_aside_side(fs, path, index, conflict, named));
                }
            }
        }
        if (!set_aside) {
            return refuse();
        }
        abortable.set_aside.push_back(named);
    }
    // The status's own count of untracked files must be accounted for by those recognised as set
    // aside. With two counted and one recognised, the other was passed over in the loop, for
    // instance because it lies on a conflicted path, and the abort is refused.
    if (status.untracked != abortable.set_aside.size()) {
        return refuse();
    }
    return abortable;
}

Result<void> validate_resolution_index_and_worktree(const GitRepository& backend, const std::string& path) {
    // The resolution is the index as the user staged it, whatever paths it holds: a conflicted
    // file renamed or deleted, a path the merge settled changed again, a new file. The commit
    // takes exactly that tree; only what is not staged keeps it from being one.
    const GitStatus status = QVT_TRY(recovery_status(backend, path));
    if (status.conflicted != 0 || status.unstaged != 0 || status.untracked != 0) {
        return fail(ErrorCode::DirtyMember,
                    "merge resolution must be fully resolved and staged with no unrelated worktree changes");
    }
    return {};
}

// Checks everything a resolution commit builds on and returns the parsed head and merge head, in
// that order. The ids are parsed first because the later steps compare against them, and the work
// tree is checked last, once it is known to belong to the expected merge.
Result<std::pair<git_oid, git_oid>> validate_expected_resolution_repository_state(
    const GitRepository& backend, const std::string& path, git_repository* repository, const std::string& branch,
    const std::string& head_text, const std::string& merge_head_text) {
    const git_oid head = QVT_TRY(parse_existing_commit(repository, head_text));
    const git_oid merge_head = QVT_TRY(parse_existing_commit(repository, merge_head_text));
    // `branch` is the short name, while `attached_head_ref` gives the full one, hence the prefix.
    if (QVT_TRY(attached_head_ref(repository)) != "refs/heads/" + branch) {
        return std::unexpected(recovery_drift("merge target changed; expected attached branch '" + branch + "'"));
    }
    // The branch's tip is compared on its own before the merge state is, so that a branch which
    // has moved is reported by name together with both commits.
    const git_oid tip = QVT_TRY(branch_commit(repository, branch));
    if (git_oid_equal(&tip, &head) == 0) {
        return std::unexpected(recovery_drift("merge target branch '" + branch + "' changed; expected " + head_text +
                                              ", observed " + oid_hex(tip)));
    }
    QVT_TRY(validate_expected_native_merge(repository, head, merge_head));
    QVT_TRY(validate_resolution_index_and_worktree(backend, path));
    return std::pair(head, merge_head);
}

// Checks a recorded commit against the repository it is to be made in: the same state as before,
// usable signatures, and an index that still is the recorded tree. The result owns a tree of
// `repository` and must be released before the repository is.
Result<ValidatedPreparedMergeResolution> validate_prepared_merge_resolution_in_repo(
    const GitRepository& backend, const std::string& path, git_repository* repository, const std::string& branch,
    const std::string& head_text, const std::string& merge_head_text, const GitPreparedCommit& prepared) {
    const auto [head, merge_head] = QVT_TRY(validate_expected_resolution_repository_state(
        backend, path, repository, branch, head_text, merge_head_text));
    ValidatedPreparedMergeResolution validated;
    validated.author = QVT_TRY(signature_from_prepared(prepared.author));
    validated.committer = QVT_TRY(signature_from_prepared(prepared.committer));
    git_oid tree_id;
    // `git_oid_fromstr` also takes upper case digits, so the length and the lower case test come
    // first and admit only the canonical form. A shortened id is refused, not looked up by prefix.
    if (prepared.tree_oid.size() != GIT_OID_HEXSZ || !base::is_lower_hex(prepared.tree_oid) ||
        git_oid_fromstr(&tree_id, prepared.tree_oid.c_str()) < 0) {
        return std::unexpected(prepared_merge_mismatch("recorded resolution tree object id is malformed"));
    }
    git_tree* tree_raw = nullptr;
    if (git_tree_lookup(&tree_raw, repository, &tree_id) < 0) {
        return std::unexpected(prepared_merge_mismatch("recorded resolution tree object is unavailable"));
    }
    validated.tree = TreePtr(tree_raw);
    // Read from disk once more, so the comparison below sees what is staged now and not what an
    // earlier step loaded.
    auto index = QVT_TRY(recovery_live_index(repository));
    git_diff* diff_raw = nullptr;
    if (git_diff_tree_to_index(&diff_raw, repository, validated.tree.get(), index.get(), nullptr) < 0) {
        return std::unexpected(git_error());
    }
    DiffPtr diff(diff_raw);
    // No difference between tree and index means that committing the index would give the recorded
    // tree. One changed, added or missing path is a mismatch.
    if (git_diff_num_deltas(diff.get()) != 0) {
        return std::unexpected(prepared_merge_mismatch("resolved index tree changed after intent persistence"));
    }
    validated.head = head;
    validated.merge_head = merge_head;
    return validated;
}

// The condition a rollback has to end in: no operation in progress, HEAD attached to the given
// branch, and nothing changed in index or work tree.
Result<void> ensure_clean_recovery_state(const GitRepository& backend, const filesystem::FileSystem& file_system,
                                         const std::string& path, git_repository* repository,
                                         const std::string& branch) {
    const int state = git_repository_state(repository);
    if (state < 0) {
        return std::unexpected(git_error());
    }
    if (state != GIT_REPOSITORY_STATE_NONE) {
        return std::unexpected(recovery_drift("rollback found integration state " + recovery_state_name(state)));
    }
    const GitHeadState head = QVT_TRY(repo_head(repository));
    // `head.branch` is optional, and an empty one is unequal to any name, so a missing branch is
    // refused along with a wrong one.
    if (head.detached || head.branch != branch) {
        return std::unexpected(recovery_drift("rollback target is not the attached branch '" + branch + "'"));
    }
    // A clean status settles the matter at once. Only a dirty one leads to the slower comparison
    // with the commit, which can still clear it; without a commit there is nothing to compare with
    // and the refusal stands.
    const GitStatus status = QVT_TRY(recovery_status(backend, path));
    // libgit2 reads a file whose time stamps it cannot trust byte for byte, also one that passes
    // through a filter driver only Git runs: what its status finds changed (a submodule's own
    // checkout is not the rollback's to read or write) is compared with the commit as Git compares it.
    if (status_dirty_outside_checked_artifact_private(status) &&
        (!head.commit ||
         !QVT_TRY(preservation_image::checkout_matches_commit_except(file_system, repository, path, *head.commit, {})))) {
        return fail(ErrorCode::DirtyMember, "rollback requires a clean index and worktree");
    }
    return {};
}

// Takes the branch as it finds it and checks only that HEAD is on one; that the branch and the
// checkout stand at `head` is left to `verify_merge_result`.
Result<void> verify_restored_merge_state(const GitRepository& backend, const std::string& path, const git_oid& head) {
    const GitHeadState observed = QVT_TRY(backend.head(path));
    if (observed.detached || !observed.branch) {
        return std::unexpected(recovery_drift("repository is detached after restoring the pre-merge state"));
    }
    return verify_merge_result(backend, path, *observed.branch, oid_hex(head));
}

// Names the configured filter other than "lfs" that applies to `path`, or nothing. With
// `filter=crypt` set for the path and `filter.crypt.clean` in the configuration it returns
// "crypt"; with the attribute alone it returns nothing. What it learns is kept in the object, so
// one instance should serve a whole run of paths.
Result<std::optional<std::string>> ForeignFilters::of(const std::string& path) {
    // The configuration is scanned once per object. If it holds no foreign filter at all, the
    // answer is the same for each path and no attribute is looked up.
    if (!any_) {
        any_ = QVT_TRY(configures_foreign_filters(repository_));
    }
    if (!*any_) {
        return std::nullopt;
    }
    const char* value = nullptr;
    // Attributes are taken from the work tree's .gitattributes first and from the index where that
    // gives none.
    if (git_attr_get(&value, repository_, GIT_ATTR_CHECK_FILE_THEN_INDEX, path.c_str(), "filter") < 0) {
        return std::unexpected(git_error());
    }
    // `filter` may also be set, unset or unspecified for a path. None of these names a driver, so
    // only a string value goes on.
    if (git_attr_value(value) != GIT_ATTR_VALUE_STRING) {
        return std::nullopt;
    }
    const std::string name = value;
    if (name == "lfs") {
        return std::nullopt;
    }
    if (!base::valid_utf8(name)) {
        return std::optional<std::string>("<non-utf8 filter name>");
    }
    // The answer is kept for each name, also when it is no, so a filter that applies to thousands
    // of paths costs one lookup.
    auto known = configured_.find(name);
    if (known == configured_.end()) {
        // The snapshot is taken at the first name that needs it and reused, so all names are
        // judged by the same state of the configuration.
        if (!snapshot_) {
            git_config* config_raw = nullptr;
            if (git_repository_config_snapshot(&config_raw, repository_) < 0) {
                return std::unexpected(git_error());
            }
            snapshot_ = ConfigPtr(config_raw);
        }
        bool present = false;
        // Either key is enough to count the filter as configured, and the second is not looked up
        // once the first is found. A missing key is an ordinary answer; any other failure is
        // returned, since it leaves the question open.
        for (const char* key : {".clean", ".process"}) {
            git_config_entry* entry = nullptr;
            const int code = git_config_get_entry(&entry, snapshot_.get(), ("filter." + name + key).c_str());
            if (code == 0) {
                git_config_entry_free(entry);
                present = true;
                break;
            }
            if (!is_not_found(code)) {
                return std::unexpected(git_error());
            }
        }
        known = configured_.emplace(name, present).first;
    }
    return known->second ? std::optional<std::string>(name) : std::nullopt;
}

// Tells whether the configuration holds a command for any filter other than "lfs". It stops at the
// first one; `ForeignFilters::of` uses the answer to skip its work for each path.
Result<bool> configures_foreign_filters(git_repository* repository) {
    git_config* raw = nullptr;
    if (git_repository_config_snapshot(&raw, repository) < 0) {
        return std::unexpected(git_error());
    }
    const ConfigPtr config(raw);
    git_config_iterator* iterator_raw = nullptr;
    if (git_config_iterator_new(&iterator_raw, config.get()) < 0) {
        return std::unexpected(git_error());
    }
    // Declared after `config` so that it is destroyed before the snapshot it walks.
    const std::unique_ptr<git_config_iterator, decltype(&git_config_iterator_free)> iterator(iterator_raw,
                                                                                            &git_config_iterator_free);
    git_config_entry* entry = nullptr;
    int code = 0;
    while ((code = next_config_entry(&entry, iterator.get(), &config_names::filter_command)) == 0) {
        // The closing dot matters: "filter.lfs.clean" is passed over, while "filter.lfsx.clean"
        // belongs to another filter and counts as foreign.
        if (!std::string_view(entry->name).starts_with("filter.lfs.")) {
            return true;
        }
    }
    // `GIT_ITEROVER` is the normal end of the walk. Anything else means entries may have been
    // missed, so the answer cannot be false.
    if (code != GIT_ITEROVER) {
        return std::unexpected(git_error());
    }
    return false;
}

namespace {

// `written_is_new`: the checkout writes the diff's new side (else its old side); a path absent
// from the written side is removed, never written.
Result<void> refuse_foreign_filtered_paths(git_repository* repository, git_diff* diff, bool written_is_new) {
    // Shared by all deltas, so the configuration is scanned once and each filter name looked up
    // once, however many paths the diff has.
    ForeignFilters filters(repository);
    const std::size_t count = git_diff_num_deltas(diff);
    for (std::size_t i = 0; i < count; ++i) {
        const git_diff_delta* delta = git_diff_get_delta(diff, i);
        const git_diff_file& written = written_is_new ? delta->new_file : delta->old_file;
        // What counts as removed depends on the direction: with the new side written it is a
        // deleted path, with the old side written it is an added one. Such a path passes through
        // no filter and must not cause a refusal.
        if (delta->status == (written_is_new ? GIT_DELTA_DELETED : GIT_DELTA_ADDED) || written.path == nullptr) {
            continue;
        }
        const std::string path = written.path;
        if (const auto filter = QVT_TRY(filters.of(path))) {
            const std::string& shown = *filter;
            return fail(ErrorCode::DirtyMember, "recovery checkout would rewrite '" + path +
                                                    "' through configured foreign filter '" + shown + "' (filter." +
                                                    shown + ".clean/process); refusing before any ref or worktree mutation");
        }
    }
    return {};
}

}  // namespace

// For a checkout that goes from one tree to the other: only paths that differ are rewritten, so
// only these are asked about, and the new side is the one written. Has to run before the checkout,
// as the refusal promises that nothing was touched.
Result<void> refuse_foreign_filtered_rewrites(git_repository* repository, git_tree* from_tree, git_tree* to_tree) {
    git_diff* raw = nullptr;
    if (git_diff_tree_to_tree(&raw, repository, from_tree, to_tree, nullptr) < 0) {
        return std::unexpected(git_error());
    }
    DiffPtr diff(raw);
    return refuse_foreign_filtered_paths(repository, diff.get(), true);
}

// For an abort, which goes back to HEAD: the diff runs from HEAD's tree to the index, so the side
// written is the old one. A file the merge added is in the index only; the abort removes it, and
// it is not asked about.
Result<void> refuse_foreign_filtered_abort(git_repository* repository, git_tree* head_tree) {
    auto index = QVT_TRY(repository_index_of(repository));
    git_diff* raw = nullptr;
    if (git_diff_tree_to_index(&raw, repository, head_tree, index.get(), nullptr) < 0) {
        return std::unexpected(git_error());
    }
    DiffPtr diff(raw);
    return refuse_foreign_filtered_paths(repository, diff.get(), false);
}

namespace {

// The SHA-256 of the regular file at `file`, read through one buffer; none when OpenSSL failed.
filesystem::FsResult<std::optional<base::Sha256Digest>> stream_sha256(const filesystem::FileSystem& fs, const std::filesystem::path& file,
                                                       std::vector<std::uint8_t>& buffer) {
    auto opened = fs.open_file(file);
    if (!opened) {
        return std::unexpected(opened.error());
    }
    base::Sha256Stream digest;
    // Reads until a read returns nothing, so a short read does no harm. With a buffer of 65536
    // bytes, a file of 70000 gives 65536, then 4464, then 0. The buffer must not be empty, or the
    // first read would already look like the end.
    for (std::uint64_t offset = 0;;) {
        auto count = fs.read_at(*opened, offset, buffer);
        if (!count) {
            return std::unexpected(count.error());
        }
        if (*count == 0) {
            break;
        }
        digest.update(std::span(buffer).first(*count));
        offset += *count;
    }
    return digest.finish();
}

}  // namespace

// Returns a copy made under the lock, so the caller's digest does not depend on what other threads
// do to the map afterwards.
std::optional<std::string> ConflictDigests::find(const Stamp& stamp) const {
    const std::lock_guard lock(mutex_);
    if (const auto found = digests_.find(stamp); found != digests_.end()) {
        return found->second;
    }
    return std::nullopt;
}

// Once `capacity` is reached nothing is stored, not even for a stamp already present. The files
// concerned are then read again each time, so a full cache costs time and not correctness.
void ConflictDigests::keep(const Stamp& stamp, const std::string& sha256) {
    const std::lock_guard lock(mutex_);
    if (digests_.size() < capacity) {
        digests_.insert_or_assign(stamp, sha256);
    }
}

std::uint64_t ConflictDigests::read() const {
    const std::lock_guard lock(mutex_);
    return read_;
}

// Called by `hash_conflict_files` for each file whose bytes it digested, not for those answered
// from the cache, so `read()` shows how much the cache saved.
void ConflictDigests::count_read() {
    const std::lock_guard lock(mutex_);
    ++read_;
}

namespace {

// The stamp a regular file's digest is known by; none from a service that keeps no times.
std::optional<ConflictDigests::Stamp> conflict_stamp(const filesystem::FsMetadata& seen) {
    // With both times zero, two different contents of equal size could share a stamp and one would
    // be given the other's digest. No stamp means that the file is read each time.
    if (seen.kind != filesystem::FsKind::File || (seen.modified_ns == 0 && seen.changed_ns == 0)) {
        return std::nullopt;
    }
    return filesystem::file_stamp(seen);
}

}  // namespace

// Records one digest per conflicted path, in the set's order, so that a later snapshot shows
// whether the user has touched any of them. A regular file is digested by its bytes, the other
// forms by their tag. `digests` may be null, which turns caching off. One path that cannot be read
// fails the whole snapshot.
Result<GitMergeConflictSnapshot> hash_conflict_files(const filesystem::FileSystem& fs, const std::string& path,
                                                     const ConflictPathSet& conflicts, ConflictDigests* digests) {
    GitMergeConflictSnapshot snapshot;
    // One buffer of 65536 bytes serves all the files, so memory use does not grow with their size
    // or number.
    std::vector<std::uint8_t> buffer(std::size_t{1} << 16);
    for (const std::string& conflict : conflicts) {
        if (!recovery_path_is_normal(conflict)) {
            return fail(ErrorCode::DirtyMember, "merge conflict path is not a normalized repository-relative file");
        }
        const std::filesystem::path file = std::filesystem::path(path) / conflict;
        const auto unreadable = [&](const filesystem::IoError& error) {
            return fail(ErrorCode::DirtyMember,
                        "failed to read original conflict file '" + base::shown_name(conflict) + "': " + error.text());
        };
        const auto metadata = fs.metadata(file);
        std::string form;
        if (!metadata) {
            // A side the merge left out of the work tree (a rename's old path, a deletion): its
            // absence is the form recorded, and a file put there since differs from it.
            const filesystem::IoErrorKind kind = metadata.error().kind();
            // `NotADirectory` means that a parent is a file: with "a" a file, "a/b" cannot exist,
            // which is absence as well. Other errors leave open what is there and must not be
            // recorded as absent.
            if (kind != filesystem::IoErrorKind::NotFound && kind != filesystem::IoErrorKind::NotADirectory) {
                return unreadable(metadata.error());
            }
            form = conflict_form_tag(ConflictForm::Absent);
        } else if (metadata->kind == filesystem::FsKind::File) {
            const auto stamp = digests != nullptr ? conflict_stamp(*metadata) : std::nullopt;
            if (const auto known = stamp ? digests->find(*stamp) : std::nullopt) {
                snapshot.files.push_back({conflict, *known});
                continue;
            }
            // Taken before the first byte is read. A clock read afterwards could not tell a file
            // that was at rest from one written during the read.
            const auto started = fs.stamp_clock_ns();
            // A file's form is its bytes: digested in pieces, never held whole.
            const auto digest = stream_sha256(fs, file, buffer);
            if (!digest) {
                return unreadable(digest.error());
            }
            if (!*digest) {
                return fail(ErrorCode::InternalError, "SHA-256 could not be computed");
            }
            snapshot.files.push_back({conflict, base::hex_lower(**digest)});
            if (digests != nullptr) {
                digests->count_read();
                // A digest is kept only if the file's times had settled before the read began and
                // its stamp is unchanged after it. A write so recent that another could leave the
                // same times, or one made during the read, would otherwise tie a digest to bytes
                // the file no longer holds. Failing this only skips the cache; the digest in the
                // snapshot stays.
                if (stamp && started &&
                    filesystem::stamp_settled_before(stamp->modified_ns, stamp->changed_ns, *started)) {
                    const auto after = fs.metadata(file);
                    if (after && conflict_stamp(*after) == stamp) {
                        digests->keep(*stamp, snapshot.files.back().sha256);
                    }
                }
            }
            continue;
        } else if (metadata->kind == filesystem::FsKind::Symlink) {
            const auto target = fs.link_target(file);
            if (!target) {
                return unreadable(target.error());
            }
            // The target follows the tag, so a link pointed elsewhere gets another digest. What
            // the link leads to is not read.
            form = conflict_form_tag(ConflictForm::Link) + target->native();
        } else if (metadata->kind == filesystem::FsKind::Directory) {
            // A submodule's checkout (a gitlink conflict): the checkout itself is never read;
            // anything untracked inside a plain directory is refused by the status check.
            form = conflict_form_tag(ConflictForm::Directory);
        } else {
            return fail(ErrorCode::DirtyMember,
                        "conflict file '" + base::shown_name(conflict) + "' is not an ordinary file and requires manual recovery");
        }
        // Reached by the absent, link and directory forms; regular files have gone on to the next
        // path above.
        snapshot.files.push_back({conflict, QVT_TRY(candidate_sha256(form))});
    }
    return snapshot;
}

// Finds the conflicts where one side is a link, no side is a regular file, and yet HEAD's tree has
// a regular file at that path. For each it records HEAD's blob and mode and the link's target,
// which `as_the_merge_left` and `replace_merge_links_with_head_files` work from.
Result<std::vector<MergeLinkOverHeadFile>> merge_links_over_head_files(git_repository* repository, git_index* index,
                                                                     const git_tree* head_tree,
                                                                     const ConflictPathSet& conflicts) {
    std::vector<MergeLinkOverHeadFile> links;
    for (const std::string& conflict : conflicts) {
        const git_index_entry* ancestor = nullptr;
        const git_index_entry* ours = nullptr;
        const git_index_entry* theirs = nullptr;
        if (git_index_conflict_get(&ancestor, &ours, &theirs, index, conflict.c_str()) < 0) {
            git_error_clear();
            continue;
        }
        // Our link is preferred where both sides have one.
        const git_index_entry* link = ours != nullptr && ours->mode == GIT_FILEMODE_LINK       ? ours
                                      : theirs != nullptr && theirs->mode == GIT_FILEMODE_LINK ? theirs
                                                                                               : nullptr;
        // Git's layout holds the link alone at the path, the file beside it.
        bool file_too = false;
        for (const git_index_entry* side : {ancestor, ours, theirs}) {
            // The ancestor counts too: a regular file on any of the three sides rules the path
            // out.
            file_too = file_too || (side != nullptr && (side->mode == GIT_FILEMODE_BLOB ||
                                                        side->mode == GIT_FILEMODE_BLOB_EXECUTABLE));
        }
        if (link == nullptr || file_too) {
            continue;
        }
        git_tree_entry* raw = nullptr;
        // A path HEAD does not have is no match and its error is cleared; any other failure ends
        // the search, since the list would be incomplete.
        if (const int code = git_tree_entry_bypath(&raw, head_tree, conflict.c_str()); code == GIT_ENOTFOUND) {
            git_error_clear();
            continue;
        } else if (code < 0) {
            return std::unexpected(git_error());
        }
        const Libgit2Ptr<git_tree_entry, git_tree_entry_free> head_entry(raw);
        const git_filemode_t mode = git_tree_entry_filemode(head_entry.get());
        // HEAD may hold a link, a directory or a submodule here, none of which is a file to put in
        // the link's place.
        if (mode != GIT_FILEMODE_BLOB && mode != GIT_FILEMODE_BLOB_EXECUTABLE) {
            continue;
        }
        // The id is copied and the target read out as bytes, so the list stays valid after the
        // tree entry and the index are gone.
        links.push_back(MergeLinkOverHeadFile{conflict, *git_tree_entry_id(head_entry.get()),
                                              mode == GIT_FILEMODE_BLOB_EXECUTABLE,
                                              QVT_TRY(blob_bytes(repository, link->id))});
    }
    return links;
}

namespace {

// Whether the work tree holds exactly HEAD's file at the link's path: a regular file of HEAD's mode
// whose bytes are HEAD's blob.
Result<bool> holds_head_file(const filesystem::FileSystem& fs, const std::string& path,
                             const MergeLinkOverHeadFile& link) {
    // A missing or unreadable file, another kind, or a different executable bit all answer false,
    // which leaves the snapshot as it was taken. The bytes are hashed unfiltered, which fits
    // `replace_merge_links_with_head_files`, as that writes the blob unchanged.
    const std::filesystem::path file = std::filesystem::path(path) / link.path;
    const auto metadata = fs.metadata(file);
    if (!metadata || metadata->kind != filesystem::FsKind::File ||
        metadata->executable != link.executable) {
        return false;
    }
    const auto bytes = fs.read(file);
    if (!bytes) {
        return false;
    }
    git_oid id;
    if (git_odb_hash(&id, bytes->data(), bytes->size(), GIT_OBJECT_BLOB) < 0) {
        return std::unexpected(git_error());
    }
    return git_oid_equal(&id, &link.head_blob) != 0;
}

}  // namespace

// Corrects a snapshot taken after HEAD's files were put in place of links: where the work tree
// holds HEAD's file, the digest becomes the one the link would have had. Without this, recovery's
// own replacement would look like an edit by the user. Any other content keeps its digest and
// still shows as a change.
Result<void> as_the_merge_left(const filesystem::FileSystem& fs, const std::string& path,
                               const std::vector<MergeLinkOverHeadFile>& links, GitMergeConflictSnapshot& snapshot) {
    for (const MergeLinkOverHeadFile& link : links) {
        const auto file = std::find_if(snapshot.files.begin(), snapshot.files.end(),
                                       [&](const GitConflictFileSnapshot& taken) { return taken.path == link.path; });
        if (file != snapshot.files.end() && QVT_TRY(holds_head_file(fs, path, link))) {
            // Must be built exactly as `hash_conflict_files` builds it for a link, tag and then
            // target, or the two digests could not be equal.
            file->sha256 = QVT_TRY(candidate_sha256(conflict_form_tag(ConflictForm::Link) + link.link_target));
        }
    }
    return {};
}

// Works in two passes: first it picks the links that are still as the merge left them, then it
// writes HEAD's files over those. Run again, it finds regular files where the links were and has
// nothing to do.
Result<void> replace_merge_links_with_head_files(git_repository* repository, const filesystem::FileSystem& fs,
                                                 const std::string& path,
                                                 const std::vector<MergeLinkOverHeadFile>& links) {
    std::vector<const MergeLinkOverHeadFile*> due;
    for (const MergeLinkOverHeadFile& link : links) {
        const std::filesystem::path file = std::filesystem::path(path) / link.path;
        const auto metadata = fs.metadata(file);
        if (!metadata || metadata->kind != filesystem::FsKind::Symlink) {
            continue;
        }
        // A link with another target has been changed since the merge and is left alone, as is one
        // whose target cannot be read.
        if (const auto target = fs.link_target(file); target && target->native() == link.link_target) {
            due.push_back(&link);
        }
    }
    // Returns before a writer is set up, so the work tree is not touched when there is nothing to
    // replace.
    if (due.empty()) {
        return {};
    }
    WorktreeWriter writer(repository, fs);
    for (const MergeLinkOverHeadFile* link : due) {
        // Byte for byte, as the checkout after it writes every blob.
        const HeldBlob blob = QVT_TRY(held_blob(repository, link->head_blob));
        // The first failed write ends the run; links replaced before it stay replaced, and a new
        // run skips them because they are no longer links.
        if (auto written = writer.write_whole(link->path, blob.bytes, link->executable); !written) {
            return std::unexpected(writer.failure(std::move(written).error()));
        }
    }
    return writer.finish();
}

}  // namespace qvt::git::merge
