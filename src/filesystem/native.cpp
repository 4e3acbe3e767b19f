// The Linux operations of the filesystem service. Every descriptor is close-on-exec, every
// handle-relative name is checked before any system call, and no child link is ever followed.

#include "filesystem/native.hpp"
#include "filesystem/shared_modes.hpp"

#include "filesystem/detail/native_support.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace qvt::filesystem {

using detail::c_path;
using detail::last_error;
using detail::retry_eintr;

namespace detail {

// Converts a stat result without further system calls, so whether a link was followed depends on
// the caller's stat variant. FIFOs, sockets and devices become Other, and the executable flag is
// set when any of the owner, group or other execute bits is.
FsMetadata metadata_of(const struct stat& st) {
    FsKind kind = FsKind::Other;
    if (S_ISREG(st.st_mode)) {
        kind = FsKind::File;
    } else if (S_ISDIR(st.st_mode)) {
        kind = FsKind::Directory;
    } else if (S_ISLNK(st.st_mode)) {
        kind = FsKind::Symlink;
    }
    constexpr std::int64_t ns = 1'000'000'000;
    // Times are nanoseconds since the epoch, widened to 64 bits before the multiplication: 2 s and
    // 5 ns give 2'000'000'005. Before the epoch, -1 s and 999'999'999 ns give -1.
    return FsMetadata{identity_of(st),
                      static_cast<std::uint64_t>(st.st_size),
                      kind,
                      (st.st_mode & 0111) != 0,
                      static_cast<std::uint32_t>(st.st_mode),
                      static_cast<std::int64_t>(st.st_mtim.tv_sec) * ns + st.st_mtim.tv_nsec,
                      static_cast<std::int64_t>(st.st_ctim.tv_sec) * ns + st.st_ctim.tv_nsec};
}

// The returned pointer borrows the path's own storage, so the path must outlive it and stay
// unmodified.
FsResult<const char*> c_path(const std::filesystem::path& path) {
    const std::string& text = path.native();
    // The system stops reading at the first NUL, so such a path would silently name a shorter one.
    if (text.find('\0') != std::string::npos) {
        return std::unexpected(IoError::with_message(IoErrorKind::InvalidInput, "path contains an embedded NUL"));
    }
    return text.c_str();
}

// Directories opened by path or by name here use O_PATH descriptors, which cannot be listed or
// fsynced. Opening "." relative to one gives a readable descriptor for the same directory even if
// it has been renamed since. It also has its own read position, so listings do not disturb each
// other. Unlike the O_PATH open, this needs read permission on the directory.
FsResult<UniqueFd> reopen_directory(const FsDirectory& dir, int extra_flags) {
    const int fd =
        retry_eintr([&] { return ::openat(dir.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC | extra_flags); });
    if (fd < 0) {
        return last_error();
    }
    return UniqueFd(fd);
}

}  // namespace detail

namespace {

// Takes ownership of the descriptor, so the caller must not close it afterwards.
FsDirectory make_directory(int fd) { return FsDirectory(NativeFileSystem::create(), UniqueFd(fd)); }

FsFile make_file(int fd) {
    return FsFile(NativeFileSystem::create(), std::make_shared<FsFileObject>(UniqueFd(fd)));
}

// A name checked by the one-component rule, NUL-terminated for the system.
FsResult<std::string> checked_name(std::string_view name) {
    QVT_TRY(component(name));
    return std::string(name);
}

// The entry `name` of `dir`, not followed; nothing when it does not exist.
FsResult<std::optional<struct stat>> entry_status(const FsDirectory& dir, std::string_view name) {
    const std::string child = QVT_TRY(checked_name(name));
    struct stat st {};
    // Only ENOENT means absence. Other failures stay errors, so the entry comparisons below do not
    // report a mere mismatch when the lookup itself failed.
    if (::fstatat(dir.fd(), child.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) {
            return std::nullopt;
        }
        return last_error();
    }
    return st;
}

enum class TypeCheck { RegularOnly, Any };

// Opens a child that may turn out to be a FIFO or a device: opened non-blocking so that the
// open itself can never hang, typed with fstat, then switched back to blocking I/O.
FsResult<FsFile> open_child(const FsDirectory& dir, std::string_view name, int access, TypeCheck check) {
    const std::string child = QVT_TRY(checked_name(name));
    // O_NOFOLLOW makes a symbolic link in the last position fail with ELOOP, which becomes
    // FilesystemLoop.
    UniqueFd fd(retry_eintr(
        [&] { return ::openat(dir.fd(), child.c_str(), access | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); }));
    if (!fd.valid()) {
        return last_error();
    }
    struct stat st {};
    // The type is taken from the open descriptor, not from the name, so replacing the entry after
    // the open cannot change what was checked.
    if (::fstat(fd.get(), &st) != 0) {
        return last_error();
    }
    // A directory opened read-only gets this far and is refused as InvalidInput. Opened O_RDWR it
    // already fails in openat with EISDIR, which becomes IsADirectory.
    if (check == TypeCheck::RegularOnly && !S_ISREG(st.st_mode)) {
        return std::unexpected(IoError::of_kind(IoErrorKind::InvalidInput));
    }
    // Only O_NONBLOCK is cleared; the other status flags are read first and written back
    // unchanged.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return last_error();
    }
    return make_file(fd.release());
}

// O_EXCL makes an existing entry, even a dangling link, fail with AlreadyExists. The given mode is
// still reduced by the umask. A mode of exactly 0600 marks the file as private and skips the
// sharing step.
FsResult<FsFile> create_child(const FsDirectory& dir, std::string_view name, mode_t mode) {
    const std::string child = QVT_TRY(checked_name(name));
    const int fd = retry_eintr(
        [&] { return ::openat(dir.fd(), child.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode); });
    if (fd < 0) {
        return last_error();
    }
    // A file of a shared repository's state gets the group's bits as git gives them; a private one
    // stays private.
    if (mode != 0600) {
        // give_shared_mode returns zero or an error number, kept in a variable so that the close
        // and unlink below cannot overwrite it. The new name is removed on failure; otherwise a
        // retry would hit AlreadyExists.
        if (const int error = give_shared_mode(fd, sharing_at(dir.fd(), child)); error != 0) {
            ::close(fd);
            static_cast<void>(::unlinkat(dir.fd(), child.c_str(), 0));
            return std::unexpected(IoError::from_os(error));
        }
    }
    return make_file(fd);
}

FsResult<struct stat> stat_fd(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return last_error();
    }
    return st;
}

// Lists a directory one entry at a time; owns the listing descriptor.
class NativeDirectoryNames final : public FsDirectoryNames {
public:
    // Takes over a non-null stream and closes it in the destructor. Copying is disabled because
    // two owners would close it twice.
    explicit NativeDirectoryNames(DIR* stream) : stream_(stream) {}
    NativeDirectoryNames(const NativeDirectoryNames&) = delete;
    NativeDirectoryNames& operator=(const NativeDirectoryNames&) = delete;
    ~NativeDirectoryNames() override { ::closedir(stream_); }

    std::optional<FsResult<std::string>> next() override {
        while (!done_) {
            // readdir returns null both at the end and on failure, and leaves errno alone at the
            // end. Clearing errno first is what tells the two apart.
            errno = 0;
            const dirent* entry = ::readdir(stream_);
            if (entry == nullptr) {
                // Set for errors too, so a failure is reported once and later calls return nullopt
                // instead of reading again.
                done_ = true;
                if (errno != 0) {
                    return FsResult<std::string>(last_error());
                }
                return std::nullopt;
            }
            const std::string_view name(entry->d_name);
            if (name == "." || name == "..") {
                continue;
            }
            // The name is copied because the entry's storage may be overwritten by the next
            // readdir on the stream.
            return FsResult<std::string>(std::string(name));
        }
        return std::nullopt;
    }

private:
    DIR* stream_;
    bool done_ = false;
};

// The caller owns the returned stream and must close it with closedir; both callers wrap it at
// once.
FsResult<DIR*> open_listing(const FsDirectory& dir) {
    UniqueFd fd = QVT_TRY(detail::reopen_directory(dir, O_NOFOLLOW));
    DIR* stream = ::fdopendir(fd.get());
    if (stream == nullptr) {
        // fdopendir takes the descriptor only on success, so here it still belongs to fd.
        return last_error();
    }
    (void)fd.release();  // owned by the stream now
    return stream;
}

struct FreeC {
    void operator()(char* p) const { ::free(p); }
};

struct CloseDir {
    void operator()(DIR* stream) const { ::closedir(stream); }
};

// Uses the type the listing supplies and does no stat per entry. An entry whose filesystem reports
// DT_UNKNOWN comes out as Other.
FsKind kind_of_dirent(unsigned char type) {
    switch (type) {
        case DT_REG: return FsKind::File;
        case DT_DIR: return FsKind::Directory;
        case DT_LNK: return FsKind::Symlink;
        default: return FsKind::Other;
    }
}

}  // namespace

namespace durable_fs {

// Flushes the directory itself, which is what makes a created, renamed or removed entry survive a
// crash. It opens for reading because fsync refuses an O_PATH descriptor.
FsResult<void> sync_dir(const std::filesystem::path& path) {
    const char* c = QVT_TRY(c_path(path));
    UniqueFd fd(retry_eintr([&] { return ::open(c, O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    if (!fd.valid()) {
        return last_error();
    }
    if (retry_eintr([&] { return ::fsync(fd.get()); }) != 0) {
        return last_error();
    }
    return {};
}

}  // namespace durable_fs

FileSystemPtr NativeFileSystem::create() { return std::make_shared<NativeFileSystem>(); }

// Reads lazily and in the order the system returns, unlike read_directory_at, which collects and
// sorts everything first.
FsResult<std::unique_ptr<FsDirectoryNames>> NativeFileSystem::directory_names(const FsDirectory& dir) const {
    DIR* stream = QVT_TRY(open_listing(dir));
    return std::make_unique<NativeDirectoryNames>(stream);
}

// The one opener that accepts any file type, so the caller has to look at the metadata to learn
// what it got.
FsResult<FsFile> NativeFileSystem::open_publication_source(const FsDirectory& dir, std::string_view name) const {
    return open_child(dir, name, O_RDONLY, TypeCheck::Any);
}

FsResult<FsMetadata> NativeFileSystem::file_metadata(const FsFile& file) const {
    auto held = file.file()->lock();
    return detail::metadata_of(QVT_TRY(stat_fd(file.file()->fd())));
}

FsResult<std::filesystem::path> NativeFileSystem::canonical_path(const std::filesystem::path& path) const {
    const char* c = QVT_TRY(c_path(path));
    // With a null buffer realpath allocates the result with malloc, hence the deleter that calls
    // free. Every component must exist; a missing one gives NotFound.
    std::unique_ptr<char, FreeC> resolved(::realpath(c, nullptr));
    if (!resolved) {
        return last_error();
    }
    return std::filesystem::path(resolved.get());
}

FsResult<FsMetadata> NativeFileSystem::metadata(const std::filesystem::path& path) const {
    const char* c = QVT_TRY(c_path(path));
    struct stat st {};
    // lstat describes a final symbolic link itself, though links in earlier components are
    // followed.
    if (::lstat(c, &st) != 0) {
        return last_error();
    }
    return detail::metadata_of(st);
}

FsResult<FsMetadata> NativeFileSystem::metadata_at(const FsDirectory& dir, std::string_view name) const {
    // A missing entry is a NotFound error here, while entry_status turns it into an empty result.
    const std::string child = QVT_TRY(checked_name(name));
    struct stat st {};
    if (::fstatat(dir.fd(), child.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return last_error();
    }
    return detail::metadata_of(st);
}

// Uses the wall clock and the same unit and epoch as the times from metadata_of, so the two can be
// compared.
FsResult<std::int64_t> NativeFileSystem::stamp_clock_ns() const {
    timespec now{};
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0) {
        return last_error();
    }
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Nothing has to be done on this platform, so it succeeds without looking at the path.
FsResult<void> NativeFileSystem::worktree_written(const std::filesystem::path&) const { return {}; }

FsResult<void> NativeFileSystem::share_mode(const std::filesystem::path& path, SharedRepository shared) const {
    if (const int error = give_shared_mode(QVT_TRY(c_path(path)), shared); error != 0) {
        return std::unexpected(IoError::from_os(error));
    }
    return {};
}

FsResult<std::filesystem::path> NativeFileSystem::link_target(const std::filesystem::path& path) const {
    const char* c = QVT_TRY(c_path(path));
    std::string buffer(256, '\0');
    while (true) {
        const ssize_t length = ::readlink(c, buffer.data(), buffer.size());
        if (length < 0) {
            return last_error();
        }
        // readlink cuts a long target without an error and adds no terminator. A result that fills
        // the buffer may be cut, so only a shorter one is accepted: a 256-byte target fills the
        // first buffer and is read again with 512.
        if (static_cast<std::size_t>(length) < buffer.size()) {
            buffer.resize(static_cast<std::size_t>(length));
            return std::filesystem::path(buffer);
        }
        buffer.resize(buffer.size() * 2);
    }
}

FsResult<FsWriteAccess> NativeFileSystem::access_writable(const std::filesystem::path& path) const {
    const char* c = QVT_TRY(c_path(path));
    struct stat st {};
    // stat follows a final link, so the answer is about its target, and a dangling link is a
    // NotFound error.
    if (::stat(c, &st) != 0) {
        return last_error();
    }
    FsWriteAccess access;
    access.directory = S_ISDIR(st.st_mode);
    access.mode = static_cast<std::uint32_t>(st.st_mode & 07777);
    access.owner = static_cast<std::uint32_t>(st.st_uid);
    access.group = static_cast<std::uint32_t>(st.st_gid);
    access.user = static_cast<std::uint32_t>(::geteuid());
    // Asked of the kernel as the effective user: it knows the groups, the capabilities and a
    // read-only mount, which the bits alone do not tell.
    const int wanted = access.directory ? W_OK | X_OK : W_OK;
    if (::faccessat(AT_FDCWD, c, wanted, AT_EACCESS) == 0) {
        access.writable = true;
    } else if (errno != EACCES && errno != EPERM && errno != EROFS) {
        return last_error();
    }
    return access;
}

FsResult<void> NativeFileSystem::remove_file_at(const FsDirectory& dir, std::string_view name) const {
    const std::string child = QVT_TRY(checked_name(name));
    // Without AT_REMOVEDIR a directory is refused, and a symbolic link is removed itself, not its
    // target.
    if (::unlinkat(dir.fd(), child.c_str(), 0) != 0) {
        return last_error();
    }
    return {};
}

FsResult<void> NativeFileSystem::remove_directory_at(const FsDirectory& dir, std::string_view name) const {
    const std::string child = QVT_TRY(checked_name(name));
    // Removes only an empty directory; one with entries fails with DirectoryNotEmpty.
    if (::unlinkat(dir.fd(), child.c_str(), AT_REMOVEDIR) != 0) {
        return last_error();
    }
    return {};
}

FsResult<FsDirectory> NativeFileSystem::open_directory(const std::filesystem::path& path) const {
    const char* c = QVT_TRY(c_path(path));
    // O_PATH gives a handle for lookups below the directory without needing read permission on it.
    // A final symbolic link is followed here, unlike in open_directory_at.
    const int fd = retry_eintr([&] { return ::open(c, O_RDONLY | O_DIRECTORY | O_PATH | O_CLOEXEC); });
    if (fd < 0) {
        return last_error();
    }
    return make_directory(fd);
}

FsResult<FsDirectory> NativeFileSystem::clone_directory(const FsDirectory& dir) const {
    // The 3 is the lowest number the duplicate may get, which keeps it off standard input, output
    // and error even when one of those is closed.
    const int fd = ::fcntl(dir.fd(), F_DUPFD_CLOEXEC, 3);
    if (fd < 0) {
        return last_error();
    }
    return make_directory(fd);
}

FsResult<FsDirectory> NativeFileSystem::open_directory_at(const FsDirectory& dir, std::string_view name) const {
    const std::string child = QVT_TRY(checked_name(name));
    const int fd = retry_eintr([&] {
        // With O_DIRECTORY, O_PATH and O_NOFOLLOW together, a symbolic link fails with ENOTDIR,
        // which becomes NotADirectory, even if it points to a directory.
        return ::openat(dir.fd(), child.c_str(), O_RDONLY | O_DIRECTORY | O_PATH | O_NOFOLLOW | O_CLOEXEC);
    });
    if (fd < 0) {
        return last_error();
    }
    return make_directory(fd);
}

FsResult<void> NativeFileSystem::create_directory_at(const FsDirectory& dir, std::string_view name) const {
    const std::string child = QVT_TRY(checked_name(name));
    // The mode is reduced by the umask. An existing entry of any type fails with AlreadyExists.
    if (::mkdirat(dir.fd(), child.c_str(), 0777) != 0) {
        return last_error();
    }
    if (const SharedRepository shared = sharing_at(dir.fd(), child); shared.shared()) {
        // Opened for reading because mode changes such as fchmod are refused on an O_PATH
        // descriptor. O_NOFOLLOW keeps a link put in its place from redirecting the change.
        const int made = retry_eintr([&] {
            return ::openat(dir.fd(), child.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        });
        if (made < 0) {
            return last_error();
        }
        const int error = give_shared_mode(made, shared);
        ::close(made);
        if (error != 0) {
            return std::unexpected(IoError::from_os(error));
        }
    }
    return {};
}

FsResult<FsFile> NativeFileSystem::open_file_at(const FsDirectory& dir, std::string_view name) const {
    return open_child(dir, name, O_RDONLY, TypeCheck::RegularOnly);
}

// Opens an existing regular file and never creates one, so a missing lock file is NotFound.
FsResult<FsFile> NativeFileSystem::open_lock_file_at(const FsDirectory& dir, std::string_view name) const {
    return open_child(dir, name, O_RDWR, TypeCheck::RegularOnly);
}

FsResult<FsFile> NativeFileSystem::open_file_for_write_at(const FsDirectory& dir, std::string_view name) const {
    return open_child(dir, name, O_RDWR, TypeCheck::RegularOnly);
}

FsResult<FsFile> NativeFileSystem::create_file_at(const FsDirectory& dir, std::string_view name) const {
    return create_child(dir, name, 0666);
}

FsResult<FsFile> NativeFileSystem::create_private_file_at(const FsDirectory& dir, std::string_view name) const {
    return create_child(dir, name, 0600);
}

// Returns what a single read delivers, which may be less than the buffer; zero for a non-empty
// buffer means end of file. Callers that need the whole range must continue at offset plus count.
FsResult<std::size_t> NativeFileSystem::read_at(const FsFile& file, std::uint64_t offset,
                                                std::span<std::uint8_t> buffer) const {
    // The seek and the read share one file position on the descriptor, so the lock must cover
    // both. Otherwise another thread could move the position in between and this one would read
    // the wrong bytes.
    auto held = file.file()->lock();
    const int fd = file.file()->fd();
    if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
        return last_error();
    }
    const ssize_t count = retry_eintr([&] { return ::read(fd, buffer.data(), buffer.size()); });
    if (count < 0) {
        return last_error();
    }
    return static_cast<std::size_t>(count);
}

FsResult<std::uint64_t> NativeFileSystem::file_len(const FsFile& file) const {
    auto held = file.file()->lock();
    return static_cast<std::uint64_t>(QVT_TRY(stat_fd(file.file()->fd())).st_size);
}

// May write fewer bytes than given, so callers must check the count and continue from there. The
// lock covers seek and write for the same reason as in read_at.
FsResult<std::size_t> NativeFileSystem::write_at(const FsFile& file, std::uint64_t offset,
                                                 std::span<const std::uint8_t> bytes) const {
    auto held = file.file()->lock();
    const int fd = file.file()->fd();
    if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
        return last_error();
    }
    const ssize_t count = retry_eintr([&] { return ::write(fd, bytes.data(), bytes.size()); });
    if (count < 0) {
        return last_error();
    }
    return static_cast<std::size_t>(count);
}

// Cuts the file or extends it with zero bytes. The file position is not moved, which does not
// matter since read_at and write_at seek first.
FsResult<void> NativeFileSystem::set_len(const FsFile& file, std::uint64_t length) const {
    auto held = file.file()->lock();
    if (retry_eintr([&] { return ::ftruncate(file.file()->fd(), static_cast<off_t>(length)); }) != 0) {
        return last_error();
    }
    return {};
}

// Flushes the file's contents and metadata but not the entry that names it. A new file also needs
// its directory synced.
FsResult<void> NativeFileSystem::sync_file(const FsFile& file) const {
    auto held = file.file()->lock();
    if (retry_eintr([&] { return ::fsync(file.file()->fd()); }) != 0) {
        return last_error();
    }
    return {};
}

FsResult<FsIdentity> NativeFileSystem::directory_identity(const FsDirectory& dir) const {
    // No lock is taken because fstat does not touch the file position, and it works on O_PATH
    // descriptors too.
    return detail::identity_of(QVT_TRY(stat_fd(dir.fd())));
}

FsResult<FsIdentity> NativeFileSystem::file_identity(const FsFile& file) const {
    auto held = file.file()->lock();
    return detail::identity_of(QVT_TRY(stat_fd(file.file()->fd())));
}

// With no_replace an existing target fails with AlreadyExists; without it an existing file at the
// target is replaced atomically. Across filesystems both forms fail with CrossesDevices, as
// nothing is copied.
FsResult<void> NativeFileSystem::rename(const std::filesystem::path& from, const std::filesystem::path& to,
                                        bool no_replace) const {
    const char* c_from = QVT_TRY(c_path(from));
    const char* c_to = QVT_TRY(c_path(to));
    // No fallback to a plain rename where no-replace is unavailable: that would replace.
    const int rc = no_replace ? ::renameat2(AT_FDCWD, c_from, AT_FDCWD, c_to, RENAME_NOREPLACE)
                              : ::rename(c_from, c_to);
    if (rc != 0) {
        return last_error();
    }
    return {};
}

FsResult<void> NativeFileSystem::sync_directory(const std::filesystem::path& path) const {
    return durable_fs::sync_dir(path);
}

FsResult<void> NativeFileSystem::sync_directory_at(const FsDirectory& dir) const {
    // The handle may be O_PATH, which fsync refuses, so a readable descriptor for the same
    // directory is opened first.
    const UniqueFd fd = QVT_TRY(detail::reopen_directory(dir));
    if (retry_eintr([&] { return ::fsync(fd.get()); }) != 0) {
        return last_error();
    }
    return {};
}

// Reads the whole listing before returning. An error midway drops the entries collected so far, so
// a caller never takes a partial listing for a full one.
FsResult<std::vector<FsDirectoryEntry>> NativeFileSystem::read_directory_at(const FsDirectory& dir) const {
    DIR* raw = QVT_TRY(open_listing(dir));
    std::unique_ptr<DIR, CloseDir> stream(raw);
    std::vector<FsDirectoryEntry> entries;
    while (true) {
        errno = 0;
        const dirent* entry = ::readdir(stream.get());
        if (entry == nullptr) {
            if (errno != 0) {
                return last_error();
            }
            break;
        }
        const std::string_view name(entry->d_name);
        if (name == "." || name == "..") {
            continue;
        }
        entries.push_back(FsDirectoryEntry{std::string(name), kind_of_dirent(entry->d_type)});
    }
    // std::string compares as unsigned bytes, a prefix before its extensions.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const FsDirectoryEntry& a, const FsDirectoryEntry& b) { return a.name < b.name; });
    return entries;
}

// Tells whether the name still leads to the directory held open. A missing entry, another type, or
// a symbolic link to that very directory gives false, not an error. The answer holds only for the
// moment of the lookup.
FsResult<bool> NativeFileSystem::directory_entry_matches(const FsDirectory& dir, std::string_view name,
                                                         const FsDirectory& expected) const {
    const std::optional<struct stat> st = QVT_TRY(entry_status(dir, name));
    if (!st || !S_ISDIR(st->st_mode)) {
        return false;
    }
    const struct stat want = QVT_TRY(stat_fd(expected.fd()));
    return detail::identity_of(*st) == detail::identity_of(want);
}

FsResult<bool> NativeFileSystem::file_entry_matches(const FsDirectory& dir, std::string_view name,
                                                    const FsFile& expected) const {
    const std::optional<struct stat> st = QVT_TRY(entry_status(dir, name));
    if (!st || !S_ISREG(st->st_mode)) {
        return false;
    }
    // Taken only after the name lookup, which uses the directory's descriptor; the lock is needed
    // just for the file's own.
    auto held = expected.file()->lock();
    const struct stat want = QVT_TRY(stat_fd(expected.file()->fd()));
    return detail::identity_of(*st) == detail::identity_of(want);
}

// Tries once and never waits: an empty optional means someone else holds the lock, while an error
// means locking itself failed. An flock belongs to the open file description, so a second open of
// the same file conflicts even within one process.
FsResult<std::optional<FsLockGuard>> NativeFileSystem::try_lock_file(const FsFile& file) const {
    std::shared_ptr<FsFileObject> object = file.file();
    auto held = object->lock();
    if (retry_eintr([&] { return ::flock(object->fd(), LOCK_EX | LOCK_NB); }) != 0) {
        const int error = errno;
        if (error == EWOULDBLOCK || error == EDEADLK) {
            return std::optional<FsLockGuard>();
        }
        return std::unexpected(IoError::from_os(error));
    }
    // The in-process lock covers only the flock call. The guard then shares ownership of the file
    // object, which keeps the descriptor, and with it the flock, alive after the caller drops its
    // handle.
    held.unlock();
    return std::optional<FsLockGuard>(FsLockGuard(std::move(object)));
}

FsResult<void> NativeFileSystem::rename_at(const FsDirectory& from_dir, std::string_view from_name,
                                           const FsDirectory& to_dir, std::string_view to_name,
                                           bool no_replace) const {
    // Both names are checked before the rename, so a bad target name leaves the source untouched.
    const std::string from = QVT_TRY(checked_name(from_name));
    const std::string to = QVT_TRY(checked_name(to_name));
    const int rc = no_replace ? ::renameat2(from_dir.fd(), from.c_str(), to_dir.fd(), to.c_str(), RENAME_NOREPLACE)
                              : ::renameat(from_dir.fd(), from.c_str(), to_dir.fd(), to.c_str());
    if (rc != 0) {
        return last_error();
    }
    return {};
}

}  // namespace qvt::filesystem
