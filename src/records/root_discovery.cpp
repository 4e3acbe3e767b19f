/*
 * Finds the workspace root by climbing from a starting path, and decides whether a new workspace
 * may be created at a target. Both ask entry_at whether the manifest exists, which follows links,
 * while a separate walk goes through the workspace's own directories without following them and
 * refuses any link to a directory that it meets. Creation runs that walk before it looks for a
 * manifest. The walk passes over what it cannot open or list, whereas a failed manifest lookup
 * other than absence is returned as an error.
 */
#include "records/root_discovery.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <string>

#include "base/strings.hpp"
#include "filesystem/io_error.hpp"
#include "filesystem/unique_fd.hpp"

namespace qvt::records {
namespace {

using model::ErrorCode;
using model::fail;

// Other covers whatever exists but is not a regular file, such as a directory. The search for the
// root climbs past it, while the creation check counts it as taken.
enum class Entry : std::uint8_t { Absent, RegularFile, Other };

// stat(2), links followed. Only "not found" and "not a directory" mean absent.
model::Result<Entry> entry_at(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        const int error = errno;
        // ENOTDIR arises when a piece in the middle is a file, for example when qvt.conf is a
        // regular file and qvt.yml is looked up below it. A dangling link gives ENOENT and so
        // reads as Absent as well.
        if (error == ENOENT || error == ENOTDIR) {
            return Entry::Absent;
        }
        const filesystem::IoError io = filesystem::IoError::from_os(error);
        return fail(ErrorCode::IoError, path.string() + ": " + io.text());
    }
    return S_ISREG(info.st_mode) ? Entry::RegularFile : Entry::Other;
}

// parent_path() of "/" is "/" and of an empty path is empty, so the climbing loops stop at either
// one. A relative path such as a/b goes to a and then to the empty path, which means the current
// directory once the manifest path is joined to it.
bool has_parent(const std::filesystem::path& path) { return path != path.parent_path(); }

// Deeper than anything the core keeps below its directories; a tree deeper than this holds
// nothing any command opens, so the walk stops there instead of growing with a hostile commit.
constexpr int own_directory_depth = 16;

// The merge and stash stores answer a link in their place with their own codes, which callers
// already tell apart; any other own directory with PathEscape.
ErrorCode own_directory_code(const std::filesystem::path& relative) {
    // The generic form uses "/" between pieces, so the comparisons need the path relative to the
    // root and spelled exactly like this, as the walk builds it from the directory name and each
    // entry name.
    const std::string text = relative.generic_string();
    if (text == ".qvt/merge/done") {
        return ErrorCode::ArchivedRecordUnreadable;
    }
    if (text == ".qvt" || text == ".qvt/merge" || text == ".qvt/stash" || text == ".qvt/stash/bundles") {
        return ErrorCode::MergeRecordUnreadable;
    }
    return ErrorCode::PathEscape;
}

model::ModelError linked_own_directory(const std::filesystem::path& root, const std::filesystem::path& relative,
                                       int parent, const std::string& name) {
    std::string target;
    std::array<char, 4096> buffer{};
    // readlinkat writes no terminating zero, so the returned length bounds the view. If the read
    // fails, the message leaves out the target and the refusal stands.
    const ssize_t length = ::readlinkat(parent, name.c_str(), buffer.data(), buffer.size());
    if (length > 0) {
        target = " to '" + base::shown_name(std::string_view(buffer.data(), static_cast<std::size_t>(length))) + "'";
    }
    return model::ModelError(
        own_directory_code(relative),
        "'" + base::shown_name((root / relative).string()) + "' is a symbolic link" + target +
            "; the workspace's own directories (qvt.conf, .qvt and every directory below them) are never followed "
            "through a link, so nothing was read there and nothing was changed; put a directory of its own in its "
            "place and run the command again");
}

// The directories below the open directory `dir` (`path` below `root`), entries read without
// following links: a link that leads to a directory is refused.
model::Result<void> walk_own_directory(int dir, const std::filesystem::path& root, const std::filesystem::path& path,
                                       int depth) {
    if (depth >= own_directory_depth) {
        return {};
    }
    // The stream takes over the descriptor it is given and closes it, so it gets a duplicate and
    // `dir` stays open for the fstatat and openat calls below. Duplicates share one read position,
    // hence the rewind before the first entry is read.
    const int listing_fd = ::dup(dir);
    if (listing_fd < 0) {
        return {};
    }
    struct CloseDirectory {
        void operator()(DIR* stream) const noexcept { ::closedir(stream); }
    };
    const std::unique_ptr<DIR, CloseDirectory> listing(::fdopendir(listing_fd));
    if (!listing) {
        ::close(listing_fd);
        return {};
    }
    ::rewinddir(listing.get());
    while (const dirent* entry = ::readdir(listing.get())) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        unsigned char type = entry->d_type;
        // Some filesystems do not report the entry type, so it is looked up without following
        // links. Anything that is neither a link nor a directory is put down as DT_REG, since the
        // loop acts on those two types alone.
        if (type == DT_UNKNOWN) {
            struct stat info {};
            if (::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
                continue;
            }
            type = S_ISLNK(info.st_mode) ? DT_LNK : S_ISDIR(info.st_mode) ? DT_DIR : DT_REG;
        }
        if (type == DT_LNK) {
            struct stat followed {};
            // Flag 0 follows the link, so only one that ends at a directory is refused. Links to
            // files and dangling links are passed over.
            if (::fstatat(dir, name.c_str(), &followed, 0) == 0 && S_ISDIR(followed.st_mode)) {
                return std::unexpected(linked_own_directory(root, path / name, dir, name));
            }
            continue;
        }
        if (type != DT_DIR) {
            continue;
        }
        // Opening by name relative to `dir` stays inside the directory already held open, and
        // O_NOFOLLOW makes the open fail if the name has become a link since its type was read.
        const filesystem::UniqueFd child(
            ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
        if (child.get() < 0) {
            continue;
        }
        // The child stays open during the recursion, so open descriptors grow with depth and
        // own_directory_depth bounds them.
        QVT_TRY(walk_own_directory(child.get(), root, path / name, depth + 1));
    }
    return {};
}

}  // namespace

model::Result<std::filesystem::path> discover_workspace_root(const std::filesystem::path& start) {
    std::filesystem::path candidate = start;
    if (QVT_TRY(entry_at(start)) == Entry::RegularFile) {
        if (!has_parent(start)) {
            return fail(ErrorCode::WorkspaceNotFound, std::string(workspace_manifest_path) + " missing");
        }
        candidate = start.parent_path();
    }
    // From /w/a/notes.txt with the manifest in /w, the candidates are /w/a and then /w, which is
    // returned. The nearest manifest wins, and the candidate is tested before its parent is
    // considered, so the topmost directory is tested too.
    while (true) {
        if (QVT_TRY(entry_at(candidate / workspace_manifest_path)) == Entry::RegularFile) {
            return candidate;
        }
        if (!has_parent(candidate)) {
            return fail(ErrorCode::WorkspaceNotFound, std::string(workspace_manifest_path) + " missing");
        }
        candidate = candidate.parent_path();
    }
}

model::Result<void> refuse_linked_workspace_directories(const std::filesystem::path& root) {
    // The root itself is opened without O_NOFOLLOW, so a workspace may be reached through a link;
    // the rule starts with the names inside it. A root that cannot be opened, such as one not yet
    // created, passes.
    const filesystem::UniqueFd top(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
    if (top.get() < 0) {
        return {};
    }
    for (const std::string name : {"qvt.conf", ".qvt"}) {
        struct stat info {};
        if (::fstatat(top.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            continue;
        }
        if (S_ISLNK(info.st_mode)) {
            return std::unexpected(linked_own_directory(root, name, top.get(), name));
        }
        if (!S_ISDIR(info.st_mode)) {
            continue;
        }
        const filesystem::UniqueFd own(
            ::openat(top.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
        if (own.get() >= 0) {
            QVT_TRY(walk_own_directory(own.get(), root, name, 0));
        }
    }
    return {};
}

// The link check has to come first: entry_at follows links, so a dangling qvt.conf link would read
// as Absent and a working one would be answered from wherever it leads.
model::Result<void> preflight_create_workspace(const std::filesystem::path& target) {
    QVT_TRY(refuse_linked_workspace_directories(target));
    if (QVT_TRY(entry_at(target / workspace_manifest_path)) != Entry::Absent) {
        return fail(ErrorCode::WorkspaceAlreadyExists, "target already contains a QVT workspace");
    }
    std::filesystem::path ancestor = target;
    // Moves up before testing, since the target itself was tested above, and goes on to the
    // topmost parent.
    while (has_parent(ancestor)) {
        ancestor = ancestor.parent_path();
        if (QVT_TRY(entry_at(ancestor / workspace_manifest_path)) != Entry::Absent) {
            return fail(ErrorCode::NestedWorkspace, "cannot create a QVT workspace inside another QVT workspace");
        }
    }
    return {};
}

}  // namespace qvt::records
