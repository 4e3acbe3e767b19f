// What libgit2 writes in a Git directory given the modes git gives it in a shared repository:
// libgit2 1.5 creates refs, logs, the index and object directories under the process's mask alone
// and never reads `core.sharedRepository`. Each repository the core opens is noted with the time it
// was opened; when it is given back or closed, what was made or changed in its Git directory since
// then, and is this user's, gets the mode git's own `adjust_shared_perm` gives it.

#include <dirent.h>
#include <fcntl.h>
#include <git2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <optional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "filesystem/shared_modes.hpp"
#include "filesystem/unique_fd.hpp"
#include "git/configuration_sources.hpp"
#include "git/libgit2.hpp"
#include "git/repository_support.hpp"

namespace qvt::git {
namespace {

struct Opened {
    std::timespec since{};
    // The service the modes are given through, where the opener named one.
    filesystem::FileSystemPtr file_system;
};

struct Noted {
    std::mutex mutex;
    std::unordered_map<const git_repository*, Opened> since;
};

Noted& noted() {
    static Noted registry;
    return registry;
}

std::timespec now() {
    std::timespec time{};
    // File times come from the kernel's coarse clock, which may stand a tick behind the fine one.
    ::clock_gettime(CLOCK_REALTIME_COARSE, &time);
    time.tv_sec -= 1;
    return time;
}

bool changed_since(const struct stat& status, const std::timespec& since) {
    return status.st_ctim.tv_sec > since.tv_sec ||
           (status.st_ctim.tv_sec == since.tv_sec && status.st_ctim.tv_nsec >= since.tv_nsec);
}

// Where the modes are given: the directory walked by its descriptors, each mode given through the
// service where there is one (so that its faults reach the change), else by the descriptor.
struct Settling {
    filesystem::SharedRepository shared;
    std::timespec since{};
    const filesystem::FileSystem* file_system = nullptr;

    void give(int fd, const std::string& path) const {
        if (file_system != nullptr) {
            static_cast<void>(file_system->share_mode(path, shared));
        } else {
            static_cast<void>(filesystem::give_shared_mode(fd, shared));
        }
    }
};

// Calls `visit` with the name and status (a link not followed) of each entry of the open directory
// `fd`.
template <typename Visit>
void each_entry(int fd, Visit visit) {
    DIR* listing = ::fdopendir(::dup(fd));
    if (listing == nullptr) {
        return;
    }
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        struct stat status {};
        if (name != "." && name != ".." && ::fstatat(fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
            visit(name, status);
        }
    }
    ::closedir(listing);
}

// Gives the regular file `name` of `dir` (at `dir_path`; `status` its status) the shared mode when
// this user made or changed it since the settling's time.
void settle_file(int dir, const std::string& dir_path, const std::string& name, const struct stat& status,
                 const Settling& settling) {
    if (!S_ISREG(status.st_mode) || !changed_since(status, settling.since) || status.st_uid != ::geteuid()) {
        return;
    }
    const filesystem::UniqueFd file(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.get() >= 0) {
        settling.give(file.get(), dir_path + "/" + name);
    }
}

// `whole`: every entry below is looked at (refs and logs, whose files change deep down); else a
// directory is entered only when an entry was made in it since (object directories).
void settle_below(int parent, const std::string& parent_path, const std::string& name, const Settling& settling,
                  bool whole, int depth) {
    const filesystem::UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat status {};
    if (fd.get() < 0 || ::fstat(fd.get(), &status) != 0) {
        return;
    }
    const std::string path = parent_path + "/" + name;
    const bool changed = changed_since(status, settling.since);
    if (changed && status.st_uid == ::geteuid()) {
        settling.give(fd.get(), path);
    }
    if ((!whole && !changed) || depth > 32) {
        return;
    }
    each_entry(fd.get(), [&](const std::string& child, const struct stat& child_status) {
        if (S_ISDIR(child_status.st_mode)) {
            settle_below(fd.get(), path, child, settling, whole, depth + 1);
        } else {
            settle_file(fd.get(), path, child, child_status, settling);
        }
    });
}

// The files of the Git directory itself that git writes through a lock file, and so gives the
// shared modes: the index, the configuration and the refs kept there. Others (MERGE_HEAD, MERGE_MSG,
// FETCH_HEAD) git writes under the mask alone.
bool written_through_a_lock(std::string_view name) {
    for (const std::string_view locked : {"index", "config", "HEAD", "ORIG_HEAD", "packed-refs", "shallow",
                                          "AUTO_MERGE", "CHERRY_PICK_HEAD", "REVERT_HEAD", "REBASE_HEAD"}) {
        if (name == locked) {
            return true;
        }
    }
    return false;
}

void settle_git_directory(std::string git_dir, const Settling& settling) {
    while (git_dir.size() > 1 && git_dir.back() == '/') {
        git_dir.pop_back();
    }
    const filesystem::UniqueFd top(::open(git_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (top.get() < 0) {
        return;
    }
    each_entry(top.get(), [&](const std::string& name, const struct stat& status) {
        if (S_ISDIR(status.st_mode)) {
            // Other directories (hooks, worktrees, modules, the core's own) are not libgit2's to make.
            if (name == "refs" || name == "logs" || name == "objects") {
                settle_below(top.get(), git_dir, name, settling, name != "objects", 0);
            }
        } else if (written_through_a_lock(name)) {
            settle_file(top.get(), git_dir, name, status, settling);
        }
    });
}

}  // namespace

filesystem::SharedRepository shared_repository(git_repository* repository) {
    git_config* raw = nullptr;
    if (git_repository_config(&raw, repository) < 0) {
        git_error_clear();
        return {};
    }
    const ConfigPtr config(raw);
    git_buf value = GIT_BUF_INIT;
    const int code = git_config_get_string_buf(&value, config.get(), "core.sharedRepository");
    std::optional<std::string> text;
    if (code == 0) {
        text.emplace(value.ptr, value.size);
    }
    git_buf_dispose(&value);
    git_error_clear();
    return filesystem::parse_shared_repository(text).value_or(filesystem::SharedRepository{});
}

filesystem::SharedRepository state_sharing(const std::filesystem::path& path) {
    // The repository whose setting it follows: the one whose `.git` holds the path, or the
    // workspace root beside the `.qvt` that holds it.
    std::filesystem::path root;
    std::filesystem::path walked;
    for (const std::filesystem::path& part : path) {
        if (part == ".qvt" || part == ".git") {
            root = walked;
        }
        walked /= part;
    }
    if (root.empty()) {
        return {};
    }
    ensure_libgit2();
    git_config* raw = nullptr;
    if (git_config_open_default(&raw) < 0) {
        git_error_clear();
        return {};
    }
    const ConfigPtr config(raw);
    const std::string local = (root / ".git" / "config").string();
    if (!read_default_configuration_as_git(config.get()) ||
        git_config_add_file_ondisk(config.get(), local.c_str(), GIT_CONFIG_LEVEL_LOCAL, nullptr, 0) < 0) {
        git_error_clear();
        return {};
    }
    git_buf value = GIT_BUF_INIT;
    std::optional<std::string> text;
    if (git_config_get_string_buf(&value, config.get(), "core.sharedRepository") == 0) {
        text.emplace(value.ptr, value.size);
    }
    git_buf_dispose(&value);
    git_error_clear();
    return filesystem::parse_shared_repository(text).value_or(filesystem::SharedRepository{});
}

void note_repository_opened(git_repository* repository) {
    Noted& registry = noted();
    std::lock_guard held(registry.mutex);
    registry.since[repository] = Opened{now(), nullptr};
}

void note_repository_file_system(git_repository* repository, filesystem::FileSystemPtr file_system) {
    Noted& registry = noted();
    std::lock_guard held(registry.mutex);
    if (const auto found = registry.since.find(repository); found != registry.since.end()) {
        found->second.file_system = std::move(file_system);
    }
}

void settle_shared_modes(git_repository* repository) {
    Settling settling;
    filesystem::FileSystemPtr file_system;
    {
        Noted& registry = noted();
        std::lock_guard held(registry.mutex);
        const auto found = registry.since.find(repository);
        if (found == registry.since.end()) {
            return;
        }
        settling.since = found->second.since;
        file_system = found->second.file_system;
        found->second.since = now();
    }
    settling.shared = shared_repository(repository);
    if (!settling.shared.shared()) {
        return;
    }
    settling.file_system = file_system.get();
    settle_git_directory(git_repository_path(repository), settling);
    if (const char* common = git_repository_commondir(repository);
        common != nullptr && std::string_view(common) != git_repository_path(repository)) {
        settle_git_directory(common, settling);
    }
}

void close_repository(git_repository* repository) {
    if (repository == nullptr) {
        return;
    }
    settle_shared_modes(repository);
    {
        Noted& registry = noted();
        std::lock_guard held(registry.mutex);
        registry.since.erase(repository);
    }
    git_repository_free(repository);
}

}  // namespace qvt::git
