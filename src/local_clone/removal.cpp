/*
 * Two depth-first walks over a directory tree, one that only looks and one that deletes. Both keep
 * a stack of open directories, reach each entry through its parent's descriptor, and compare the
 * Place of every directory they open with that of the root before listing it. The looking walk
 * changes nothing and can therefore run first; the deleting walk cannot be undone, and whatever it
 * removed before an error stays removed. Errors in both are built by `failure`.
 */
#include "local_clone/removal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "filesystem/io_error.hpp"
#include "filesystem/unique_fd.hpp"
#include "local_clone/tree_copier.hpp"
#include "repo_inspect/disk.hpp"

namespace qvt::local_clone::removal {
namespace fs = std::filesystem;
using filesystem::UniqueFd;

namespace {

// The filesystem a directory lies on: its device and, where the kernel reports it, its mount,
// which tells a bind mount of the same device apart.
struct Place {
    dev_t device = 0;
    // Empty when the headers lack STATX_MNT_ID or the kernel does not fill it in. If it is empty
    // on both sides, equality rests on the device alone; if on one side only, the places differ.
    std::optional<std::uint64_t> mount;
    friend bool operator==(const Place&, const Place&) = default;
};

// The empty name with AT_EMPTY_PATH asks about the descriptor itself, so no path is looked up
// again.
Place place_of(int fd, const struct stat& status) {
    Place out{status.st_dev, std::nullopt};
#ifdef STATX_MNT_ID
    struct statx extended {};
    // A statx call can succeed without supplying the mount id, so the returned mask has to be
    // tested before the field is read.
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &extended) == 0 && (extended.stx_mask & STATX_MNT_ID) != 0) {
        out.mount = extended.stx_mnt_id;
    }
#else
    (void)fd;
#endif
    return out;
}

// One directory being walked. `names` is listed once on entry and `next` is the first entry not
// yet handled; entries created later are not seen. The stack holds one open descriptor per level
// of depth.
struct Frame {
    UniqueFd fd;
    fs::path path;
    std::vector<std::string> names;
    std::size_t next = 0;
};

}  // namespace

// Visits every directory and stops at the first one whose Place differs from the root's or that
// cannot be opened or listed.
std::expected<void, RemovalFailure> check_one_filesystem(const fs::path& root) {
    auto os = [&](const fs::path& path, int error) {
        return std::unexpected(failure(root, path, filesystem::IoError::from_os(error).text()));
    };
    UniqueFd top(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (top.get() < 0) {
        return os(root, errno);
    }
    struct stat opened {};
    if (::fstat(top.get(), &opened) != 0) {
        return os(root, errno);
    }
    const Place home = place_of(top.get(), opened);
    auto first = sorted_names(top.get());
    if (!first) {
        return os(root, first.error());
    }
    std::vector<Frame> stack;
    stack.push_back(Frame{std::move(top), root, std::move(*first), 0});
    while (!stack.empty()) {
        Frame& frame = stack.back();
        if (frame.next == frame.names.size()) {
            stack.pop_back();
            continue;
        }
        const std::string& name = frame.names[frame.next++];
        const fs::path path = frame.path / name;
        struct stat status {};
        if (::fstatat(frame.fd.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            // The entry vanished after its directory was listed, so there is nothing left to
            // check.
            if (errno == ENOENT) {
                continue;
            }
            return os(path, errno);
        }
        if (!S_ISDIR(status.st_mode)) {
            continue;
        }
        // O_NOFOLLOW makes the open fail if the name was replaced by a symbolic link after the
        // fstatat above.
        UniqueFd child(::openat(frame.fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (child.get() < 0) {
            return os(path, errno);
        }
        struct stat child_status {};
        if (::fstat(child.get(), &child_status) != 0) {
            return os(path, errno);
        }
        if (!(place_of(child.get(), child_status) == home)) {
            return std::unexpected(failure(root, path,
                                           "a mount point (another filesystem or a bind mount) inside the tree; "
                                           "nothing was removed; unmount it first"));
        }
        auto names = sorted_names(child.get());
        if (!names) {
            return os(path, names.error());
        }
        // The push may reallocate the stack, which invalidates `frame` and `name`; neither may be
        // used after it.
        stack.push_back(Frame{std::move(child), path, std::move(*names), 0});
    }
    return {};
}

RemovalFailure failure(const fs::path& root, const fs::path& path, std::string detail) {
    RemovalFailure out{{root}, PortError{PortErrorKind::Io, path, std::move(detail)}};
    // Compared by components, so doubled separators make no difference and the root is not listed
    // twice.
    if (!std::equal(root.begin(), root.end(), path.begin(), path.end())) {
        out.remaining.push_back(path);
    }
    return out;
}

// Deletes children before their directory. The target is examined by path, opened, and compared
// with what was examined before anything is unlinked.
std::expected<void, RemovalFailure> remove_tree(const fs::path& root) {
    auto os = [&](const fs::path& path, int error) { return std::unexpected(failure(root, path, filesystem::IoError::from_os(error).text())); };
    auto observed = repo_inspect::link_status(root);
    if (!observed) {
        return os(root, observed.error());
    }
    if (S_ISLNK(observed->st_mode)) {
        return std::unexpected(failure(root, root, "the target is a symbolic link; the remover never follows one"));
    }
    if (!S_ISDIR(observed->st_mode)) {
        return std::unexpected(failure(root, root, "the target is not a directory"));
    }
    UniqueFd top(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (top.get() < 0) {
        return os(root, errno);
    }
    struct stat opened {};
    if (::fstat(top.get(), &opened) != 0) {
        return os(root, errno);
    }
    // Device and inode together identify a directory; a mismatch means another one took the name
    // between the two calls.
    if (opened.st_dev != observed->st_dev || opened.st_ino != observed->st_ino) {
        return std::unexpected(failure(root, root, "the target changed while it was being examined"));
    }
    const Place home = place_of(top.get(), opened);
    auto first = sorted_names(top.get());
    if (!first) {
        return os(root, first.error());
    }
    std::vector<Frame> stack;
    stack.push_back(Frame{std::move(top), root, std::move(*first), 0});
    while (!stack.empty()) {
        Frame& frame = stack.back();
        if (frame.next == frame.names.size()) {
            // Copied because the pop destroys the frame. The pop comes first so that the top of
            // the stack is the parent, through which the directory is removed.
            const fs::path done = frame.path;
            stack.pop_back();
            // The root has no parent frame and is removed by path after the loop.
            if (stack.empty()) {
                break;
            }
            Frame& parent = stack.back();
            // Succeeds only on an empty directory, so an entry added after the listing stops the
            // removal instead of being lost.
            if (::unlinkat(parent.fd.get(), done.filename().c_str(), AT_REMOVEDIR) != 0) {
                return os(done, errno);
            }
            continue;
        }
        const std::string& name = frame.names[frame.next++];
        const fs::path path = frame.path / name;
        struct stat status {};
        if (::fstatat(frame.fd.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) {
                continue;
            }
            return os(path, errno);
        }
        if (!S_ISDIR(status.st_mode)) {
            // Without AT_REMOVEDIR this unlinks the name itself, so a symbolic link goes and its
            // target stays. An entry that is already gone counts as removed.
            if (::unlinkat(frame.fd.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
                return os(path, errno);
            }
            continue;
        }
        UniqueFd child(::openat(frame.fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (child.get() < 0) {
            return os(path, errno);
        }
        struct stat child_status {};
        if (::fstat(child.get(), &child_status) != 0) {
            return os(path, errno);
        }
        // The descriptor must be the directory just examined, since everything listed through it
        // will be deleted.
        if (child_status.st_dev != status.st_dev || child_status.st_ino != status.st_ino) {
            return std::unexpected(failure(root, path, "the directory changed while it was being removed"));
        }
        // Tested before the child is listed, so nothing beneath a mount is touched. Entries
        // handled earlier are already gone by now.
        if (!(place_of(child.get(), child_status) == home)) {
            return std::unexpected(failure(
                root, path, "a mount point (another filesystem); the remover never enters one, so nothing in it "
                            "was removed"));
        }
        auto names = sorted_names(child.get());
        if (!names) {
            return os(path, names.error());
        }
        stack.push_back(Frame{std::move(child), path, std::move(*names), 0});
    }
    // Every descriptor is closed by now. rmdir neither follows a final symbolic link nor removes a
    // directory that has gained entries.
    if (::rmdir(root.c_str()) != 0) {
        return os(root, errno);
    }
    return {};
}

}  // namespace qvt::local_clone::removal
