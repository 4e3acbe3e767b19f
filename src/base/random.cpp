/*
 * Fills a buffer with random bytes from getrandom, and reads the rest from /dev/urandom only when
 * the kernel lacks that call. Both loops count the bytes already written, so a short result
 * continues where it stopped; an error can leave the buffer partly filled.
 */
#include "base/random.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>

namespace qvt::base {

namespace {

std::expected<void, int> from_device(std::span<std::uint8_t> bytes) {
    const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::unexpected(errno);
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t got = ::read(fd, bytes.data() + done, bytes.size() - done);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            // A read of 0 sets no errno, so EIO stands for an early end. The value is kept before
            // close, which may change errno.
            const int error = got < 0 ? errno : EIO;
            ::close(fd);
            return std::unexpected(error);
        }
        done += static_cast<std::size_t>(got);
    }
    ::close(fd);
    return {};
}

}  // namespace

std::expected<void, int> fill_random(std::span<std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t got = ::getrandom(bytes.data() + done, bytes.size() - done, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno != ENOSYS) {
                return std::unexpected(errno);
            }
            return from_device(bytes.subspan(done));
        }
        done += static_cast<std::size_t>(got);
    }
    return {};
}

}  // namespace qvt::base
