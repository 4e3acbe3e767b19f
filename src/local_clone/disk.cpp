/*
 * Reads files through raw POSIX calls in 64 KiB chunks, so a failure comes back as the plain errno
 * value that os_text turns into words.
 */
#include "local_clone/disk.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "filesystem/io_error.hpp"

namespace qvt::local_clone::disk {

std::expected<std::string, int> read_whole(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::unexpected(errno);
    }
    std::string out;
    char buffer[65536];
    while (true) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            // Saved before close, which may overwrite errno; the caller must get the error of the
            // read.
            int error = errno;
            ::close(fd);
            return std::unexpected(error);
        }
        if (got == 0) {
            break;
        }
        out.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return out;
}

std::string os_text(int error) { return filesystem::IoError::from_os(error).text(); }

}  // namespace qvt::local_clone::disk
