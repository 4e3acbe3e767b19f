/*
 * Gathers the uncommitted work of one repository through libgit2. observe_work opens the
 * repository, reads its operation state and stash, then runs two walks: walk_status lists what
 * differs between HEAD, index and work tree, and walk_index examines entries whose flags can hide
 * such differences from the first walk. The results meet at the end, where deletions that the
 * index walk explains as sparse absences are taken out of the status entries. Helpers that fail to
 * read something append a reason to the shared `unknown` list and let the rest go on.
 */
#include "repo_inspect/work.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <set>
#include <unordered_set>

#include "repo_inspect/disk.hpp"
#include "repo_inspect/detail/open.hpp"
#include "repo_inspect/detail/text.hpp"

namespace qvt::repo_inspect {

namespace fs = std::filesystem;

namespace work {

std::expected<RepositoryPtr, UnknownReason> open(const RepositoryInfo& info) {
    // NO_SEARCH stops libgit2 from climbing to parent directories and NO_DOTGIT from trying a
    // ".git" below the given path, so a wrong git_dir fails instead of opening some other
    // repository.
    auto opened = open_exact(info.git_dir, GIT_REPOSITORY_OPEN_NO_SEARCH | GIT_REPOSITORY_OPEN_NO_DOTGIT);
    if (!opened) {
        return std::unexpected(UnknownReason{UnknownKind::Unreadable, std::nullopt,
                                             detail::path_display(info.git_dir) + ": " + opened.error().message});
    }
    return std::move(*opened);
}

}  // namespace work

namespace {

// Both the buffer size and the upper limit of the content probe: a NUL byte further into a file
// goes unseen, and the file counts as text.
constexpr std::size_t binary_probe_bytes = 8000;

UnknownReason unreadable_reason(std::optional<std::string> path, std::string detail) {
    return {UnknownKind::Unreadable, std::move(path), std::move(detail)};
}

// Folds libgit2's finer states into one operation each; a sequence of reverts is reported like a
// single one. A repository with nothing in progress falls to the default and gives no operation.
std::optional<NativeOperation> native_operation_of(int state) {
    switch (state) {
        case GIT_REPOSITORY_STATE_MERGE: return NativeOperation::Merge;
        case GIT_REPOSITORY_STATE_REVERT:
        case GIT_REPOSITORY_STATE_REVERT_SEQUENCE: return NativeOperation::Revert;
        case GIT_REPOSITORY_STATE_CHERRYPICK:
        case GIT_REPOSITORY_STATE_CHERRYPICK_SEQUENCE: return NativeOperation::CherryPick;
        case GIT_REPOSITORY_STATE_BISECT: return NativeOperation::Bisect;
        case GIT_REPOSITORY_STATE_REBASE:
        case GIT_REPOSITORY_STATE_REBASE_INTERACTIVE:
        case GIT_REPOSITORY_STATE_REBASE_MERGE: return NativeOperation::Rebase;
        case GIT_REPOSITORY_STATE_APPLY_MAILBOX:
        case GIT_REPOSITORY_STATE_APPLY_MAILBOX_OR_REBASE: return NativeOperation::ApplyMailbox;
        default: return std::nullopt;
    }
}

// Git keeps each stash as one entry in the reflog of refs/stash, so the length of that log is the
// number of stashes. When the log cannot be read the result is 0 as well, and only the reason
// added to `unknown` tells the two apart.
std::uint64_t stash_count(git_repository* repository, std::vector<UnknownReason>& unknown) {
    if (git_reference_has_log(repository, "refs/stash") != 1) {
        return 0;
    }
    git_reflog* raw = nullptr;
    const int rc = git_reflog_read(&raw, repository, "refs/stash");
    if (rc == GIT_ENOTFOUND) {
        return 0;
    }
    if (rc != 0) {
        unknown.push_back(unreadable_reason(std::nullopt, "the stash reflog could not be read: " +
                                                       last_failure(rc).message));
        return 0;
    }
    const ReflogPtr reflog(raw);
    return git_reflog_entrycount(reflog.get());
}

// True or false when the first bytes of a regular file were read; none otherwise.
std::optional<bool> probe_binary(const fs::path& file) {
    auto status = link_status(file);
    if (!status || !S_ISREG(status->st_mode)) {
        return std::nullopt;
    }
    // The file may be replaced after the status check. O_NOFOLLOW then refuses a symbolic link in
    // its place, and O_NONBLOCK keeps the open from waiting on a FIFO.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return std::nullopt;
    }
    char buffer[binary_probe_bytes];
    std::size_t filled = 0;
    bool failed = false;
    // A read may return fewer bytes than asked for, so reading goes on until the buffer is full or
    // the file ends. EINTR only means that a signal interrupted the call, which is repeated.
    while (filled < binary_probe_bytes) {
        const ssize_t got = ::read(fd, buffer + filled, binary_probe_bytes - filled);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            failed = true;
            break;
        }
        if (got == 0) {
            break;
        }
        filled += static_cast<std::size_t>(got);
    }
    ::close(fd);
    if (failed) {
        return std::nullopt;
    }
    // A NUL among the bytes read marks the content as binary. An empty file has none and counts as
    // text.
    return std::find(buffer, buffer + filled, '\0') != buffer + filled;
}

void mode_kinds(const git_diff_delta* delta, std::vector<WorkKind>& kinds) {
    const std::uint32_t old_mode = delta->old_file.mode;
    const std::uint32_t new_mode = delta->new_file.mode;
    // A zero mode means that one side does not exist. Such additions and deletions are already
    // told by the status bits, so only a change between two existing sides counts here.
    if (old_mode == 0 || new_mode == 0 || old_mode == new_mode) {
        return;
    }
    // Tested before the permission case, since turning a file into a link or back changes what the
    // entry is, not merely its execute bit.
    if (old_mode == mode_link || new_mode == mode_link) {
        kinds.push_back(WorkKind::LinkChange);
        return;
    }
    const auto regular = [](std::uint32_t mode) { return mode == mode_file || mode == mode_executable; };
    if (regular(old_mode) && regular(new_mode)) {
        kinds.push_back(WorkKind::ModeChange);
    }
}

// Entries merge staged and work tree deletions into one Deleted kind. The set keeps the difference
// that observe_work needs when it removes sparse absences.
struct StatusWalk {
    std::vector<WorkEntry> entries;
    // Paths whose only finding is a deletion in the work tree.
    std::set<std::string> worktree_only_deletions;
};

StatusWalk walk_status(git_repository* repository, const fs::path& work_dir, std::vector<UnknownReason>& unknown) {
    StatusWalk walk;
    git_status_options options = GIT_STATUS_OPTIONS_INIT;
    options.show = GIT_STATUS_SHOW_INDEX_AND_WORKDIR;
    // Untracked directories are expanded to their files, but without RECURSE_IGNORED_DIRS an
    // ignored directory stays a single entry. INCLUDE_UNREADABLE makes unreadable paths show up in
    // the list, where the loop turns them into reasons.
    options.flags = GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_INCLUDE_IGNORED |
                    GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS | GIT_STATUS_OPT_RENAMES_HEAD_TO_INDEX |
                    GIT_STATUS_OPT_RENAMES_INDEX_TO_WORKDIR | GIT_STATUS_OPT_NO_REFRESH |
                    GIT_STATUS_OPT_INCLUDE_UNREADABLE;
    git_status_list* raw = nullptr;
    if (const int rc = git_status_list_new(&raw, repository, &options); rc != 0) {
        unknown.push_back(unreadable_reason(std::nullopt, "the status walk failed: " + last_failure(rc).message));
        return walk;
    }
    const StatusListPtr list(raw);
    const std::size_t count = git_status_list_entrycount(list.get());
    for (std::size_t i = 0; i < count; ++i) {
        const git_status_entry* entry = git_status_byindex(list.get(), i);
        if (entry == nullptr) {
            continue;
        }
        // An entry can carry a HEAD-to-index delta, an index-to-worktree delta or both. The first
        // present one names the path, and its old side is preferred, so a rename is listed under
        // its former name.
        const git_diff_delta* first = entry->head_to_index != nullptr ? entry->head_to_index : entry->index_to_workdir;
        if (first == nullptr) {
            continue;
        }
        const std::string path = first->old_file.path != nullptr ? first->old_file.path : first->new_file.path;
        const unsigned status = entry->status;
        if ((status & GIT_STATUS_WT_UNREADABLE) != 0) {
            unknown.push_back(unreadable_reason(path, "the worktree entry could not be read"));
            continue;
        }
        // Status is a bit set, so one path may yield several kinds: a file staged and then edited
        // again gives both Staged and Unstaged.
        std::vector<WorkKind> kinds;
        if ((status & GIT_STATUS_CONFLICTED) != 0) kinds.push_back(WorkKind::Conflict);
        if ((status & (GIT_STATUS_INDEX_NEW | GIT_STATUS_INDEX_MODIFIED)) != 0) kinds.push_back(WorkKind::Staged);
        if ((status & GIT_STATUS_INDEX_RENAMED) != 0) kinds.push_back(WorkKind::Renamed);
        if ((status & GIT_STATUS_WT_RENAMED) != 0) kinds.push_back(WorkKind::Renamed);
        if ((status & (GIT_STATUS_INDEX_DELETED | GIT_STATUS_WT_DELETED)) != 0) kinds.push_back(WorkKind::Deleted);
        if ((status & GIT_STATUS_WT_MODIFIED) != 0) kinds.push_back(WorkKind::Unstaged);
        if ((status & GIT_STATUS_WT_NEW) != 0) kinds.push_back(WorkKind::Untracked);
        if ((status & GIT_STATUS_IGNORED) != 0) kinds.push_back(WorkKind::Ignored);
        if ((status & (GIT_STATUS_INDEX_TYPECHANGE | GIT_STATUS_WT_TYPECHANGE)) != 0) {
            kinds.push_back(WorkKind::LinkChange);
        }
        mode_kinds(first, kinds);
        // Here `first` was the staged delta, so the work tree delta still has to be checked for
        // its own mode change.
        if (entry->head_to_index != nullptr && entry->index_to_workdir != nullptr) {
            mode_kinds(entry->index_to_workdir, kinds);
        }
        // std::unique removes only neighbouring duplicates, such as Renamed from both the index
        // and the work tree, so the kinds must be sorted first.
        std::sort(kinds.begin(), kinds.end(),
                  [](WorkKind a, WorkKind b) { return debug_text(a) < debug_text(b); });
        kinds.erase(std::unique(kinds.begin(), kinds.end()), kinds.end());
        if (kinds.empty()) {
            continue;
        }
        // Compared for equality, not tested as a bit: a path with a staged change that is also
        // missing from the work tree holds staged work and must stay out of the set.
        if (status == GIT_STATUS_WT_DELETED) {
            walk.worktree_only_deletions.insert(path);
        }
        const std::optional<bool> binary = probe_binary(work_dir / path);
        for (WorkKind kind : kinds) {
            walk.entries.push_back({path, kind, binary});
        }
    }
    return walk;
}

// A key that is missing or cannot be read as a boolean counts as false.
bool config_bool(git_config* config, const char* name) {
    int value = 0;
    return git_config_get_bool(&value, config, name) == 0 && value != 0;
}

// Whether Git treats the repository as a sparse checkout. libgit2 1.5 does not read
// `config.worktree`, where `git sparse-checkout` writes the setting once
// `extensions.worktreeConfig` is on, so that file is consulted here.
bool sparse_checkout_on(git_repository* repository, const fs::path& git_dir) {
    git_config* raw = nullptr;
    if (git_repository_config_snapshot(&raw, repository) != 0) {
        return false;
    }
    const ConfigPtr config(raw);
    bool on = config_bool(config.get(), "core.sparseCheckout");
    if (!config_bool(config.get(), "extensions.worktreeConfig")) {
        return on;
    }
    const fs::path worktree_file = git_dir / "config.worktree";
    if (!link_status(worktree_file)) {
        return on;
    }
    git_config* raw_worktree = nullptr;
    if (git_config_open_ondisk(&raw_worktree, worktree_file.c_str()) != 0) {
        return on;
    }
    const ConfigPtr worktree(raw_worktree);
    git_config* raw_snapshot = nullptr;
    if (git_config_snapshot(&raw_snapshot, worktree.get()) != 0) {
        return on;
    }
    const ConfigPtr snapshot(raw_snapshot);
    // The return code is checked apart from the value, which config_bool would not allow. A key
    // absent from config.worktree must leave the repository's setting in force, while an explicit
    // false there must override a true.
    int value = 0;
    if (git_config_get_bool(&value, snapshot.get(), "core.sparseCheckout") == 0) {
        on = value != 0;
    }
    return on;
}

// `reason` is set exactly when `state` is Unobserved.
struct Hashed {
    WorktreeState state;
    std::optional<UnknownReason> reason;
};

// Compares a file with its index entry directly, by hashing it again, because the entry's flags
// can keep the status walk from reporting a difference. ENOENT alone proves absence; other errors
// leave the state unobserved.
Hashed worktree_state(const git_index_entry& entry, const fs::path& file) {
    const std::string index_path = entry.path;
    auto status = link_status(file);
    if (!status) {
        if (status.error() == ENOENT) {
            return {WorktreeState::Absent, std::nullopt};
        }
        return {WorktreeState::Unobserved, unreadable_reason(index_path, detail::path_error(file, status.error()))};
    }
    git_oid oid{};
    std::uint32_t expected_mode = 0;
    if (S_ISREG(status->st_mode)) {
        // Hashes the bytes as they lie on disk, with no checkout filters applied, and stores no
        // object.
        if (const int rc = git_odb_hashfile(&oid, file.c_str(), GIT_OBJECT_BLOB); rc != 0) {
            return {WorktreeState::Unobserved, unreadable_reason(index_path, detail::path_display(file) + ": " +
                                                                          last_failure(rc).message)};
        }
        // An index entry records just two kinds of regular file, so the permission bits are
        // reduced to executable or not: 0755 gives the first, 0644 the second.
        expected_mode = (status->st_mode & 0111) != 0 ? mode_executable : mode_file;
    } else if (S_ISLNK(status->st_mode)) {
        std::string target(PATH_MAX, '\0');
        const ssize_t length = ::readlink(file.c_str(), target.data(), target.size());
        if (length < 0) {
            return {WorktreeState::Unobserved, unreadable_reason(index_path, detail::path_error(file, errno))};
        }
        // readlink adds no terminator and returns the length. The string must be cut to it, or the
        // padding zeros would enter the hash; Git stores a link as a blob holding just the target
        // text.
        target.resize(static_cast<std::size_t>(length));
        if (const int rc = git_odb_hash(&oid, target.data(), target.size(), GIT_OBJECT_BLOB); rc != 0) {
            return {WorktreeState::Unobserved, unreadable_reason(index_path, detail::path_display(file) + ": " +
                                                                          last_failure(rc).message)};
        }
        expected_mode = mode_link;
    } else {
        // A directory or special file offers no content to hash here and counts as different.
        return {WorktreeState::Differs, std::nullopt};
    }
    // Both tests are needed: a script with unchanged bytes that lost its execute bit has the same
    // hash but still differs.
    const bool same = git_oid_equal(&oid, &entry.id) != 0 && expected_mode == entry.mode;
    return {same ? WorktreeState::Matches : WorktreeState::Differs, std::nullopt};
}

void walk_index(git_repository* repository, const fs::path& git_dir, const fs::path& work_dir,
                WorkObservation& observation) {
    git_index* raw = nullptr;
    if (const int rc = git_repository_index(&raw, repository); rc != 0) {
        observation.unknown.push_back(
            unreadable_reason(std::nullopt, "the index could not be read: " + last_failure(rc).message));
        return;
    }
    const IndexPtr index(raw);
    const bool sparse = sparse_checkout_on(repository, git_dir);
    const std::size_t count = git_index_entrycount(index.get());
    for (std::size_t i = 0; i < count; ++i) {
        const git_index_entry* entry = git_index_get_byindex(index.get(), i);
        // A nonzero stage marks one side of a merge conflict, which walk_status reports as
        // Conflict; only ordinary stage 0 entries go on.
        if (entry == nullptr || (entry->flags & GIT_INDEX_ENTRY_STAGEMASK) != 0) {
            continue;
        }
        std::vector<SuppressionFlag> flags;
        if ((entry->flags & GIT_INDEX_ENTRY_VALID) != 0) flags.push_back(SuppressionFlag::AssumeUnchanged);
        if ((entry->flags_extended & GIT_INDEX_ENTRY_SKIP_WORKTREE) != 0) flags.push_back(SuppressionFlag::SkipWorktree);
        if ((entry->flags_extended & GIT_INDEX_ENTRY_INTENT_TO_ADD) != 0) flags.push_back(SuppressionFlag::Other);
        // Entries without these flags are left to the status walk, so files are hashed again only
        // where a flag may hide a change.
        if (flags.empty()) {
            continue;
        }
        Hashed hashed = worktree_state(*entry, work_dir / entry->path);
        if (hashed.reason) {
            observation.unknown.push_back(std::move(*hashed.reason));
        }
        const bool skip_worktree =
            std::find(flags.begin(), flags.end(), SuppressionFlag::SkipWorktree) != flags.end();
        // All three conditions are required. With sparse checkout off, a missing skip-worktree
        // file is recorded as suppressed instead. A valid absence is recorded once by path, and
        // none of its flags is listed.
        if (sparse && hashed.state == WorktreeState::Absent && skip_worktree) {
            observation.sparse_absent.emplace_back(entry->path);
            continue;
        }
        // An entry with two flags gives two records that share one observed state.
        for (SuppressionFlag flag : flags) {
            observation.suppressed.push_back({entry->path, flag, hashed.state});
        }
    }
}

// Duplicates are judged by ==, not by `less`, so `less` must place equal items side by side for
// them to be found.
template <typename T, typename Less>
void sort_unique(std::vector<T>& items, Less less) {
    std::stable_sort(items.begin(), items.end(), less);
    items.erase(std::unique(items.begin(), items.end()), items.end());
}

}  // namespace

Observation<WorkObservation> observe_work(const RepositoryInfo& info) {
    auto opened = work::open(info);
    if (!opened) {
        // Without a repository nothing can be observed, so the reason for the failure is the whole
        // answer.
        return Observation<WorkObservation>::unknown({std::move(opened.error())});
    }
    // A borrowed pointer: `opened` keeps ownership and must outlive both walks.
    git_repository* repository = opened->get();
    WorkObservation observation;
    observation.native_operation = native_operation_of(git_repository_state(repository));
    observation.stash_count = stash_count(repository, observation.unknown);
    const char* work_dir_text = git_repository_workdir(repository);
    // A bare repository has no work tree to compare, so the observation ends with the native
    // operation and the stash count.
    if (work_dir_text == nullptr) {
        return Observation<WorkObservation>::observed(std::move(observation));
    }
    const fs::path work_dir = work_dir_text;

    StatusWalk status = walk_status(repository, work_dir, observation.unknown);
    observation.entries = std::move(status.entries);
    walk_index(repository, info.git_dir, work_dir, observation);

    // libgit2 1.5 knows nothing of sparse checkouts and reports a file that is validly absent
    // as deleted in the work tree; Git does not.
    if (!observation.sparse_absent.empty()) {
        // Must run after walk_index, which fills `sparse_absent`. If a/b is skip-worktree and
        // missing, the status walk lists it as Deleted, the index walk explains it, and the entry
        // is dropped here. A deletion that was also staged is not in the set and stays.
        const std::unordered_set<std::string> sparse(observation.sparse_absent.begin(),
                                                     observation.sparse_absent.end());
        std::erase_if(observation.entries, [&](const WorkEntry& entry) {
            return entry.kind == WorkKind::Deleted && status.worktree_only_deletions.contains(entry.path) &&
                   sparse.contains(entry.path);
        });
    }

    // Orders by path and then by the kind's text, so the result does not depend on the order of
    // the walks.
    sort_unique(observation.entries, [](const WorkEntry& a, const WorkEntry& b) {
        if (a.path != b.path) {
            return a.path < b.path;
        }
        return debug_text(a.kind) < debug_text(b.kind);
    });
    sort_unique(observation.suppressed, [](const SuppressedEntry& a, const SuppressedEntry& b) {
        if (a.path != b.path) {
            return a.path < b.path;
        }
        return debug_text(a.flag) < debug_text(b.flag);
    });
    sort_unique(observation.sparse_absent, std::less<>());
    return Observation<WorkObservation>::observed(std::move(observation));
}

}  // namespace qvt::repo_inspect
