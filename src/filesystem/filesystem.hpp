#pragma once

// The one service through which the core touches files and directories.
//
// Work is done on open directory handles: a caller opens a directory once and then names its
// children one path component at a time, so no operation on a handle follows a symbolic link
// or walks out of the directory it was given. Whole-path conveniences, positioned reads and
// writes, flushes, no-replace renames, advisory locks and durable-identity facts sit on top.
//
// Every operation returns its value or an `IoError`; the fact operations return an
// `FsFactError` instead. The service holds no state and may be used from any thread. Handles
// carry their own reference to a service, so they outlive the caller's reference.
//
// `NativeFileSystem` (filesystem/native.hpp) is the Linux implementation. Tests wrap it to
// inject faults; the composed operations (whole-path forms, `read_all`, `write_all`,
// `create_directories`, `remove_tree`) are written once here over the primitive ones so that
// such a wrapper sees every primitive step.

#include "filesystem/io_error.hpp"
#include "filesystem/shared_modes.hpp"
#include "filesystem/unique_fd.hpp"
#include "model/error.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qvt::filesystem {

class FileSystem;
class FsFile;
using FileSystemPtr = std::shared_ptr<const FileSystem>;
using FsBytes = std::vector<std::uint8_t>;

// ---------------------------------------------------------------------------------------------
// Value types

enum class FsKind : std::uint8_t { File = 0, Directory = 1, Symlink = 2, Other = 3 };

// Device and inode of an open object. Valid for one run of the process; never stored.
struct FsIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    friend bool operator==(const FsIdentity&, const FsIdentity&) = default;
};

struct FsMetadata {
    FsIdentity identity;
    std::uint64_t len = 0;
    FsKind kind = FsKind::Other;
    bool executable = false;  // any of the 0111 bits
    // The object's stamp: its whole mode, and when its bytes and when its status last changed, in
    // nanoseconds since the epoch on the clock of `FileSystem::stamp_clock_ns`. All 0 from a
    // service that keeps no such record: a stamp of 0 says nothing about whether the object changed.
    std::uint32_t mode = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;
};

// Whether this process, as its effective user and groups, may change an object: for a directory,
// create, rename and remove entries in it (write and search); for anything else, write it. With the
// object's permission bits and owner, so a refusal can say what to change.
struct FsWriteAccess {
    bool writable = false;
    std::uint32_t mode = 0;  // the permission bits, 07777 at most
    std::uint32_t owner = 0;  // the owner's user id
    std::uint32_t group = 0;  // the owner's group id
    bool directory = false;
    std::uint32_t user = 0;  // the effective user id the answer is for
    friend bool operator==(const FsWriteAccess&, const FsWriteAccess&) = default;
};

struct FsDirectoryEntry {
    std::string name;  // name bytes, one component, never "." or ".."
    FsKind kind = FsKind::Other;  // from the listing's type field; Other when it reports none
    friend bool operator==(const FsDirectoryEntry&, const FsDirectoryEntry&) = default;
};

enum class FsOpenMode : std::uint8_t { Read, WriteExisting, CreateNew, OpenOrCreate };

enum class FsSupportProfile : std::uint8_t { Linux = 0, MacOs = 1, Windows = 2 };

enum class FsCapability : std::uint8_t {
    PersistentFilesystemIdentity = 0,
    PathEquivalence = 1,
    AtomicRenameDomain = 2,
};

// Why a fact is not known: the filesystem or kernel cannot give it, or a query failed.
struct FsFactError {
    struct Unsupported {
        FsCapability capability;
        std::string reason;
        friend bool operator==(const Unsupported&, const Unsupported&) = default;
    };
    struct Failed {
        std::string operation;
        IoError error;
        friend bool operator==(const Failed&, const Failed&) = default;
    };
    std::variant<Unsupported, Failed> value;

    [[nodiscard]] static FsFactError unsupported(FsCapability capability, std::string reason) {
        return FsFactError{Unsupported{capability, std::move(reason)}};
    }
    [[nodiscard]] static FsFactError failed(std::string operation, IoError error) {
        return FsFactError{Failed{std::move(operation), std::move(error)}};
    }
    [[nodiscard]] const Unsupported* as_unsupported() const { return std::get_if<Unsupported>(&value); }
    [[nodiscard]] const Failed* as_failed() const { return std::get_if<Failed>(&value); }
    friend bool operator==(const FsFactError&, const FsFactError&) = default;
};

template <typename T>
using FsFactResult = std::expected<T, FsFactError>;

using FsUuid = std::array<std::uint8_t, 16>;

// The nested forms of the identity records below are plain aggregates: value-initialise them
// (`Linux{}`) before filling fields.

// An identity that survives reboots. The native service produces only `Linux`.
struct FsPersistentIdentity {
    struct Linux {
        FsUuid filesystem_uuid;  // the filesystem's external UUID
        std::int32_t handle_type;  // positive
        FsBytes handle;  // 1 to 128 bytes
        friend bool operator==(const Linux&, const Linux&) = default;
    };
    struct MacOs {
        std::array<std::uint8_t, 16> volume;
        std::uint64_t object_id;
        friend bool operator==(const MacOs&, const MacOs&) = default;
    };
    struct Windows {
        std::u16string volume;
        std::array<std::uint8_t, 16> file_id;
        friend bool operator==(const Windows&, const Windows&) = default;
    };
    std::variant<Linux, MacOs, Windows> value;
    friend bool operator==(const FsPersistentIdentity&, const FsPersistentIdentity&) = default;
};

struct FsObjectIdentity {
    std::array<std::uint8_t, 16> invocation{};  // device then inode, each u64 big-endian
    FsPersistentIdentity persistent;
    friend bool operator==(const FsObjectIdentity&, const FsObjectIdentity&) = default;
};

enum class FsLookupMode : std::uint8_t { Exact = 0, CaseFolding = 1 };

struct FsVolumeDescription {
    std::optional<std::string> filesystem_type;  // e.g. "ext4"
    bool remote = false;  // a network or remote filesystem
    bool volatile_ = false;  // memory-backed: contents do not survive power loss
    friend bool operator==(const FsVolumeDescription&, const FsVolumeDescription&) = default;
};

// Older identity records, kept for records that already hold them.
struct FsLegacyInvocationIdentity {
    struct Unix {
        std::uint64_t device;
        std::uint64_t inode;
        friend bool operator==(const Unix&, const Unix&) = default;
    };
    struct Windows {
        std::u16string volume;
        std::array<std::uint8_t, 16> file_id;
        friend bool operator==(const Windows&, const Windows&) = default;
    };
    std::variant<Unix, Windows> value;
    friend bool operator==(const FsLegacyInvocationIdentity&, const FsLegacyInvocationIdentity&) = default;
};

struct FsLegacyDurableIdentity {
    struct Linux {
        FsBytes filesystem_id;  // 8 bytes from the native service
        std::int32_t handle_type;
        FsBytes handle;
        friend bool operator==(const Linux&, const Linux&) = default;
    };
    struct MacOs {
        std::array<std::uint8_t, 16> volume;
        std::uint64_t object_id;
        friend bool operator==(const MacOs&, const MacOs&) = default;
    };
    struct Windows {
        std::u16string volume;
        std::array<std::uint8_t, 16> file_id;
        friend bool operator==(const Windows&, const Windows&) = default;
    };
    std::variant<Linux, MacOs, Windows> value;

    // Tagged little-endian byte form. A field longer than 65535 bytes cannot be encoded and
    // gives InvalidInput; the native values never are.
    [[nodiscard]] FsResult<FsBytes> encode() const;
    // The record, or nothing for any malformed input (unknown tag, short, trailing bytes, odd
    // name length).
    [[nodiscard]] static std::optional<FsLegacyDurableIdentity> decode(std::span<const std::uint8_t> bytes);
    friend bool operator==(const FsLegacyDurableIdentity&, const FsLegacyDurableIdentity&) = default;
};

struct FsLegacyObjectIdentity {
    FsLegacyInvocationIdentity invocation;
    FsLegacyDurableIdentity durable;

    // The first 16 bytes of the SHA-256 of `durable`'s encoding; `invocation` does not enter it.
    [[nodiscard]] FsResult<std::array<std::uint8_t, 16>> name_digest() const;
    friend bool operator==(const FsLegacyObjectIdentity&, const FsLegacyObjectIdentity&) = default;
};

struct FsLegacyRenameDomain {
    struct Linux {
        std::uint64_t mount_id;
        friend bool operator==(const Linux&, const Linux&) = default;
    };
    // Forms of other hosts; never produced here.
    struct MacOs {
        std::uint64_t device;
        friend bool operator==(const MacOs&, const MacOs&) = default;
    };
    struct Windows {
        std::u16string volume;
        friend bool operator==(const Windows&, const Windows&) = default;
    };
    std::variant<Linux, MacOs, Windows> value;
    friend bool operator==(const FsLegacyRenameDomain&, const FsLegacyRenameDomain&) = default;
};

// ---------------------------------------------------------------------------------------------
// Names and paths

// Checks the one-component rule: not empty, not "." or "..", no "/" and no NUL byte. Otherwise
// InvalidInput "expected one relative filesystem component".
[[nodiscard]] FsResult<void> component(std::string_view name);

struct FsSplitPath {
    std::filesystem::path parent;  // "." when the path has a single component
    std::string name;  // passes `component`
};

// Parent and last name of a path. Repeated separators, inner "." and a trailing separator or
// "." are ignored. No parent (empty, a root, a lone ".") or a last ".." gives InvalidInput
// without message.
[[nodiscard]] FsResult<FsSplitPath> split(const std::filesystem::path& path);

// A file's change time is the kernel's coarse clock, up to a tick behind the real time: a file
// stamped this recently before a reading began may change again with the same stamp, so no stamp
// that young is taken to name the content read.
inline constexpr std::int64_t stamp_settling_ns = 50'000'000;

// What a digest of a file's bytes is kept by: the object, its whole mode, its size and both times.
struct FileStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint32_t mode = 0;
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;
    friend auto operator<=>(const FileStamp&, const FileStamp&) = default;
};

// The coarsest times a file system keeps (FAT's two seconds).
inline constexpr std::int64_t coarse_stamp_ns = 2'000'000'000;

// Whether a file stamped with these times had settled before `began_ns` (the stamp clock's time a
// reading began), so that its stamp names the content read. Times in whole seconds may come from a
// file system that keeps no finer ones (some keep two seconds): such a stamp settles only once
// those seconds are past, as a change within them leaves it as it was.
[[nodiscard]] constexpr bool stamp_settled_before(std::int64_t modified_ns, std::int64_t changed_ns,
                                                  std::int64_t began_ns) {
    const bool whole_seconds = modified_ns % 1'000'000'000 == 0 && changed_ns % 1'000'000'000 == 0;
    const std::int64_t settled = began_ns - stamp_settling_ns - (whole_seconds ? coarse_stamp_ns : 0);
    return modified_ns < settled && changed_ns < settled;
}
[[nodiscard]] constexpr bool stamp_settled_before(const FileStamp& stamp, std::int64_t began_ns) {
    return stamp_settled_before(stamp.modified_ns, stamp.changed_ns, began_ns);
}

inline FileStamp file_stamp(const FsMetadata& seen) {
    return FileStamp{seen.identity.device, seen.identity.inode, seen.mode,
                     seen.len,             seen.modified_ns,    seen.changed_ns};
}

namespace retained {
// For each component of a relative path: its length (u16 little-endian) and its bytes.
// A non-plain component, a component over 65535 bytes or more than 4096 bytes in all is
// InvalidInput.
[[nodiscard]] FsResult<FsBytes> encode_path_identity(const std::filesystem::path& path);
}  // namespace retained

namespace durable_fs {
// Flushes the directory at the path (links followed) without a service object at hand.
[[nodiscard]] FsResult<void> sync_dir(const std::filesystem::path& path);
}  // namespace durable_fs

// An IoError as a ModelError: code IoError, the error's text as message. The one conversion;
// wrappers that pick another code or add context build on it.
[[nodiscard]] model::ModelError io_error(const IoError& error);

// ---------------------------------------------------------------------------------------------
// Handles

// The descriptor behind an open file and the mutex every operation on it takes, so that a
// seek and the read or write after it never interleave with another operation. Shared by
// every `FsFile` and `FsLockGuard` of one open; the descriptor closes with the last of them.
// The mutex is recursive so that a publication check, which runs while the source's mutex is
// held, may still query the source file on the same thread.
class FsFileObject {
public:
    explicit FsFileObject(UniqueFd fd) : fd_(std::move(fd)) {}
    [[nodiscard]] int fd() const { return fd_.get(); }
    [[nodiscard]] std::unique_lock<std::recursive_mutex> lock() const { return std::unique_lock(mutex_); }

private:
    UniqueFd fd_;
    mutable std::recursive_mutex mutex_;
};

// An open directory. Moved, not copied: a second handle comes from `clone_directory`. It stays
// bound to the directory it opened even when that directory is moved or its name retaken.
class FsDirectory {
public:
    FsDirectory(FileSystemPtr fs, UniqueFd fd) : fs_(std::move(fs)), fd_(std::move(fd)) {}
    FsDirectory(FsDirectory&&) noexcept = default;
    FsDirectory& operator=(FsDirectory&&) noexcept = default;
    FsDirectory(const FsDirectory&) = delete;
    FsDirectory& operator=(const FsDirectory&) = delete;
    ~FsDirectory() = default;

    [[nodiscard]] const FileSystemPtr& fs() const { return fs_; }
    [[nodiscard]] int fd() const { return fd_.get(); }
    // The same handle answered by another service (a wrapper that delegates to this one's).
    [[nodiscard]] FsDirectory rebind(FileSystemPtr fs) && { return FsDirectory(std::move(fs), std::move(fd_)); }

    // Metadata of the entry at a relative path below this directory; every component is
    // opened without following links. An empty path or a non-plain component is InvalidInput.
    [[nodiscard]] FsResult<FsMetadata> entry_metadata(const std::filesystem::path& relative) const;
    // Opens or creates the named child through this handle's service according to `mode`.
    [[nodiscard]] FsResult<FsFile> open_file(std::string_view name, FsOpenMode mode) const;

private:
    FileSystemPtr fs_;
    UniqueFd fd_;
};

// An open file and a stream position over it (0 when made). Positioned operations of the
// service ignore the position; the stream calls below use and advance it.
class FsFile {
public:
    FsFile(FileSystemPtr fs, std::shared_ptr<FsFileObject> file) : fs_(std::move(fs)), file_(std::move(file)) {}
    FsFile(FsFile&&) noexcept = default;
    FsFile& operator=(FsFile&&) noexcept = default;
    FsFile(const FsFile&) = delete;
    FsFile& operator=(const FsFile&) = delete;
    ~FsFile() = default;

    [[nodiscard]] const FileSystemPtr& fs() const { return fs_; }
    [[nodiscard]] const std::shared_ptr<FsFileObject>& file() const { return file_; }
    [[nodiscard]] std::uint64_t position() const { return position_; }
    [[nodiscard]] FsFile rebind(FileSystemPtr fs) && {
        FsFile out(std::move(fs), std::move(file_));
        out.position_ = position_;
        return out;
    }

    // One `read_at` at the position; advances it by the count.
    [[nodiscard]] FsResult<std::size_t> read(std::span<std::uint8_t> buffer);
    // One `write_at` at the position; advances it by the count.
    [[nodiscard]] FsResult<std::size_t> write(std::span<const std::uint8_t> bytes);
    // Writes the whole buffer at the position, retrying Interrupted; a write of nothing is
    // WriteZero "failed to write whole buffer". The position keeps what was written.
    [[nodiscard]] FsResult<void> write_whole(std::span<const std::uint8_t> bytes);

private:
    FileSystemPtr fs_;
    std::shared_ptr<FsFileObject> file_;
    std::uint64_t position_ = 0;
};

// A held exclusive advisory lock; released when destroyed. Keeps the file open meanwhile.
class FsLockGuard {
public:
    explicit FsLockGuard(std::shared_ptr<FsFileObject> file) : file_(std::move(file)) {}
    FsLockGuard(FsLockGuard&& other) noexcept = default;
    FsLockGuard& operator=(FsLockGuard&& other) noexcept;
    FsLockGuard(const FsLockGuard&) = delete;
    FsLockGuard& operator=(const FsLockGuard&) = delete;
    ~FsLockGuard();

private:
    void release();
    std::shared_ptr<FsFileObject> file_;
};

// Borrows the open source of a publication: its file, its directory and its name there.
struct FsPublicationSource {
    const FsFile& file;
    const FsDirectory& directory;
    std::string_view name;
};

// Names of a directory read lazily and unsorted; "." and ".." never appear.
class FsDirectoryNames {
public:
    virtual ~FsDirectoryNames() = default;
    // The next name, an error of the listing, or nothing at the end.
    [[nodiscard]] virtual std::optional<FsResult<std::string>> next() = 0;
};

using FsPublishCheck = std::function<FsResult<void>()>;

// ---------------------------------------------------------------------------------------------
// The service
//
// `name` arguments are checked by `component` before any system call. `path` arguments are
// absolute or relative to the working directory; links in their parent part are followed.

class FileSystem {
public:
    virtual ~FileSystem() = default;

    // Legacy identities.
    [[nodiscard]] virtual FsResult<FsLegacyObjectIdentity> legacy_directory_identity(const FsDirectory& dir) const = 0;
    [[nodiscard]] virtual FsResult<FsLegacyObjectIdentity> legacy_file_identity(const FsFile& file) const = 0;
    [[nodiscard]] virtual FsResult<FsLegacyRenameDomain> legacy_rename_domain(const FsDirectory& dir) const = 0;
    [[nodiscard]] virtual FsResult<FsBytes> legacy_path_identity(const FsDirectory& dir,
                                                                const std::filesystem::path& relative) const;

    [[nodiscard]] virtual FsResult<std::unique_ptr<FsDirectoryNames>> directory_names(const FsDirectory& dir) const = 0;
    // Opens the entry read-only without following a link; a directory opens too.
    [[nodiscard]] virtual FsResult<FsFile> open_publication_source(const FsDirectory& dir, std::string_view name) const = 0;
    // Under the source file's mutex runs `check` and, when it succeeds, renames the source entry
    // to the target exactly as `rename_at` does.
    [[nodiscard]] virtual FsResult<void> publish_source(const FsPublicationSource& source, const FsDirectory& target_dir,
                                                        std::string_view target_name, bool no_replace,
                                                        const FsPublishCheck& check) const;
    [[nodiscard]] virtual FsResult<FsMetadata> file_metadata(const FsFile& file) const = 0;
    [[nodiscard]] virtual FsSupportProfile support_profile() const = 0;

    // Facts.
    [[nodiscard]] virtual FsFactResult<FsObjectIdentity> persistent_directory_identity(const FsDirectory& dir) const = 0;
    [[nodiscard]] virtual FsFactResult<FsObjectIdentity> persistent_file_identity(const FsFile& file) const = 0;
    [[nodiscard]] virtual FsFactResult<FsLookupMode> lookup_mode(const FsDirectory& dir) const = 0;
    // 8 bytes naming the mount the directory is on.
    [[nodiscard]] virtual FsFactResult<FsBytes> rename_domain(const FsDirectory& dir) const = 0;
    [[nodiscard]] virtual FsFactResult<FsVolumeDescription> describe_volume(const FsDirectory& dir) const = 0;

    // Paths.
    [[nodiscard]] virtual FsResult<std::filesystem::path> canonical_path(const std::filesystem::path& path) const = 0;
    // Of the last component itself: a link is `Symlink`.
    [[nodiscard]] virtual FsResult<FsMetadata> metadata(const std::filesystem::path& path) const = 0;
    [[nodiscard]] virtual FsResult<FsMetadata> metadata_at(const FsDirectory& dir, std::string_view name) const = 0;
    [[nodiscard]] virtual FsResult<std::filesystem::path> link_target(const std::filesystem::path& path) const = 0;
    // The time now on the clock the service stamps objects with (`FsMetadata::modified_ns`), in
    // nanoseconds since the epoch: what says whether a stamp is older than a moment.
    [[nodiscard]] virtual FsResult<std::int64_t> stamp_clock_ns() const = 0;
    [[nodiscard]] virtual FsResult<FsKind> kind(const std::filesystem::path& path) const;
    // Whether this process may change what the path names (a link followed); a read-only mount is
    // not writable. Only reads.
    [[nodiscard]] virtual FsResult<FsWriteAccess> access_writable(const std::filesystem::path& path) const = 0;
    // A non-directory child; a link is removed, not its target.
    [[nodiscard]] virtual FsResult<void> remove_file_at(const FsDirectory& dir, std::string_view name) const = 0;
    [[nodiscard]] virtual FsResult<void> remove_directory_at(const FsDirectory& dir, std::string_view name) const = 0;

    // Whole-path forms: the parent is opened by path, the last name through the handle.
    [[nodiscard]] virtual FsResult<FsFile> create_file(const std::filesystem::path& path) const;
    [[nodiscard]] virtual FsResult<FsFile> open_file(const std::filesystem::path& path) const;
    [[nodiscard]] virtual FsResult<FsBytes> read(const std::filesystem::path& path) const;
    [[nodiscard]] virtual FsResult<void> remove_file(const std::filesystem::path& path) const;
    [[nodiscard]] virtual FsResult<void> remove_directory(const std::filesystem::path& path) const;
    // Removes the path and everything below it; links are removed, never followed.
    [[nodiscard]] virtual FsResult<void> remove_tree(const std::filesystem::path& path) const;
    // Creates the directory and its missing ancestors; an existing directory is success.
    [[nodiscard]] virtual FsResult<void> create_directories(const std::filesystem::path& path) const;
    // A file of a work tree that a libgit2 checkout of this process has just written or removed
    // at `path`. libgit2 writes work trees without this service and reports each file here, so that
    // a service that watches mutations sees every one of them (the native service has nothing to do
    // there); an error is the checkout's failure once libgit2 returns (nothing stops it between two
    // files).
    [[nodiscard]] virtual FsResult<void> worktree_written(const std::filesystem::path& path) const = 0;
    // Gives what stands at `path` (a link is left as it is) the mode git gives it in a repository
    // shared as `shared` (see `shared_mode`), where it has another; nothing for an unshared one. What
    // libgit2 and the work-tree writer made outside this service is given its mode through here.
    [[nodiscard]] virtual FsResult<void> share_mode(const std::filesystem::path& path, SharedRepository shared) const = 0;

    // Directory handles.
    [[nodiscard]] virtual FsResult<FsDirectory> open_directory(const std::filesystem::path& path) const = 0;
    [[nodiscard]] virtual FsResult<FsDirectory> clone_directory(const FsDirectory& dir) const = 0;
    // Fails on a link (not followed) and on anything but a directory.
    [[nodiscard]] virtual FsResult<FsDirectory> open_directory_at(const FsDirectory& dir, std::string_view name) const = 0;
    // Mode 0777 before the process mask.
    [[nodiscard]] virtual FsResult<void> create_directory_at(const FsDirectory& dir, std::string_view name) const = 0;

    // Files by handle. The open forms take regular files only (else InvalidInput) and never
    // follow a link; the create forms are exclusive.
    [[nodiscard]] virtual FsResult<FsFile> open_file_at(const FsDirectory& dir, std::string_view name) const = 0;
    [[nodiscard]] virtual FsResult<FsFile> open_lock_file_at(const FsDirectory& dir, std::string_view name) const = 0;
    [[nodiscard]] virtual FsResult<FsFile> open_file_for_write_at(const FsDirectory& dir, std::string_view name) const = 0;
    // Mode 0666 before the process mask.
    [[nodiscard]] virtual FsResult<FsFile> create_file_at(const FsDirectory& dir, std::string_view name) const = 0;
    // Mode 0600 before the process mask.
    [[nodiscard]] virtual FsResult<FsFile> create_private_file_at(const FsDirectory& dir, std::string_view name) const = 0;

    // Positioned I/O; the stream position of the handle is ignored.
    [[nodiscard]] virtual FsResult<std::size_t> read_at(const FsFile& file, std::uint64_t offset,
                                                        std::span<std::uint8_t> buffer) const = 0;
    [[nodiscard]] virtual FsResult<std::uint64_t> file_len(const FsFile& file) const = 0;
    // One write; may write fewer bytes than given.
    [[nodiscard]] virtual FsResult<std::size_t> write_at(const FsFile& file, std::uint64_t offset,
                                                         std::span<const std::uint8_t> bytes) const = 0;
    [[nodiscard]] virtual FsResult<void> set_len(const FsFile& file, std::uint64_t length) const = 0;
    [[nodiscard]] virtual FsResult<void> sync_file(const FsFile& file) const = 0;
    [[nodiscard]] virtual FsResult<FsIdentity> directory_identity(const FsDirectory& dir) const = 0;
    [[nodiscard]] virtual FsResult<FsIdentity> file_identity(const FsFile& file) const = 0;

    // With `no_replace` an existing target is refused (AlreadyExists) and nothing changes;
    // without it the target is replaced atomically.
    [[nodiscard]] virtual FsResult<void> rename(const std::filesystem::path& from, const std::filesystem::path& to,
                                                bool no_replace) const = 0;
    [[nodiscard]] virtual FsResult<void> sync_directory(const std::filesystem::path& path) const = 0;
    [[nodiscard]] virtual FsResult<void> sync_directory_at(const FsDirectory& dir) const = 0;
    // All entries, sorted by name bytes.
    [[nodiscard]] virtual FsResult<std::vector<FsDirectoryEntry>> read_directory(const std::filesystem::path& path) const;
    [[nodiscard]] virtual FsResult<std::vector<FsDirectoryEntry>> read_directory_at(const FsDirectory& dir) const = 0;
    // True when the child is a directory (resp. regular file) and the same object as the
    // expected handle; a missing child is false.
    [[nodiscard]] virtual FsResult<bool> directory_entry_matches(const FsDirectory& dir, std::string_view name,
                                                                 const FsDirectory& expected) const = 0;
    [[nodiscard]] virtual FsResult<bool> file_entry_matches(const FsDirectory& dir, std::string_view name,
                                                            const FsFile& expected) const = 0;
    // Exclusive advisory lock without waiting; nothing when another open holds it.
    [[nodiscard]] virtual FsResult<std::optional<FsLockGuard>> try_lock_file(const FsFile& file) const = 0;
    [[nodiscard]] virtual FsResult<void> rename_at(const FsDirectory& from_dir, std::string_view from_name,
                                                   const FsDirectory& to_dir, std::string_view to_name,
                                                   bool no_replace) const = 0;
    // The whole content from offset 0.
    [[nodiscard]] virtual FsResult<FsBytes> read_all(const FsFile& file) const;
    // All bytes from offset 0; the file is not truncated. A write of nothing is WriteZero.
    [[nodiscard]] virtual FsResult<void> write_all(const FsFile& file, std::span<const std::uint8_t> bytes) const;
};

}  // namespace qvt::filesystem
