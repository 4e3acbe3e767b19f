// Reads and replaces work tree files by their path with lstat and rename, as libgit2 itself
// reaches them in the write it prepares: a link at a path is never followed (the guard has refused
// one on the way to it before any write).

#include "git/worktree_writer.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <vector>

#include "base/process.hpp"
#include "base/strings.hpp"
#include "filesystem/shared_modes.hpp"
#include "filesystem/unique_fd.hpp"
#include "git/case_names.hpp"
#include "git/git_program.hpp"
#include "git/lock_failure.hpp"
#include "git/merge/recovery_support.hpp"
#include "git/repository_support.hpp"
#include "git/worktree_guard.hpp"

namespace qvt::git {
namespace {

// The writer's directory in the Git directory; each copy in it is named "{pid}.{start}-{n}" after
// the process that made it (its id and start time), each record "{pid}.{start}-r{n}". A name
// "{pid}-{n}" is a copy made before names carried the start time.
constexpr std::string_view scratch_name = "qvt-replace";

// "{pid}.{start}", as this process names what it keeps ("{pid}" where its start time cannot be read).
std::string own_prefix() {
    const std::optional<unsigned long long> start = base::own_start_time();
    return std::to_string(::getpid()) + (start ? "." + std::to_string(*start) : std::string());
}

std::optional<base::ProcessMark> copy_owner(std::string_view name) {
    const std::size_t dash = name.find('-');
    if (dash == std::string_view::npos || dash == 0) {
        return std::nullopt;
    }
    const std::string_view owner = name.substr(0, dash);
    const std::size_t dot = owner.find('.');
    const std::string_view id = owner.substr(0, dot);
    long pid = 0;
    const auto [end, error] = std::from_chars(id.data(), id.data() + id.size(), pid);
    if (error != std::errc{} || end != id.data() + id.size() || pid <= 0) {
        return std::nullopt;
    }
    base::ProcessMark mark{pid, std::nullopt};
    if (dot != std::string_view::npos) {
        const std::string_view start = owner.substr(dot + 1);
        unsigned long long value = 0;
        const auto [stop, failed] = std::from_chars(start.data(), start.data() + start.size(), value);
        if (failed != std::errc{} || stop != start.data() + start.size()) {
            return std::nullopt;
        }
        mark.start = value;
    }
    return mark;
}

// The records and the kept files in the scratch directory whose process has ended: what a writer
// stopped part-way left there. What a process still running keeps is its own, in use; a process
// that took the id of one that ended, and started after it, has nothing there.
struct StoppedEntries {
    std::vector<std::string> records;
    std::vector<std::string> others;
};

StoppedEntries stopped_entries(const std::string& scratch) {
    StoppedEntries found;
    if (scratch.empty()) {
        return found;
    }
    DIR* directory = ::opendir(scratch.c_str());
    if (directory == nullptr) {
        return found;
    }
    while (const dirent* entry = ::readdir(directory)) {
        const std::string_view name = entry->d_name;
        const std::optional<base::ProcessMark> owner = copy_owner(name);
        if (!owner || !base::process_ended(*owner)) {
            continue;
        }
        const std::size_t dash = name.find('-');
        (name.substr(dash + 1).starts_with("r") ? found.records : found.others).emplace_back(name);
    }
    ::closedir(directory);
    return found;
}

model::ModelError path_error(const std::string& relative, const std::string& what, int os_error) {
    return io_error(os_error).with_message("'" + relative + "' " + what + ": " + io_error(os_error).message());
}

// Copies the whole of `from` into `to`; the kernel's copy first, plain reads and writes where the
// file system has none.
bool copy_bytes(int from, int to) {
    for (;;) {
        const ssize_t copied = ::copy_file_range(from, nullptr, to, nullptr, std::size_t{1} << 30, 0);
        if (copied == 0) {
            return true;
        }
        if (copied > 0) {
            continue;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
            return false;
        }
        break;
    }
    std::vector<char> buffer(std::size_t{1} << 16);
    for (;;) {
        const ssize_t count = ::read(from, buffer.data(), buffer.size());
        if (count == 0) {
            return true;
        }
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        std::size_t written = 0;
        while (written < static_cast<std::size_t>(count)) {
            const ssize_t step = ::write(to, buffer.data() + written, static_cast<std::size_t>(count) - written);
            if (step < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return false;
            }
            written += static_cast<std::size_t>(step);
        }
    }
}

bool not_before(const std::timespec& time, const git_index_time& entry) {
    return entry.seconds > time.tv_sec || (entry.seconds == time.tv_sec && entry.nanoseconds >= time.tv_nsec);
}

// Whether libgit2 takes the index entry of `relative` as its file without reading it: the stat it
// keeps is the file's, and the entry is older than the index file (else it is racily clean to it).
bool stat_clean(git_index* index, const std::string& workdir, const std::string& relative) {
    const git_index_entry* entry = git_index_get_bypath(index, relative.c_str(), 0);
    struct stat file {};
    struct stat written {};
    const char* index_path = git_index_path(index);
    if (entry == nullptr || index_path == nullptr || ::lstat((workdir + relative).c_str(), &file) != 0 ||
        ::stat(index_path, &written) != 0) {
        return false;
    }
    return entry->file_size == static_cast<std::uint32_t>(file.st_size) &&
           entry->mtime.seconds == static_cast<std::int32_t>(file.st_mtim.tv_sec) &&
           entry->mtime.nanoseconds == static_cast<std::uint32_t>(file.st_mtim.tv_nsec) &&
           !not_before(written.st_mtim, entry->mtime);
}

// Opens `relative` under `workdir` with `leaf_flags` (and O_NOFOLLOW), each folder on the way by
// handle, never through a link: a link put anywhere on the path leaves what it leads to alone.
// No descriptor, and `error` 0, where a link, a non-folder or nothing stands on the way.
filesystem::UniqueFd open_beneath(const std::string& workdir, const std::string& relative, int leaf_flags, int& error) {
    error = 0;
    filesystem::UniqueFd directory(::open(workdir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.get() < 0) {
        error = errno;
        return directory;
    }
    std::size_t start = 0;
    for (std::size_t slash = relative.find('/'); slash != std::string::npos;
         start = slash + 1, slash = relative.find('/', start)) {
        const std::string component = relative.substr(start, slash - start);
        filesystem::UniqueFd next(
            ::openat(directory.get(), component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.get() < 0) {
            if (errno != ELOOP && errno != ENOTDIR && errno != ENOENT) {
                error = errno;
            }
            return next;
        }
        directory = std::move(next);
    }
    filesystem::UniqueFd opened(
        ::openat(directory.get(), relative.substr(start).c_str(), leaf_flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
    if (opened.get() < 0 && errno != ELOOP && errno != ENOENT && errno != ENOTDIR) {
        error = errno;
    }
    return opened;
}

// Gives what `opened` holds `wanted`, when it is of the kind `kind` (S_IFREG, S_IFDIR); an errno, or 0.
int give_mode(const filesystem::UniqueFd& opened, mode_t kind, mode_t wanted) {
    struct stat info {};
    if (::fstat(opened.get(), &info) != 0) {
        return errno;
    }
    if ((info.st_mode & S_IFMT) == kind && (info.st_mode & 07777) != wanted && ::fchmod(opened.get(), wanted) != 0) {
        return errno;
    }
    return 0;
}

}  // namespace

mode_t process_umask() {
    // Reading the mask through umask(2) would set it for every thread for a moment.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (!line.starts_with("Umask:")) {
            continue;
        }
        std::size_t start = line.find_first_not_of(" \t", 6);
        if (start == std::string::npos) {
            break;
        }
        unsigned value = 0;
        const auto [end, error] = std::from_chars(line.data() + start, line.data() + line.size(), value, 8);
        if (error == std::errc{}) {
            return static_cast<mode_t>(value & 0777U);
        }
        break;
    }
    return 022;
}

mode_t git_file_mode(bool executable, mode_t umask) { return (executable ? 0777 : 0666) & ~umask; }

mode_t git_folder_mode(mode_t umask) { return 0777 & ~umask; }

Result<void> give_git_file_mode(const std::string& workdir, const std::string& relative, bool executable,
                                mode_t umask) {
    int error = 0;
    const filesystem::UniqueFd opened = open_beneath(workdir, relative, O_RDONLY | O_NONBLOCK, error);
    if (opened.get() >= 0) {
        error = give_mode(opened, S_IFREG, git_file_mode(executable, umask));
    }
    if (error != 0) {
        return std::unexpected(path_error(relative, "could not be given its mode", error));
    }
    return {};
}

Result<void> give_git_folder_mode(const std::string& workdir, const std::string& relative, mode_t umask) {
    int error = 0;
    const filesystem::UniqueFd opened = open_beneath(workdir, relative, O_RDONLY | O_DIRECTORY, error);
    if (opened.get() >= 0) {
        error = give_mode(opened, S_IFDIR, git_folder_mode(umask));
    }
    if (error != 0) {
        return std::unexpected(path_error(relative, "could not be given its mode", error));
    }
    return {};
}

Result<void> give_new_git_dir_git_modes(const std::string& git_dir) {
    const std::string top = git_dir.ends_with('/') ? git_dir : git_dir + "/";
    const mode_t umask = process_umask();
    std::error_code error;
    for (auto entry = std::filesystem::recursive_directory_iterator(top, error);
         !error && entry != std::filesystem::recursive_directory_iterator(); entry.increment(error)) {
        if (entry->is_directory(error) && !entry->is_symlink(error)) {
            QVT_TRY(give_git_folder_mode(top, entry->path().lexically_relative(top).string(), umask));
        }
    }
    if (error) {
        return std::unexpected(path_error(git_dir, "could not be read to give its folders their modes", error.value()));
    }
    return {};
}

Result<void> refresh_index_through_git(git_repository* repository) {
    const char* workdir = git_repository_workdir(repository);
    if (workdir == nullptr || !QVT_TRY(merge::configures_foreign_filters(repository))) {
        return {};
    }
    git_status_options options = GIT_STATUS_OPTIONS_INIT;
    options.show = GIT_STATUS_SHOW_INDEX_AND_WORKDIR;
    options.flags = 0;
    const CaseStatusList list = QVT_TRY(status_as_git(repository, options));
    if (list.unchanged_through_filters.empty()) {
        return {};
    }
    // Opportunistic, as Git's own refresh is: what it could not refresh is found below.
    static_cast<void>(run_git({"-C", workdir, "update-index", "-q", "--unmerged", "--refresh"}));
    auto index = QVT_TRY(repository_index_of(repository));
    if (git_index_read(index.get(), 0) < 0) {
        return std::unexpected(git_error());
    }
    merge::ForeignFilters drivers(repository);
    for (const std::string& relative : list.unchanged_through_filters) {
        if (stat_clean(index.get(), workdir, relative)) {
            continue;
        }
        const std::string driver = QVT_TRY(drivers.of(relative)).value_or("");
        return model::fail(model::ErrorCode::DirtyMember,
                           "'" + base::shown_name(relative) + "' passes through the filter '" + driver +
                               "' (filter." + driver + ".clean/process), which only Git runs; Git stages it unchanged, "
                               "but its index entry could not be refreshed, and the checkout would write the committed "
                               "blob over it unfiltered; nothing was written; `git update-index --refresh` in the "
                               "repository refreshes it (once the index is not locked and the file's time is not "
                               "ahead of the clock), then run the command again");
    }
    return {};
}

namespace {

bool carries_no_stat(const git_index_entry& entry) {
    return entry.file_size == 0 && entry.mtime.seconds == 0 && entry.mtime.nanoseconds == 0 &&
           entry.ctime.seconds == 0 && entry.ctime.nanoseconds == 0 && entry.ino == 0 && entry.dev == 0;
}

// Whether the file at `relative`, each folder on the way a folder (no link), holds exactly `blob`:
// a link whose target is its bytes, or a regular file of its bytes. `info` is the file's lstat.
Result<bool> holds_blob(git_repository* repository, const std::string& workdir, const git_index_entry& entry,
                        struct stat& info) {
    const std::string relative = entry.path;
    for (std::size_t slash = relative.find('/'); slash != std::string::npos; slash = relative.find('/', slash + 1)) {
        struct stat folder {};
        if (::lstat((workdir + relative.substr(0, slash)).c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode)) {
            return false;
        }
    }
    const std::string file = workdir + relative;
    if (::lstat(file.c_str(), &info) != 0) {
        return false;
    }
    const HeldBlob blob = QVT_TRY(held_blob(repository, entry.id));
    const std::string_view content = blob.bytes;
    const std::size_t size = content.size();
    if (entry.mode == GIT_FILEMODE_LINK) {
        if (!S_ISLNK(info.st_mode) || static_cast<std::size_t>(info.st_size) != size) {
            return false;
        }
        std::string target(size + 1, '\0');
        const ssize_t length = ::readlink(file.c_str(), target.data(), target.size());
        return length >= 0 && static_cast<std::size_t>(length) == size && std::string_view(target.data(), size) == content;
    }
    if ((entry.mode != GIT_FILEMODE_BLOB && entry.mode != GIT_FILEMODE_BLOB_EXECUTABLE) || !S_ISREG(info.st_mode) ||
        static_cast<std::size_t>(info.st_size) != size) {
        return false;
    }
    git_oid written;
    if (git_odb_hashfile(&written, file.c_str(), GIT_OBJECT_BLOB) < 0) {
        git_error_clear();
        return false;
    }
    return git_oid_equal(&written, &entry.id) != 0;
}

}  // namespace

Result<void> record_stat_of_unstated_entries(git_repository* repository, git_index* index) {
    const char* workdir = git_repository_workdir(repository);
    if (workdir == nullptr) {
        return {};
    }
    std::vector<git_index_entry> stated;
    for (std::size_t i = 0; i < git_index_entrycount(index); ++i) {
        const git_index_entry* entry = git_index_get_byindex(index, i);
        if (git_index_entry_stage(entry) != 0 || entry->mode == GIT_FILEMODE_COMMIT || !carries_no_stat(*entry)) {
            continue;
        }
        struct stat info {};
        if (!QVT_TRY(holds_blob(repository, workdir, *entry, info))) {
            continue;
        }
        // The fields git's refresh fills from lstat, as it truncates them into the index.
        git_index_entry updated = *entry;
        updated.ctime = {static_cast<std::int32_t>(info.st_ctim.tv_sec), static_cast<std::uint32_t>(info.st_ctim.tv_nsec)};
        updated.mtime = {static_cast<std::int32_t>(info.st_mtim.tv_sec), static_cast<std::uint32_t>(info.st_mtim.tv_nsec)};
        updated.dev = static_cast<std::uint32_t>(info.st_dev);
        updated.ino = static_cast<std::uint32_t>(info.st_ino);
        updated.uid = static_cast<std::uint32_t>(info.st_uid);
        updated.gid = static_cast<std::uint32_t>(info.st_gid);
        updated.file_size = static_cast<std::uint32_t>(info.st_size);
        stated.push_back(updated);
    }
    // Added after the walk: an add may reorder the entries walked.
    for (const git_index_entry& entry : stated) {
        if (git_index_add(index, &entry) < 0) {
            return std::unexpected(git_error());
        }
    }
    return {};
}

bool WorktreeWriter::Identity::operator==(const Identity& other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
           changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
}

WorktreeWriter::Identity WorktreeWriter::identity_of(const struct stat& info) {
    return Identity{info.st_dev, info.st_ino, info.st_size, info.st_mtim, info.st_ctim};
}

WorktreeWriter::WorktreeWriter(git_repository* repository, const filesystem::FileSystem* written, bool keep_records)
    : repository_(repository), umask_(process_umask()), shared_(shared_repository(repository)), written_(written) {
    // File times come from the kernel's coarse clock.
    ::clock_gettime(CLOCK_REALTIME_COARSE, &started_);
    if (const char* workdir = git_repository_workdir(repository); workdir != nullptr) {
        workdir_ = workdir;
    }
    if (const char* git_dir = git_repository_path(repository); git_dir != nullptr) {
        scratch_ = std::string(git_dir) + std::string(scratch_name);
    }
    clear_leftovers(keep_records);
}

WorktreeWriter::WorktreeWriter(git_repository* repository) : WorktreeWriter(repository, nullptr, false) {}

WorktreeWriter::WorktreeWriter(git_repository* repository, const filesystem::FileSystem& written)
    : WorktreeWriter(repository, &written, false) {}

WorktreeWriter::WorktreeWriter(git_repository* repository, const filesystem::FileSystem& written, FinishingStopped)
    : WorktreeWriter(repository, &written, true) {}

WorktreeWriter::~WorktreeWriter() {
    if (!planned_.empty() || record_fd_ >= 0) {
        settle(false);
    }
    if (!stopped_records_kept_) {
        for (const std::string& record : stopped_records_) {
            ::unlink(record.c_str());
        }
    }
}

git_checkout_options WorktreeWriter::checkout_options(unsigned strategy) {
    git_checkout_options options = GIT_CHECKOUT_OPTIONS_INIT;
    options.checkout_strategy = strategy;
    attach(options);
    return options;
}

void WorktreeWriter::attach(git_checkout_options& options) {
    options.file_open_flags = static_cast<int>(no_follow_open_flags());
    // Folders as git makes them: mkdir masks the mode with the user's mask (libgit2's own is 0755).
    options.dir_mode = 0777;
    options.notify_flags =
        static_cast<unsigned>(options.notify_flags) | GIT_CHECKOUT_NOTIFY_UPDATED | GIT_CHECKOUT_NOTIFY_CONFLICT;
    options.notify_cb = &WorktreeWriter::on_notify;
    options.notify_payload = this;
    options.progress_cb = &WorktreeWriter::on_progress;
    options.progress_payload = this;
}

Result<void> WorktreeWriter::replace_before_forced_checkout(const git_object* target,
                                                            const std::vector<std::string>* paths) {
    // libgit2's own plan of the forced checkout, without a write: the paths it names are the ones
    // the call that follows rewrites. An empty list of paths would be every path to libgit2.
    if (paths == nullptr || !paths->empty()) {
        unsigned strategy = GIT_CHECKOUT_FORCE | GIT_CHECKOUT_DRY_RUN | GIT_CHECKOUT_DONT_WRITE_INDEX;
        std::vector<char*> names;
        if (paths != nullptr) {
            strategy |= GIT_CHECKOUT_DISABLE_PATHSPEC_MATCH;
            names.reserve(paths->size());
            for (const std::string& name : *paths) {
                names.push_back(const_cast<char*>(name.c_str()));
            }
        }
        git_checkout_options options = checkout_options(strategy);
        options.progress_cb = nullptr;
        options.paths = git_strarray{names.data(), names.size()};
        if (git_checkout_tree(repository_, target, &options) < 0) {
            return std::unexpected(failure());
        }
    }
    return replace_planned();
}

Result<void> WorktreeWriter::replace_planned() {
    // The call that follows reports nothing while it writes: each kept file gets a copy of its
    // bytes in a new inode now, which the call then rewrites in place, the old inode kept aside.
    replaced_before_ = true;
    for (const Planned& planned : planned_) {
        // The call makes each missing folder above a file with libgit2's mode; `finish` gives it git's.
        for (std::size_t slash = planned.relative.find('/'); planned.original.inode == 0 && slash != std::string::npos;
             slash = planned.relative.find('/', slash + 1)) {
            const std::string folder = planned.relative.substr(0, slash);
            struct stat info {};
            if (::lstat((workdir_ + folder).c_str(), &info) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
                missing_folders_.insert(folder);
            }
        }
        if (planned.kept.empty()) {
            continue;
        }
        const std::string file = workdir_ + planned.relative;
        const std::string kept = scratch_ + "/" + planned.kept;
        const filesystem::UniqueFd source(::open(kept.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
        struct stat kept_info {};
        if (source.get() < 0 || ::fstat(source.get(), &kept_info) != 0) {
            return std::unexpected(path_error(planned.relative, "could not be copied before its rewrite", errno));
        }
        std::string copy;
        filesystem::UniqueFd target_fd;
        for (int attempt = 0; attempt < 100 && target_fd.get() < 0; ++attempt) {
            copy = scratch_ + "/" + own_prefix() + "-" + std::to_string(next_copy_++);
            target_fd = filesystem::UniqueFd(::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (target_fd.get() < 0 && errno != EEXIST) {
                break;
            }
        }
        if (target_fd.get() < 0) {
            return std::unexpected(path_error(planned.relative, "could not be copied before its rewrite", errno));
        }
        // The copy is the user's file, its mode included: a stash save reads the work tree after
        // this, and the execute bit is part of the change it keeps. `finish` gives the rewritten
        // file Git's mode.
        const bool copied = copy_bytes(source.get(), target_fd.get()) &&
                            ::fchmod(target_fd.get(), kept_info.st_mode & 07777) == 0;
        const int copy_error = errno;
        if (!copied || ::close(target_fd.release()) != 0) {
            const int error = copied ? errno : copy_error;
            ::unlink(copy.c_str());
            return std::unexpected(path_error(planned.relative, "could not be copied before its rewrite", error));
        }
        if (::rename(copy.c_str(), file.c_str()) != 0) {
            const int error = errno;
            ::unlink(copy.c_str());
            return std::unexpected(path_error(planned.relative, "could not be replaced before its rewrite", error));
        }
    }
    return {};
}

Result<void> WorktreeWriter::replace_before_stash_save(std::uint32_t stash_flags,
                                                      const std::vector<std::string>* changed, bool rewritten) {
    git_object* raw = nullptr;
    if ((stash_flags & GIT_STASH_KEEP_INDEX) != 0) {
        auto index = QVT_TRY(repository_index_of(repository_));
        git_oid tree;
        // An index that makes no tree (one with conflicts) the save refuses itself.
        if (git_index_write_tree(&tree, index.get()) < 0 ||
            git_object_lookup(&raw, repository_, &tree, GIT_OBJECT_TREE) < 0) {
            git_error_clear();
            return {};
        }
    } else if (git_revparse_single(&raw, repository_, "HEAD") < 0) {
        // Without a HEAD commit the save refuses itself.
        git_error_clear();
        return {};
    }
    const ObjectPtr target(raw);
    if (changed != nullptr && rewritten && !changed->empty() && QVT_TRY(plan_rewrites_of(target.get(), *changed))) {
        return replace_planned();
    }
    return replace_before_forced_checkout(target.get(), changed);
}

Result<bool> WorktreeWriter::plan_rewrites_of(const git_object* target, const std::vector<std::string>& paths) {
    {
        // libgit2 orders a work tree that ignores case without regard to case.
        auto index = QVT_TRY(repository_index_of(repository_));
        if ((git_index_caps(index.get()) & GIT_INDEX_CAPABILITY_IGNORE_CASE) != 0) {
            return false;
        }
    }
    git_object* peeled = nullptr;
    if (git_object_peel(&peeled, target, GIT_OBJECT_TREE) < 0) {
        return std::unexpected(git_error());
    }
    const ObjectPtr tree(peeled);
    struct Rewrite {
        std::string path;
        git_filemode_t mode;
        git_oid id;
    };
    std::vector<Rewrite> rewrites;
    rewrites.reserve(paths.size());
    for (const std::string& path : paths) {
        git_tree_entry* raw = nullptr;
        if (const int code = git_tree_entry_bypath(&raw, reinterpret_cast<const git_tree*>(tree.get()), path.c_str());
            code == GIT_ENOTFOUND) {
            git_error_clear();
            return false;
        } else if (code < 0) {
            return std::unexpected(git_error());
        }
        const Libgit2Ptr<git_tree_entry, git_tree_entry_free> entry(raw);
        const git_filemode_t mode = git_tree_entry_filemode(entry.get());
        if (mode != GIT_FILEMODE_BLOB && mode != GIT_FILEMODE_BLOB_EXECUTABLE && mode != GIT_FILEMODE_LINK) {
            return false;
        }
        rewrites.push_back(Rewrite{path, mode, *git_tree_entry_id(entry.get())});
    }
    // The checkout's own order: its paths sorted byte by byte, each once.
    std::sort(rewrites.begin(), rewrites.end(), [](const Rewrite& a, const Rewrite& b) { return a.path < b.path; });
    rewrites.erase(std::unique(rewrites.begin(), rewrites.end(),
                               [](const Rewrite& a, const Rewrite& b) { return a.path == b.path; }),
                   rewrites.end());
    for (const Rewrite& rewrite : rewrites) {
        if (auto planned = plan(rewrite.path, rewrite.mode != GIT_FILEMODE_LINK,
                                rewrite.mode == GIT_FILEMODE_BLOB_EXECUTABLE, &rewrite.id);
            !planned) {
            planning_error_ = std::move(planned).error();
            return std::unexpected(failure());
        }
    }
    return true;
}

model::ModelError WorktreeWriter::failure() {
    // libgit2 gives no text of its own for a write the disk refused: the system's reason, and the
    // file it was writing where the writer knows it.
    const int refused = errno;
    const bool no_reason = disk_refusal_without_reason(refused);
    model::ModelError error = planning_error_ ? *planning_error_ : git_error();
    const ::git_error* last = git_error_last();
    if (!planning_error_ && !refused_over_.empty() && last != nullptr && last->klass == GIT_ERROR_CHECKOUT) {
        // libgit2 says how many files stopped its plan ("1 conflict prevents checkout"), not
        // which: changes made in the work tree after the command looked at it, which git too
        // refuses to overwrite. Nothing was written yet.
        std::vector<std::string> shown;
        for (const std::string& path : refused_over_) {
            shown.push_back("'" + base::shown_name(path) + "'");
        }
        settle(false);
        return model::ModelError(model::ErrorCode::GitCommandFailed,
                                 "the work tree holds changes to " + base::join(shown, ", ") +
                                     " that the checkout would overwrite, so nothing was written; commit or stash them, "
                                     "then run the command again");
    }
    if (!planning_error_ && no_reason && next_ < planned_.size() && planned_[next_].in_order &&
        !planned_[next_].written) {
        error = path_error(planned_[next_].relative, "could not be written", refused);
    }
    const bool writes_began = plan_final_ || replaced_before_;
    settle(false);
    if (writes_began && !planning_error_) {
        std::string message = error.message() + "; every file not yet written whole keeps its old bytes";
        error = std::move(error).with_message(std::move(message));
    }
    return error;
}

model::ModelError WorktreeWriter::failure(model::ModelError error) {
    settle(false);
    std::string message = error.message() + "; every file not yet written whole keeps its old bytes";
    return std::move(error).with_message(std::move(message));
}

Result<void> WorktreeWriter::keep_before(const std::vector<std::string>& paths) {
    for (const std::string& relative : paths) {
        if (planned_at_.contains(relative)) {
            continue;
        }
        QVT_TRY(plan(relative, false, false));
        if (const auto found = planned_at_.find(relative); found != planned_at_.end()) {
            planned_[found->second].ahead = true;
        }
    }
    return {};
}

Result<void> WorktreeWriter::write_whole(const std::string& relative, std::string_view bytes, bool executable) {
    if (workdir_.empty()) {
        return model::fail(model::ErrorCode::GitCommandFailed, "'" + relative + "' needs a work tree to be written");
    }
    if (!planned_at_.contains(relative)) {
        QVT_TRY(plan(relative, false, executable));
    }
    // From here on a failure puts back what the writer kept.
    plan_final_ = true;
    const std::string file = workdir_ + relative;
    const std::size_t slash = relative.rfind('/');
    const std::string directory = slash == std::string::npos ? workdir_ : workdir_ + relative.substr(0, slash + 1);
    struct stat parent {};
    if (::stat(directory.c_str(), &parent) != 0) {
        return std::unexpected(path_error(relative, "could not be written", errno));
    }
    std::string aside = QVT_TRY(scratch_directory(parent.st_dev));
    // Beside the path where the writer's directory is on another device: a short name of the
    // writer's own, written down first so that a process stopped before the rename leaves it to
    // the next writer to take away.
    const bool beside = aside.empty();
    std::string temporary;
    filesystem::UniqueFd fd;
    for (int attempt = 0; attempt < 100 && fd.get() < 0; ++attempt) {
        const std::string name = own_prefix() + "-" + std::to_string(next_copy_++);
        temporary = beside ? directory + ".qvt-" + name : aside + "/" + name;
        if (beside) {
            QVT_TRY(record('T', temporary, {}));
        }
        fd = filesystem::UniqueFd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                         executable ? 0777 : 0666));
        if (fd.get() < 0 && errno != EEXIST) {
            return std::unexpected(path_error(relative, "could not be written", errno));
        }
    }
    if (fd.get() < 0) {
        return std::unexpected(path_error(relative, "could not be written", EEXIST));
    }
    const auto refused = [&](int error) {
        ::unlink(temporary.c_str());
        return std::unexpected(path_error(relative, "could not be written", error));
    };
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t step = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (step < 0 && errno == EINTR) {
            continue;
        }
        if (step <= 0) {
            return refused(step < 0 ? errno : ENOSPC);
        }
        done += static_cast<std::size_t>(step);
    }
    // The mode git gives a new file, whatever the mask of a folder's default entries.
    if (::fchmod(fd.get(), git_mode(executable)) != 0) {
        return refused(errno);
    }
    if (::close(fd.release()) != 0) {
        return refused(errno);
    }
    if (::rename(temporary.c_str(), file.c_str()) != 0) {
        return refused(errno);
    }
    Planned& planned = planned_[planned_at_.at(relative)];
    planned.written = true;
    planned.executable = executable;
    if (!planned.kept.empty()) {
        static_cast<void>(record('W', relative, {}));
    }
    if (written_ != nullptr) {
        if (auto told = written_->worktree_written(file); !told) {
            model::ModelError error = filesystem::io_error(told.error());
            std::string message = "'" + relative + "' was written: " + error.message();
            return std::unexpected(std::move(error).with_message(std::move(message)));
        }
    }
    return {};
}

Result<void> WorktreeWriter::finish() {
    if (replaced_before_) {
        // The call wrote without a report. A file the writer had copied anew before it was
        // rewritten in that copy, which kept the user's mode; any other it wrote (a path that was
        // missing, or whose file was not kept) libgit2 made with its own. Each gets Git's mode. A
        // file it left as it found keeps its mode.
        for (const Planned& planned : planned_) {
            struct stat now {};
            if (!planned.in_order || ::lstat((workdir_ + planned.relative).c_str(), &now) != 0 ||
                (planned.original.inode != 0 && identity_of(now) == planned.original) ||
                (S_ISREG(now.st_mode) && (now.st_mode & 07777) == git_mode(planned.executable))) {
                continue;
            }
            give_git_mode(planned);
        }
        for (const std::string& folder : missing_folders_) {
            if (auto given = give_git_folder_mode(workdir_, folder, umask_); !given && !writing_error_) {
                writing_error_ = std::move(given).error();
            }
        }
    }
    settle(true);
    if (writing_error_) {
        return std::unexpected(*writing_error_);
    }
    return {};
}

int WorktreeWriter::on_notify(git_checkout_notify_t why, const char* path, const git_diff_file*,
                              const git_diff_file* target, const git_diff_file*, void* payload) {
    auto& writer = *static_cast<WorktreeWriter*>(payload);
    if ((why & GIT_CHECKOUT_NOTIFY_CONFLICT) != 0 && path != nullptr) {
        writer.refused_over_.emplace_back(path);
    }
    if ((why & GIT_CHECKOUT_NOTIFY_UPDATED) == 0 || path == nullptr) {
        return 0;
    }
    // A call that plans a second checkout has finished its first.
    if (writer.plan_final_) {
        writer.settle(true);
    }
    // libgit2 writes files in the order it planned them, links and submodules after them.
    const bool in_order = target == nullptr || (target->mode != GIT_FILEMODE_LINK && target->mode != GIT_FILEMODE_COMMIT);
    const bool executable = target != nullptr && target->mode == GIT_FILEMODE_BLOB_EXECUTABLE;
    if (auto planned = writer.plan(path, in_order, executable, target != nullptr ? &target->id : nullptr); !planned) {
        writer.planning_error_ = std::move(planned).error();
        return -1;
    }
    return 0;
}

void WorktreeWriter::on_progress(const char* path, std::size_t, std::size_t, void* payload) {
    auto& writer = *static_cast<WorktreeWriter*>(payload);
    // libgit2 reports once without a path when its plan is final, before its first write; then
    // once for each file right after it removed or wrote it.
    if (path == nullptr) {
        writer.plan_final_ = true;
        writer.clear_next();
        return;
    }
    if (writer.workdir_.empty()) {
        return;
    }
    if (writer.written_ != nullptr) {
        if (auto told = writer.written_->worktree_written(writer.workdir_ + path); !told && !writer.writing_error_) {
            model::ModelError error = filesystem::io_error(told.error());
            std::string message = "'" + std::string(path) + "' was written by the checkout: " + error.message();
            writer.writing_error_ = std::move(error).with_message(std::move(message));
        }
    }
    if (writer.planned_at_.find(path) == writer.planned_at_.end()) {
        // A file libgit2 wrote without a plan (a conflicted text with its markers) gets the mode
        // git gives a new file, not libgit2's blob mode.
        struct stat now {};
        const std::string file = writer.workdir_ + path;
        if (::lstat(file.c_str(), &now) == 0 && S_ISREG(now.st_mode) &&
            (now.st_ctim.tv_sec > writer.started_.tv_sec ||
             (now.st_ctim.tv_sec == writer.started_.tv_sec && now.st_ctim.tv_nsec >= writer.started_.tv_nsec))) {
            const bool executable = (now.st_mode & S_IXUSR) != 0;
            if ((now.st_mode & 07777) != writer.git_mode(executable)) {
                if (auto given = give_git_file_mode(writer.workdir_, path, executable, writer.umask_);
                    !given && !writer.writing_error_) {
                    writer.writing_error_ = std::move(given).error();
                }
            }
        }
    }
    if (const auto found = writer.planned_at_.find(path); found != writer.planned_at_.end()) {
        Planned& planned = writer.planned_[found->second];
        struct stat now {};
        // A report of a path that is gone is its removal; the write of its new file comes later.
        if (::lstat((writer.workdir_ + planned.relative).c_str(), &now) == 0) {
            planned.written = true;
            if (planned.in_order && S_ISREG(now.st_mode) &&
                (now.st_mode & 07777) != writer.git_mode(planned.executable)) {
                writer.give_git_mode(planned);
            }
            if (!planned.kept.empty() || planned.noted) {
                // Best effort: without it a stop before the end puts this file's old bytes back
                // (or takes the new file away).
                static_cast<void>(writer.record('W', planned.relative, {}));
                if (now.st_dev == planned.original.device && now.st_ino == planned.original.inode &&
                    !writer.writing_error_) {
                    writer.writing_error_ = path_error(planned.relative, "was rewritten in its old inode", EEXIST);
                }
            }
        }
    }
    writer.clear_next();
}

mode_t WorktreeWriter::git_mode(bool executable) const { return git_file_mode(executable, umask_); }

void WorktreeWriter::give_git_mode(const Planned& planned) {
    if (workdir_.empty()) {
        return;
    }
    if (auto given = give_git_file_mode(workdir_, planned.relative, planned.executable, umask_);
        !given && !writing_error_) {
        writing_error_ = std::move(given).error();
    }
}

Result<void> WorktreeWriter::plan(const std::string& relative, bool in_order, bool executable,
                                  const git_oid* target) {
    if (workdir_.empty()) {
        return {};
    }
    if (const auto found = planned_at_.find(relative); found != planned_at_.end()) {
        // A file kept before the call that the call now plans to rewrite takes its place in the
        // call's order, its kept bytes with it.
        Planned& earlier = planned_[found->second];
        if (!earlier.ahead || !in_order || plan_final_) {
            return {};
        }
        Planned moved = std::move(earlier);
        earlier = Planned{relative, {}, {}, false, true, false, {}};
        moved.in_order = true;
        moved.executable = executable;
        moved.ahead = false;
        found->second = planned_.size();
        planned_.push_back(std::move(moved));
        return {};
    }
    const std::string file = workdir_ + relative;
    const std::size_t slash = relative.rfind('/');
    const std::string directory = slash == std::string::npos ? workdir_ : workdir_ + relative.substr(0, slash);
    struct stat parent {};
    // A file is replaced through its directory: one this user may not write (or a read-only file
    // system) would leave libgit2 writing the old inode, or failing half-way; nothing is written.
    if (!writable_directories_.contains(directory) && ::stat(directory.c_str(), &parent) == 0 &&
        S_ISDIR(parent.st_mode) && ::faccessat(AT_FDCWD, directory.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
        const int error = errno;
        const std::string shown = slash == std::string::npos ? std::string(".") : relative.substr(0, slash);
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(parent.st_mode & 07777));
        if (error == EROFS) {
            return std::unexpected(path_error(relative, "cannot be replaced: its directory '" +
                                                            base::shown_name(shown) + "' is on a read-only file system",
                                              error));
        }
        return model::fail(model::ErrorCode::PermissionDenied,
                           "permission denied: could not replace '" + base::shown_name(relative) + "': its directory '" +
                               base::shown_name(shown) + "' (mode " + mode + ") is not writable by this user, and " +
                               "a file is replaced through its directory; nothing was written; change the mode or " +
                               "owner of '" + base::shown_name(shown) + "' so that this user may write there (`" +
                               command_on_arguments("chmod u+w --", {directory}) +
                               "` as its owner), then run the command again");
    }
    writable_directories_.insert(directory);
    Planned planned{relative, {}, {}, in_order, false, executable, {}};
    struct stat info {};
    if (::lstat(file.c_str(), &info) != 0) {
        if (errno != ENOENT && errno != ENOTDIR) {
            return std::unexpected(path_error(relative, "could not be read before its rewrite", errno));
        }
    } else if (S_ISREG(info.st_mode)) {
        QVT_TRY(keep(planned, info));
        if (!planned.kept.empty() && in_order && target != nullptr && !git_oid_is_zero(target)) {
            // The blob the rewrite writes, written down with the kept file: a process stopped
            // inside the write leaves a file holding the start of it at most, which the next
            // writer tells from bytes put there since. Without it the kept bytes go back.
            static_cast<void>(record('O', relative, oid_hex(*target)));
        }
    }
    struct stat work_tree {};
    if (planned.original.inode == 0 && in_order && target != nullptr && !git_oid_is_zero(target) &&
        (::lstat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) && ::stat(workdir_.c_str(), &work_tree) == 0 &&
        scratch_directory(work_tree.st_dev)) {
        // Written down first: a process stopped inside the write leaves the path it was making.
        // Where it cannot be written down the new file is made as libgit2 makes it.
        planned.noted = record('N', relative, oid_hex(*target)).has_value();
    }
    planned_at_.emplace(relative, planned_.size());
    planned_.push_back(std::move(planned));
    return {};
}

Result<void> WorktreeWriter::keep(Planned& planned, const struct stat& info) {
    planned.original = identity_of(info);
    const std::string directory = QVT_TRY(scratch_directory(info.st_dev));
    if (directory.empty()) {
        return {};
    }
    const std::string file = workdir_ + planned.relative;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = own_prefix() + "-" + std::to_string(next_copy_++);
        const std::string kept = directory + "/" + name;
        // Written down first: a process stopped after the link leaves the path it belongs to.
        QVT_TRY(record('K', name, planned.relative));
        if (::link(file.c_str(), kept.c_str()) == 0) {
            planned.kept = name;
            return {};
        }
        if (errno == EEXIST) {
            continue;
        }
        if (errno != EPERM && errno != EMLINK && errno != EOPNOTSUPP && errno != EXDEV) {
            return std::unexpected(path_error(planned.relative, "could not be kept before its rewrite", errno));
        }
        // No link here (a file system without them, or a file this user does not own): a copy.
        filesystem::UniqueFd source(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
        if (source.get() < 0) {
            if (errno == EACCES || errno == EPERM) {
                // A file this user may not read is replaced as git replaces it, and not kept.
                return {};
            }
            return std::unexpected(path_error(planned.relative, "could not be read before its rewrite", errno));
        }
        struct stat opened {};
        if (::fstat(source.get(), &opened) != 0 || opened.st_ino != info.st_ino || opened.st_dev != info.st_dev) {
            return std::unexpected(path_error(planned.relative, "changed while it was read before its rewrite", EAGAIN));
        }
        filesystem::UniqueFd target(
            ::open(kept.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, info.st_mode & 0777));
        if (target.get() < 0) {
            return std::unexpected(path_error(planned.relative, "could not be kept before its rewrite", errno));
        }
        const bool copied = copy_bytes(source.get(), target.get());
        const int copy_error = errno;
        if (!copied || ::close(target.release()) != 0) {
            const int error = copied ? errno : copy_error;
            ::unlink(kept.c_str());
            return std::unexpected(path_error(planned.relative, "could not be kept before its rewrite", error));
        }
        planned.kept = name;
        // Held open until the write is settled: no link keeps the old inode, and a freed inode's
        // number may go to the new file, which would pass for the old one rewritten in place.
        planned.held = std::make_shared<filesystem::UniqueFd>(std::move(source));
        return {};
    }
    return std::unexpected(path_error(planned.relative, "could not be kept before its rewrite", EEXIST));
}

int WorktreeWriter::give_shared_mode(int fd, const std::string& path) const {
    // An unshared repository's files keep the mode the user's mask gave them: nothing to change.
    if (!shared_.shared()) {
        return 0;
    }
    // Through the service where the writer has one, so that its faults reach the change.
    if (written_ != nullptr) {
        auto given = written_->share_mode(path, shared_);
        return given ? 0 : given.error().os_error().value_or(EIO);
    }
    return fd >= 0 ? filesystem::give_shared_mode(fd, shared_) : filesystem::give_shared_mode(path, shared_);
}

Result<void> WorktreeWriter::record(char kind, const std::string& first, const std::string& second) {
    if (record_fd_ < 0) {
        for (int attempt = 0; attempt < 100 && record_fd_ < 0; ++attempt) {
            record_path_ = scratch_ + "/" + own_prefix() + "-r" + std::to_string(next_copy_++);
            // Readable by whoever may take over what a stopped writer left: git's mode for a file
            // of its own in the Git directory.
            record_fd_ =
                ::open(record_path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0666);
            if (record_fd_ >= 0) {
                static_cast<void>(give_shared_mode(record_fd_, record_path_));
            }
            if (record_fd_ < 0 && errno != EEXIST) {
                break;
            }
        }
        if (record_fd_ < 0) {
            const int error = errno;
            record_path_.clear();
            return std::unexpected(path_error(scratch_, "could not record the files kept for a rewrite", error));
        }
    }
    std::string entry;
    entry.reserve(first.size() + second.size() + 3);
    entry.push_back(kind);
    entry.append(first).push_back('\0');
    entry.append(second).push_back('\0');
    std::size_t done = 0;
    while (done < entry.size()) {
        const ssize_t step = ::write(record_fd_, entry.data() + done, entry.size() - done);
        if (step < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(path_error(scratch_, "could not record the files kept for a rewrite", errno));
        }
        done += static_cast<std::size_t>(step);
    }
    return {};
}

void WorktreeWriter::clear_next() {
    while (next_ < planned_.size() && (!planned_[next_].in_order || planned_[next_].written)) {
        ++next_;
    }
    if (next_ >= planned_.size()) {
        return;
    }
    const Planned& planned = planned_[next_];
    const std::string file = workdir_ + planned.relative;
    struct stat now {};
    if (::lstat(file.c_str(), &now) != 0 || !S_ISREG(now.st_mode)) {
        // Gone (its old name went already) or no longer a file: libgit2 meets it as it is.
        return;
    }
    if (::unlink(file.c_str()) != 0 && errno != ENOENT && !writing_error_) {
        writing_error_ = path_error(planned.relative, "could not be replaced before its rewrite", errno);
    }
}

void WorktreeWriter::settle(bool succeeded) {
    const bool writes_began = plan_final_ || replaced_before_;
    bool unresolved = false;
    // After a success the record goes first: a process stopped while it lets the kept files go
    // leaves none the next writer would take for a write that did not end.
    const auto drop_record = [this, &unresolved] {
        if (record_fd_ >= 0) {
            ::close(record_fd_);
            record_fd_ = -1;
            if (!unresolved) {
                ::unlink(record_path_.c_str());
            }
            record_path_.clear();
        }
    };
    if (succeeded) {
        drop_record();
    }
    for (std::size_t position = 0; position < planned_.size(); ++position) {
        const Planned& planned = planned_[position];
        const std::string file = workdir_ + planned.relative;
        if (planned.kept.empty()) {
            // A new file libgit2 was writing when the call failed holds neither side's bytes.
            struct stat now {};
            if (!succeeded && writes_began && position == next_ && planned.in_order && !planned.written &&
                planned.original.inode == 0 && ::lstat(file.c_str(), &now) == 0 && S_ISREG(now.st_mode)) {
                ::unlink(file.c_str());
            }
            continue;
        }
        const std::string kept = scratch_ + "/" + planned.kept;
        bool put_back = false;
        if (!succeeded && writes_began && !planned.written) {
            struct stat now {};
            const bool present = ::lstat(file.c_str(), &now) == 0;
            // A path still on its old inode was never touched; any other holds what a write that
            // did not end left, or nothing.
            put_back = !present || now.st_dev != planned.original.device || now.st_ino != planned.original.inode;
        }
        if (put_back) {
            if (::rename(kept.c_str(), file.c_str()) != 0) {
                // Left with the record for the next writer of this repository.
                unresolved = true;
            }
        } else {
            ::unlink(kept.c_str());
        }
    }
    drop_record();
    planned_.clear();
    planned_at_.clear();
    next_ = 0;
    plan_final_ = false;
    replaced_before_ = false;
    missing_folders_.clear();
}

Result<std::string> WorktreeWriter::scratch_directory(dev_t device) {
    if (scratch_.empty()) {
        return std::string();
    }
    const std::string shown = scratch_.starts_with(workdir_) && !workdir_.empty() ? scratch_.substr(workdir_.size())
                                                                                   : scratch_;
    // Made as git makes a directory of its own in the Git directory: its mask, and in a shared
    // repository the group's bits, so that every user who works here can use it.
    const bool made = ::mkdir(scratch_.c_str(), 0777) == 0;
    if (!made && errno != EEXIST) {
        const int error = errno;
        if (error != EACCES && error != EPERM) {
            return std::unexpected(path_error(scratch_, "could not be made", error));
        }
        const std::string parent = std::filesystem::path(shown).parent_path().string();
        return model::fail(model::ErrorCode::PermissionDenied,
                           "permission denied: could not create '" + base::shown_name(shown) +
                               "'; change the mode or owner of '" + base::shown_name(shown) + "' or of its directory '" +
                               base::shown_name(parent) +
                               "' so that this user may read and write there, then run the command again");
    }
    if (made) {
        if (const int error = give_shared_mode(-1, scratch_); error != 0) {
            return std::unexpected(path_error(scratch_, "could not be given its mode", error));
        }
    }
    struct stat info {};
    if (::lstat(scratch_.c_str(), &info) != 0) {
        return std::unexpected(path_error(scratch_, "could not be read", errno));
    }
    if (!S_ISDIR(info.st_mode)) {
        return std::unexpected(path_error(scratch_, "is not a directory", ENOTDIR));
    }
    if (::faccessat(AT_FDCWD, scratch_.c_str(), R_OK | W_OK | X_OK, AT_EACCESS) != 0) {
        // One another user made empty is made again, this user's; one that holds files is theirs
        // to open.
        if (!made && ::rmdir(scratch_.c_str()) == 0) {
            return scratch_directory(device);
        }
        return model::fail(model::ErrorCode::PermissionDenied,
                           unwritable_directory_text(
                               shown, filesystem::FsWriteAccess{false, static_cast<std::uint32_t>(info.st_mode & 07777),
                                                               info.st_uid, info.st_gid, true, ::geteuid()},
                               "the directory the files a rewrite replaces are kept in") +
                               "; nothing was changed");
    }
    // A link or a rename cannot cross devices; a file on another one is replaced by unlinking it.
    return info.st_dev == device ? scratch_ : std::string();
}

bool WorktreeWriter::holds_start_of(const std::string& relative, const std::string& id) const {
    const std::string file = workdir_ + relative;
    struct stat info {};
    git_oid oid;
    if (::lstat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || git_oid_fromstr(&oid, id.c_str()) < 0) {
        return false;
    }
    git_blob* raw = nullptr;
    if (git_blob_lookup(&raw, repository_, &oid) < 0) {
        return false;
    }
    const std::unique_ptr<git_blob, decltype(&git_blob_free)> blob(raw, &git_blob_free);
    // The bytes as the checkout writes them: through the path's filters (line endings, say).
    git_buf filtered = GIT_BUF_INIT;
    git_blob_filter_options options = GIT_BLOB_FILTER_OPTIONS_INIT;
    options.flags &= ~static_cast<std::uint32_t>(GIT_BLOB_FILTER_CHECK_FOR_BINARY);
    if (git_blob_filter(&filtered, blob.get(), relative.c_str(), &options) < 0) {
        return false;
    }
    const std::string_view expected(filtered.ptr == nullptr ? "" : filtered.ptr, filtered.size);
    bool start = static_cast<std::uint64_t>(info.st_size) <= expected.size();
    if (start) {
        std::ifstream in(file, std::ios::binary);
        const std::string found((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        start = in.good() || in.eof() ? expected.starts_with(found) : false;
    }
    git_buf_dispose(&filtered);
    return start;
}

bool WorktreeWriter::stopped_writer_left(git_repository* repository) {
    const char* git_dir = git_repository_path(repository);
    const StoppedEntries found =
        git_dir == nullptr ? StoppedEntries{} : stopped_entries(std::string(git_dir) + std::string(scratch_name));
    return !found.records.empty() || !found.others.empty();
}

Result<void> WorktreeWriter::require_usable() {
    if (scratch_.empty()) {
        return {};
    }
    struct stat git_dir {};
    if (::stat(std::filesystem::path(scratch_).parent_path().c_str(), &git_dir) != 0) {
        return {};
    }
    QVT_TRY(scratch_directory(git_dir.st_dev));
    return {};
}

void WorktreeWriter::clear_leftovers(bool keep_records) {
    const auto [records, others] = stopped_entries(scratch_);
    std::set<std::string> still_needed;
    for (const std::string& name : records) {
        const std::string path = scratch_ + "/" + name;
        std::ifstream in(path, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<std::pair<std::string, std::string>> kept;
        std::vector<std::pair<std::string, std::string>> made;
        std::set<std::string> written;
        std::map<std::string, std::string> rewriting;  // the blob each kept path was rewritten to
        std::size_t at = 0;
        while (at < text.size()) {
            const char kind = text[at++];
            const std::size_t first_end = text.find('\0', at);
            if (first_end == std::string::npos) break;
            const std::size_t second_end = text.find('\0', first_end + 1);
            if (second_end == std::string::npos) break;
            std::string first = text.substr(at, first_end - at);
            std::string second = text.substr(first_end + 1, second_end - first_end - 1);
            at = second_end + 1;
            if (kind == 'K') {
                kept.emplace_back(std::move(first), std::move(second));
            } else if (kind == 'N') {
                made.emplace_back(std::move(first), std::move(second));
            } else if (kind == 'O') {
                rewriting.insert_or_assign(std::move(first), std::move(second));
            } else if (kind == 'W') {
                written.insert(std::move(first));
            } else if (kind == 'T') {
                // A file of new bytes beside its path that a stopped process had not yet renamed.
                ::unlink(first.c_str());
            }
        }
        bool unresolved = false;
        for (const auto& [copy, relative] : kept) {
            const std::string held = scratch_ + "/" + copy;
            struct stat old {};
            if (::lstat(held.c_str(), &old) != 0 || workdir_.empty()) {
                continue;
            }
            const std::string file = workdir_ + relative;
            struct stat now {};
            const bool present = ::lstat(file.c_str(), &now) == 0;
            // The stopped process had taken the old name away, or was writing the new file: the
            // old bytes go back. A file it wrote whole, or never reached, is the work tree's; so is
            // one holding more than the start of the blob it was writing, which was put there
            // since (the user's edit of it is kept, and reads as their change).
            const auto target = rewriting.find(relative);
            const bool put_back =
                !present || (!written.contains(relative) && (now.st_dev != old.st_dev || now.st_ino != old.st_ino) &&
                             (target == rewriting.end() || holds_start_of(relative, target->second)));
            if (put_back && ::rename(held.c_str(), file.c_str()) != 0) {
                unresolved = true;
                still_needed.insert(copy);
                continue;
            }
            if (!put_back) {
                ::unlink(held.c_str());
            }
        }
        // A file the stopped process was making where there was none holds the start of its blob
        // at most: it goes, and the path is as the process found it. One that holds anything else
        // was put there since, and stays.
        for (const auto& [relative, id] : made) {
            if (workdir_.empty() || written.contains(relative) || !holds_start_of(relative, id)) {
                continue;
            }
            if (::unlink((workdir_ + relative).c_str()) != 0 && errno != ENOENT) {
                unresolved = true;
            }
        }
        if (unresolved) {
            continue;
        }
        if (keep_records) {
            stopped_records_.push_back(path);
        } else {
            ::unlink(path.c_str());
        }
    }
    for (const std::string& name : others) {
        if (!still_needed.contains(name)) {
            ::unlink((scratch_ + "/" + name).c_str());
        }
    }
}

}  // namespace qvt::git
