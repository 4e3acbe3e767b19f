#pragma once

// The one way a libgit2 call writes tracked files of a work tree. libgit2 writes a file it updates
// by opening its existing path with O_TRUNC: the new content lands in the file's old inode, so it
// changes every hard link to that inode (inside the work tree or anywhere outside it), it keeps the
// old file's mode, and a file the user made read-only is refused to anyone but root. Git's own
// checkout replaces the path instead: the old name goes, a new file takes it, no other link changes.
//
// The writer makes libgit2 write as Git does, and keeps the old bytes of every file it rewrites
// until the new are whole. While libgit2 plans a checkout it names every path it will update; the
// writer then links each existing file's inode into a directory of its own in the Git directory
// (a copy where the file system takes no link) and writes down which path it keeps, and it refuses
// the checkout, before anything is written, where a path cannot be replaced (its directory is not
// writable by this user). Once the plan is final, right before libgit2 writes each file, its old
// name goes, so libgit2 creates a new file (the new inode, the mode of a new file, every other link
// to the old one left alone). A call that fails part-way (a full or read-only disk) puts back the
// old inode of every file not yet written whole; a process stopped part-way leaves its record, and
// the next writer of the repository puts back each kept file whose path is missing or was being
// written, takes away a file it was writing where there was none (one that holds no more than the
// start of its blob), and throws away only what the work tree holds whole. A file libgit2 wrote gets the mode
// Git gives a new file under the user's mask (0666 or 0777 masked; libgit2 masks 0644 or 0755),
// and a folder it made 0777 masked (libgit2's own is 0755 masked).
//
// Every checkout, reset, stash, merge and rebase of a work tree takes its options from a writer:
//
//   WorktreeWriter writer(repository);
//   git_checkout_options options = writer.checkout_options(GIT_CHECKOUT_SAFE);
//   if (git_checkout_tree(repository, target, &options) < 0) return std::unexpected(writer.failure());
//   QVT_TRY(writer.finish());
//
// A writer given the file system service tells it of each file libgit2 wrote, as libgit2 reports
// its progress: the one point inside a checkout where the service can stop it (a process stopped
// there has written some of the target's files and not yet the index or HEAD).

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <git2.h>

#include "filesystem/shared_modes.hpp"

#include "filesystem/filesystem.hpp"
#include "filesystem/unique_fd.hpp"
#include "git/types.hpp"

namespace qvt::git {

// Git refreshes its index before it forces a work tree to a tree: a file whose stat moved but whose
// bytes Git stages as its index entry is unchanged to it and left alone. libgit2 cannot run a filter
// driver only Git runs (a `filter.<name>.clean` or `.process` command): it would read such a file
// unfiltered, find it changed, and write the committed blob over it without the filter (a stash
// save would keep its bytes unfiltered first). So before a forced checkout, a hard reset or a stash
// save of a repository that configures such a driver, Git itself refreshes the index, once the
// status as git lists it (`status_as_git`) holds such a file. One that stays stat-dirty to libgit2
// (the index locked, or the file's time ahead of the index's) is refused by its name before
// anything is written. Call it before the index is changed in memory: the index is read again.
[[nodiscard]] Result<void> refresh_index_through_git(git_repository* repository);
// Gives each entry of `index` (stage 0) that carries no stat data, as an entry read from a tree
// carries none, the stat of its file (a link's own, never what it leads to) where the file holds
// exactly the entry's blob, byte for byte, as git's own refresh records it: without it `git
// diff-files` lists the entry as changed until something refreshes the index. An entry whose file
// differs, or is reached through a link, keeps no stat data. Only the index in memory changes.
[[nodiscard]] Result<void> record_stat_of_unstated_entries(git_repository* repository, git_index* index);

// The process's mask, read without setting it (umask(2) would, for every thread, for a moment).
[[nodiscard]] mode_t process_umask();
// The permission bits git gives a file it makes (0666 or 0777) and a folder (0777) under `umask`.
[[nodiscard]] mode_t git_file_mode(bool executable, mode_t umask);
[[nodiscard]] mode_t git_folder_mode(mode_t umask);
// Give the regular file, or the folder, at `relative` under the work tree `workdir` (ending in '/')
// that mode, opening each folder on the way by handle: a link on the way or at the path, or nothing
// there, leaves it alone.
[[nodiscard]] Result<void> give_git_file_mode(const std::string& workdir, const std::string& relative,
                                              bool executable, mode_t umask);
[[nodiscard]] Result<void> give_git_folder_mode(const std::string& workdir, const std::string& relative, mode_t umask);
// Gives every folder of the Git directory `git_dir` of a repository just made (initialised or
// cloned) the mode git gives it: libgit2 copies the template's folders (hooks, info) with the
// template's own mode, where git's init makes each one afresh under the mask.
[[nodiscard]] Result<void> give_new_git_dir_git_modes(const std::string& git_dir);

class WorktreeWriter {
public:
    // Removes what a writer killed half-way left in the Git directory of `repository`.
    explicit WorktreeWriter(git_repository* repository);
    // Whether a writer killed half-way left something there for the next one to settle.
    [[nodiscard]] static bool stopped_writer_left(git_repository* repository);
    // The same, telling `written` of every file libgit2 writes or removes in the work tree, once
    // it is done (`FileSystem::worktree_written`); its error is the call's failure, from `finish`.
    WorktreeWriter(git_repository* repository, const filesystem::FileSystem& written);
    // The same, for a writer that finishes the write a stopped one began (the conflicted texts a
    // stopped merge had not yet written): what the stopped writers left is settled as above, but
    // their records stay until this writer goes, and stay for good where `keep_stopped_records` was
    // called (its own write refused), so that the next writer still finds the write to finish.
    struct FinishingStopped {};
    WorktreeWriter(git_repository* repository, const filesystem::FileSystem& written, FinishingStopped);
    // The records of the stopped writers settled by a writer that finishes their write stay: its
    // own write did not end.
    void keep_stopped_records() { stopped_records_kept_ = true; }
    ~WorktreeWriter();
    WorktreeWriter(const WorktreeWriter&) = delete;
    WorktreeWriter& operator=(const WorktreeWriter&) = delete;
    WorktreeWriter(WorktreeWriter&&) = delete;
    WorktreeWriter& operator=(WorktreeWriter&&) = delete;

    // Options for a checkout with `strategy`: files opened without following a link at their path
    // (see `no_follow_open_flags`), and this writer's hooks. The writer must outlive every call
    // that takes them.
    [[nodiscard]] git_checkout_options checkout_options(unsigned strategy);
    // The same open flags and hooks added to options a libgit2 call made elsewhere carries (a stash
    // apply's, a rebase's), keeping their strategy.
    void attach(git_checkout_options& options);

    // Before a stash save with `stash_flags`, which takes no checkout options: replaces now every
    // path the save's own reset of the work tree (to HEAD, or to the index it keeps) will rewrite;
    // `finish` then gives each file the reset made afresh (one the user had deleted) Git's mode.
    // `changed`, when given, holds every path a status read since the work tree's checks lists as
    // changed: the reset rewrites no other path, so the plan reads only these. `rewritten` says that
    // the status found each of them unchanged in the index and changed in the work tree (modified,
    // deleted or of another type): the reset writes each one the target holds as a file or a link,
    // so the plan is made from the target without libgit2's reading of their bytes.
    [[nodiscard]] Result<void> replace_before_stash_save(std::uint32_t stash_flags,
                                                         const std::vector<std::string>* changed = nullptr,
                                                         bool rewritten = false);

    // The failure of a libgit2 call that took this writer's options: the writer's own reason when
    // it stopped the call while it planned, else libgit2's; every file the call had not written
    // whole has its old bytes back.
    [[nodiscard]] model::ModelError failure();
    // The same for a write of the writer's own (`write_whole`) after such a call: `error` is its reason.
    [[nodiscard]] model::ModelError failure(model::ModelError error);

    // A libgit2 call that leaves a conflict in the work tree takes the conflicted file's old name
    // without naming the path first. Before such a call the writer keeps the file at each of
    // `paths` that may end in conflict aside, as it keeps a file the call plans to rewrite: a call
    // that fails part-way, or a process stopped part-way, puts its old bytes back.
    [[nodiscard]] Result<void> keep_before(const std::vector<std::string>& paths);
    // After such a call and before `finish`: writes `bytes` at `relative` as the whole of a new file
    // with the mode git gives one (0666 or 0777 under the mask). The bytes go to a file of their own
    // first, in the writer's directory (beside the path, under a short name, where that directory is
    // on another device), which then takes the path's name: the path holds its old bytes or the new
    // ones whole, and a write the disk refuses leaves nothing beside it.
    [[nodiscard]] Result<void> write_whole(const std::string& relative, std::string_view bytes, bool executable);
    // After a call that succeeded: a path the writer could not replace once libgit2 could no
    // longer be stopped; the old files kept aside are let go.
    [[nodiscard]] Result<void> finish();
    // Refuses, before anything is written, where this user may not use the writer's directory in
    // the Git directory (another user's, without the group's bits), naming it, its mode and owner
    // and the command that lets the user in.
    [[nodiscard]] Result<void> require_usable();

private:
    WorktreeWriter(git_repository* repository, const filesystem::FileSystem* written, bool keep_records);

    struct Identity {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        std::timespec modified{};
        std::timespec changed{};
        bool operator==(const Identity& other) const;
    };
    static Identity identity_of(const struct stat& info);
    // A path the call rewrites.
    struct Planned {
        std::string relative;
        // The old file kept in the writer's directory (its own inode, or a copy); empty when there
        // was no file, or the writer's directory is on another device.
        std::string kept;
        Identity original;
        // libgit2 writes it in its first pass, in the order of the plan (a file, not a link).
        bool in_order = false;
        // libgit2 reported it written.
        bool written = false;
        // The new file is executable.
        bool executable = false;
        // The old file, open, when it was kept as a copy.
        std::shared_ptr<filesystem::UniqueFd> held;
        // Kept before the call by `keep_before`, not in the call's plan.
        bool ahead = false;
        // No file was there: the record names the path and the blob the call writes at it, so
        // that a process stopped inside the write leaves the next writer what to take away.
        bool noted = false;
    };

    static int on_notify(git_checkout_notify_t why, const char* path, const git_diff_file* baseline,
                         const git_diff_file* target, const git_diff_file* workdir, void* payload);
    static void on_progress(const char* path, std::size_t completed, std::size_t total, void* payload);

    // Replaces now every path a forced checkout of `target` would rewrite; of `paths` alone when given.
    Result<void> replace_before_forced_checkout(const git_object* target, const std::vector<std::string>* paths);
    // Plans `paths` as a forced checkout of `target` (a tree) plans each path it rewrites, in its
    // order; false, with nothing planned, where `target` holds no file or link at one of them or
    // libgit2 would order them otherwise (a work tree that ignores case).
    Result<bool> plan_rewrites_of(const git_object* target, const std::vector<std::string>& paths);
    // Gives every planned file a copy of its bytes in a new inode now (see the call that reports
    // nothing while it writes).
    Result<void> replace_planned();
    // Keeps the file at `relative` aside before libgit2 rewrites it, after checking that its
    // directory lets it be replaced; where no file is there, notes the blob `target` it writes.
    Result<void> plan(const std::string& relative, bool in_order, bool executable,
                      const git_oid* target = nullptr);
    // Whether the regular file at `relative` holds the start (or the whole) of the blob `id` as a
    // checkout writes it at that path.
    bool holds_start_of(const std::string& relative, const std::string& id) const;
    // The permission bits Git gives a new file under the process's mask.
    mode_t git_mode(bool executable) const;
    // Gives the regular file at the planned path that mode, unless a link is on the way to it.
    void give_git_mode(const Planned& planned);
    Result<void> keep(Planned& planned, const struct stat& info);
    Result<void> record(char kind, const std::string& first, const std::string& second);
    // Gives the writer's own file or directory at `path` (open as `fd`, or -1) the repository's
    // shared mode; 0 or the errno of the failed change.
    [[nodiscard]] int give_shared_mode(int fd, const std::string& path) const;
    // Takes away the old name of the next file libgit2 writes in its order, once it is due.
    void clear_next();
    // Lets the kept files go (`succeeded`), or puts back each one whose path was not written whole.
    void settle(bool succeeded);
    Result<std::string> scratch_directory(dev_t device);
    // Settles what stopped writers left; their records settled are removed, or, where
    // `keep_records`, kept in `stopped_records_` for this writer to remove as it goes.
    void clear_leftovers(bool keep_records);

    git_repository* repository_;
    std::string workdir_;
    mode_t umask_;
    filesystem::SharedRepository shared_;
    // When the writer was made: a file changed since was written by its checkout.
    std::timespec started_{};
    std::string scratch_;
    std::vector<Planned> planned_;
    std::map<std::string, std::size_t> planned_at_;
    // Folders missing before a call that reports nothing while it writes, which may make them.
    std::set<std::string> missing_folders_;
    // Directories found writable by this user: a file in them can be replaced.
    std::set<std::string> writable_directories_;
    // The position in `planned_` of the next file libgit2 writes in its order.
    std::size_t next_ = 0;
    bool plan_final_ = false;
    // Every file was replaced before the call, which reports nothing (a stash save).
    bool replaced_before_ = false;
    std::string record_path_;
    int record_fd_ = -1;
    // The records of stopped writers this writer settled and removes as it goes (`FinishingStopped`).
    std::vector<std::string> stopped_records_;
    bool stopped_records_kept_ = false;
    unsigned long next_copy_ = 0;
    std::optional<model::ModelError> planning_error_;
    std::optional<model::ModelError> writing_error_;
    const filesystem::FileSystem* written_ = nullptr;
    // The files whose changes in the work tree a safe checkout refused to overwrite, as libgit2
    // named them while it planned.
    std::vector<std::string> refused_over_;
};

}  // namespace qvt::git
