/*
 * Turns failed system calls and other failures into IoError values, and renders those values as
 * text. A raw errno enters through last_os_error or from_os, which sort it into a kind and keep
 * the number beside it. Failures with no errno come from with_message or of_kind and leave the
 * number empty. At most one of number and message is set by these factories, and text() uses that
 * one, falling back to the fixed description of the kind. Nothing here holds shared state, but
 * last_os_error depends on errno being untouched since the failing call.
 */
#include "filesystem/io_error.hpp"

#include <cerrno>
#include <cstring>

namespace qvt::filesystem {

std::string_view io_error_kind_description(IoErrorKind kind) {
    switch (kind) {
        case IoErrorKind::NotFound: return "entity not found";
        case IoErrorKind::PermissionDenied: return "permission denied";
        case IoErrorKind::AlreadyExists: return "entity already exists";
        case IoErrorKind::WouldBlock: return "operation would block";
        case IoErrorKind::NotADirectory: return "not a directory";
        case IoErrorKind::IsADirectory: return "is a directory";
        case IoErrorKind::DirectoryNotEmpty: return "directory not empty";
        case IoErrorKind::ReadOnlyFilesystem: return "read-only filesystem or storage medium";
        case IoErrorKind::FilesystemLoop: return "filesystem loop or indirection limit (e.g. symlink loop)";
        case IoErrorKind::InvalidInput: return "invalid input parameter";
        case IoErrorKind::InvalidFilename: return "invalid filename";
        case IoErrorKind::StorageFull: return "no storage space";
        case IoErrorKind::CrossesDevices: return "cross-device link or rename";
        case IoErrorKind::TooManyLinks: return "too many links";
        case IoErrorKind::Deadlock: return "deadlock";
        case IoErrorKind::TimedOut: return "timed out";
        case IoErrorKind::OutOfMemory: return "out of memory";
        case IoErrorKind::Interrupted: return "operation interrupted";
        case IoErrorKind::WriteZero: return "write zero";
        case IoErrorKind::UnexpectedEof: return "unexpected end of file";
        case IoErrorKind::Unsupported: return "unsupported";
        case IoErrorKind::Other: return "other error";
    }
    // Reached only by a value outside the enumerators. The switch has no default, so a compiler
    // can warn when a new kind lacks a description.
    return "other error";
}

// Several numbers can share a kind: EPERM and EACCES both give PermissionDenied, so the exact
// cause survives only in the stored number.
IoErrorKind io_error_kind_of_errno(int os_error) {
    switch (os_error) {
        case ENOENT: return IoErrorKind::NotFound;
        case EPERM:
        case EACCES: return IoErrorKind::PermissionDenied;
        case EEXIST: return IoErrorKind::AlreadyExists;
        // On Linux EWOULDBLOCK has the same value as EAGAIN, so this label covers both; a second
        // label would not compile.
        case EAGAIN: return IoErrorKind::WouldBlock;
        case ENOTDIR: return IoErrorKind::NotADirectory;
        case EISDIR: return IoErrorKind::IsADirectory;
        case ENOTEMPTY: return IoErrorKind::DirectoryNotEmpty;
        case EROFS: return IoErrorKind::ReadOnlyFilesystem;
        case ELOOP: return IoErrorKind::FilesystemLoop;
        case EINVAL: return IoErrorKind::InvalidInput;
        case ENAMETOOLONG: return IoErrorKind::InvalidFilename;
        case ENOSPC:
        case EDQUOT: return IoErrorKind::StorageFull;
        case EXDEV: return IoErrorKind::CrossesDevices;
        case EMLINK: return IoErrorKind::TooManyLinks;
        case EDEADLK: return IoErrorKind::Deadlock;
        case ETIMEDOUT: return IoErrorKind::TimedOut;
        case ENOMEM: return IoErrorKind::OutOfMemory;
        case EINTR: return IoErrorKind::Interrupted;
        case ENOSYS:
        case EOPNOTSUPP: return IoErrorKind::Unsupported;
        // Unlisted numbers land here. WriteZero and UnexpectedEof have no errno, so they are never
        // produced by this function.
        default: return IoErrorKind::Other;
    }
}

IoError IoError::from_os(int os_error) { return IoError(io_error_kind_of_errno(os_error), os_error, std::nullopt); }

// Call this before anything else that may set errno, including cleanup such as close.
IoError IoError::last_os_error() { return from_os(errno); }

IoError IoError::with_message(IoErrorKind kind, std::string message) {
    return IoError(kind, std::nullopt, std::move(message));
}

IoError IoError::of_kind(IoErrorKind kind) { return IoError(kind, std::nullopt, std::nullopt); }

std::string IoError::text() const {
    if (os_error_) {
        char buffer[256] = {};
        // GNU strerror_r may return a static string instead of filling the buffer.
        const char* description = ::strerror_r(*os_error_, buffer, sizeof buffer);
        // With ENOENT, which is 2 on Linux, this gives "No such file or directory (os error 2)".
        return std::string(description) + " (os error " + std::to_string(*os_error_) + ")";
    }
    if (message_) {
        return *message_;
    }
    return std::string(io_error_kind_description(kind_));
}

}  // namespace qvt::filesystem
