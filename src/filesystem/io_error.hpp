#pragma once

// The error value of every filesystem operation: a kind, and either the operating-system error
// number, a fixed message, or neither.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qvt::filesystem {

enum class IoErrorKind : std::uint8_t {
    NotFound,
    PermissionDenied,
    AlreadyExists,
    WouldBlock,
    NotADirectory,
    IsADirectory,
    DirectoryNotEmpty,
    ReadOnlyFilesystem,
    FilesystemLoop,
    InvalidInput,
    InvalidFilename,
    StorageFull,
    CrossesDevices,
    TooManyLinks,
    Deadlock,
    TimedOut,
    OutOfMemory,
    Interrupted,
    WriteZero,
    UnexpectedEof,
    Unsupported,
    Other,
};

// The fixed description a kind-only error renders as ("invalid input parameter", "write zero", …).
[[nodiscard]] std::string_view io_error_kind_description(IoErrorKind kind);
// The usual classification of an error number (ENOENT is NotFound, EEXIST AlreadyExists, …).
[[nodiscard]] IoErrorKind io_error_kind_of_errno(int os_error);

class IoError {
public:
    // An operating-system error; the kind follows from the number.
    [[nodiscard]] static IoError from_os(int os_error);
    // `errno` of the call that just failed.
    [[nodiscard]] static IoError last_os_error();
    [[nodiscard]] static IoError with_message(IoErrorKind kind, std::string message);
    [[nodiscard]] static IoError of_kind(IoErrorKind kind);

    [[nodiscard]] IoErrorKind kind() const { return kind_; }
    [[nodiscard]] std::optional<int> os_error() const { return os_error_; }
    [[nodiscard]] const std::optional<std::string>& message() const { return message_; }

    // "{system description} (os error {n})", the message, or the kind's description.
    [[nodiscard]] std::string text() const;

    friend bool operator==(const IoError&, const IoError&) = default;

private:
    IoError(IoErrorKind kind, std::optional<int> os_error, std::optional<std::string> message)
        : kind_(kind), os_error_(os_error), message_(std::move(message)) {}

    IoErrorKind kind_;
    std::optional<int> os_error_;
    std::optional<std::string> message_;
};

template <typename T>
using FsResult = std::expected<T, IoError>;

}  // namespace qvt::filesystem
