// Status readings kept under an inotify watch of every directory they rest on.

#include "git/merge/status_readings.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>

#include "git/libgit2.hpp"
#include "git/repository_handles.hpp"

namespace qvt::git::merge {

namespace {

// Whatever changes what a directory holds, or what a file in it holds or is.
constexpr std::uint32_t watched_changes = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                                          IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR |
                                          IN_DONT_FOLLOW;

// The directories one repository's readings are kept under at most, and all of one backend's: the
// watches of a user are few (every process of the user shares them), and a work tree of more
// directories than are left is read afresh.
constexpr std::size_t most_watches = 8192;
constexpr std::size_t most_watches_in_all = 65536;

// File systems whose every change is made through this kernel, so that a watch sees it.
bool watchable(const char* directory) {
    struct statfs seen {};
    if (::statfs(directory, &seen) != 0) {
        return false;
    }
    constexpr std::array<long, 7> local{EXT4_SUPER_MAGIC, XFS_SUPER_MAGIC,   BTRFS_SUPER_MAGIC, TMPFS_MAGIC,
                                        OVERLAYFS_SUPER_MAGIC, F2FS_SUPER_MAGIC, 0x2fc12fc1 /* zfs */};
    return std::ranges::find(local, static_cast<long>(seen.f_type)) != local.end();
}

void stamp_into(std::string& out, const std::string& path) {
    struct stat seen {};
    out += path;
    if (::stat(path.c_str(), &seen) != 0) {
        out += " -\n";
        return;
    }
    for (const long long field : {static_cast<long long>(seen.st_dev), static_cast<long long>(seen.st_ino),
                                  static_cast<long long>(seen.st_mode), static_cast<long long>(seen.st_size),
                                  static_cast<long long>(seen.st_mtim.tv_sec), static_cast<long long>(seen.st_mtim.tv_nsec),
                                  static_cast<long long>(seen.st_ctim.tv_sec), static_cast<long long>(seen.st_ctim.tv_nsec)}) {
        out += ' ';
        out += std::to_string(field);
    }
    out += '\n';
}

// The files outside the repository a status reads: the user's and the system's configuration
// wherever libgit2 may find them, the exclude file beside each, and `core.excludesFile`.
std::string outside_stamps(git_repository* repository) {
    std::string out;
    for (const std::string& candidate : shared_configuration_candidates()) {
        stamp_into(out, candidate);
        stamp_into(out, std::filesystem::path(candidate).parent_path() / "ignore");
    }
    git_config* raw = nullptr;
    if (git_repository_config_snapshot(&raw, repository) < 0) {
        git_error_clear();
        return out + "no configuration\n";
    }
    const ConfigPtr config(raw);
    OwnedBuf excludes;
    if (git_config_get_path(excludes.out(), config.get(), "core.excludesfile") == 0) {
        stamp_into(out, std::string(excludes.view()));
    } else {
        git_error_clear();
    }
    return out;
}

std::string joined(const std::string& directory, std::string_view name) {
    std::string out = directory;
    if (!out.empty() && out.back() != '/') {
        out += '/';
    }
    out += name;
    return out;
}

// Sets the watches of one repository: `add` is called with each directory before it is read, so
// that anything made in it after it was read is seen.
class Walk {
public:
    Walk(git_repository* repository, int descriptor, std::vector<int>& watches, std::size_t most)
        : repository_(repository), descriptor_(descriptor), watches_(watches), most_(most) {}

    bool add(const std::string& directory) {
        if (watches_.size() >= most_) {
            return false;
        }
        const int watch = ::inotify_add_watch(descriptor_, directory.c_str(), watched_changes);
        if (watch < 0) {
            return false;
        }
        watches_.push_back(watch);
        return true;
    }

    // `directory` and, below it, every directory whose entries a status looks at, as `index` tracks.
    bool tree(git_index* index, const std::string& directory, const std::string& relative, dev_t device) {
        index_ = index;
        if (!add(directory)) {
            return false;
        }
        DIR* listing = ::opendir(directory.c_str());
        if (listing == nullptr) {
            return false;
        }
        std::vector<std::string> below;
        while (const dirent* entry = ::readdir(listing)) {
            const std::string_view name(entry->d_name);
            if (name == "." || name == ".." || (relative.empty() && name == ".git")) {
                continue;
            }
            if (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN) {
                continue;
            }
            below.emplace_back(name);
        }
        ::closedir(listing);
        for (const std::string& name : below) {
            const std::string path = joined(directory, name);
            struct stat seen {};
            if (::lstat(path.c_str(), &seen) != 0) {
                continue;  // gone meanwhile: the watch of `directory` saw it go
            }
            if (!S_ISDIR(seen.st_mode)) {
                continue;
            }
            const std::string child = relative + name + "/";
            if (seen.st_dev != device && !watchable(path.c_str())) {
                return false;
            }
            const bool tracked_below = tracks_below(child);
            struct stat dot_git {};
            if (!tracked_below && ::lstat(joined(path, ".git").c_str(), &dot_git) == 0) {
                // A repository of its own: a status sees only that it is there.
                if (!add(path)) {
                    return false;
                }
                continue;
            }
            int ignored = 0;
            if (!tracked_below && git_ignore_path_is_ignored(&ignored, repository_, child.c_str()) < 0) {
                git_error_clear();
                return false;
            }
            if (ignored == 1) {
                continue;  // nothing in it is listed, and its parent's watch sees it go or come
            }
            if (!tree(index, path, child, seen.st_dev)) {
                return false;
            }
        }
        return true;
    }

private:
    bool tracks_below(const std::string& prefix) const {
        std::size_t at = 0;
        if (git_index_find_prefix(&at, index_, prefix.c_str()) == 0) {
            return true;
        }
        git_error_clear();
        return false;
    }

    git_repository* repository_;
    git_index* index_ = nullptr;
    int descriptor_;
    std::vector<int>& watches_;
    std::size_t most_;
};

}  // namespace

StatusReadings::StatusReadings() : descriptor_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

StatusReadings::~StatusReadings() {
    if (descriptor_ >= 0) {
        ::close(descriptor_);
    }
}

StatusReadings::Counts StatusReadings::counts() const {
    const std::lock_guard lock(mutex_);
    return counts_;
}

void StatusReadings::drop_locked(const Key& key) {
    const auto found = kept_.find(key);
    if (found == kept_.end()) {
        return;
    }
    for (const int watch : found->second.watches) {
        const auto keys = watched_.find(watch);
        if (keys == watched_.end()) {
            continue;
        }
        std::erase(keys->second, key);
        if (keys->second.empty()) {
            watched_.erase(keys);
            ::inotify_rm_watch(descriptor_, watch);
        }
    }
    kept_.erase(found);
}

void StatusReadings::drain_locked() {
    alignas(inotify_event) std::array<char, 16384> buffer{};
    for (;;) {
        const ssize_t got = ::read(descriptor_, buffer.data(), buffer.size());
        if (got <= 0) {
            if (got < 0 && errno == EINTR) {
                continue;
            }
            return;  // nothing more (EAGAIN)
        }
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            if ((event->mask & IN_Q_OVERFLOW) != 0) {
                while (!kept_.empty()) {
                    drop_locked(kept_.begin()->first);
                }
                continue;
            }
            const auto keys = watched_.find(event->wd);
            if (keys == watched_.end()) {
                continue;  // a watch dropped before
            }
            const std::vector<Key> dropped = keys->second;
            for (const Key& key : dropped) {
                drop_locked(key);
            }
        }
    }
}

bool StatusReadings::watch_locked(git_repository* repository, const Key& key, Kept& kept) {
    const char* workdir = git_repository_workdir(repository);
    struct stat top {};
    if (workdir == nullptr || !watchable(workdir) || ::stat(workdir, &top) != 0) {
        return false;
    }
    kept.outside = outside_stamps(repository);
    const std::size_t left = most_watches_in_all - std::min(most_watches_in_all, watched_.size());
    Walk walk(repository, descriptor_, kept.watches, std::min(most_watches, left));
    // Every watch set is the reading's, to be dropped with it, whether or not the walk completes.
    const auto watched = [&](bool complete) {
        for (const int watch : kept.watches) {
            std::vector<Key>& keys = watched_[watch];
            if (std::ranges::find(keys, key) == keys.end()) {
                keys.push_back(key);
            }
        }
        return complete;
    };
    // The Git directory first, so that an index written after the one read below is seen.
    const std::string git_dir = git_repository_path(repository);
    const std::string common_dir = git_repository_commondir(repository);
    bool complete = walk.add(git_dir) && walk.add(common_dir) && walk.add(joined(common_dir, "info"));
    // The references, however deep their names go.
    std::vector<std::string> refs{joined(common_dir, "refs")};
    while (complete && !refs.empty()) {
        const std::string directory = std::move(refs.back());
        refs.pop_back();
        complete = walk.add(directory);
        DIR* listing = complete ? ::opendir(directory.c_str()) : nullptr;
        complete = complete && listing != nullptr;
        while (complete) {
            const dirent* entry = ::readdir(listing);
            if (entry == nullptr) {
                break;
            }
            const std::string_view name(entry->d_name);
            struct stat seen {};
            const std::string path = joined(directory, name);
            if (name != "." && name != ".." && ::lstat(path.c_str(), &seen) == 0 && S_ISDIR(seen.st_mode)) {
                refs.push_back(path);
            }
        }
        if (listing != nullptr) {
            ::closedir(listing);
        }
    }
    if (!complete) {
        return watched(false);
    }
    git_index* index = nullptr;  // the repository's own, which the reading then takes as read
    if (git_repository_index(&index, repository) < 0) {
        git_error_clear();
        return watched(false);
    }
    const IndexPtr held(index);
    const std::size_t entries = git_index_entrycount(index);
    for (std::size_t i = 0; i < entries; ++i) {
        const git_index_entry* entry = git_index_get_byindex(index, i);
        if (entry != nullptr && (entry->mode & 0170000) == 0160000) {
            return watched(false);  // a submodule: its own checkout counts
        }
    }
    return watched(walk.tree(index, workdir, "", top.st_dev));
}

model::Result<GitStatus> StatusReadings::read(git_repository* repository, bool include_ignored,
                                              const std::function<model::Result<GitStatus>()>& fresh) {
    const char* workdir = git_repository_workdir(repository);
    if (descriptor_ < 0 || workdir == nullptr) {
        return fresh();
    }
    const Key key{workdir, include_ignored};
    std::optional<std::uint64_t> generation;
    {
        const std::lock_guard lock(mutex_);
        drain_locked();
        if (const auto found = kept_.find(key); found != kept_.end()) {
            if (found->second.status && found->second.outside == outside_stamps(repository)) {
                ++counts_.kept;
                return *found->second.status;
            }
            drop_locked(key);
        }
        Kept kept;
        kept.generation = ++generation_;
        const bool watched = watch_locked(repository, key, kept);
        const std::uint64_t made = kept.generation;
        kept_.insert_or_assign(key, std::move(kept));
        if (watched) {
            generation = made;
        } else {
            drop_locked(key);
        }
        ++counts_.fresh;
    }
    model::Result<GitStatus> status = fresh();
    const std::lock_guard lock(mutex_);
    // What changed while it was read drops it here, before it is kept.
    drain_locked();
    if (const auto found = kept_.find(key); found != kept_.end() && generation &&
                                            found->second.generation == *generation) {
        if (status) {
            found->second.status = *status;
        } else {
            drop_locked(key);
        }
    }
    return status;
}

}  // namespace qvt::git::merge
