// Facts about objects and volumes that the crash-safe layers use to prove, across processes and
// reboots, that what they hold is what they recorded. No fact operation changes the disk.

#include "filesystem/native.hpp"

#include "filesystem/detail/native_support.hpp"
#include "filesystem/detail/volume.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>

namespace qvt::filesystem {

using detail::last_error;

namespace {

// Not in the kernel headers of this distribution: _IOR(0x15, 0, struct fsuuid2).
constexpr unsigned long fs_ioc_getfsuuid = 0x80111500UL;
// _IOR('f', 1, long)
constexpr unsigned long fs_ioc_getflags = 0x80086601UL;
// The attribute bit of a directory whose entries are looked up without regard to letter case,
// tested by `lookup_mode`.
constexpr int fs_casefold_fl = 0x40000000;

// `identity_procedure` turns these two types away by number, and `is_volatile_filesystem_type`
// does so by name. A volatile type added to one belongs in the other as well.
constexpr std::uint64_t tmpfs_magic = 0x01021994;
constexpr std::uint64_t ramfs_magic = 0x858458F6;

// Equals the kernel's own limit for a file handle, MAX_HANDLE_SZ, so one call with this much room
// is enough and no second call with a larger buffer is needed.
constexpr std::size_t max_handle_bytes = 128;

// The kernel writes this layout directly, so the order and width of the fields must stay as they
// are.
struct FsUuidRecord {
    std::uint8_t len;
    std::uint8_t uuid[16];
};
// One length byte and sixteen UUID bytes make 17, or 0x11, which is the size encoded in the
// request number 0x80111500. Padding or another field would break that match.
static_assert(sizeof(FsUuidRecord) == 17);

// Shared by the legacy queries, so that a missing handle and a missing mount id read the same to
// their callers.
constexpr const char* unsupported_identity = "persistent filesystem identity is unsupported";

// Groups the errors by which a kernel or filesystem says it does not offer a call: ENOTTY for an
// unknown ioctl, ENOSYS for a missing system call, EOPNOTSUPP and EINVAL for a request it does not
// take. Others, such as EIO or EACCES, stay real failures.
bool means_unsupported(int error) {
    return error == EINVAL || error == ENOTTY || error == ENOSYS || error == EOPNOTSUPP;
}

// Takes the error number as a value, so it also serves `file_handle_of`, which hands its errno
// back to the caller. The operation text goes into real failures; an unsupported result carries
// the capability and the system's error text instead.
FsFactError classified(int error, FsCapability capability, std::string operation) {
    const IoError io = IoError::from_os(error);
    if (means_unsupported(error)) {
        return FsFactError::unsupported(capability, io.text());
    }
    return FsFactError::failed(std::move(operation), io);
}

// Reads errno when called, so it must directly follow the failed call, with no other system call
// in between.
std::unexpected<FsFactError> fact_failed(std::string operation) {
    return std::unexpected(FsFactError::failed(std::move(operation), IoError::last_os_error()));
}

// For refusals decided from data that a successful call returned, where errno says nothing.
std::unexpected<FsFactError> identity_unsupported(std::string reason) {
    return std::unexpected(FsFactError::unsupported(FsCapability::PersistentFilesystemIdentity, std::move(reason)));
}

// Device first, then inode, each with its most significant byte first, so the bytes do not depend
// on the machine's byte order. Device 0x0801 and inode 5 give 8 at index 6, 1 at index 7, 5 at
// index 15 and zeros elsewhere.
std::array<std::uint8_t, 16> invocation_bytes(std::uint64_t device, std::uint64_t inode) {
    std::array<std::uint8_t, 16> out{};
    for (std::size_t i = 0; i < 8; ++i) {
        out[i] = static_cast<std::uint8_t>(device >> (56 - 8 * i));
        out[8 + i] = static_cast<std::uint8_t>(inode >> (56 - 8 * i));
    }
    return out;
}

// `bytes` stays empty when the kernel reports a length outside 1 to 128. Both users of
// `file_handle_of` treat that as unsupported.
struct RawHandle {
    int handle_type = 0;
    FsBytes bytes;
};

// The kernel's file handle of the object behind the descriptor itself.
std::expected<RawHandle, int> file_handle_of(int fd) {
    // The kernel's struct ends in an array without a size, so the header and the room for the
    // handle share one buffer, aligned for the header.
    alignas(struct file_handle) std::array<std::byte, sizeof(struct file_handle) + max_handle_bytes> storage{};
    auto* handle = reinterpret_cast<struct file_handle*>(storage.data());
    // This field works both ways: it tells the kernel how much room there is and comes back
    // holding the length in use.
    handle->handle_bytes = max_handle_bytes;
    int mount_id = 0;
    // An empty name with AT_EMPTY_PATH asks about the object behind the descriptor, so renaming or
    // replacing its path meanwhile cannot change the answer.
    if (::name_to_handle_at(fd, "", handle, &mount_id, AT_EMPTY_PATH) != 0) {
        // A bare errno lets `identity_procedure` and `legacy_identity_of` each build their own
        // kind of error from it.
        return std::unexpected(errno);
    }
    RawHandle out;
    out.handle_type = handle->handle_type;
    if (handle->handle_bytes >= 1 && handle->handle_bytes <= max_handle_bytes) {
        const auto* begin = reinterpret_cast<const std::uint8_t*>(storage.data() + offsetof(struct file_handle, f_handle));
        out.bytes.assign(begin, begin + handle->handle_bytes);
    }
    return out;
}

// Rules out volatile filesystems first, then reads the volume's UUID, then the object's handle. A
// handle has meaning only within its filesystem, so both parts are required and no partial
// identity is returned. The device and inode come from the caller's own fstat.
FsFactResult<FsObjectIdentity> identity_procedure(int fd, std::uint64_t device, std::uint64_t inode) {
    struct statfs fs {};
    if (::fstatfs(fd, &fs) != 0) {
        return fact_failed("query Linux filesystem type");
    }
    const auto magic = static_cast<std::uint64_t>(fs.f_type);
    if (magic == tmpfs_magic || magic == ramfs_magic) {
        return identity_unsupported("volatile filesystem: contents do not survive power loss");
    }
    FsUuidRecord uuid{};
    if (::ioctl(fd, fs_ioc_getfsuuid, &uuid) != 0) {
        return std::unexpected(
            classified(errno, FsCapability::PersistentFilesystemIdentity, "query external filesystem UUID"));
    }
    // An all-zero UUID could not tell two volumes apart, so it is refused just as a wrong length
    // is.
    if (uuid.len != 16 || std::all_of(std::begin(uuid.uuid), std::end(uuid.uuid), [](std::uint8_t b) { return b == 0; })) {
        return identity_unsupported("filesystem returned an absent or malformed external UUID");
    }
    auto handle = file_handle_of(fd);
    if (!handle) {
        return std::unexpected(classified(handle.error(), FsCapability::PersistentFilesystemIdentity,
                                          "query retained empty-path file handle"));
    }
    // Stricter than `legacy_identity_of`, which checks for empty bytes but takes the handle type
    // as it comes.
    if (handle->handle_type <= 0 || handle->bytes.empty()) {
        return identity_unsupported("filesystem returned an unsupported persistent handle");
    }
    FsPersistentIdentity::Linux persistent;
    std::copy(std::begin(uuid.uuid), std::end(uuid.uuid), persistent.filesystem_uuid.begin());
    persistent.handle_type = handle->handle_type;
    persistent.handle = std::move(handle->bytes);
    return FsObjectIdentity{invocation_bytes(device, inode), FsPersistentIdentity{std::move(persistent)}};
}

// Gives the caller a second descriptor of its own, closed by `UniqueFd`. The directory queries
// that issue an ioctl go through here, while fstat, statx and fstatfs are elsewhere made on the
// handle's own descriptor.
FsFactResult<UniqueFd> reopen_for_queries(const FsDirectory& dir) {
    auto fd = detail::reopen_directory(dir);
    if (!fd) {
        return std::unexpected(
            FsFactError::failed("reopen Linux directory for descriptor-consuming queries", fd.error()));
    }
    return std::move(*fd);
}

// `mount_id` counts only when `has_mount_id` is true; a zero beside false is not an id.
struct MountIdentity {
    bool has_mount_id = false;
    std::uint64_t mount_id = 0;
};

// A statx call can succeed without filling in the mount id. The returned mask tells, and that case
// is passed on as a value so `describe_volume` can carry on without it.
FsFactResult<MountIdentity> mount_identity(const FsDirectory& dir) {
    struct statx stx {};
    if (::statx(dir.fd(), "", AT_EMPTY_PATH, STATX_MNT_ID, &stx) != 0) {
        return fact_failed("query Linux rename domain");
    }
    return MountIdentity{(stx.stx_mask & STATX_MNT_ID) != 0, stx.stx_mnt_id};
}

// The handle is queried first because it is the part a filesystem may not support. The fstatfs and
// fstat calls after it report errors as ordinary failures.
FsResult<FsLegacyObjectIdentity> legacy_identity_of(int fd) {
    auto handle = file_handle_of(fd);
    if (!handle) {
        if (means_unsupported(handle.error())) {
            return std::unexpected(IoError::with_message(IoErrorKind::Unsupported, unsupported_identity));
        }
        return std::unexpected(IoError::from_os(handle.error()));
    }
    if (handle->bytes.empty()) {
        return std::unexpected(IoError::with_message(IoErrorKind::Unsupported, unsupported_identity));
    }
    struct statfs fs {};
    if (::fstatfs(fd, &fs) != 0) {
        return last_error();
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return last_error();
    }
    FsLegacyDurableIdentity::Linux durable;
    static_assert(sizeof(fs.f_fsid) == 8);
    // The id is copied in memory order, unlike the most-significant-first bytes of
    // `invocation_bytes`. Changing the order would make it differ from identities already
    // recorded.
    durable.filesystem_id.resize(8);
    std::memcpy(durable.filesystem_id.data(), &fs.f_fsid, 8);
    durable.handle_type = handle->handle_type;
    durable.handle = std::move(handle->bytes);
    return FsLegacyObjectIdentity{
        FsLegacyInvocationIdentity{FsLegacyInvocationIdentity::Unix{static_cast<std::uint64_t>(st.st_dev),
                                                                    static_cast<std::uint64_t>(st.st_ino)}},
        FsLegacyDurableIdentity{std::move(durable)}};
}

// The whole mount table, or nothing when it cannot be read.
std::optional<std::string> read_mountinfo() {
    const UniqueFd fd(detail::retry_eintr([] { return ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC); }));
    if (!fd.valid()) {
        return std::nullopt;
    }
    // Files under /proc report no useful size, so the text grows until a read returns zero. If a
    // later read fails, the part already gathered is dropped, and no lookup runs on a cut-off
    // table.
    std::string text;
    std::array<char, 8192> buffer{};
    while (true) {
        const ssize_t count = detail::retry_eintr([&] { return ::read(fd.get(), buffer.data(), buffer.size()); });
        if (count < 0) {
            return std::nullopt;
        }
        if (count == 0) {
            return text;
        }
        text.append(buffer.data(), static_cast<std::size_t>(count));
    }
}

bool is_white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Accepts decimal digits with at most one leading plus. Empty text, a lone plus, any other
// character and a value over 64 bits give nullopt.
std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, since unsigned overflow would wrap silently. With
        // 1844674407370955161 so far, a next digit 5 gives exactly UINT64_MAX and passes, while 6
        // is refused.
        if (value > (UINT64_MAX - digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace

namespace detail {

// Finds the line whose first field is the mount id and returns the field after the lone dash. For
// id 36, the line "36 35 98:0 / /data rw shared:1 - ext4 /dev/sda1 rw" gives "ext4". The number of
// optional fields before the dash varies, so the type has no fixed index.
std::optional<std::string> filesystem_type_from_mountinfo(std::string_view mountinfo, std::uint64_t mount_id) {
    while (!mountinfo.empty()) {
        const std::size_t end = mountinfo.find('\n');
        std::string_view line = mountinfo.substr(0, end);
        // The line is taken off the input before it is examined, so the `continue` below cannot
        // loop on it. A last line without a newline leaves an empty view, which ends the loop.
        mountinfo = end == std::string_view::npos ? std::string_view() : mountinfo.substr(end + 1);

        std::vector<std::string_view> fields;
        std::size_t i = 0;
        while (i < line.size()) {
            while (i < line.size() && is_white(line[i])) {
                ++i;
            }
            const std::size_t start = i;
            while (i < line.size() && !is_white(line[i])) {
                ++i;
            }
            if (i > start) {
                fields.push_back(line.substr(start, i - start));
            }
        }
        // A first field that is not a number parses to nullopt, which equals no id, so a malformed
        // line is skipped like one for another mount.
        if (fields.empty() || parse_unsigned(fields[0]) != mount_id) {
            continue;
        }
        // Parent id, device numbers, root, mount point, options; then optional fields up to "-".
        for (std::size_t k = 6; k < fields.size(); ++k) {
            if (fields[k] == "-") {
                if (k + 1 < fields.size()) {
                    return std::string(fields[k + 1]);
                }
                break;
            }
        }
    }
    return std::nullopt;
}

// The names are spelled as in the mount table, since both sources feed the same two predicates.
// Any FUSE volume is plain "fuse" here, which is not in the remote list; telling fuse.sshfs from a
// local one takes the mount table.
std::optional<std::string> filesystem_type_from_magic(std::uint64_t magic) {
    switch (magic) {
        case 0x6969: return "nfs";
        case 0xEF53: return "ext4";
        case 0x00C36400: return "ceph";
        case 0x01021994: return "tmpfs";
        case 0x01021997: return "9p";
        case 0x2FC12FC1: return "zfs";
        case 0x58465342: return "xfs";
        case 0x65735546: return "fuse";
        case 0x794C7630: return "overlay";
        case 0x858458F6: return "ramfs";
        case 0xFE534D42: return "smb2";
        case 0xFF534D42: return "cifs";
        case 0x9123683E: return "btrfs";
        case 0xF2F52010: return "f2fs";
        default: return std::nullopt;
    }
}

// Matches whole names, so a FUSE type counts as remote only when its exact subtype is listed, and
// an unknown type counts as local.
bool is_remote_filesystem_type(std::string_view type) {
    static constexpr std::array<std::string_view, 13> remote = {
        "9p",   "nfs",       "afs",        "nfs4",        "cifs",        "smb2",        "smb3",
        "ceph", "fuse.s3fs", "fuse.sshfs", "fuse.rclone", "fuse.davfs2", "fuse.gcsfuse"};
    return std::find(remote.begin(), remote.end(), type) != remote.end();
}

bool is_volatile_filesystem_type(std::string_view type) { return type == "tmpfs" || type == "ramfs"; }

}  // namespace detail

// The device and inode come from the handle's own descriptor and the rest from the reopened one,
// which closes on return.
FsFactResult<FsObjectIdentity> NativeFileSystem::persistent_directory_identity(const FsDirectory& dir) const {
    const UniqueFd reopened = QVT_TRY(reopen_for_queries(dir));
    struct stat st {};
    if (::fstat(dir.fd(), &st) != 0) {
        return fact_failed("read Linux invocation identity");
    }
    return identity_procedure(reopened.get(), static_cast<std::uint64_t>(st.st_dev),
                              static_cast<std::uint64_t>(st.st_ino));
}

FsFactResult<FsObjectIdentity> NativeFileSystem::persistent_file_identity(const FsFile& file) const {
    // Held until the function returns, so taking the descriptor and all the queries on it happen
    // under the file's lock.
    auto held = file.file()->lock();
    const int fd = file.file()->fd();
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return fact_failed("read Linux invocation identity");
    }
    return identity_procedure(fd, static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino));
}

FsFactResult<FsLookupMode> NativeFileSystem::lookup_mode(const FsDirectory& dir) const {
    const UniqueFd reopened = QVT_TRY(reopen_for_queries(dir));
    // An int although the request number is built from long: the kernel stores an int for this
    // request.
    int flags = 0;
    if (::ioctl(reopened.get(), fs_ioc_getflags, &flags) != 0) {
        // A filesystem without attribute flags yields unsupported, not a guess of `Exact`, so the
        // caller decides what to do without an answer.
        return std::unexpected(
            classified(errno, FsCapability::PathEquivalence, "query Linux directory attribute flags"));
    }
    return (flags & fs_casefold_fl) != 0 ? FsLookupMode::CaseFolding : FsLookupMode::Exact;
}

FsFactResult<FsBytes> NativeFileSystem::rename_domain(const FsDirectory& dir) const {
    const MountIdentity mount = QVT_TRY(mount_identity(dir));
    if (!mount.has_mount_id) {
        return std::unexpected(FsFactError::unsupported(FsCapability::AtomicRenameDomain,
                                                        "filesystem does not expose a mount identity"));
    }
    FsBytes out(8);
    for (std::size_t i = 0; i < 8; ++i) {
        // Mount id 300, which is 0x012C, ends in the bytes 0x01 and 0x2C after six zeros.
        out[i] = static_cast<std::uint8_t>(mount.mount_id >> (56 - 8 * i));
    }
    return out;
}

FsFactResult<FsVolumeDescription> NativeFileSystem::describe_volume(const FsDirectory& dir) const {
    struct statfs fs {};
    if (::fstatfs(dir.fd(), &fs) != 0) {
        return fact_failed("query Linux filesystem type");
    }
    std::optional<std::string> type;
    // The mount table names types the magic number cannot tell apart (nfs4, fuse.sshfs, …);
    // when it cannot be read the magic number still gives an answer.
    if (auto mount = mount_identity(dir); mount && mount->has_mount_id) {
        if (auto table = read_mountinfo()) {
            type = detail::filesystem_type_from_mountinfo(*table, mount->mount_id);
        }
    }
    // Reached without a type when there is no mount id, the table cannot be read, or the table has
    // no usable line for the id.
    if (!type) {
        type = detail::filesystem_type_from_magic(static_cast<std::uint64_t>(fs.f_type));
    }
    FsVolumeDescription out;
    // An unknown type leaves both flags at their defaults, so a caller that must tell unknown from
    // local has to look at `filesystem_type`.
    if (type) {
        out.remote = detail::is_remote_filesystem_type(*type);
        out.volatile_ = detail::is_volatile_filesystem_type(*type);
    }
    // Moved last, because both predicates above still read the string.
    out.filesystem_type = std::move(type);
    return out;
}

FsResult<FsLegacyObjectIdentity> NativeFileSystem::legacy_directory_identity(const FsDirectory& dir) const {
    return legacy_identity_of(dir.fd());
}

FsResult<FsLegacyObjectIdentity> NativeFileSystem::legacy_file_identity(const FsFile& file) const {
    auto held = file.file()->lock();
    return legacy_identity_of(file.file()->fd());
}

// Makes the statx call itself instead of using `mount_identity`, whose error type belongs to the
// fact queries.
FsResult<FsLegacyRenameDomain> NativeFileSystem::legacy_rename_domain(const FsDirectory& dir) const {
    struct statx stx {};
    if (::statx(dir.fd(), "", AT_EMPTY_PATH, STATX_MNT_ID, &stx) != 0) {
        return last_error();
    }
    if ((stx.stx_mask & STATX_MNT_ID) == 0) {
        return std::unexpected(IoError::with_message(IoErrorKind::Unsupported, unsupported_identity));
    }
    return FsLegacyRenameDomain{FsLegacyRenameDomain::Linux{stx.stx_mnt_id}};
}

}  // namespace qvt::filesystem
