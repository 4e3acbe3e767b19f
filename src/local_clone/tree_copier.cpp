/*
 * Walks a source tree depth first with an explicit stack of directory frames and recreates it
 * under the destination. `copy_tree` first settles whether cloning is worth trying, refuses
 * unsuitable or overlapping roots, then opens both roots and hands the descriptors to a `CopyRun`.
 * The run takes names in byte order from `sorted_names`; a regular file is built under a temporary
 * name, given its permission bits and then renamed into place. The first failure ends the walk and
 * comes back as a `CopyError` with the counts reached so far, while entries already completed stay
 * in the destination.
 */
#include "local_clone/tree_copier.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "base/strings.hpp"
#include "filesystem/io_error.hpp"
#include "filesystem/unique_fd.hpp"

namespace qvt::local_clone {
namespace fs = std::filesystem;
using filesystem::UniqueFd;

namespace {

constexpr std::size_t buffer_size = 65536;
constexpr std::string_view ancillary_note =
    "this copier does not itself copy ancillary metadata (ACLs, extended attributes, alternate data streams, "
    "timestamps); contents, entry type, symlink target and permission bits it does copy, and a natively cloned file "
    "may carry more of the source's metadata than an ordinarily copied one, so ancillary metadata is not guaranteed "
    "either way";
// Reported once for the whole tree: with cloning switched off from the start, `copy_file` does not
// reach the code that adds a per-entry fallback warning.
constexpr std::string_view cross_device_note =
    "the source and the destination are on different devices, which no copy-on-write mechanism can clone across; "
    "every regular file was copied by ordinary read/write";


// An error number of 0 means a step fell short without the system naming a cause, hence
// `ShortWrite`; a real error number is put down to the destination.
CopyErrorCategory destination_category(int error) {
    return error == 0 ? CopyErrorCategory::ShortWrite : CopyErrorCategory::DestinationUnwritable;
}

// What stops a walk. It carries no report; `copy_tree` joins it with the run's counts to make the
// `CopyError`.
struct EntryFailure {
    fs::path path;
    CopyErrorCategory category;
    std::string message;
};

// The permission bits a copy may carry: set-user-ID and set-group-ID only where the copy keeps
// the owner (or group) they were granted for.
mode_t copied_bits(const struct stat& st) {
    // 07777 keeps set-user-ID, set-group-ID, sticky and the nine rwx bits and drops the file type.
    // For example, 04755 owned by another user becomes 0755, but stays 04755 when the effective
    // user owns the source.
    mode_t bits = st.st_mode & 07777;
    if (st.st_uid != ::geteuid()) {
        bits &= static_cast<mode_t>(~S_ISUID);
    }
    if (st.st_gid != ::getegid()) {
        bits &= static_cast<mode_t>(~S_ISGID);
    }
    return bits;
}

// Compares whole components, so a/bc is not within a/b while a/b/c is. Equal paths count as
// within, and an empty `outer` has no component to fail on, so it contains everything.
bool lies_within(const fs::path& inner, const fs::path& outer) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (i == inner.end() || *i != *o) {
            return false;
        }
    }
    return true;
}

// Renames within one directory without ever replacing what stands at the new name.
int rename_no_replace(int dir, const std::string& from, const std::string& to) {
    // The kernel checks and renames in one step, so an entry that appears at `to` in the meantime
    // gives EEXIST instead of being overwritten. A separate existence check would leave a gap
    // between the two.
    if (::renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0) {
        return 0;
    }
    return errno;
}

// One directory being copied, from its listing until its last name is taken. It owns both
// descriptors, so popping it closes them; a tree nested n levels deep holds 2n of them at its
// deepest point.
struct Frame {
    fs::path relative;
    // False for a root that existed before the copy, which keeps its own permission bits; true for
    // directories the copier made.
    bool apply = false;
    // Kept from before the descent, because the final bits are applied when the frame is popped.
    struct stat source{};
    UniqueFd source_dir;
    UniqueFd destination_dir;
    std::vector<std::string> names;  // sorted descending, taken from the back
};

// State of a single copy: counters, the shared read buffer, the temporary-name counter and whether
// the fallback warning was given. The request and the cancellation are held by reference and must
// outlive the run.
class CopyRun {
public:
    CopyRun(const CopyRequest& request, const Cancellation& cancellation, bool native, CopyReport report)
        : request_(request), cancellation_(cancellation), native_(native), report_(std::move(report)),
          buffer_(std::make_unique<std::uint8_t[]>(buffer_size)) {}

    // Takes ownership of both root descriptors. Returns nothing on success, otherwise the first
    // failure, whose path is relative to the source root and empty for the root itself.
    std::optional<EntryFailure> walk(UniqueFd source_root, UniqueFd destination_root, bool apply_root,
                                     const struct stat& root_stat) {
        std::vector<Frame> stack;
        if (auto failure = open_frame(stack, {}, apply_root, root_stat, std::move(source_root),
                                      std::move(destination_root))) {
            return failure;
        }
        while (!stack.empty()) {
            Frame& frame = stack.back();
            if (frame.names.empty()) {
                // The final bits wait until the directory has no names left: a source mode such as
                // 0555 applied earlier would stop an ordinary owner from creating the entries
                // inside.
                if (frame.apply && ::fchmod(frame.destination_dir.get(), copied_bits(frame.source)) != 0) {
                    return EntryFailure{frame.relative, CopyErrorCategory::MetadataFailed,
                                        "directory permissions could not be applied: " + filesystem::IoError::from_os(errno).text()};
                }
                stack.pop_back();
                continue;
            }
            // The name is moved into a local because `copy_directory` may push onto the stack,
            // which can reallocate it and leave `frame` dangling. Nothing here may use `frame`
            // after that call.
            std::string name = std::move(frame.names.back());
            frame.names.pop_back();
            fs::path relative = frame.relative / name;
            // Asked before the exclusion test and before the entry is touched, so a cancelled walk
            // leaves this entry uncreated.
            if (cancellation_.is_cancelled()) {
                return EntryFailure{relative, CopyErrorCategory::Cancelled, "cancelled before entry"};
            }
            // An excluded directory is skipped before it is opened or created, so its whole
            // subtree is left out without its children being tested.
            if (request_.is_excluded(relative)) {
                continue;
            }
            struct stat st {};
            // Looks at the entry itself, not at a link's target; otherwise links would be copied
            // as the files or directories they point to.
            if (::fstatat(frame.source_dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                return EntryFailure{relative, CopyErrorCategory::SourceUnreadable, filesystem::IoError::from_os(errno).text()};
            }
            if (S_ISDIR(st.st_mode)) {
                if (auto failure = copy_directory(stack, frame, name, relative, st)) {
                    return failure;
                }
            } else if (S_ISREG(st.st_mode)) {
                if (auto failure = copy_file(frame, name, relative)) {
                    return failure;
                }
            } else if (S_ISLNK(st.st_mode)) {
                if (auto failure = copy_link(frame, name, relative)) {
                    return failure;
                }
            } else {
                std::string type = S_ISFIFO(st.st_mode)   ? "fifo"
                                   : S_ISCHR(st.st_mode)  ? "character device"
                                   : S_ISBLK(st.st_mode)  ? "block device"
                                   : S_ISSOCK(st.st_mode) ? "socket"
                                                          : "not a file, directory or symbolic link";
                return EntryFailure{relative, CopyErrorCategory::UnsupportedEntry, "unsupported entry type (" + type + ")"};
            }
        }
        return std::nullopt;
    }

    // Mutable so that `copy_tree` can move the report out once the walk is over.
    CopyReport& report() { return report_; }

private:
    // Lists the source directory and pushes its frame. If the listing fails nothing is pushed, and
    // the two descriptors close with the parameters.
    std::optional<EntryFailure> open_frame(std::vector<Frame>& stack, fs::path relative, bool apply,
                                           const struct stat& st, UniqueFd source_dir, UniqueFd destination_dir) {
        auto names = sorted_names(source_dir.get());
        if (!names) {
            return EntryFailure{relative, CopyErrorCategory::SourceUnreadable,
                                filesystem::IoError::from_os(names.error()).text()};
        }
        // Reversed so that taking names from the back is cheap and still visits them in ascending
        // order: a, b, c is stored as c, b, a and `pop_back` yields a first.
        std::ranges::reverse(*names);
        stack.push_back(Frame{std::move(relative), apply, st, std::move(source_dir), std::move(destination_dir),
                              std::move(*names)});
        return std::nullopt;
    }

    std::optional<EntryFailure> copy_directory(std::vector<Frame>& stack, Frame& frame, const std::string& name,
                                               const fs::path& relative, const struct stat& st) {
        // The source is entered through its parent's descriptor without following a link: a
        // directory swapped for a link since it was examined is refused, not followed.
        UniqueFd source(::openat(frame.source_dir.get(), name.c_str(),
                                 O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!source.valid()) {
            return EntryFailure{relative, CopyErrorCategory::SourceUnreadable, filesystem::IoError::from_os(errno).text()};
        }
        // `mkdirat` fails if the name is already taken, so an entry that turned up in the
        // destination is reported, not merged into.
        if (::mkdirat(frame.destination_dir.get(), name.c_str(), 0777) != 0) {
            return EntryFailure{relative, destination_category(errno), filesystem::IoError::from_os(errno).text()};
        }
        // Counted as soon as it exists, so a later failure still reports it. The root does not
        // pass through here and is not counted.
        report_.directories += 1;
        UniqueFd destination(::openat(frame.destination_dir.get(), name.c_str(),
                                      O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!destination.valid()) {
            return EntryFailure{relative, destination_category(errno), filesystem::IoError::from_os(errno).text()};
        }
        // Working permissions for the walk: the source's special, group and other bits plus full
        // owner access. A source mode of 0555 gives (0555 & 07077) | 0700 = 0755 until the frame
        // is popped, then 0555. Setting them explicitly also undoes what the umask took from 0777.
        if (::fchmod(destination.get(), (copied_bits(st) & 07077) | 0700) != 0) {
            return EntryFailure{relative, CopyErrorCategory::MetadataFailed,
                                "directory permissions could not be applied: " + filesystem::IoError::from_os(errno).text()};
        }
        // Pushing may move the frames in memory, so the caller's `frame` reference ends its useful
        // life here.
        return open_frame(stack, relative, true, st, std::move(source), std::move(destination));
    }

    // The target text is copied as it stands, neither resolved nor checked, so relative links stay
    // relative and dangling ones stay dangling.
    std::optional<EntryFailure> copy_link(Frame& frame, const std::string& name, const fs::path& relative) {
        std::string target(4096, '\0');
        while (true) {
            ssize_t got = ::readlinkat(frame.source_dir.get(), name.c_str(), target.data(), target.size());
            if (got < 0) {
                return EntryFailure{relative, CopyErrorCategory::SourceUnreadable, filesystem::IoError::from_os(errno).text()};
            }
            // `readlinkat` cuts a long target without an error and adds no terminator. Only a
            // result shorter than the buffer is surely whole; one that fills all 4096 bytes is
            // read again with 8192, and so on.
            if (static_cast<std::size_t>(got) < target.size()) {
                target.resize(static_cast<std::size_t>(got));
                break;
            }
            target.resize(target.size() * 2);
        }
        if (::symlinkat(target.c_str(), frame.destination_dir.get(), name.c_str()) != 0) {
            int error = errno;
            // EPERM is also what Linux returns when the filesystem cannot hold symbolic links, so
            // it counts with EACCES against the destination; other errors are reported as a link
            // that could not be reproduced.
            return EntryFailure{relative,
                                error == EPERM || error == EACCES ? CopyErrorCategory::DestinationUnwritable
                                                                  : CopyErrorCategory::MetadataFailed,
                                filesystem::IoError::from_os(error).text()};
        }
        report_.symlinks += 1;
        return std::nullopt;
    }

    // `Declined` means this pair of files cannot be cloned and `copy_file` should read and write
    // instead; `Failed` ends the whole walk. `category` has meaning for `Failed` alone.
    struct Clone {
        enum class Kind { Cloned, Declined, Failed } kind;
        std::string message;
        CopyErrorCategory category = CopyErrorCategory::Io;
    };

    // On `Cloned` the temporary holds the full contents but still has its creation mode; the
    // caller must set the bits and rename it. Once the temporary has been created, the other two
    // outcomes unlink it before returning.
    Clone clone(int source, int dir, const std::string& temporary) {
        UniqueFd target(::openat(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (!target.valid()) {
            return {Clone::Kind::Failed, "the temporary could not be created: " + filesystem::IoError::from_os(errno).text(),
                    CopyErrorCategory::DestinationUnwritable};
        }
        if (::ioctl(target.get(), FICLONE, source) == 0) {
            return {Clone::Kind::Cloned, {}, {}};
        }
        // Saved before the descriptor is closed and the temporary unlinked, since either may
        // overwrite errno. The unlink also frees the name, which the ordinary copy creates again
        // with O_EXCL.
        int error = errno;
        target.reset();
        ::unlinkat(dir, temporary.c_str(), 0);
        const char* reason = nullptr;
        // These four say that the mechanism does not apply to the pair. Errors outside the list,
        // such as ENOSPC, would probably hit an ordinary copy as well and are not hidden behind a
        // fallback.
        switch (error) {
            case EOPNOTSUPP: reason = "the filesystem does not support reflinking (EOPNOTSUPP)"; break;
            case EXDEV: reason = "the files are not on the same mounted filesystem (EXDEV)"; break;
            case EINVAL: reason = "the filesystem does not support reflinking these files (EINVAL)"; break;
            case ENOTTY: reason = "the filesystem does not implement the FICLONE ioctl (ENOTTY)"; break;
            default: break;
        }
        if (reason != nullptr) {
            return {Clone::Kind::Declined,
                    std::string("FICLONE cannot clone this source/destination pair: ") + reason + ": " + filesystem::IoError::from_os(error).text(),
                    {}};
        }
        // Sorts the remaining errors by side: those that speak of permission, space, quota or a
        // read-only filesystem are blamed on the destination, the rest become `Io`.
        bool destination = error == EPERM || error == ENOENT || error == EACCES || error == EEXIST ||
                           error == ENOTDIR || error == ENOSPC || error == EROFS || error == EDQUOT;
        return {Clone::Kind::Failed, "FICLONE failed: " + filesystem::IoError::from_os(error).text(),
                destination ? CopyErrorCategory::DestinationUnwritable : CopyErrorCategory::Io};
    }

    // Tries a clone when the run allows it and falls back to read/write if that is declined. Both
    // ways end in a no-replace rename, so the final name shows up with complete contents and its
    // permission bits already set.
    std::optional<EntryFailure> copy_file(Frame& frame, const std::string& name, const fs::path& relative) {
        // O_NONBLOCK matters if the entry was swapped for a FIFO after `walk` examined it: a plain
        // read-only open would hang until a writer came.
        UniqueFd source(::openat(frame.source_dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!source.valid()) {
            return EntryFailure{relative, CopyErrorCategory::SourceUnreadable, filesystem::IoError::from_os(errno).text()};
        }
        struct stat st {};
        // Examined again through the descriptor, because the earlier result belongs to whatever
        // stood at the name then. Type, bits and size below come from the file actually opened.
        if (::fstat(source.get(), &st) != 0) {
            return EntryFailure{relative, CopyErrorCategory::SourceUnreadable, filesystem::IoError::from_os(errno).text()};
        }
        if (!S_ISREG(st.st_mode)) {
            return EntryFailure{relative, CopyErrorCategory::UnsupportedEntry,
                                "unsupported entry type (not a file, directory or symbolic link)"};
        }
        // Non-blocking mode was wanted for the open alone; it is cleared so that the reads below
        // behave as ordinary blocking reads.
        int flags = ::fcntl(source.get(), F_GETFL);
        if (flags < 0 || ::fcntl(source.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
            return EntryFailure{relative, CopyErrorCategory::SourceUnreadable, filesystem::IoError::from_os(errno).text()};
        }
        const int dir = frame.destination_dir.get();
        // Made in the destination directory itself, so the rename stays within one directory. The
        // counter rises with each regular file: process 4242 uses .qvt-refcopy.4242.1.tmp, then
        // .qvt-refcopy.4242.2.tmp.
        const std::string temporary =
            ".qvt-refcopy." + std::to_string(::getpid()) + "." + std::to_string(++temporaries_) + ".tmp";
        const mode_t bits = copied_bits(st);
        if (native_) {
            Clone outcome = clone(source.get(), dir, temporary);
            if (outcome.kind == Clone::Kind::Failed) {
                return EntryFailure{relative, outcome.category, outcome.message};
            }
            if (outcome.kind == Clone::Kind::Cloned) {
                // `clone` has closed its descriptor, so the mode is set by name. Some C library
                // and kernel combinations reject AT_SYMLINK_NOFOLLOW here, hence the second call
                // without it; the error reported is that of the second.
                if (::fchmodat(dir, temporary.c_str(), bits, AT_SYMLINK_NOFOLLOW) != 0 &&
                    ::fchmodat(dir, temporary.c_str(), bits, 0) != 0) {
                    int error = errno;
                    ::unlinkat(dir, temporary.c_str(), 0);
                    return EntryFailure{relative, CopyErrorCategory::MetadataFailed,
                                        "permissions could not be applied: " + filesystem::IoError::from_os(error).text()};
                }
                if (int error = rename_no_replace(dir, temporary, name); error != 0) {
                    ::unlinkat(dir, temporary.c_str(), 0);
                    return EntryFailure{relative, destination_category(error), filesystem::IoError::from_os(error).text()};
                }
                report_.native_files += 1;
                // No bytes pass through this process in a clone, so the size from `fstat` is
                // counted; an ordinary copy counts the bytes it wrote.
                report_.logical_bytes += static_cast<std::uint64_t>(st.st_size);
                return std::nullopt;
            }
            // Warned once, naming the first entry declined. `native_` stays true, so later files
            // still try a clone and one tree can hold both kinds.
            if (!fallback_warned_) {
                fallback_warned_ = true;
                report_.warnings.push_back({relative,
                                            outcome.message +
                                                "; this entry and any later one the mechanism rejects were copied by "
                                                "ordinary read/write and are counted in ordinary_files",
                                            CopyWarningKind::NativeFallback});
            }
        }
        UniqueFd target(::openat(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (!target.valid()) {
            return EntryFailure{relative, destination_category(errno), filesystem::IoError::from_os(errno).text()};
        }
        // Closes and unlinks the temporary, and names it in the message if it could not be
        // removed. Callers build the failure first, so its text is fixed before the cleanup can
        // change errno.
        auto abandon = [&](EntryFailure failure) -> std::optional<EntryFailure> {
            target.reset();
            if (::unlinkat(dir, temporary.c_str(), 0) != 0) {
                failure.message += " (incomplete \"" + base::shown_name((frame.relative / temporary).string()) +
                                   "\" remains: " + filesystem::IoError::from_os(errno).text() + ")";
            }
            return failure;
        };
        std::uint64_t written = 0;
        while (true) {
            ssize_t got = ::read(source.get(), buffer_.get(), buffer_size);
            if (got < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return abandon({relative, CopyErrorCategory::SourceUnreadable, filesystem::IoError::from_os(errno).text()});
            }
            if (got == 0) {
                break;
            }
            // Skipped for the first chunk, since `walk` asked just before this entry. With
            // 65536-byte reads, a long file is asked about again from its second chunk on.
            if (written > 0 && cancellation_.is_cancelled()) {
                return abandon({relative, CopyErrorCategory::Cancelled,
                                "cancelled after " + std::to_string(written) + " bytes of this entry"});
            }
            std::size_t chunk = static_cast<std::size_t>(got);
            std::size_t done = 0;
            // `write` may accept less than it was given: if 40000 of 65536 bytes are taken, the
            // next call starts at offset 40000 with 25536 left.
            while (done < chunk) {
                ssize_t put = ::write(target.get(), buffer_.get() + done, chunk - done);
                if (put < 0) {
                    if (errno == EINTR) {
                        continue;
                    }
                    return abandon({relative, destination_category(errno), filesystem::IoError::from_os(errno).text()});
                }
                // Without this exit, a write that accepts nothing would repeat forever.
                if (put == 0) {
                    return abandon({relative, CopyErrorCategory::ShortWrite,
                                    "write made no progress with " + std::to_string(chunk - done) + " of " +
                                        std::to_string(chunk) + " bytes remaining"});
                }
                done += static_cast<std::size_t>(put);
            }
            written += chunk;
        }
        // Done after the last write, because writing to a file can clear its set-user-ID and
        // set-group-ID bits, and before the rename, so the final name does not appear with
        // provisional permissions.
        if (::fchmod(target.get(), bits) != 0) {
            return abandon({relative, CopyErrorCategory::MetadataFailed, "permissions could not be applied: " + filesystem::IoError::from_os(errno).text()});
        }
        target.reset();
        // `target` is already closed at this point, so a failed rename only needs the temporary
        // unlinked.
        if (int error = rename_no_replace(dir, temporary, name); error != 0) {
            ::unlinkat(dir, temporary.c_str(), 0);
            return EntryFailure{relative, destination_category(error), filesystem::IoError::from_os(error).text()};
        }
        report_.ordinary_files += 1;
        report_.logical_bytes += written;
        return std::nullopt;
    }

    // Borrowed from the caller of `copy_tree`, not copied.
    const CopyRequest& request_;
    const Cancellation& cancellation_;
    bool native_;
    CopyReport report_;
    std::unique_ptr<std::uint8_t[]> buffer_;
    std::uint64_t temporaries_ = 0;
    bool fallback_warned_ = false;
};

// For refusals before the walk starts: the report is empty and the path is the one given in the
// request, where failures from the walk carry a path relative to the source root.
CopyError refused(const fs::path& path, CopyErrorCategory category, std::string message) {
    return CopyError{path, std::move(message), {}, category};
}

// Resolves links in the part of the path that exists and normalises the rest, so a destination
// that has yet to be created can still be compared with the source.
std::optional<fs::path> resolve_destination(const fs::path& destination) {
    std::error_code ec;
    fs::path resolved = fs::weakly_canonical(fs::absolute(destination, ec), ec);
    if (ec) {
        return std::nullopt;
    }
    return resolved;
}

}  // namespace

// The exclusion is the outer path: excluding x/y matches x/y and x/y/z but neither x nor x/yz.
bool Exclusion::matches(const fs::path& relative) const { return lies_within(relative, path); }

bool CopyRequest::is_excluded(const fs::path& relative) const {
    return std::any_of(exclusions.begin(), exclusions.end(), [&](const Exclusion& e) { return e.matches(relative); });
}

std::string_view word(CopyErrorCategory category) {
    // With no `default`, compilers can warn when a new category lacks a word; the return below the
    // switch covers values outside the enumeration.
    switch (category) {
        case CopyErrorCategory::Cancelled: return "Cancelled";
        case CopyErrorCategory::SourceMissing: return "SourceMissing";
        case CopyErrorCategory::SourceUnreadable: return "SourceUnreadable";
        case CopyErrorCategory::DestinationNotEmpty: return "DestinationNotEmpty";
        case CopyErrorCategory::DestinationUnwritable: return "DestinationUnwritable";
        case CopyErrorCategory::UnsupportedEntry: return "UnsupportedEntry";
        case CopyErrorCategory::ShortWrite: return "ShortWrite";
        case CopyErrorCategory::MetadataFailed: return "MetadataFailed";
        case CopyErrorCategory::Io: return "Io";
        case CopyErrorCategory::Unimplemented: return "Unimplemented";
    }
    return {};
}

std::string CopyError::text() const {
    return "copy failed at " + base::shown_name(path.string()) + ": " + std::string(word(category)) + ": " + message;
}

bool on_different_devices(const fs::path& source, const fs::path& destination) {
    struct stat src {};
    if (::stat(source.c_str(), &src) != 0) {
        return false;
    }
    fs::path at = destination;
    struct stat dst {};
    // Climbs from the destination to the nearest path that can be examined. With neither existing,
    // new/copy goes to new and then to ".", since a one-part relative path has an empty parent.
    while (::stat(at.c_str(), &dst) != 0) {
        if (!at.has_relative_path() || at == at.parent_path()) {
            return false;
        }
        at = at.parent_path().empty() ? fs::path(".") : at.parent_path();
    }
    // False is also the answer when either side could not be examined, so cloning stays enabled
    // and is decided file by file.
    return src.st_dev != dst.st_dev;
}

// Checks run before anything is created, so a refused source or an overlap leaves the filesystem
// untouched. Past the `mkdir`, a failure does not remove the destination.
CopyResult SystemTreeCopier::copy_tree(const CopyRequest& request, const Cancellation& cancellation) const {
    bool native = !request.ordinary_only;
    std::optional<std::string_view> note;
    // Skipped when the caller asked for ordinary copying, so no warning about unavailable cloning
    // appears in that case.
    if (native && on_different_devices(request.source, request.destination)) {
        native = false;
        note = cross_device_note;
    }
    struct stat source_stat {};
    // `lstat` keeps a link visible as a link, to be refused below. The result also supplies the
    // permission bits for a root created here.
    if (::lstat(request.source.c_str(), &source_stat) != 0) {
        int error = errno;
        return refused(request.source,
                       error == ENOENT ? CopyErrorCategory::SourceMissing : CopyErrorCategory::SourceUnreadable,
                       filesystem::IoError::from_os(error).text());
    }
    if (S_ISLNK(source_stat.st_mode)) {
        return refused(request.source, CopyErrorCategory::SourceUnreadable,
                       "source is a symbolic link; the copier does not follow it");
    }
    if (!S_ISDIR(source_stat.st_mode)) {
        return refused(request.source, CopyErrorCategory::SourceUnreadable, "source is not a directory");
    }
    std::error_code ec;
    // Used for the overlap comparison alone; the source is later opened by the path in the
    // request.
    fs::path source = fs::canonical(request.source, ec);
    if (ec) {
        return refused(request.source, CopyErrorCategory::SourceUnreadable,
                       "source path could not be resolved: " + filesystem::IoError::from_os(ec.value()).text());
    }
    if (auto destination = resolve_destination(request.destination)) {
        // A copy of /w/a into /w/a/new could come across its own output while walking. Equal paths
        // are caught here too, while /w/ab passes because components are compared whole.
        if (lies_within(*destination, source)) {
            return refused(request.destination, CopyErrorCategory::DestinationUnwritable,
                           "destination is inside the source tree");
        }
        // A destination that does not exist cannot contain the source, so this is asked of
        // existing ones. Such a destination is not empty either, but this message tells the real
        // reason.
        if (fs::exists(request.destination, ec) && lies_within(source, *destination)) {
            return refused(request.destination, CopyErrorCategory::DestinationUnwritable,
                           "source is inside the destination tree");
        }
    }
    bool created = false;
    struct stat dst {};
    if (::lstat(request.destination.c_str(), &dst) != 0) {
        int error = errno;
        if (error != ENOENT) {
            return refused(request.destination, CopyErrorCategory::DestinationUnwritable,
                           "destination could not be examined: " + filesystem::IoError::from_os(error).text());
        }
        // Creates the last component alone; a missing parent is reported as an unwritable
        // destination.
        if (::mkdir(request.destination.c_str(), 0777) != 0) {
            return refused(request.destination, CopyErrorCategory::DestinationUnwritable, filesystem::IoError::from_os(errno).text());
        }
        created = true;
    } else if (S_ISLNK(dst.st_mode)) {
        return refused(request.destination, CopyErrorCategory::DestinationNotEmpty,
                       "destination is a symbolic link; the copier does not follow it");
    } else if (!S_ISDIR(dst.st_mode)) {
        return refused(request.destination, CopyErrorCategory::DestinationNotEmpty,
                       "destination exists and is not a directory");
    } else {
        fs::directory_iterator listing(request.destination, ec);
        if (ec) {
            return refused(request.destination, CopyErrorCategory::DestinationUnwritable,
                           "destination directory could not be enumerated: " + filesystem::IoError::from_os(ec.value()).text());
        }
        // A fresh listing equal to the end iterator has no entries. Hidden files count as content.
        if (listing != fs::directory_iterator()) {
            return refused(request.destination, CopyErrorCategory::DestinationNotEmpty,
                           "destination exists and is not empty");
        }
    }
    CopyReport report;
    if (note) {
        report.warnings.push_back({{}, std::string(*note), CopyWarningKind::NativeUnavailable});
    }
    report.warnings.push_back({{}, std::string(ancillary_note), CopyWarningKind::AncillaryMetadata});

    // O_NOFOLLOW and O_DIRECTORY repeat the earlier type checks at the moment of opening, so a
    // root replaced by a link since then makes the open fail.
    UniqueFd source_root(::open(request.source.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!source_root.valid()) {
        return refused(request.source, CopyErrorCategory::SourceUnreadable, filesystem::IoError::from_os(errno).text());
    }
    UniqueFd destination_root(::open(request.destination.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!destination_root.valid()) {
        return refused(request.destination, CopyErrorCategory::DestinationUnwritable, filesystem::IoError::from_os(errno).text());
    }
    // The same working mode as for subdirectories; passing `created` to `walk` has the final bits
    // applied at the end. An empty directory that was already there keeps its mode throughout.
    if (created && ::fchmod(destination_root.get(), (copied_bits(source_stat) & 07077) | 0700) != 0) {
        return refused(request.destination, CopyErrorCategory::MetadataFailed,
                       "destination permissions could not be applied: " + filesystem::IoError::from_os(errno).text());
    }
    // The report, warnings included, now belongs to the run; from here on it must be read through
    // `run.report()`.
    CopyRun run(request, cancellation, native, std::move(report));
    if (auto failure = run.walk(std::move(source_root), std::move(destination_root), created, source_stat)) {
        return CopyError{failure->path, failure->message, std::move(run.report()), failure->category};
    }
    return std::move(run.report());
}

std::expected<std::vector<std::string>, int> sorted_names(int fd) {
    // `closedir` closes the descriptor it was given, so a duplicate is listed and the caller's
    // stays open. Both share one read position, hence the rewind before reading.
    const int listing = ::dup(fd);
    DIR* dir = listing < 0 ? nullptr : ::fdopendir(listing);
    if (dir == nullptr) {
        const int error = errno;
        if (listing >= 0) {
            ::close(listing);
        }
        return std::unexpected(error);
    }
    ::rewinddir(dir);
    std::vector<std::string> names;
    while (true) {
        // `readdir` returns null both at the end and on an error; clearing errno before each call
        // is what tells them apart.
        errno = 0;
        struct dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            break;
        }
        std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(std::move(name));
        }
    }
    // Taken before `closedir`, which may change errno. A listing that broke off midway is returned
    // as an error, not as a shorter list of names.
    const int error = errno;
    ::closedir(dir);
    if (error != 0) {
        return std::unexpected(error);
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace qvt::local_clone
