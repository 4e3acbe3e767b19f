// Status readings given again while every file and directory they rest on stands as it stood.

#include "git/status_readings.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <climits>
#include <filesystem>
#include <string_view>
#include <unordered_map>

#include "filesystem/filesystem.hpp"
#include "filesystem/unique_fd.hpp"
#include "git/libgit2.hpp"
#include "runtime/par_map.hpp"

namespace qvt::git {

namespace {

using Seen = StatusReadings::Seen;
using Ground = StatusReadings::Ground;

// The stat calls of a pass over a large work tree, on several threads: at most this many, each
// given at least this many paths, taken this many at a time.
constexpr std::size_t most_threads = 8;
constexpr std::size_t paths_per_thread = 1000;
constexpr std::size_t batch = 256;

std::int64_t ns_of(const timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

std::string joined(std::string_view directory, std::string_view name) {
    std::string out(directory);
    if (!out.empty() && out.back() != '/') {
        out += '/';
    }
    out += name;
    return out;
}

// The names a directory holds, sorted; none when it cannot be listed.
std::optional<std::string> names_in(const std::string& directory) {
    DIR* listing = ::opendir(directory.c_str());
    if (listing == nullptr) {
        return std::nullopt;
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(listing)) {
        names.emplace_back(entry->d_name);
    }
    ::closedir(listing);
    std::ranges::sort(names);
    std::string out;
    for (const std::string& name : names) {
        out += name;
        out += '\0';
    }
    return out;
}

// What a file, link or directory holds, as far as a status can tell it apart: a file's bytes by
// their blob id, a link's target, a directory's names. None when it cannot be read.
std::optional<std::string> contents_of(const std::string& path, std::uint32_t mode) {
    if (S_ISREG(mode)) {
        git_oid id{};
        if (git_odb_hashfile(&id, path.c_str(), GIT_OBJECT_BLOB) < 0) {
            git_error_clear();
            return std::nullopt;
        }
        return std::string(reinterpret_cast<const char*>(id.id), GIT_OID_RAWSZ);
    }
    if (S_ISLNK(mode)) {
        std::string target(PATH_MAX, '\0');
        const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
        if (length < 0) {
            return std::nullopt;
        }
        target.resize(static_cast<std::size_t>(length));
        return target;
    }
    if (S_ISDIR(mode)) {
        return names_in(path);
    }
    return std::string();
}

// What is at `name` in the directory open as `directory` (`AT_FDCWD` for a whole path), as
// `lstat` sees it now; with its contents (read at `path`, its whole path) where it had not settled
// before `began` (the stamp clock's time the reading began), or, looked at again, where the earlier
// look took them. None when its contents are wanted and cannot be read: no look matches that.
std::optional<Seen> looked_at(int directory, const char* name, const std::string& path,
                              std::optional<std::int64_t> began, bool with_contents = false) {
    Seen seen;
    struct stat found {};
    if (::fstatat(directory, name, &found, AT_SYMLINK_NOFOLLOW) != 0) {
        return seen;
    }
    seen.exists = true;
    seen.stamp = filesystem::FileStamp{static_cast<std::uint64_t>(found.st_dev), static_cast<std::uint64_t>(found.st_ino),
                                       static_cast<std::uint32_t>(found.st_mode), static_cast<std::uint64_t>(found.st_size),
                                       ns_of(found.st_mtim), ns_of(found.st_ctim)};
    seen.links = static_cast<std::uint64_t>(found.st_nlink);
    const bool unsettled = began && !filesystem::stamp_settled_before(seen.stamp, *began);
    if (with_contents || unsettled) {
        seen.contents = contents_of(path, seen.stamp.mode);
        if (!seen.contents) {
            return std::nullopt;
        }
    }
    return seen;
}

std::optional<Seen> looked_at(const std::string& path, std::optional<std::int64_t> began,
                              bool with_contents = false) {
    return looked_at(AT_FDCWD, path.c_str(), path, began, with_contents);
}

// The directories of the tracked files held open, each checked to be the one looked at by its
// path, so that each file is looked up by its name alone.
class OpenDirectories {
public:
    // Opens `path`, looked at as `seen`: false when it is no longer that directory. A directory
    // that is not there is held as none, each file in it then found not there either.
    bool open(const std::string& path, const Seen& seen) {
        if (!seen.exists) {
            descriptors_.emplace_back();
            return true;
        }
        const int descriptor = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        descriptors_.emplace_back(descriptor);
        struct stat found {};
        return descriptor >= 0 && ::fstat(descriptor, &found) == 0 &&
               static_cast<std::uint64_t>(found.st_dev) == seen.stamp.device &&
               static_cast<std::uint64_t>(found.st_ino) == seen.stamp.inode;
    }

    [[nodiscard]] int at(std::size_t directory) const { return descriptors_[directory].get(); }

private:
    std::vector<filesystem::UniqueFd> descriptors_;
};

// A tracked file as looked at by its name in its open directory (none there when the directory is not).
std::optional<Seen> tracked_at(const OpenDirectories& open, const std::vector<std::string>& paths,
                               const StatusReadings::Tracked& file, std::optional<std::int64_t> began,
                               bool with_contents) {
    const int directory = open.at(file.open_directory);
    if (directory < 0) {
        return Seen{};
    }
    return looked_at(directory, file.name.c_str(), joined(paths[file.directory], file.name), began,
                     with_contents);
}

// The files outside the work tree a status reads besides the configuration: the exclude and
// attribute files of the repository, beside each configuration file libgit2 may read, and those
// the configuration names.
std::vector<std::string> rule_files(git_repository* repository, const RepositoryStamps& opening) {
    const std::string common_dir = git_repository_commondir(repository);
    std::vector<std::string> files{joined(common_dir, "info/exclude"), joined(common_dir, "info/attributes")};
    for (const RepositoryStamps::Entry& entry : opening.entries) {
        if (entry.kind != RepositoryStamps::Kind::Whole) {
            continue;
        }
        const std::string directory = std::filesystem::path(entry.path).parent_path().string();
        for (const char* name : {"ignore", "attributes"}) {
            std::string file = joined(directory, name);
            if (std::ranges::find(files, file) == files.end()) {
                files.push_back(std::move(file));
            }
        }
    }
    git_config* raw = nullptr;
    if (git_repository_config_snapshot(&raw, repository) < 0) {
        git_error_clear();
        return files;
    }
    const ConfigPtr config(raw);
    for (const char* name : {"core.excludesfile", "core.attributesfile"}) {
        OwnedBuf path;
        if (git_config_get_path(path.out(), config.get(), name) == 0) {
            files.emplace_back(path.view());
        } else {
            git_error_clear();
        }
    }
    return files;
}

class GroundWalk {
public:
    GroundWalk(git_repository* repository, git_index* index, Ground& ground, std::int64_t began)
        : repository_(repository), index_(index), ground_(ground), began_(began) {}

    // False where what `path` holds cannot be told.
    bool add(std::string path) {
        std::optional<Seen> seen = looked_at(path, began_);
        if (!seen) {
            return false;
        }
        ground_.seen.push_back(std::move(*seen));
        ground_.paths.push_back(std::move(path));
        return true;
    }

    // `directory` and, below it, every directory whose entries a status looks at, as the index
    // tracks them; false where one cannot be listed.
    bool tree(const std::string& directory, const std::string& relative) {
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
            if (entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN) {
                below.emplace_back(name);
            }
        }
        ::closedir(listing);
        for (const std::string& name : below) {
            const std::string path = joined(directory, name);
            struct stat seen {};
            if (::lstat(path.c_str(), &seen) != 0 || !S_ISDIR(seen.st_mode)) {
                continue;  // gone meanwhile, or not a directory: its parent's stamp moved or holds it
            }
            const std::string child = relative + name + "/";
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
                continue;  // nothing in it is listed, and its parent's stamp moves as it goes or comes
            }
            if (!tree(path, child)) {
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
    git_index* index_;
    Ground& ground_;
    std::int64_t began_;
};

// What a reading of `repository` taken now rests on; none for one that may not be kept.
std::optional<Ground> ground_of(git_repository* repository, const RepositoryStamps& opening) {
    const char* workdir = git_repository_workdir(repository);
    if (workdir == nullptr) {
        return std::nullopt;
    }
    const std::int64_t began = stamp_clock_now_ns();
    Ground ground;
    ground.opening = opening;
    git_oid head{};
    if (git_reference_name_to_id(&head, repository, "HEAD") < 0) {
        git_error_clear();
        return std::nullopt;
    }
    ground.head.assign(reinterpret_cast<const char*>(head.id), GIT_OID_RAWSZ);
    git_index* index = nullptr;  // the repository's own, which the reading then takes as read
    if (git_repository_index(&index, repository) < 0) {
        git_error_clear();
        return std::nullopt;
    }
    const IndexPtr held(index);
    GroundWalk walk(repository, index, ground, began);
    // The index file before its entries are read, so that an index written after them is seen.
    if (!walk.add(joined(git_repository_path(repository), "index")) || git_index_read(index, 0) < 0) {
        git_error_clear();
        return std::nullopt;
    }
    for (std::string& file : rule_files(repository, opening)) {
        if (!walk.add(std::move(file))) {
            return std::nullopt;
        }
    }
    if (!walk.tree(workdir, "")) {
        return std::nullopt;
    }
    // Each tracked file by its directory, which the walk looked at unless it is not there.
    std::unordered_map<std::string, std::size_t> directory_at;
    for (std::size_t i = 0; i < ground.paths.size(); ++i) {
        if (S_ISDIR(ground.seen[i].stamp.mode)) {
            directory_at.emplace(ground.paths[i], i);
        }
    }
    std::unordered_map<std::size_t, std::size_t> opened_at;
    const std::size_t entries = git_index_entrycount(index);
    ground.tracked.reserve(entries);
    for (std::size_t i = 0; i < entries; ++i) {
        const git_index_entry* entry = git_index_get_byindex(index, i);
        if (entry == nullptr) {
            continue;
        }
        if (entry->mode == GIT_FILEMODE_COMMIT) {
            return std::nullopt;  // a submodule: its own checkout counts
        }
        const std::string_view relative(entry->path);
        const std::size_t slash = relative.rfind('/');
        const std::string directory =
            slash == std::string_view::npos ? std::string(workdir) : joined(workdir, relative.substr(0, slash));
        const std::string_view name = slash == std::string_view::npos ? relative : relative.substr(slash + 1);
        auto found = directory_at.find(directory);
        if (found == directory_at.end()) {
            if (!walk.add(directory)) {
                return std::nullopt;
            }
            found = directory_at.emplace(directory, ground.paths.size() - 1).first;
        }
        const auto opened = opened_at.emplace(found->second, ground.directories.size());
        if (opened.second) {
            ground.directories.push_back(found->second);
        }
        if (!ground.tracked.empty() && ground.tracked.back().directory == found->second &&
            ground.tracked.back().name == name) {
            continue;  // another stage of the same conflicted path
        }
        ground.tracked.push_back({found->second, opened.first->second, std::string(name), {}});
    }
    OpenDirectories open;
    for (const std::size_t directory : ground.directories) {
        if (!open.open(ground.paths[directory], ground.seen[directory])) {
            return std::nullopt;
        }
    }
    std::atomic<bool> unknown{false};
    runtime::for_each_index(ground.tracked.size(), most_threads, paths_per_thread, batch, [&](std::size_t i) {
        StatusReadings::Tracked& file = ground.tracked[i];
        std::optional<Seen> seen = tracked_at(open, ground.paths, file, began, false);
        // A file written through another name, perhaps from outside the work tree, is not known.
        if (!seen || (seen->exists && seen->links > 1 && !S_ISDIR(seen->stamp.mode))) {
            unknown.store(true, std::memory_order_relaxed);
            return;
        }
        file.seen = std::move(*seen);
    });
    if (unknown.load()) {
        return std::nullopt;
    }
    return ground;
}

// Whether `ground` still holds: the same opening, HEAD and every path as it was seen.
bool still_holds(git_repository* repository, const RepositoryStamps& opening, const Ground& ground) {
    if (!(opening == ground.opening)) {
        return false;
    }
    git_oid head{};
    if (git_reference_name_to_id(&head, repository, "HEAD") < 0) {
        git_error_clear();
        return false;
    }
    if (std::string_view(reinterpret_cast<const char*>(head.id), GIT_OID_RAWSZ) != ground.head) {
        return false;
    }
    for (std::size_t i = 0; i < ground.paths.size(); ++i) {
        const Seen& was = ground.seen[i];
        const std::optional<Seen> now = looked_at(ground.paths[i], std::nullopt, was.contents.has_value());
        if (!now || !(*now == was)) {
            return false;
        }
    }
    OpenDirectories open;
    for (const std::size_t directory : ground.directories) {
        if (!open.open(ground.paths[directory], ground.seen[directory])) {
            return false;
        }
    }
    std::atomic<bool> changed{false};
    runtime::for_each_index(ground.tracked.size(), most_threads, paths_per_thread, batch, [&](std::size_t i) {
        if (changed.load(std::memory_order_relaxed)) {
            return;
        }
        const StatusReadings::Tracked& file = ground.tracked[i];
        const std::optional<Seen> now = tracked_at(open, ground.paths, file, std::nullopt, file.seen.contents.has_value());
        if (!now || !(*now == file.seen)) {
            changed.store(true, std::memory_order_relaxed);
        }
    });
    return !changed.load();
}

}  // namespace

model::Result<GitStatus> StatusReadings::read(git_repository* repository, const RepositoryStamps* opening,
                                              bool include_ignored,
                                              const std::function<model::Result<GitStatus>()>& fresh) {
    const char* workdir = git_repository_workdir(repository);
    if (opening == nullptr || workdir == nullptr) {
        const std::lock_guard lock(mutex_);
        ++counts_.fresh;
    }
    if (opening == nullptr || workdir == nullptr) {
        return fresh();
    }
    const Key key{workdir, include_ignored};
    {
        std::unique_lock lock(mutex_);
        const auto found = kept_.find(key);
        if (found != kept_.end()) {
            // Looked at without the lock: the readings of other repositories go on meanwhile.
            const std::shared_ptr<const Kept> kept = found->second;
            lock.unlock();
            const bool holds = still_holds(repository, *opening, kept->ground);
            lock.lock();
            if (holds) {
                ++counts_.kept;
                return kept->status;
            }
        }
        ++counts_.fresh;
        // A repository read once in a request is often read only once (a status of the
        // workspace): what a reading rests on is looked at from its second reading on.
        if (read_once_.insert(key).second) {
            lock.unlock();
            return fresh();
        }
    }
    std::optional<Ground> ground = ground_of(repository, *opening);
    model::Result<GitStatus> status = fresh();
    const std::lock_guard lock(mutex_);
    if (status && ground) {
        kept_.insert_or_assign(key, std::make_shared<const Kept>(Kept{std::move(*ground), *status}));
    } else {
        kept_.erase(key);
    }
    return status;
}

StatusReadings::Counts StatusReadings::counts() const {
    const std::lock_guard lock(mutex_);
    return counts_;
}

}  // namespace qvt::git
