// Status readings given again while every file and directory they rest on stands as it stood.

#include "git/status_readings.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <string_view>

#include "filesystem/filesystem.hpp"
#include "git/libgit2.hpp"

namespace qvt::git {

namespace {

using Seen = StatusReadings::Seen;
using Ground = StatusReadings::Ground;

std::int64_t now_ns() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// The coarsest times a file system keeps (FAT's two seconds).
constexpr std::int64_t coarse_stamp_ns = 2'000'000'000;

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

// `path` as `lstat` sees it now; with its contents where it had not settled by `settled_before`
// (a time in nanoseconds), or, looked at again, where the earlier look took them. None when its
// contents are wanted and cannot be read: no look matches that.
std::optional<Seen> looked_at(const std::string& path, std::optional<std::int64_t> settled_before,
                              bool with_contents = false) {
    Seen seen;
    struct stat found {};
    if (::lstat(path.c_str(), &found) != 0) {
        return seen;
    }
    seen.exists = true;
    seen.device = static_cast<std::uint64_t>(found.st_dev);
    seen.inode = static_cast<std::uint64_t>(found.st_ino);
    seen.mode = static_cast<std::uint32_t>(found.st_mode);
    seen.links = static_cast<std::uint64_t>(found.st_nlink);
    seen.size = static_cast<std::int64_t>(found.st_size);
    seen.modified_ns = ns_of(found.st_mtim);
    seen.changed_ns = ns_of(found.st_ctim);
    // Times in whole seconds may come from a file system that keeps no finer ones (some keep two
    // seconds): such a stamp settles only once those seconds are past.
    const bool whole_seconds = seen.modified_ns % 1'000'000'000 == 0 && seen.changed_ns % 1'000'000'000 == 0;
    const std::int64_t settled = settled_before ? *settled_before - (whole_seconds ? coarse_stamp_ns : 0) : 0;
    const bool unsettled = settled_before && (seen.modified_ns >= settled || seen.changed_ns >= settled);
    if (with_contents || unsettled) {
        seen.contents = contents_of(path, seen.mode);
        if (!seen.contents) {
            return std::nullopt;
        }
    }
    return seen;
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
    GroundWalk(git_repository* repository, git_index* index, Ground& ground, std::int64_t settled_before)
        : repository_(repository), index_(index), ground_(ground), settled_before_(settled_before) {}

    // False where what `path` holds cannot be told.
    bool add(std::string path) {
        std::optional<Seen> seen = looked_at(path, settled_before_);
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
    std::int64_t settled_before_;
};

// What a reading of `repository` taken now rests on; none for one that may not be kept.
std::optional<Ground> ground_of(git_repository* repository, const RepositoryStamps& opening) {
    const char* workdir = git_repository_workdir(repository);
    if (workdir == nullptr) {
        return std::nullopt;
    }
    const std::int64_t settled_before = now_ns() - filesystem::stamp_settling_ns;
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
    GroundWalk walk(repository, index, ground, settled_before);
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
    const std::size_t entries = git_index_entrycount(index);
    const char* last = nullptr;
    for (std::size_t i = 0; i < entries; ++i) {
        const git_index_entry* entry = git_index_get_byindex(index, i);
        if (entry == nullptr) {
            continue;
        }
        if (entry->mode == GIT_FILEMODE_COMMIT) {
            return std::nullopt;  // a submodule: its own checkout counts
        }
        if (last != nullptr && std::string_view(last) == entry->path) {
            continue;  // another stage of the same conflicted path
        }
        last = entry->path;
        if (!walk.add(joined(workdir, entry->path))) {
            return std::nullopt;
        }
        if (ground.seen.back().exists && ground.seen.back().links > 1 && !S_ISDIR(ground.seen.back().mode)) {
            return std::nullopt;  // written through another name, perhaps from outside the work tree
        }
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
    return true;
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
