// Reads the work tree with lstat, as libgit2 itself does in the write it guards, component by
// component: nothing here follows a link.

#include "git/worktree_guard.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "base/strings.hpp"
#include "git/repository_support.hpp"
#include "runtime/par_map.hpp"

namespace qvt::git {
namespace {

enum class Found : std::uint8_t { Nothing, Directory, Link, File };

class Lstat {
public:
    explicit Lstat(std::string workdir) : workdir_(std::move(workdir)) {}

    model::Result<Found> at(const std::string& relative) {
        return QVT_TRY(seen(relative)).found;
    }
    // The file type bits of what is there (0 for nothing).
    model::Result<unsigned> type_at(const std::string& relative) {
        return QVT_TRY(seen(relative)).type;
    }

    // Reads what is at each of `paths` (sorted, none read yet) now, on several threads where there
    // are many: the pass over a large work tree is its stat calls, which the kernel answers side
    // by side, as git's preloaded index reads them.
    void read_ahead(const std::vector<const std::string*>& paths) {
        if (std::min({runtime::hardware_threads(), max_threads, paths.size() / paths_per_thread}) < 2) {
            return;  // read one by one as they are asked for
        }
        std::vector<Read> reads(paths.size());
        runtime::for_each_index(paths.size(), max_threads, paths_per_thread, batch,
                                [&](std::size_t i) { reads[i] = read(*paths[i]); });
        for (std::size_t i = 0; i < paths.size(); ++i) {
            if (reads[i].error == 0) {
                seen_.emplace_hint(seen_.end(), *paths[i], reads[i].seen);
            }
        }
    }

private:
    struct Seen {
        Found found;
        unsigned type;
    };
    struct Read {
        Seen seen{Found::Nothing, 0};
        int error = 0;
    };
    static constexpr std::size_t max_threads = 8;
    static constexpr std::size_t paths_per_thread = 1000;
    static constexpr std::size_t batch = 256;

    Read read(const std::string& relative) const {
        struct stat info{};
        Read result{Seen{Found::File, 0}, 0};
        if (::lstat((workdir_ + relative).c_str(), &info) != 0) {
            if (errno != ENOENT && errno != ENOTDIR) {
                result.error = errno;
            }
            result.seen.found = Found::Nothing;
            return result;
        }
        result.seen.type = info.st_mode & S_IFMT;
        if (S_ISLNK(info.st_mode)) {
            result.seen.found = Found::Link;
        } else if (S_ISDIR(info.st_mode)) {
            result.seen.found = Found::Directory;
        }
        return result;
    }

    model::Result<Seen> seen(const std::string& relative) {
        if (const auto known = seen_.find(relative); known != seen_.end()) return known->second;
        const Read result = read(relative);
        if (result.error != 0) return std::unexpected(io_error(result.error));
        seen_.emplace(relative, result.seen);
        return result.seen;
    }

    std::string workdir_;
    std::map<std::string, Seen> seen_;
};

bool is_link(std::uint32_t mode) { return mode == GIT_FILEMODE_LINK; }
bool is_file_or_link(std::uint32_t mode) {
    return mode == GIT_FILEMODE_BLOB || mode == GIT_FILEMODE_BLOB_EXECUTABLE || mode == GIT_FILEMODE_LINK;
}

struct Walk {
    std::map<std::string, std::uint32_t> target;
};

int collect(const char* root, const git_tree_entry* entry, void* payload) {
    if (git_tree_entry_type(entry) == GIT_OBJECT_TREE) return 0;
    auto& walk = *static_cast<Walk*>(payload);
    walk.target.emplace(std::string(root) + git_tree_entry_name(entry),
                        static_cast<std::uint32_t>(git_tree_entry_filemode(entry)));
    return 0;
}

}  // namespace

namespace {

// Whether the work tree shows links as links (`core.symlinks`, true where it is not set).
model::Result<bool> shows_links(git_repository* repository) {
    return config_flag(repository, "core.symlinks", true);
}

// What `worktree_obstacles` reads, of every index path or (`listed`, sorted) of those among the
// listed paths and the gitlinks only; with `written`, only where the write lands, in the work tree,
// the index and the target alike (what Git replaces itself, a directory the index tracks files
// beneath, is still looked up in the whole index).
model::Result<std::vector<WorktreeObstacle>> obstacles_of(git_repository* repository, const git_tree* target,
                                                          std::vector<IndexedFileType>* types,
                                                          const std::vector<std::string>* listed,
                                                          const std::set<std::string>* written) {
    const char* workdir = git_repository_workdir(repository);
    if (workdir == nullptr) return std::vector<WorktreeObstacle>{};
    const std::vector<std::string> written_sorted =
        written != nullptr ? std::vector<std::string>(written->begin(), written->end()) : std::vector<std::string>{};
    if (written != nullptr && listed == nullptr) listed = &written_sorted;
    auto index = QVT_TRY(repository_index_of(repository));
    // Index paths with their mode (stage 0 before a conflict's stages); without a list, also every
    // directory above one, else the index answers which directories it tracks files beneath.
    std::map<std::string, std::uint32_t> index_paths;
    std::set<std::string> index_directories;
    const std::size_t count = git_index_entrycount(index.get());
    for (std::size_t i = 0; i < count; ++i) {
        const git_index_entry* entry = git_index_get_byindex(index.get(), i);
        if (entry == nullptr) continue;
        const std::string_view path = entry->path;
        if (listed != nullptr) {
            if (entry->mode == GIT_FILEMODE_COMMIT || std::binary_search(listed->begin(), listed->end(), path)) {
                index_paths.emplace(path, entry->mode);
            }
            continue;
        }
        index_paths.emplace(path, entry->mode);
        for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
            index_directories.emplace(path.substr(0, slash));
        }
    }
    const auto tracked = [&](const std::string& path) {
        if (listed == nullptr || index_paths.contains(path)) return index_paths.contains(path);
        std::size_t position = 0;
        const bool found = git_index_find(&position, index.get(), path.c_str()) == 0;
        git_error_clear();
        return found;
    };
    const auto tracks_beneath = [&](const std::string& path) {
        if (listed == nullptr) return index_directories.contains(path);
        std::size_t position = 0;
        const bool found = git_index_find_prefix(&position, index.get(), (path + "/").c_str()) == 0;
        git_error_clear();
        return found;
    };
    Walk walk;
    if (target != nullptr && written != nullptr) {
        for (const std::string& path : *written) {
            git_tree_entry* raw = nullptr;
            const int code = git_tree_entry_bypath(&raw, target, path.c_str());
            if (code == GIT_ENOTFOUND) {
                git_error_clear();
                continue;
            }
            if (code < 0) return std::unexpected(git_error());
            const TreeEntryPtr entry(raw);
            if (git_tree_entry_type(entry.get()) != GIT_OBJECT_TREE) {
                walk.target.emplace(path, static_cast<std::uint32_t>(git_tree_entry_filemode(entry.get())));
            }
        }
    } else if (target != nullptr && git_tree_walk(target, GIT_TREEWALK_PRE, collect, &walk) < 0) {
        return std::unexpected(git_error());
    }

    const auto writes = [&](const std::string& path) { return written == nullptr || written->contains(path); };
    Lstat lstat{workdir};
    {
        // Every path the checks below end at, in the order of the reads' map.
        std::vector<const std::string*> leaves;
        leaves.reserve(written != nullptr ? written->size() : index_paths.size() + walk.target.size());
        for (const auto& [path, mode] : index_paths) {
            if (writes(path)) leaves.push_back(&path);
        }
        for (const auto& [path, mode] : walk.target) {
            if (!index_paths.contains(path) && writes(path)) leaves.push_back(&path);
        }
        std::sort(leaves.begin(), leaves.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
        lstat.read_ahead(leaves);
    }
    std::vector<WorktreeObstacle> found;
    std::set<std::string> named;
    const auto add = [&](const std::string& path, ObstacleKind kind) {
        if (named.insert(path).second) found.push_back(WorktreeObstacle{path, kind});
    };
    const auto check = [&](const std::string& path, std::uint32_t mode) -> model::Result<void> {
        for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
            const std::string above = path.substr(0, slash);
            // What the index tracks at a leading directory, Git replaces itself.
            if (tracked(above)) return {};
            const Found kind = QVT_TRY(lstat.at(above));
            if (kind == Found::Nothing) return {};
            if (kind == Found::Link) {
                add(above, ObstacleKind::LinkOnTheWay);
                return {};
            }
            if (kind == Found::File) {
                add(above, ObstacleKind::FileOnTheWay);
                return {};
            }
        }
        const Found kind = QVT_TRY(lstat.at(path));
        if (types != nullptr && mode != GIT_FILEMODE_COMMIT && kind == Found::File) {
            types->push_back(IndexedFileType{path, QVT_TRY(lstat.type_at(path))});
        }
        if (kind == Found::Link && !is_link(mode)) add(path, ObstacleKind::LinkAtFile);
        // A directory the index tracks files beneath is Git's to replace: the index holds a file at
        // its path too only as a side of a conflict (a file/directory conflict of a merge).
        if (kind == Found::Directory && is_file_or_link(mode) && !tracks_beneath(path)) {
            add(path, ObstacleKind::DirectoryAtFile);
        }
        return {};
    };
    for (const auto& [path, mode] : index_paths) {
        if (writes(path)) QVT_TRY(check(path, mode));
    }
    // The types are the index's paths' alone.
    types = nullptr;
    for (const auto& [path, mode] : walk.target) {
        if (!index_paths.contains(path) && writes(path)) QVT_TRY(check(path, mode));
    }
    return found;
}

}  // namespace

model::Result<std::vector<WorktreeObstacle>> worktree_obstacles(git_repository* repository, const git_tree* target) {
    return obstacles_of(repository, target, nullptr, nullptr, nullptr);
}

model::Result<std::vector<WorktreeObstacle>> worktree_obstacles_among(git_repository* repository,
                                                                   const std::vector<std::string>& listed,
                                                                   std::vector<IndexedFileType>* types) {
    if (!QVT_TRY(shows_links(repository))) return obstacles_of(repository, nullptr, types, nullptr, nullptr);
    std::vector<std::string> sorted = listed;
    std::sort(sorted.begin(), sorted.end());
    return obstacles_of(repository, nullptr, types, &sorted, nullptr);
}

model::Result<std::vector<WorktreeObstacle>> worktree_obstacles_on(git_repository* repository, const git_tree* target,
                                                                const std::set<std::string>& written) {
    return obstacles_of(repository, target, nullptr, nullptr, &written);
}

std::string obstacle_text(const WorktreeObstacle& obstacle) {
    const std::string quoted = "'" + base::shown_name(obstacle.path) + "'";
    switch (obstacle.kind) {
        case ObstacleKind::LinkAtFile: return quoted + " is a symbolic link where a file is tracked";
        case ObstacleKind::DirectoryAtFile: return quoted + " is a directory where a file is tracked";
        case ObstacleKind::LinkOnTheWay: return quoted + " is a symbolic link where a directory of tracked files is";
        case ObstacleKind::FileOnTheWay: return quoted + " is a file where a directory of tracked files is";
    }
    return quoted;
}

model::Result<void> require_no_obstacles(git_repository* repository, const git_tree* target, bool untracked_kept) {
    return refuse_obstacles(QVT_TRY(worktree_obstacles(repository, target)), untracked_kept);
}

model::Result<void> refuse_obstacles(const std::vector<WorktreeObstacle>& obstacles, bool untracked_kept) {
    for (const WorktreeObstacle& obstacle : obstacles) {
        if (untracked_kept &&
            (obstacle.kind == ObstacleKind::DirectoryAtFile || obstacle.kind == ObstacleKind::FileOnTheWay)) {
            continue;
        }
        return model::fail(model::ErrorCode::DirtyMember,
                           obstacle_text(obstacle) + ", and Git would write through it or remove it with what it "
                                                     "holds; nothing was written");
    }
    return {};
}

model::Result<void> require_no_obstacles_at(git_repository* repository, const git_object* commit_or_tree) {
    git_object* peeled = nullptr;
    if (git_object_peel(&peeled, commit_or_tree, GIT_OBJECT_TREE) < 0) {
        return std::unexpected(git_error());
    }
    const ObjectPtr tree(peeled);
    return require_no_obstacles(repository, reinterpret_cast<const git_tree*>(tree.get()));
}

model::Result<void> require_no_obstacles_on(git_repository* repository, const git_object* commit_or_tree,
                                            const std::vector<std::string>& written) {
    git_object* peeled = nullptr;
    if (git_object_peel(&peeled, commit_or_tree, GIT_OBJECT_TREE) < 0) {
        return std::unexpected(git_error());
    }
    const ObjectPtr tree(peeled);
    const std::set<std::string> paths(written.begin(), written.end());
    return refuse_obstacles(
        QVT_TRY(worktree_obstacles_on(repository, reinterpret_cast<const git_tree*>(tree.get()), paths)), false);
}

unsigned no_follow_open_flags() { return O_CREAT | O_TRUNC | O_WRONLY | O_NOFOLLOW | O_CLOEXEC; }

}  // namespace qvt::git
