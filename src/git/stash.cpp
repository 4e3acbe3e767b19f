// The native stash of one repository. Stashes are found again by commit id first and by their
// "qvt:{stash id}:" message prefix as the fallback, since indices shift whenever a stash is
// added or removed.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "git/git2_repository.hpp"
#include "base/strings.hpp"
#include "git/conflict_files.hpp"
#include "git/id_abbreviation.hpp"
#include "git/lock_failure.hpp"
#include "git/merge/merge_support.hpp"
#include "git/repository_support.hpp"
#include "git/worktree_guard.hpp"
#include "git/worktree_writer.hpp"

namespace qvt::git {

using model::ErrorCode;
using model::fail;

namespace {

// Whether the work tree's file at `entry`'s path is what the entry holds (gone, it is not).
Result<bool> file_matches_entry(git_repository* repository, const std::string& workdir, const git_index_entry& entry) {
    const std::string full = workdir + entry.path;
    struct stat info {};
    if (::lstat(full.c_str(), &info) != 0) {
        return false;
    }
    git_oid found;
    if (S_ISLNK(info.st_mode)) {
        std::string target(static_cast<std::size_t>(info.st_size) + 1, '\0');
        const ssize_t length = ::readlink(full.c_str(), target.data(), target.size());
        if (length < 0 || static_cast<std::size_t>(length) >= target.size()) {
            return false;
        }
        if (git_odb_hash(&found, target.data(), static_cast<std::size_t>(length), GIT_OBJECT_BLOB) < 0) {
            return std::unexpected(git_error());
        }
    } else if (!S_ISREG(info.st_mode) ||
               git_repository_hashfile(&found, repository, full.c_str(), GIT_OBJECT_BLOB, entry.path) < 0) {
        git_error_clear();
        return false;
    }
    return git_oid_equal(&found, &entry.id) != 0;
}

// Refuses, before anything is written, a stash over an index entry marked skip-worktree or
// assume-unchanged whose file no longer holds what the entry does (changed or gone). Neither git's
// stash nor libgit2's looks at such a file: its change would not be stashed, and the reset after
// the save would write the entry's bytes over it and drop the mark.
Result<void> require_marked_files_unchanged(git_repository* repository) {
    const char* workdir = git_repository_workdir(repository);
    if (workdir == nullptr) {
        return {};
    }
    const IndexPtr index = QVT_TRY(repository_index_of(repository));
    // git's update-index takes one mark off a path a run, so each mark has its own command.
    std::vector<std::string> differing;
    std::vector<std::string> skipped;
    std::vector<std::string> assumed;
    const std::size_t count = git_index_entrycount(index.get());
    for (std::size_t i = 0; i < count; ++i) {
        const git_index_entry* entry = git_index_get_byindex(index.get(), i);
        if (entry == nullptr || GIT_INDEX_ENTRY_STAGE(entry) != 0) {
            continue;
        }
        const bool skip = (entry->flags_extended & GIT_INDEX_ENTRY_SKIP_WORKTREE) != 0;
        const bool assume = (entry->flags & GIT_INDEX_ENTRY_VALID) != 0;
        if ((!skip && !assume) || QVT_TRY(file_matches_entry(repository, workdir, *entry))) {
            continue;
        }
        differing.emplace_back(entry->path);
        if (skip) skipped.emplace_back(entry->path);
        if (assume) assumed.emplace_back(entry->path);
    }
    if (differing.empty()) {
        return {};
    }
    std::string named;
    for (const std::string& path : differing) {
        named += (named.empty() ? "'" : ", '") + base::shown_name(path) + "'";
    }
    std::string commands;
    const auto clearing = [&](std::string_view command, const std::vector<std::string>& paths) {
        if (paths.empty()) return;
        commands += (commands.empty() ? "`" : " and `") + command_on_paths(command, paths, PathsTaken::IndexPaths);
        commands += "`";
    };
    clearing("update-index --no-skip-worktree", skipped);
    clearing("update-index --no-assume-unchanged", assumed);
    return fail(ErrorCode::DirtyMember,
                "the files of index entries marked skip-worktree or assume-unchanged no longer match them (" + named +
                    "); a stash would neither keep nor give back those changes, so nothing was stashed: clear the "
                    "marks (" + commands + "), then run the stash again");
}

constexpr std::string_view fallback_identity_name = "qvt";
constexpr std::string_view fallback_identity_email = "qvt@localhost";

// "qvt:" followed by a stash identifier and ":". Without the closing colon, the prefix of one
// stash identifier would also match every longer identifier that starts with it.
bool is_product_stash_prefix(std::string_view prefix) {
    constexpr std::string_view head = "qvt:stash_";
    if (!prefix.starts_with(head)) {
        return false;
    }
    const std::string_view rest = prefix.substr(head.size());
    const std::size_t colon = rest.find(':');
    if (colon == 0 || colon == std::string_view::npos) {
        return false;
    }
    return std::all_of(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(colon), base::is_portable_char);
}

Result<std::vector<GitStashEntry>> stash_entries(git_repository* repository) {
    std::vector<GitStashEntry> entries;
    const auto collect = [](std::size_t index, const char* message, const git_oid* stash_id, void* payload) -> int {
        auto* list = static_cast<std::vector<GitStashEntry>*>(payload);
        list->push_back(GitStashEntry{index, oid_hex(*stash_id), message != nullptr ? message : ""});
        return 0;
    };
    if (git_stash_foreach(repository, collect, &entries) < 0) {
        return std::unexpected(git_error());
    }
    return entries;
}

Result<std::size_t> resolve_stash_index(git_repository* repository, const GitStashTarget& target) {
    const std::vector<GitStashEntry> entries = QVT_TRY(stash_entries(repository));
    if (target.oid) {
        git_oid oid;
        if (git_oid_fromstr(&oid, target.oid->c_str()) < 0) {
            return std::unexpected(git_error());
        }
        const std::string hex = oid_hex(oid);
        for (const GitStashEntry& entry : entries) {
            if (entry.oid == hex) {
                return entry.index;
            }
        }
    }
    if (target.message_prefix) {
        const std::string& prefix = *target.message_prefix;
        if (!is_product_stash_prefix(prefix)) {
            return fail(ErrorCode::InvalidRequest, "stash message prefix fallback is restricted to qvt: prefixes");
        }
        for (const GitStashEntry& entry : entries) {
            const std::string_view message = entry.message;
            const std::size_t separator = message.find(": ");
            // libgit2 puts "On <branch>: " in front of the message given to the stash.
            if (message.starts_with(prefix) ||
                (separator != std::string_view::npos && message.substr(separator + 2).starts_with(prefix))) {
                return entry.index;
            }
        }
    }
    return fail(ErrorCode::GitCommandFailed, "stash entry not found");
}

bool same_target(const std::optional<git_oid>& a, const std::optional<git_oid>& b) {
    return a.has_value() == b.has_value() && (!a || git_oid_equal(&*a, &*b) != 0);
}

// The lock files of the stash's reference and its log: libgit2 puts a written lock in place by
// linking it to the target and then removing it, and lets a failed removal pass once the link is
// made (the reference written); the file left would stop every later stash. A lock absent before
// the save that is then that very file (the target's inode, linked twice) is the save's own and is
// removed again when it returns; any other (another git's, taken meanwhile) is left where it is.
class StashLocksOfSave {
public:
    explicit StashLocksOfSave(git_repository* repository) {
        const std::string git_dir = git_repository_path(repository);
        for (std::string target : {git_dir + "refs/stash", git_dir + "logs/refs/stash"}) {
            std::string lock = target + ".lock";
            struct stat info {};
            if (::lstat(lock.c_str(), &info) != 0 && errno == ENOENT) {
                absent_.emplace_back(std::move(target), std::move(lock));
            }
        }
    }
    ~StashLocksOfSave() {
        const int saved = errno;
        for (const auto& [target, lock] : absent_) {
            struct stat lock_info {};
            struct stat target_info {};
            if (::lstat(lock.c_str(), &lock_info) == 0 && ::lstat(target.c_str(), &target_info) == 0 &&
                S_ISREG(lock_info.st_mode) && lock_info.st_dev == target_info.st_dev &&
                lock_info.st_ino == target_info.st_ino) {
                static_cast<void>(::unlink(lock.c_str()));
            }
        }
        errno = saved;
    }
    StashLocksOfSave(const StashLocksOfSave&) = delete;
    StashLocksOfSave& operator=(const StashLocksOfSave&) = delete;

private:
    std::vector<std::pair<std::string, std::string>> absent_;
};

model::ModelError stash_restore_error(int code, WorktreeWriter& writer, ConflictWrites& writes) {
    model::ModelError error = writes.failed(writer);
    if (code == GIT_ECONFLICT && !writes.wrote()) {
        error = std::move(error).with_message("stash restore conflict: " + error.message());
    }
    return error;
}

// The labels libgit2's stash restore gives the two sides of a conflict.
const ConflictLabels stash_conflict_labels{"ancestor", "Updated upstream", "Stashed changes"};

// The tree of HEAD's commit; none on an unborn branch.
Result<TreePtr> head_tree_of(git_repository* repository) {
    git_object* raw = nullptr;
    if (const int code = git_revparse_single(&raw, repository, "HEAD^{tree}"); code == 0) {
        return TreePtr(reinterpret_cast<git_tree*>(raw));
    } else if (code != GIT_ENOTFOUND && code != GIT_EUNBORNBRANCH) {
        return std::unexpected(git_error());
    }
    git_error_clear();
    return TreePtr();
}

// What a restore of the stash at `index` may leave in conflict: the paths it changes (its work-tree
// or its index commit against the commit it was made on), and whether libgit2 writes our side of
// each such conflict where it stands.
struct StashConflicts {
    std::vector<std::string> paths;
    bool written_as_ours = true;
    // Every path the restore's checkout can write: those above, the stash's untracked files, and
    // what HEAD changed since the stash's commit (the merge carries a stashed change along a
    // rename HEAD made). The merged index differs from the present one at none other, so the
    // checkout reads the work tree at these alone.
    std::vector<std::string> written;
};

Result<StashConflicts> stash_conflicts(git_repository* repository, std::size_t index) {
    const std::vector<GitStashEntry> entries = QVT_TRY(stash_entries(repository));
    const auto entry = std::find_if(entries.begin(), entries.end(),
                                    [&](const GitStashEntry& candidate) { return candidate.index == index; });
    if (entry == entries.end()) {
        return fail(ErrorCode::GitCommandFailed, "stash entry not found");
    }
    git_oid oid;
    if (git_oid_fromstr(&oid, entry->oid.c_str()) < 0) {
        return std::unexpected(git_error());
    }
    const CommitPtr stashed = QVT_TRY(merge::lookup_commit(repository, oid));
    if (git_commit_parentcount(stashed.get()) < 2) {
        return fail(ErrorCode::GitCommandFailed, "stash entry " + entry->oid + " is not a stash commit");
    }
    const TreePtr base_tree = QVT_TRY(merge::tree_of_commit(repository, *git_commit_parent_id(stashed.get(), 0)));
    const TreePtr head_tree = QVT_TRY(head_tree_of(repository));
    StashConflicts conflicts;
    for (const git_oid* side : std::initializer_list<const git_oid*>{&oid, git_commit_parent_id(stashed.get(), 1)}) {
        const TreePtr tree = QVT_TRY(merge::tree_of_commit(repository, *side));
        std::vector<std::string> changed = QVT_TRY(paths_changed_between(repository, base_tree.get(), tree.get()));
        conflicts.paths.insert(conflicts.paths.end(), changed.begin(), changed.end());
        if (conflicts.written_as_ours) {
            conflicts.written_as_ours =
                QVT_TRY(conflicts_written_as_ours(repository, base_tree.get(), head_tree.get(), tree.get()));
        }
    }
    std::set<std::string> written(conflicts.paths.begin(), conflicts.paths.end());
    if (git_commit_parentcount(stashed.get()) > 2) {
        const TreePtr untracked = QVT_TRY(merge::tree_of_commit(repository, *git_commit_parent_id(stashed.get(), 2)));
        for (std::string& path : QVT_TRY(paths_changed_between(repository, nullptr, untracked.get()))) {
            written.insert(std::move(path));
        }
    }
    if (head_tree) {
        for (std::string& path : QVT_TRY(paths_changed_between(repository, base_tree.get(), head_tree.get()))) {
            written.insert(std::move(path));
        }
    }
    conflicts.written.assign(written.begin(), written.end());
    return conflicts;
}

// `paths` names every path the checkout may write (none: it reads the whole work tree); the
// options point into it.
Result<git_stash_apply_options> apply_options(bool reinstate_index, bool own_conflict_writes, WorktreeWriter& writer,
                                              std::vector<char*>& paths) {
    git_stash_apply_options options;
    if (git_stash_apply_options_init(&options, GIT_STASH_APPLY_OPTIONS_VERSION) < 0) {
        return std::unexpected(git_error());
    }
    if (!paths.empty()) {
        options.checkout_options.checkout_strategy |= GIT_CHECKOUT_DISABLE_PATHSPEC_MATCH;
        options.checkout_options.paths = git_strarray{paths.data(), paths.size()};
    }
    if (reinstate_index) {
        options.flags = static_cast<uint32_t>(options.flags) | GIT_STASH_APPLY_REINSTATE_INDEX;
    }
    if (own_conflict_writes) {
        // Each conflicted file is written whole by the writer, after libgit2 wrote our side of it.
        options.checkout_options.checkout_strategy |= GIT_CHECKOUT_USE_OURS;
    }
    writer.attach(options.checkout_options);
    return options;
}

// libgit2's reset after a stash keeps an index entry that HEAD lacks when its file is gone from
// the work tree (a file added, then deleted): the entry is saved in the stash, and Git's own
// stash leaves no trace of it, so neither does this one.
Result<void> drop_stashed_index_additions(git_repository* repository) {
    const char* work_dir = git_repository_workdir(repository);
    if (work_dir == nullptr) {
        return {};
    }
    auto index = QVT_TRY(repository_index_of(repository));
    if (git_index_read(index.get(), 1) < 0) {
        return std::unexpected(git_error());
    }
    const TreePtr head_tree = QVT_TRY(head_tree_of(repository));
    std::vector<std::string> leftovers;
    const std::size_t count = git_index_entrycount(index.get());
    for (std::size_t position = 0; position < count; ++position) {
        const git_index_entry* entry = git_index_get_byindex(index.get(), position);
        if (entry == nullptr || git_index_entry_stage(entry) != 0) {
            continue;
        }
        if (head_tree) {
            git_tree_entry* found = nullptr;
            if (git_tree_entry_bypath(&found, head_tree.get(), entry->path) == 0) {
                git_tree_entry_free(found);
                continue;
            }
        }
        struct stat info {};
        const std::string file = std::string(work_dir) + entry->path;
        if (::lstat(file.c_str(), &info) != 0 && errno == ENOENT) {
            leftovers.emplace_back(entry->path);
        }
    }
    if (leftovers.empty()) {
        return {};
    }
    for (const std::string& path : leftovers) {
        if (git_index_remove_bypath(index.get(), path.c_str()) < 0) {
            return std::unexpected(git_error());
        }
    }
    if (git_index_write(index.get()) < 0) {
        return std::unexpected(git_error());
    }
    return {};
}

}  // namespace

// Where refs/stash points; none without one.
std::optional<git_oid> stash_ref_target(git_repository* repository) {
    git_oid oid;
    if (git_reference_name_to_id(&oid, repository, "refs/stash") < 0) {
        git_error_clear();
        return std::nullopt;
    }
    return oid;
}

// A save stopped or refused between its log entry and its reference leaves an entry for a stash
// no reference holds (the work it saved still in the work tree, whose reset comes last): git's
// list walks the log, so the next save would show it as a second stash. The newest entries that
// point elsewhere than the reference, each one of this system's own, are dropped.
Result<void> drop_unreferenced_stash_entries(git_repository* repository) {
    git_reflog* raw_log = nullptr;
    if (git_reflog_read(&raw_log, repository, "refs/stash") < 0) {
        return std::unexpected(git_error());
    }
    const ReflogPtr log(raw_log);
    const std::optional<git_oid> target = stash_ref_target(repository);
    bool dropped = false;
    while (git_reflog_entrycount(log.get()) > 0) {
        const git_reflog_entry* newest = git_reflog_entry_byindex(log.get(), 0);
        const char* message = git_reflog_entry_message(newest);
        const std::string_view text = message != nullptr ? message : "";
        if ((target && git_oid_equal(git_reflog_entry_id_new(newest), &*target) != 0) ||
            text.find("qvt:stash_") == std::string_view::npos) {
            break;
        }
        if (git_reflog_drop(log.get(), 0, 0) < 0) {
            return std::unexpected(git_error());
        }
        dropped = true;
    }
    if (dropped && git_reflog_write(log.get()) < 0) {
        return std::unexpected(git_error());
    }
    return {};
}


Result<SignaturePtr> merge_signature_at(git_repository* repository, std::int64_t signed_at_ms) {
    const std::int64_t seconds = merge::floor_seconds(signed_at_ms);
    const int offset = QVT_TRY(merge::local_offset_minutes(seconds));
    git_signature* raw = nullptr;
    // The configured identity's name and e-mail; libgit2 reads them only with the present time.
    if (git_signature_default(&raw, repository) == 0) {
        const SignaturePtr configured(raw);
        raw = nullptr;
        if (git_signature_new(&raw, configured->name, configured->email, seconds, offset) < 0) {
            return std::unexpected(git_error());
        }
        return SignaturePtr(raw);
    }
    if (git_signature_new(&raw, std::string(fallback_identity_name).c_str(),
                          std::string(fallback_identity_email).c_str(), seconds, offset) < 0) {
        return std::unexpected(git_error());
    }
    return SignaturePtr(raw);
}

Result<void> log_stash_ref(git_repository* repository, const git_oid& stash, const std::string& message) {
    git_reflog* raw_log = nullptr;
    if (git_reflog_read(&raw_log, repository, "refs/stash") < 0) {
        return std::unexpected(git_error());
    }
    const ReflogPtr log(raw_log);
    if (git_reflog_entrycount(log.get()) > 0 &&
        git_oid_equal(git_reflog_entry_id_new(git_reflog_entry_byindex(log.get(), 0)), &stash) != 0) {
        return {};
    }
    git_commit* raw_commit = nullptr;
    if (git_commit_lookup(&raw_commit, repository, &stash) < 0) {
        return std::unexpected(git_error());
    }
    const CommitPtr commit(raw_commit);
    if (git_reflog_append(log.get(), &stash, git_commit_committer(commit.get()), message.c_str()) < 0 ||
        git_reflog_write(log.get()) < 0) {
        return std::unexpected(git_error());
    }
    return {};
}

Result<void> point_stash_ref(git_repository* repository, const git_oid& stash, const std::string& message) {
    if (git_reference_ensure_log(repository, "refs/stash") < 0) {
        return std::unexpected(git_error());
    }
    git_reference* raw_ref = nullptr;
    if (git_reference_create(&raw_ref, repository, "refs/stash", &stash, 1, message.c_str()) < 0) {
        return std::unexpected(git_error());
    }
    git_reference_free(raw_ref);
    return log_stash_ref(repository, stash, message);
}

namespace {

// The commits of a stash made from the caller's status, and the commit they were made on.
struct StatusStash {
    git_oid stash;
    CommitPtr base;
};

// The stash git's `stash push` makes of a work tree whose every tracked change (`changed`) the
// caller's status found in the work tree alone, the index as HEAD has it: the index commit of the
// index's tree on HEAD, and the work-tree commit of that tree with each changed path as the work
// tree now holds it (its bytes through the repository's filters, its mode as git stages it), on
// HEAD and the index commit; messages as git writes them. Only the changed paths are read. None,
// with nothing made, where this reading cannot stand for libgit2's own: no HEAD commit, a work tree
// that ignores case or shows links as files, a path the index holds as other than a file or a link, a
// path of another kind now, or nothing left to keep.
Result<std::optional<StatusStash>> commit_work_tree_changes(git_repository* repository,
                                                            const git_signature* signature,
                                                            const std::string& message,
                                                            std::vector<std::string> changed) {
    const char* work_dir = git_repository_workdir(repository);
    git_reference* raw_head = nullptr;
    if (work_dir == nullptr || git_repository_head(&raw_head, repository) < 0) {
        git_error_clear();
        return std::nullopt;
    }
    const ReferencePtr head(raw_head);
    git_object* raw_base = nullptr;
    if (git_reference_peel(&raw_base, head.get(), GIT_OBJECT_COMMIT) < 0) {
        return std::unexpected(git_error());
    }
    CommitPtr base(reinterpret_cast<git_commit*>(raw_base));
    auto index = QVT_TRY(repository_index_of(repository));
    if (git_index_read(index.get(), 0) < 0) {
        return std::unexpected(git_error());
    }
    if ((git_index_caps(index.get()) & GIT_INDEX_CAPABILITY_IGNORE_CASE) != 0 ||
        !QVT_TRY(config_flag(repository, "core.symlinks", true))) {
        return std::nullopt;
    }
    const bool trust_executable_bit = QVT_TRY(config_flag(repository, "core.fileMode", true));
    git_tree* raw_tree = nullptr;
    if (git_commit_tree(&raw_tree, base.get()) < 0) {
        return std::unexpected(git_error());
    }
    const TreePtr head_tree(raw_tree);
    // The work-tree commit is the index's tree with the work tree's changes, as git's.
    git_oid index_tree_id;
    git_tree* raw_index_tree = nullptr;
    if (git_index_write_tree(&index_tree_id, index.get()) < 0 ||
        git_tree_lookup(&raw_index_tree, repository, &index_tree_id) < 0) {
        return std::unexpected(git_error());
    }
    const TreePtr index_tree(raw_index_tree);

    std::sort(changed.begin(), changed.end());
    changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
    std::vector<git_tree_update> updates;
    updates.reserve(changed.size());
    for (const std::string& path : changed) {
        git_tree_entry* raw_entry = nullptr;
        if (const int code = git_tree_entry_bypath(&raw_entry, index_tree.get(), path.c_str()); code == GIT_ENOTFOUND) {
            git_error_clear();
            return std::nullopt;
        } else if (code < 0) {
            return std::unexpected(git_error());
        }
        const TreeEntryPtr entry(raw_entry);
        const git_filemode_t held = git_tree_entry_filemode(entry.get());
        if (held != GIT_FILEMODE_BLOB && held != GIT_FILEMODE_BLOB_EXECUTABLE && held != GIT_FILEMODE_LINK) {
            return std::nullopt;
        }
        git_tree_update update{};
        update.path = path.c_str();
        struct stat info {};
        const std::string file = work_dir + path;
        if (::lstat(file.c_str(), &info) != 0) {
            if (errno != ENOENT && errno != ENOTDIR) {
                return std::nullopt;
            }
            update.action = GIT_TREE_UPDATE_REMOVE;
        } else if (S_ISDIR(info.st_mode)) {
            // A folder in the file's place: the file is gone from the stash's work tree, and what
            // the folder holds is untracked.
            update.action = GIT_TREE_UPDATE_REMOVE;
        } else if (S_ISREG(info.st_mode) || S_ISLNK(info.st_mode)) {
            if (git_blob_create_from_workdir(&update.id, repository, path.c_str()) < 0) {
                return std::unexpected(git_error());
            }
            update.action = GIT_TREE_UPDATE_UPSERT;
            if (S_ISLNK(info.st_mode)) {
                update.filemode = GIT_FILEMODE_LINK;
            } else if (trust_executable_bit) {
                update.filemode = (info.st_mode & S_IXUSR) != 0 ? GIT_FILEMODE_BLOB_EXECUTABLE : GIT_FILEMODE_BLOB;
            } else {
                // A bit the repository does not trust is no change: the file keeps the mode its
                // entry has, a file that was a link a plain one.
                update.filemode = held == GIT_FILEMODE_LINK ? GIT_FILEMODE_BLOB : held;
            }
        } else {
            return std::nullopt;
        }
        updates.push_back(update);
    }
    git_oid work_tree_id;
    if (git_tree_create_updated(&work_tree_id, repository, index_tree.get(), updates.size(), updates.data()) < 0) {
        return std::unexpected(git_error());
    }
    if (git_oid_equal(&work_tree_id, git_tree_id(head_tree.get())) != 0 &&
        git_oid_equal(&index_tree_id, git_tree_id(head_tree.get())) != 0) {
        return std::nullopt;
    }
    git_tree* raw_work_tree = nullptr;
    if (git_tree_lookup(&raw_work_tree, repository, &work_tree_id) < 0) {
        return std::unexpected(git_error());
    }
    const TreePtr work_tree(raw_work_tree);

    // "<branch>: <abbreviated id> <subject>", the description git gives the commit stashed on.
    const std::string branch = git_reference_is_branch(head.get()) != 0 ? git_reference_shorthand(head.get())
                                                                        : std::string("(no branch)");
    std::string abbreviated;
    if (const std::optional<IdAbbreviation> abbreviation = QVT_TRY(IdAbbreviation::of(repository))) {
        abbreviated = QVT_TRY(abbreviation->shorten(*git_commit_id(base.get())));
    } else {
        abbreviated = oid_hex(*git_commit_id(base.get())).substr(0, 7);
    }
    const char* subject = git_commit_summary(base.get());
    const std::string description = branch + ": " + abbreviated + " " + (subject != nullptr ? subject : "");
    const std::string index_message = "index on " + description + "\n";
    const git_commit* index_parents[] = {base.get()};
    git_oid index_commit_id;
    if (git_commit_create(&index_commit_id, repository, nullptr, signature, signature, nullptr, index_message.c_str(),
                          index_tree.get(), 1, index_parents) < 0) {
        return std::unexpected(git_error());
    }
    const CommitPtr index_commit = QVT_TRY(merge::lookup_commit(repository, index_commit_id));
    const std::string stash_message = "On " + branch + ": " + message;
    const git_commit* stash_parents[] = {base.get(), index_commit.get()};
    StatusStash made{{}, std::move(base)};
    if (git_commit_create(&made.stash, repository, nullptr, signature, signature, nullptr, stash_message.c_str(),
                          work_tree.get(), 2, stash_parents) < 0) {
        return std::unexpected(git_error());
    }
    return made;
}

}  // namespace

Result<GitStashPushResult> Git2Repository::stash_push(const std::string& path, const std::string& message,
                                                      GitStashPushFlags flags) const {
    auto repository = QVT_TRY(open_repo(path));
    auto signature = QVT_TRY(merge_signature_at(repository.get(), flags.signed_at_ms));
    const StashLocksOfSave locks(repository.get());
    QVT_TRY(drop_unreferenced_stash_entries(repository.get()));
    const ReflogStamp stamp = QVT_TRY(ReflogStamp::of(repository.get(), {"refs/stash"}));
    std::uint32_t stash_flags = GIT_STASH_DEFAULT;
    if (flags.include_untracked) {
        stash_flags |= GIT_STASH_INCLUDE_UNTRACKED;
    }
    if (flags.include_all) {
        stash_flags |= GIT_STASH_INCLUDE_UNTRACKED | GIT_STASH_INCLUDE_IGNORED;
    }
    if (flags.keep_index) {
        stash_flags |= GIT_STASH_KEEP_INDEX;
    }
    if (!flags.work_tree_checked) {
        QVT_TRY(require_no_obstacles(repository.get(), nullptr, (stash_flags & GIT_STASH_INCLUDE_UNTRACKED) != 0));
    }
    QVT_TRY(require_marked_files_unchanged(repository.get()));
    QVT_TRY(refresh_index_through_git(repository.get()));
    WorktreeWriter writer(repository.get());
    QVT_TRY(writer.require_usable());
    if (flags.changed_paths && flags.changes_rewritten && !flags.changed_paths->empty() &&
        (stash_flags & GIT_STASH_INCLUDE_UNTRACKED) == 0) {
        const std::optional<git_oid> stash_before = stash_ref_target(repository.get());
        if (std::optional<StatusStash> made = QVT_TRY(
                commit_work_tree_changes(repository.get(), signature.get(), message, *flags.changed_paths))) {
            const CommitPtr stashed = QVT_TRY(merge::lookup_commit(repository.get(), made->stash));
            if (auto pointed = point_stash_ref(repository.get(), made->stash, git_commit_summary(stashed.get()));
                !pointed) {
                model::ModelError failed = std::move(pointed).error();
                // Nothing was stashed: a log entry written before the reference failed goes.
                if (same_target(stash_ref_target(repository.get()), stash_before)) {
                    if (auto dropped = drop_unreferenced_stash_entries(repository.get()); !dropped) {
                        failed = std::move(failed).with_message(failed.message() + "; " + dropped.error().message());
                    }
                }
                return std::unexpected(std::move(failed));
            }
            // The reset, as git's: each changed path back to HEAD's, and no other path read.
            std::vector<char*> paths;
            paths.reserve(flags.changed_paths->size());
            for (const std::string& changed : *flags.changed_paths) {
                paths.push_back(const_cast<char*>(changed.c_str()));
            }
            git_checkout_options options =
                writer.checkout_options(GIT_CHECKOUT_FORCE | GIT_CHECKOUT_DISABLE_PATHSPEC_MATCH);
            options.paths = git_strarray{paths.data(), paths.size()};
            if (git_checkout_tree(repository.get(), reinterpret_cast<const git_object*>(made->base.get()), &options) <
                0) {
                return std::unexpected(writer.failure());
            }
            QVT_TRY(writer.finish());
            QVT_TRY(stamp.sign_added(repository.get(), flags.signed_at_ms));
            return GitStashPushResult{oid_hex(made->stash), message};
        }
    }
    QVT_TRY(writer.replace_before_stash_save(stash_flags, flags.changed_paths ? &*flags.changed_paths : nullptr,
                                             flags.changes_rewritten));
    const std::optional<git_oid> stash_before = stash_ref_target(repository.get());
    git_oid oid;
    if (git_stash_save(&oid, repository.get(), signature.get(), message.c_str(), stash_flags) < 0) {
        // The save writes its objects, its log and its reference before it resets the work tree:
        // a failure before the reference moved is one of those writes, not of a work-tree file.
        const int refused = errno;
        model::ModelError building = git_error();
        if (same_target(stash_ref_target(repository.get()), stash_before)) {
            model::ModelError failed = writer.failure(std::move(building));
            // Nothing was stashed: a log entry the save wrote before its reference failed goes.
            if (auto dropped = drop_unreferenced_stash_entries(repository.get()); !dropped) {
                failed = std::move(failed).with_message(failed.message() + "; " + dropped.error().message());
            }
            return std::unexpected(std::move(failed));
        }
        errno = refused;
        return std::unexpected(writer.failure());
    }
    QVT_TRY(writer.finish());
    {
        // libgit2 logs the stash under the message "On <branch>: <message>", its commit's summary.
        git_commit* raw = nullptr;
        if (git_commit_lookup(&raw, repository.get(), &oid) < 0) {
            return std::unexpected(git_error());
        }
        const CommitPtr made(raw);
        QVT_TRY(log_stash_ref(repository.get(), oid, git_commit_summary(made.get())));
    }
    QVT_TRY(stamp.sign_added(repository.get(), flags.signed_at_ms));
    // Only an entry the index added (against HEAD) can be left behind; a caller whose status found
    // every change in the work tree alone had none.
    if (!flags.keep_index && !flags.changes_rewritten) {
        QVT_TRY(drop_stashed_index_additions(repository.get()));
    }
    return GitStashPushResult{oid_hex(oid), message};
}

Result<std::vector<GitStashEntry>> Git2Repository::stash_list(const std::string& path) const {
    auto repository = QVT_TRY(open_repo(path));
    return stash_entries(repository.get());
}

namespace {

// A restore of the stash `target` names: applied and kept, or popped (applied, then dropped).
Result<void> restore_stash(git_repository* repository, const filesystem::FileSystem& fs, const GitStashTarget& target,
                           bool reinstate_index, bool pop) {
    const std::size_t index = QVT_TRY(resolve_stash_index(repository, target));
    WorktreeWriter writer(repository);
    QVT_TRY(writer.require_usable());
    const StashConflicts conflicts = QVT_TRY(stash_conflicts(repository, index));
    QVT_TRY(writer.keep_before(conflicts.paths));
    ConflictWrites conflict_writes = QVT_TRY(ConflictWrites::before(repository, conflicts.paths, fs));
    std::vector<char*> checkout_paths;
    checkout_paths.reserve(conflicts.written.size());
    for (const std::string& path : conflicts.written) {
        checkout_paths.push_back(const_cast<char*>(path.c_str()));
    }
    const git_stash_apply_options options =
        QVT_TRY(apply_options(reinstate_index, conflicts.written_as_ours, writer, checkout_paths));
    if (const int code = pop ? git_stash_pop(repository, index, &options) : git_stash_apply(repository, index, &options);
        code < 0) {
        return std::unexpected(stash_restore_error(code, writer, conflict_writes));
    }
    if (auto written = conflicts.written_as_ours ? write_conflicts(repository, stash_conflict_labels, writer)
                                                 : give_added_conflicts_git_modes(repository);
        !written) {
        return std::unexpected(writer.failure(std::move(written).error()));
    }
    return writer.finish();
}

}  // namespace

Result<void> Git2Repository::stash_apply(const std::string& path, const GitStashTarget& target,
                                         bool reinstate_index) const {
    auto repository = QVT_TRY(open_repo(path));
    return restore_stash(repository.get(), *file_system(), target, reinstate_index, false);
}

Result<void> Git2Repository::stash_pop(const std::string& path, const GitStashTarget& target,
                                       bool reinstate_index) const {
    auto repository = QVT_TRY(open_repo(path));
    return restore_stash(repository.get(), *file_system(), target, reinstate_index, true);
}

Result<void> Git2Repository::stash_drop(const std::string& path, const GitStashTarget& target) const {
    auto repository = QVT_TRY(open_repo(path));
    const std::size_t index = QVT_TRY(resolve_stash_index(repository.get(), target));
    if (git_stash_drop(repository.get(), index) < 0) {
        return std::unexpected(git_error());
    }
    return {};
}

}  // namespace qvt::git
