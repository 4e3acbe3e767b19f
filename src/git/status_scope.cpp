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
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "git/repository_support.hpp"
#include "runtime/par_map.hpp"

namespace qvt::git {

namespace {

// The tracked directories looked at on several threads: at most this many, each given at least
// this many directories and taking this many at a time.
constexpr std::size_t scope_threads = 8;
constexpr std::size_t directories_per_thread = 16;
constexpr std::size_t directory_batch = 4;
// The paths asked about in a small tree, at least; in a larger one, an eighth of its entries.
constexpr std::size_t most_scoped = 4096;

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

// Whether libgit2 leaves `entry` to its stat data: no flag on it (a stage, assume-valid,
// skip-worktree, intent-to-add) and not a submodule, whose own checkout it looks at.
bool plain_entry(const git_index_entry& entry) {
    return (entry.flags & ~GIT_INDEX_ENTRY_NAMEMASK) == 0 && entry.flags_extended == 0 &&
           entry.mode != GIT_FILEMODE_COMMIT;
}

// Whether libgit2 finds the plain `entry` unchanged from what `lstat` found: every stat field
// libgit2 or Git compares as recorded, and the file older than the index file (else it is racy
// and read again).
bool as_recorded(const git_index_entry& entry, const struct stat& found, const timespec& index_modified) {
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

std::string path_under(std::string_view directory, std::string_view name) {
    std::string out(directory);
    if (!out.empty()) {
        out += '/';
    }
    out += name;
    return out;
}

// A directory the index tracks files under: the entries directly in it (by their place in the
// index), the names of its tracked subdirectories, and the first entry anywhere below it.
struct TrackedDirectory {
    std::string_view path;  // empty for the work tree's root
    std::vector<std::size_t> files;
    std::vector<std::string_view> subdirectories;
    std::size_t first = 0;
};

// The tracked directories of the index's entries (sorted by path, so that what lies below a
// directory comes together), the root first.
std::vector<TrackedDirectory> tracked_directories(const std::vector<const git_index_entry*>& entries) {
    std::vector<TrackedDirectory> directories(1);
    std::vector<std::size_t> open{0};  // the current entry's directory and its parents
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::string_view path(entries[i]->path);
        const std::size_t slash = path.rfind('/');
        const std::string_view directory = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
        while (open.size() > 1) {
            const std::string_view held = directories[open.back()].path;
            if (directory.starts_with(held) && (directory.size() == held.size() || directory[held.size()] == '/')) {
                break;
            }
            open.pop_back();
        }
        while (directories[open.back()].path.size() < directory.size()) {
            const std::string_view parent = directories[open.back()].path;
            const std::size_t begin = parent.empty() ? 0 : parent.size() + 1;
            const std::size_t end = directory.find('/', begin);
            const std::string_view child = directory.substr(0, end == std::string_view::npos ? directory.size() : end);
            directories[open.back()].subdirectories.push_back(child.substr(begin));
            directories.push_back(TrackedDirectory{child, {}, {}, i});
            open.push_back(directories.size() - 1);
        }
        directories[open.back()].files.push_back(i);
    }
    return directories;
}

// What the pass over one tracked directory found.
struct Looked {
    // Names in it the index neither tracks as a file nor holds files under as a directory that is
    // there: untracked or ignored files and directories, and what replaced a tracked directory.
    std::vector<std::string> untracked;
    // The directory could not be listed, for another reason than not being there as one.
    bool unreadable = false;
};

// Looks at one tracked directory: `lstat` of each plain tracked file in it (noting in `differs`
// those libgit2 must look at), and its names beyond the index.
Looked look_at(const std::string& workdir, const TrackedDirectory& directory,
               const std::vector<const git_index_entry*>& entries, const timespec& index_modified,
               std::vector<char>& differs) {
    Looked looked;
    const auto name_of = [&](std::size_t i) {
        return std::string_view(entries[i]->path).substr(directory.path.empty() ? 0 : directory.path.size() + 1);
    };
    const std::string full = workdir + std::string(directory.path);
    const int descriptor = ::open(full.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    DIR* listing = descriptor < 0 ? nullptr : ::fdopendir(descriptor);
    if (listing == nullptr) {
        looked.unreadable = descriptor >= 0 || (errno != ENOENT && errno != ENOTDIR && errno != ELOOP);
        if (descriptor >= 0) {
            ::close(descriptor);
        }
        for (const std::size_t i : directory.files) {
            differs[i] = 1;
        }
        return looked;
    }
    std::vector<std::string_view> tracked;
    tracked.reserve(directory.files.size());
    std::string file = workdir;
    for (const std::size_t i : directory.files) {
        tracked.push_back(name_of(i));
        // By its whole path, as libgit2 and git look at it.
        file.resize(workdir.size());
        file += entries[i]->path;
        struct stat found {};
        differs[i] = plain_entry(*entries[i]) && ::lstat(file.c_str(), &found) == 0 &&
                             as_recorded(*entries[i], found, index_modified)
                         ? 0
                         : 1;
    }
    std::ranges::sort(tracked);
    std::vector<std::string_view> subdirectories = directory.subdirectories;
    std::ranges::sort(subdirectories);
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name(entry->d_name);
        if (name == "." || name == ".." || std::ranges::binary_search(tracked, name)) {
            continue;
        }
        if (std::ranges::binary_search(subdirectories, name)) {
            unsigned char type = entry->d_type;
            if (type == DT_UNKNOWN) {
                struct stat seen {};
                type = ::fstatat(descriptor, entry->d_name, &seen, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(seen.st_mode)
                           ? DT_DIR
                           : DT_REG;
            }
            if (type == DT_DIR) {
                continue;  // looked at on its own
            }
        }
        looked.untracked.push_back(path_under(directory.path, name));
    }
    ::closedir(listing);
    return looked;
}

// Whether the index file `libgit2_index` was read from holds `entries` (their paths, modes, ids
// and stages: none changed in memory alone) and a valid cache tree for the whole tree that is
// `tree`: then HEAD's tree and the index hold every path alike (the flagged entries aside, which
// the cache tree leaves out).
bool cache_tree_is(git_index* libgit2_index, const std::vector<const git_index_entry*>& entries, const git_oid& tree) {
    const char* path = git_index_path(libgit2_index);
    const git_oid* checksum = git_index_checksum(libgit2_index);
    if (path == nullptr || checksum == nullptr) {
        return false;
    }
    const int descriptor = ::open(path, O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        return false;
    }
    std::string bytes;
    struct stat found {};
    if (::fstat(descriptor, &found) == 0 && found.st_size > 0) {
        bytes.resize(static_cast<std::size_t>(found.st_size));
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t got = ::read(descriptor, bytes.data() + done, bytes.size() - done);
            if (got <= 0) {
                break;
            }
            done += static_cast<std::size_t>(got);
        }
        bytes.resize(done);
    }
    ::close(descriptor);
    constexpr std::size_t header = 12;
    constexpr std::size_t hash = GIT_OID_RAWSZ;
    if (bytes.size() < header + hash || bytes.compare(0, 4, "DIRC") != 0 ||
        std::memcmp(bytes.data() + bytes.size() - hash, checksum->id, hash) != 0) {
        return false;  // not the file libgit2 read
    }
    const auto number = [&](std::size_t at) {
        const auto* b = reinterpret_cast<const unsigned char*>(bytes.data() + at);
        return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
    };
    const std::uint32_t version = number(4);
    if (version != 2 && version != 3) {
        return false;
    }
    const std::size_t end = bytes.size() - hash;
    if (number(8) != entries.size()) {
        return false;
    }
    std::size_t at = header;
    for (const git_index_entry* entry : entries) {
        constexpr std::size_t fixed = 62;  // stat data, mode at 24, object id at 40, flags at 60
        if (at + fixed > end) {
            return false;
        }
        const auto flags = static_cast<std::uint16_t>(number(at + 58) & 0xffffU);
        const std::size_t start = at + fixed + ((flags & GIT_INDEX_ENTRY_EXTENDED) != 0 ? 2 : 0);
        const std::size_t nul = bytes.find('\0', start);
        if (nul == std::string::npos || nul >= end || number(at + 24) != entry->mode ||
            std::memcmp(bytes.data() + at + 40, entry->id.id, hash) != 0 ||
            (flags & GIT_INDEX_ENTRY_STAGEMASK) != (entry->flags & GIT_INDEX_ENTRY_STAGEMASK) ||
            std::string_view(bytes.data() + start, nul - start) != entry->path) {
            return false;
        }
        at += (nul - at + 8) & ~std::size_t{7};
    }
    while (at + 8 <= end) {
        const std::size_t size = number(at + 4);
        if (bytes.compare(at, 4, "TREE") == 0) {
            // The root's node comes first: an empty path, its entry count, its subtrees, its id.
            const std::size_t line = bytes.find('\n', at + 8);
            if (bytes[at + 8] != '\0' || line == std::string::npos || line + 1 + hash > at + 8 + size) {
                return false;
            }
            const std::string_view counts(bytes.data() + at + 9, line - at - 9);
            return !counts.starts_with('-') && std::memcmp(bytes.data() + line + 1, tree.id, hash) == 0;
        }
        at += 8 + size;
    }
    return false;
}

}  // namespace

Result<std::optional<StatusScope>> status_scope(git_repository* repository, const git_status_options& options,
                                                bool index_as_read) {
    using Scope = std::optional<StatusScope>;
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

    // The index's entries, as libgit2 holds them.
    const std::size_t count = git_index_entrycount(index.get());
    std::vector<const git_index_entry*> entries(count);
    bool flagged = false;  // an entry the cache of trees leaves out (intent-to-add) or cannot hold (a stage)
    for (std::size_t i = 0; i < count; ++i) {
        entries[i] = git_index_get_byindex(index.get(), i);
        if (entries[i] == nullptr) {
            return Scope{};
        }
        flagged = flagged || (entries[i]->flags & ~GIT_INDEX_ENTRY_NAMEMASK) != 0 || entries[i]->flags_extended != 0;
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
    const bool index_is_head = index_as_read && cache_tree_is(index.get(), entries, *git_tree_id(baseline));
    if (!index_is_head) {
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
    }

    // Each tracked directory on several threads: the tracked files in it, and what it holds beyond
    // the index (listed even where the status leaves untracked files out, for a tracked directory
    // replaced by a link or a file is found there).
    const std::vector<TrackedDirectory> directories = tracked_directories(entries);
    std::vector<char> differs(count, 1);
    std::vector<Looked> looked(directories.size());
    runtime::for_each_index(directories.size(), scope_threads, directories_per_thread, directory_batch, [&](std::size_t i) {
        looked[i] = look_at(workdir, directories[i], entries, index_file.st_mtim, differs);
    });
    for (std::size_t i = 0; i < count; ++i) {
        if (differs[i] != 0) {
            scope.emplace_back(entries[i]->path);
        }
    }
    for (std::size_t i = 0; i < directories.size(); ++i) {
        if (looked[i].unreadable) {
            if (directories[i].path.empty()) {
                return Scope{};  // the work tree itself cannot be listed: libgit2 says why
            }
            scope.emplace_back(directories[i].path);
        }
        for (std::string& name : looked[i].untracked) {
            scope.push_back(std::move(name));
        }
        // Where untracked directories are not walked into, libgit2 takes a directory none of whose
        // tracked files it is asked of for an untracked one: one of them tells it apart.
        if (!looked[i].untracked.empty() && !directories[i].path.empty()) {
            scope.emplace_back(entries[directories[i].first]->path);
        }
    }

    std::ranges::sort(scope);
    scope.erase(std::unique(scope.begin(), scope.end()), scope.end());
    // libgit2 matches each directory it walks against the list one path after another: a list of
    // much of the tree would cost more than the whole walk it spares.
    if (scope.size() > std::max(most_scoped, count / 8) || !std::ranges::all_of(scope, read_as_itself)) {
        return Scope{};
    }
    return Scope{StatusScope{std::move(scope), index_is_head && !flagged}};
}

Result<StatusListPtr> scoped_status_list(git_repository* repository, const git_status_options& options,
                                         bool index_as_read) {
    const std::optional<StatusScope> scope = QVT_TRY(status_scope(repository, options, index_as_read));
    git_status_options asked = options;
    std::vector<char*> paths;
    if (scope) {
        paths.reserve(scope->paths.size());
        for (const std::string& path : scope->paths) {
            paths.push_back(const_cast<char*>(path.c_str()));
        }
        asked.pathspec = git_strarray{paths.data(), paths.size()};
        asked.flags |= GIT_STATUS_OPT_DISABLE_PATHSPEC_MATCH;
        if (scope->index_is_head) {
            // The same entries: with no change between HEAD and the index, each is its work tree's.
            asked.show = GIT_STATUS_SHOW_WORKDIR_ONLY;
        }
    }
    git_status_list* raw = nullptr;
    if (git_status_list_new(&raw, repository, &asked) < 0) {
        return std::unexpected(git_error());
    }
    return StatusListPtr(raw);
}

}  // namespace qvt::git
