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
#include <fstream>
#include <vector>

#include "base/strings.hpp"
#include "filesystem/unique_fd.hpp"
#include "git/case_names.hpp"
#include "git/git_program.hpp"
#include "git/lock_failure.hpp"
#include "git/merge/recovery_support.hpp"
#include "git/repository_support.hpp"
#include "git/worktree_guard.hpp"

namespace qvt::git {
namespace {

// The writer's directory in the Git directory; each copy in it is named "{pid}-{n}" after the
// process that made it.
constexpr std::string_view scratch_name = "qvt-replace";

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

std::optional<pid_t> copy_owner(std::string_view name) {
    const std::size_t dash = name.find('-');
    if (dash == std::string_view::npos || dash == 0) {
        return std::nullopt;
    }
    pid_t pid = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + dash, pid);
    if (error != std::errc{} || end != name.data() + dash || pid <= 0) {
        return std::nullopt;
    }
    return pid;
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

}  // namespace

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

bool WorktreeWriter::Identity::operator==(const Identity& other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
           changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
}

WorktreeWriter::Identity WorktreeWriter::identity_of(const struct stat& info) {
    return Identity{info.st_dev, info.st_ino, info.st_size, info.st_mtim, info.st_ctim};
}

WorktreeWriter::WorktreeWriter(git_repository* repository) : repository_(repository), umask_(process_umask()) {
    if (const char* workdir = git_repository_workdir(repository); workdir != nullptr) {
        workdir_ = workdir;
    }
    if (const char* git_dir = git_repository_path(repository); git_dir != nullptr) {
        scratch_ = std::string(git_dir) + std::string(scratch_name);
    }
    clear_leftovers();
}

WorktreeWriter::WorktreeWriter(git_repository* repository, const filesystem::FileSystem& written)
    : WorktreeWriter(repository) {
    written_ = &written;
}

WorktreeWriter::~WorktreeWriter() { discard_prepared(); }

git_checkout_options WorktreeWriter::checkout_options(unsigned strategy) {
    git_checkout_options options = GIT_CHECKOUT_OPTIONS_INIT;
    options.checkout_strategy = strategy;
    attach(options);
    return options;
}

void WorktreeWriter::attach(git_checkout_options& options) {
    options.file_open_flags = static_cast<int>(no_follow_open_flags());
    options.notify_flags = static_cast<unsigned>(options.notify_flags) | GIT_CHECKOUT_NOTIFY_UPDATED;
    options.notify_cb = &WorktreeWriter::on_notify;
    options.notify_payload = this;
    options.progress_cb = &WorktreeWriter::on_progress;
    options.progress_payload = this;
}

Result<void> WorktreeWriter::replace_before_forced_checkout(const git_object* target) {
    // libgit2's own plan of the forced checkout, without a write: the paths it names are the ones
    // the call that follows rewrites.
    git_checkout_options options =
        checkout_options(GIT_CHECKOUT_FORCE | GIT_CHECKOUT_DRY_RUN | GIT_CHECKOUT_DONT_WRITE_INDEX);
    options.progress_cb = nullptr;
    if (git_checkout_tree(repository_, target, &options) < 0) {
        return std::unexpected(failure());
    }
    replace_prepared();
    if (writing_error_) {
        return std::unexpected(*writing_error_);
    }
    return {};
}

Result<void> WorktreeWriter::replace_before_stash_save(std::uint32_t stash_flags) {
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
    return replace_before_forced_checkout(target.get());
}

model::ModelError WorktreeWriter::failure() const {
    if (planning_error_) {
        return *planning_error_;
    }
    return git_error();
}

Result<void> WorktreeWriter::finish() {
    discard_prepared();
    if (writing_error_) {
        return std::unexpected(*writing_error_);
    }
    return {};
}

int WorktreeWriter::on_notify(git_checkout_notify_t why, const char* path, const git_diff_file*,
                              const git_diff_file*, const git_diff_file*, void* payload) {
    auto& writer = *static_cast<WorktreeWriter*>(payload);
    if ((why & GIT_CHECKOUT_NOTIFY_UPDATED) == 0 || path == nullptr) {
        return 0;
    }
    if (auto prepared = writer.prepare(path); !prepared) {
        writer.planning_error_ = std::move(prepared).error();
        return -1;
    }
    return 0;
}

void WorktreeWriter::on_progress(const char* path, std::size_t, std::size_t, void* payload) {
    auto& writer = *static_cast<WorktreeWriter*>(payload);
    // libgit2 reports once without a path when its plan is final, before its first write; then
    // once for each file right after it removed or wrote it.
    if (path == nullptr) {
        writer.replace_prepared();
        return;
    }
    if (writer.written_ == nullptr || writer.workdir_.empty()) {
        return;
    }
    if (auto told = writer.written_->worktree_written(writer.workdir_ + path); !told && !writer.writing_error_) {
        model::ModelError error = filesystem::io_error(told.error());
        std::string message = "'" + std::string(path) + "' was written by the checkout: " + error.message();
        writer.writing_error_ = std::move(error).with_message(std::move(message));
    }
}

Result<void> WorktreeWriter::prepare(const std::string& relative) {
    if (workdir_.empty()) {
        return {};
    }
    const std::string file = workdir_ + relative;
    struct stat info {};
    if (::lstat(file.c_str(), &info) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            return {};
        }
        return std::unexpected(path_error(relative, "could not be read before its rewrite", errno));
    }
    if (!S_ISREG(info.st_mode)) {
        return {};
    }
    const bool executable = (info.st_mode & S_IXUSR) != 0;
    const mode_t fresh = (executable ? 0755 : 0644) & ~umask_;
    if (info.st_nlink <= 1 && (info.st_mode & 07777) == fresh) {
        return {};
    }
    if (const auto earlier = prepared_.find(relative); earlier != prepared_.end()) {
        if (!earlier->second.temporary.empty()) {
            ::unlink(earlier->second.temporary.c_str());
        }
        prepared_.erase(earlier);
    }
    Copy copy{{}, identity_of(info)};
    const std::string directory = QVT_TRY(scratch_directory(info.st_dev));
    if (!directory.empty()) {
        const filesystem::UniqueFd source(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
        if (source.get() < 0) {
            if (errno != EACCES && errno != EPERM) {
                return std::unexpected(path_error(relative, "could not be read before its rewrite", errno));
            }
            // A file this user may not read is replaced as git replaces it: the old name goes just
            // before libgit2 creates the file afresh.
            prepared_.insert_or_assign(relative, std::move(copy));
            return {};
        }
        struct stat opened {};
        if (::fstat(source.get(), &opened) != 0) {
            return std::unexpected(path_error(relative, "could not be read before its rewrite", errno));
        }
        if (opened.st_dev != info.st_dev || opened.st_ino != info.st_ino) {
            return std::unexpected(path_error(relative, "changed while it was read before its rewrite", EAGAIN));
        }
        filesystem::UniqueFd target;
        std::string temporary;
        for (int attempt = 0; attempt < 100 && target.get() < 0; ++attempt) {
            temporary = directory + "/" + std::to_string(::getpid()) + "-" + std::to_string(next_copy_++);
            target = filesystem::UniqueFd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                                 executable ? 0755 : 0644));
            if (target.get() < 0 && errno != EEXIST) {
                break;
            }
        }
        if (target.get() < 0) {
            return std::unexpected(path_error(relative, "could not be copied before its rewrite", errno));
        }
        const bool copied = copy_bytes(source.get(), target.get());
        const int copy_error = errno;
        if (!copied || ::close(target.release()) != 0) {
            const int error = copied ? errno : copy_error;
            ::unlink(temporary.c_str());
            return std::unexpected(path_error(relative, "could not be copied before its rewrite", error));
        }
        copy.temporary = std::move(temporary);
    }
    prepared_.insert_or_assign(relative, std::move(copy));
    return {};
}

void WorktreeWriter::replace_prepared() {
    for (auto& [relative, copy] : prepared_) {
        const std::string file = workdir_ + relative;
        struct stat now {};
        if (::lstat(file.c_str(), &now) != 0 || !S_ISREG(now.st_mode)) {
            // Gone or no longer a file: libgit2 meets it as it is.
            continue;
        }
        const bool unchanged = copy.original == identity_of(now);
        if (unchanged && !copy.temporary.empty() && ::rename(copy.temporary.c_str(), file.c_str()) == 0) {
            copy.temporary.clear();
            continue;
        }
        // No copy can stand in (another device, or the file changed since the plan, which the
        // write replaces all the same): the old name goes, and libgit2 creates the file afresh.
        if (::unlink(file.c_str()) != 0 && errno != ENOENT && !writing_error_) {
            writing_error_ = path_error(relative, "could not be replaced before its rewrite", errno);
        }
    }
    discard_prepared();
}

Result<std::string> WorktreeWriter::scratch_directory(dev_t device) {
    if (scratch_.empty()) {
        return std::string();
    }
    if (::mkdir(scratch_.c_str(), 0700) != 0 && errno != EEXIST) {
        return std::unexpected(path_error(scratch_, "could not be made", errno));
    }
    struct stat info {};
    if (::lstat(scratch_.c_str(), &info) != 0) {
        return std::unexpected(path_error(scratch_, "could not be read", errno));
    }
    if (!S_ISDIR(info.st_mode)) {
        return std::unexpected(path_error(scratch_, "is not a directory", ENOTDIR));
    }
    // A rename cannot cross devices; a file on another one is replaced by unlinking it.
    return info.st_dev == device ? scratch_ : std::string();
}

void WorktreeWriter::discard_prepared() {
    for (const auto& [relative, copy] : prepared_) {
        if (!copy.temporary.empty()) {
            ::unlink(copy.temporary.c_str());
        }
    }
    prepared_.clear();
}

void WorktreeWriter::clear_leftovers() {
    if (scratch_.empty()) {
        return;
    }
    DIR* directory = ::opendir(scratch_.c_str());
    if (directory == nullptr) {
        return;
    }
    const pid_t self = ::getpid();
    while (const dirent* entry = ::readdir(directory)) {
        const std::optional<pid_t> owner = copy_owner(entry->d_name);
        // A copy of a process still running is that process's own, in use.
        if (!owner || *owner == self || ::kill(*owner, 0) == 0 || errno != ESRCH) {
            continue;
        }
        ::unlinkat(::dirfd(directory), entry->d_name, 0);
    }
    ::closedir(directory);
}

}  // namespace qvt::git
