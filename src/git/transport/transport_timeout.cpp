#include "git/transport/transport_timeout.hpp"

#include <fcntl.h>
#include <git2.h>
#include <git2/sys/stream.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "git/detail/libgit2.hpp"
#include "runtime/transport_settings.hpp"

namespace qvt::git::transport_support {
namespace {

// libgit2's SSH transport takes the socket out of the plain stream it asked for by reading the
// stream as libgit2's own socket stream (the stream, host, port, socket, in this order). This
// stream keeps that prefix so libssh2 gets the real socket.
struct TimedStream {
    git_stream parent;
    char* host;
    char* port;
    int s;
    // Milliseconds; 0 or less means no limit.
    int timeout_ms;
};

int fail(const std::string& message) {
    git_error_set_str(GIT_ERROR_NET, message.c_str());
    return -1;
}

// Waits for `events` on the socket; 1 when ready, 0 on time-out, -1 on error.
int wait_for(int fd, short events, int timeout_ms) {
    pollfd entry{fd, events, 0};
    while (true) {
        const int ready = ::poll(&entry, 1, timeout_ms > 0 ? timeout_ms : -1);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        return ready < 0 ? -1 : (ready == 0 ? 0 : 1);
    }
}

std::string timed_out(const TimedStream& stream, const char* what) {
    return std::string("transport timeout: ") + what + " " + stream.host + " took longer than " +
           std::to_string(stream.timeout_ms) + " ms";
}

int stream_connect(git_stream* base) {
    auto& stream = *reinterpret_cast<TimedStream*>(base);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (const int rc = ::getaddrinfo(stream.host, stream.port, &hints, &found); rc != 0) {
        return fail(std::string("failed to resolve address for ") + stream.host + ": " + ::gai_strerror(rc));
    }
    const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);
    std::string last_error = "no address";
    for (const addrinfo* address = found; address != nullptr; address = address->ai_next) {
        const int fd = ::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                                address->ai_protocol);
        if (fd < 0) {
            last_error = std::strerror(errno);
            continue;
        }
        int rc = ::connect(fd, address->ai_addr, address->ai_addrlen);
        if (rc != 0 && errno == EINPROGRESS) {
            const int ready = wait_for(fd, POLLOUT, stream.timeout_ms);
            if (ready == 0) {
                ::close(fd);
                return fail(timed_out(stream, "connecting to"));
            }
            int error = 0;
            socklen_t length = sizeof error;
            if (ready < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
                error = errno;
            }
            rc = error == 0 ? 0 : -1;
            errno = error;
        }
        if (rc != 0) {
            last_error = std::strerror(errno);
            ::close(fd);
            continue;
        }
        // Blocking again: reads and writes wait through poll, and libssh2 sets its own mode.
        const int flags = ::fcntl(fd, F_GETFL);
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        stream.s = fd;
        return 0;
    }
    return fail(std::string("failed to connect to ") + stream.host + ": " + last_error);
}

ssize_t stream_read(git_stream* base, void* data, size_t length) {
    auto& stream = *reinterpret_cast<TimedStream*>(base);
    const int ready = wait_for(stream.s, POLLIN, stream.timeout_ms);
    if (ready == 0) {
        return fail(timed_out(stream, "waiting for"));
    }
    ssize_t n = -1;
    do {
        n = ::recv(stream.s, data, length, 0);
    } while (n < 0 && errno == EINTR);
    if (ready < 0 || n < 0) {
        return fail(std::string("error receiving data from socket: ") + std::strerror(errno));
    }
    return n;
}

ssize_t stream_write(git_stream* base, const char* data, size_t length, int /*flags*/) {
    auto& stream = *reinterpret_cast<TimedStream*>(base);
    const int ready = wait_for(stream.s, POLLOUT, stream.timeout_ms);
    if (ready == 0) {
        return fail(timed_out(stream, "sending to"));
    }
    ssize_t n = -1;
    do {
        n = ::send(stream.s, data, length, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (ready < 0 || n < 0) {
        return fail(std::string("error sending data to socket: ") + std::strerror(errno));
    }
    return n;
}

int stream_close(git_stream* base) {
    auto& stream = *reinterpret_cast<TimedStream*>(base);
    if (stream.s >= 0) {
        ::close(stream.s);
        stream.s = -1;
    }
    return 0;
}

void stream_free(git_stream* base) {
    auto* stream = reinterpret_cast<TimedStream*>(base);
    stream_close(base);
    std::free(stream->host);
    std::free(stream->port);
    delete stream;
}

int stream_init(git_stream** out, const char* host, const char* port) {
    auto* stream = new TimedStream{};
    stream->parent.version = GIT_STREAM_VERSION;
    stream->parent.connect = stream_connect;
    stream->parent.read = stream_read;
    stream->parent.write = stream_write;
    stream->parent.close = stream_close;
    stream->parent.free = stream_free;
    stream->host = ::strdup(host != nullptr ? host : "");
    stream->port = ::strdup(port != nullptr ? port : "");
    stream->s = -1;
    stream->timeout_ms = connection_timeout_ms().value_or(0);
    *out = &stream->parent;
    return 0;
}

}  // namespace

std::optional<std::int32_t> connection_timeout_ms() { return runtime::server_timeout_ms(); }

void install_timeout_stream() {
    static std::once_flag once;
    std::call_once(once, [] {
        detail::ensure_libgit2();
        git_stream_registration registration{};
        registration.version = GIT_STREAM_VERSION;
        registration.init = stream_init;
        registration.wrap = nullptr;
        git_stream_register(GIT_STREAM_STANDARD, &registration);
    });
}

}  // namespace qvt::git::transport_support
