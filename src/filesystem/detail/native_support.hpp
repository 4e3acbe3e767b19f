#pragma once

// Small helpers shared by the native implementation's sources.

#include "filesystem/filesystem.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <memory>

namespace qvt::filesystem::detail {

// Repeats a system call that was interrupted by a signal before it did anything.
template <typename Call>
auto retry_eintr(Call&& call) {
    while (true) {
        auto result = call();
        if (result != -1 || errno != EINTR) {
            return result;
        }
    }
}

[[nodiscard]] inline std::unexpected<IoError> last_error() { return std::unexpected(IoError::last_os_error()); }

[[nodiscard]] inline FsIdentity identity_of(const struct stat& st) {
    return FsIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

[[nodiscard]] FsMetadata metadata_of(const struct stat& st);

// The path as a C string; an embedded NUL would silently name another path.
[[nodiscard]] FsResult<const char*> c_path(const std::filesystem::path& path);

// Reopens "." of a directory handle so that it can be listed, flushed or queried by ioctl
// (a path-only descriptor cannot).
[[nodiscard]] FsResult<UniqueFd> reopen_directory(const FsDirectory& dir, int extra_flags = 0);

}  // namespace qvt::filesystem::detail
