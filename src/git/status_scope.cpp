// libgit2's status asked of the paths of a work tree that may differ from its index and HEAD.

#include "git/status_scope.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "git/repository_support.hpp"
#include "runtime/par_map.hpp"

namespace qvt::git {

namespace {

// The stat calls on several threads: at most this many, each given at least this many files
// (directories) and taking this many at a time.
constexpr std::size_t most_threads = 8;
constexpr std::size_t files_per_thread = 1000;
constexpr std::size_t file_batch = 256;
constexpr std::size_t directories_per_thread = 16;
constexpr std::size_t directory_batch = 4;

// The mode an index entry records for what `lstat` found.
std::uint32_t recorded_mode(mode_t mode) {
    if (S_ISREG(mode)) {
        return (mode & S_IXUSR) != 0 ? 0100755U : 0100644U;
    }
    if (S_ISLNK(mode)) {
        return 0120000U;
    }
    return static_cast<std::uint32_t>(mode);
}

// Whether libgit2 finds `entry`'s file unchanged from its stat data alone: no flag on the entry
// (a stage, assume-valid, skip-worktree, intent-to-add), not a submodule, and every stat field
// libgit2 or Git compares as recorded, the file older than the index file (else it is racy and
// read again). Anything else is left to libgit2.
bool as_recorded(const git_index_entry& entry, const std::string& path, const timespec& index_modified) {
    if ((entry.flags & ~GIT_INDEX_ENTRY_NAMEMASK) != 0 || entry.flags_extended != 0 ||
        entry.mode == GIT_FILEMODE_COMMIT) {
        return false;
    }
    struct stat found {};
    if (::lstat(path.c_str(), &found) != 0) {
        return false;
    }
    return recorded_mode(found.st_mode) == entry.mode && static_cast<std::uint32_t>(found.st_size) == entry.file_size &&
           entry.mtime.seconds == static_cast<std::int32_t>(found.st_mtim.tv_sec) &&
           entry.mtime.nanoseconds == static_cast<std::uint32_t>(found.st_mtim.tv_nsec) &&
           entry.ctime.seconds == static_cast<std::int32_t>(found.st_ctim.tv_sec) &&
           entry.ctime.nanoseconds == static_cast<std::uint32_t>(found.st_ctim.tv_nsec) &&
           entry.ino == static_cast<std::uint32_t>(found.st_ino) && entry.dev == static_cast<std::uint32_t>(found.st_dev) &&
           entry.uid == found.st_uid && entry.gid == found.st_gid &&
           static_cast<std::int64_t>(entry.mtime.seconds) < static_cast<std::int64_t>(index_modified.tv_sec);
}

// Whether libgit2 reads `path`, given in an exact list of paths, as exactly that path (and what
// lies below it): no pattern character, escape, negation, comment or space it would trim.
bool read_as_itself(std::string_view path) {
    if (path.empty() || path.front() == '!' || path.front() == '#') {
        return false;
    }
    return std::none_of(path.begin(), path.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte <= ' ' || byte == 0x7f || c == '*' || c == '?' || c == '[' || c == ']' || c == '\\';
    });
}

std::string relative(std::string_view directory, std::string_view name) {
    std::string out(directory);
    if (!out.empty()) {
        out += '/';
    }
    out += name;
    return out;
}

// The names in the tracked `directory` that the index neither tracks as a file nor holds files
// under as a directory that is there: untracked or ignored files and directories, and what
// replaced a tracked directory. The directory itself when it cannot be listed for another reason
// than not being there as a directory (which the tracked files' own look finds).
std::vector<std::string> untracked_in(const std::string& workdir, std::string_view directory,
                                      const std::unordered_set<std::string_view>& files,
                                      const std::unordered_set<std::string_view>& directories) {
    std::vector<std::string> found;
    const std::string full = workdir + std::string(directory);
    const int descriptor = ::open(full.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0) {
        if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP) {
            found.emplace_back(directory.empty() ? std::string(".") : std::string(directory));
        }
        return found;
    }
    DIR* listing = ::fdopendir(descriptor);
    if (listing == nullptr) {
        ::close(descriptor);
        found.emplace_back(directory.empty() ? std::string(".") : std::string(directory));
        return found;
    }
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name(entry->d_name);
        if (name == "." || name == "..") {
            continue;
        }
        std::string path = relative(directory, name);
        if (files.contains(path)) {
            continue;
        }
        if (directories.contains(path)) {
            unsigned char type = entry->d_type;
            if (type == DT_UNKNOWN) {
                struct stat seen {};
                type = ::fstatat(::dirfd(listing), entry->d_name, &seen, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(seen.st_mode)
                           ? DT_DIR
                           : DT_REG;
            }
            if (type == DT_DIR) {
                continue;  // listed on its own
            }
        }
        found.push_back(std::move(path));
    }
    ::closedir(listing);
    return found;
}

}  // namespace

Result<std::optional<std::vector<std::string>>> status_scope(git_repository* repository,
                                                              const git_status_options& options) {
    using Scope = std::optional<std::vector<std::string>>;
    const char* workdir_path = git_repository_workdir(repository);
    if (workdir_path == nullptr || options.pathspec.count != 0 || options.show == GIT_STATUS_SHOW_INDEX_ONLY ||
        (options.flags & (GIT_STATUS_OPT_INCLUDE_UNMODIFIED | GIT_STATUS_OPT_DISABLE_PATHSPEC_MATCH)) != 0) {
        return Scope{};
    }
    const std::string workdir(workdir_path);
    auto index = QVT_TRY(repository_index_of(repository));
    if ((options.flags & GIT_STATUS_OPT_NO_REFRESH) == 0 && git_index_read(index.get(), 0) < 0) {
        return std::unexpected(git_error());
    }
    if ((git_index_caps(index.get()) & GIT_INDEX_CAPABILITY_IGNORE_CASE) != 0 || git_index_path(index.get()) == nullptr) {
        return Scope{};
    }
    struct stat index_file {};
    if (::stat(git_index_path(index.get()), &index_file) != 0) {
        return Scope{};
    }

    // HEAD's tree (or the baseline asked for) against the index: every path they hold differently.
    std::vector<std::string> scope{".git"};  // never in a status: the list is never empty
    TreePtr head_tree;
    git_tree* baseline = options.baseline;
    if (baseline == nullptr) {
        git_object* peeled = nullptr;
        if (git_revparse_single(&peeled, repository, "HEAD^{tree}") < 0) {
            git_error_clear();
            return Scope{};  // no commit yet: every entry is new, and the whole walk says so
        }
        head_tree.reset(reinterpret_cast<git_tree*>(peeled));
        baseline = head_tree.get();
    }
    git_diff_options diff_options = GIT_DIFF_OPTIONS_INIT;
    git_diff* raw_diff = nullptr;
    if (git_diff_tree_to_index(&raw_diff, repository, baseline, index.get(), &diff_options) < 0) {
        return std::unexpected(git_error());
    }
    const DiffPtr staged(raw_diff);
    for (std::size_t i = 0; i < git_diff_num_deltas(staged.get()); ++i) {
        const git_diff_delta* delta = git_diff_get_delta(staged.get(), i);
        scope.emplace_back(delta->old_file.path);
        if (std::string_view(delta->new_file.path) != delta->old_file.path) {
            scope.emplace_back(delta->new_file.path);
        }
    }

    // The tracked files, looked at on several threads.
    const std::size_t count = git_index_entrycount(index.get());
    std::vector<const git_index_entry*> entries(count);
    std::unordered_set<std::string_view> files;
    std::unordered_set<std::string_view> directories{std::string_view()};
    // Each tracked directory's first tracked file in the index's order.
    std::unordered_map<std::string_view, std::string_view> first_under;
    files.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        entries[i] = git_index_get_byindex(index.get(), i);
        if (entries[i] == nullptr) {
            return Scope{};
        }
        const std::string_view path(entries[i]->path);
        files.insert(path);
        for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
            if (directories.insert(path.substr(0, slash)).second) {
                first_under.emplace(path.substr(0, slash), path);
            }
        }
    }
    std::vector<char> differs(count, 0);
    runtime::for_each_index(count, most_threads, files_per_thread, file_batch, [&](std::size_t i) {
        differs[i] = as_recorded(*entries[i], workdir + entries[i]->path, index_file.st_mtim) ? 0 : 1;
    });
    for (std::size_t i = 0; i < count; ++i) {
        if (differs[i] != 0) {
            scope.emplace_back(entries[i]->path);
        }
    }

    // What the tracked directories hold beyond the index: listed even where the status leaves
    // untracked files out, for a tracked directory replaced by a link or a file is found there.
    const std::vector<std::string_view> listed(directories.begin(), directories.end());
    std::vector<std::vector<std::string>> found(listed.size());
    runtime::for_each_index(listed.size(), most_threads, directories_per_thread, directory_batch, [&](std::size_t i) {
        found[i] = untracked_in(workdir, listed[i], files, directories);
    });
    for (std::size_t i = 0; i < listed.size(); ++i) {
        for (std::string& name : found[i]) {
            if (name == ".") {
                return Scope{};  // the work tree itself cannot be listed: libgit2 says why
            }
            scope.push_back(std::move(name));
        }
        // Where untracked directories are not walked into, libgit2 takes a directory none of whose
        // tracked files it is asked of for an untracked one: one of them tells it apart.
        if (!found[i].empty() && !listed[i].empty()) {
            scope.emplace_back(first_under.at(listed[i]));
        }
    }

    std::ranges::sort(scope);
    scope.erase(std::unique(scope.begin(), scope.end()), scope.end());
    if (!std::ranges::all_of(scope, read_as_itself)) {
        return Scope{};
    }
    return Scope{std::move(scope)};
}

Result<StatusListPtr> scoped_status_list(git_repository* repository, const git_status_options& options) {
    const std::optional<std::vector<std::string>> scope = QVT_TRY(status_scope(repository, options));
    git_status_options asked = options;
    std::vector<char*> paths;
    if (scope) {
        paths.reserve(scope->size());
        for (const std::string& path : *scope) {
            paths.push_back(const_cast<char*>(path.c_str()));
        }
        asked.pathspec = git_strarray{paths.data(), paths.size()};
        asked.flags |= GIT_STATUS_OPT_DISABLE_PATHSPEC_MATCH;
    }
    git_status_list* raw = nullptr;
    if (git_status_list_new(&raw, repository, &asked) < 0) {
        return std::unexpected(git_error());
    }
    return StatusListPtr(raw);
}

}  // namespace qvt::git
