#include "git/transport/transport_timeout.hpp"

#include <fcntl.h>
#include <git2.h>
#include <git2/sys/stream.h>
#include <netdb.h>
#include <linux/sockios.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "git/libgit2.hpp"
#include "git/transport/http_challenge.hpp"
#include "runtime/transport_settings.hpp"

namespace qvt::git::transport_support {
namespace {

// What a thread's connections report to the operation running on it. A relay thread writes the
// time-out here while the operation's thread waits inside libgit2, hence the lock.
struct SharedNote {
    std::mutex mutex;
    ConnectionNote note;
};

std::shared_ptr<SharedNote>& this_thread_note() {
    thread_local std::shared_ptr<SharedNote> note = std::make_shared<SharedNote>();
    return note;
}

// libgit2's SSH transport takes the socket out of the plain stream it asked for by reading the
// stream as libgit2's own socket stream (the stream, host, port, socket, in this order). This
// stream keeps that prefix: `s` is what libssh2 reads and writes, one end of a socket pair whose
// other end a relay thread joins to the network socket. HTTP and TLS read and write through the
// stream's functions, on the network socket itself; the relay starts forwarding only once
// libssh2 has written to its end.
struct TimedStream {
    git_stream parent;
    char* host;
    char* port;
    int s;
    // Milliseconds; 0 or less means no limit.
    int timeout_ms;
    int network = -1;
    int relay_end = -1;
    std::thread relay;
    std::shared_ptr<SharedNote> note;
    // The CPU clock of the thread that opened the stream (the one libssh2 runs on), when there is one.
    std::optional<clockid_t> client_clock;
    // Plain HTTP's answers pass through it.
    ChallengeMend mend;
};

int fail(const std::string& message) {
    git_error_set_str(GIT_ERROR_NET, message.c_str());
    return -1;
}

void note_timed_out(SharedNote& shared, const std::string& message) {
    const std::lock_guard lock(shared.mutex);
    shared.note.timed_out = message;
}

// The time-out text is kept for the operation as well as handed to libgit2.
int fail_timed_out(TimedStream& stream, const std::string& message) {
    note_timed_out(*stream.note, message);
    return fail(message);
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

// Bytes this side sent that the peer has not taken yet; -1 when the socket cannot say.
int unacknowledged(int fd) {
    int queued = 0;
    return ::ioctl(fd, SIOCOUTQ, &queued) == 0 ? queued : -1;
}

// `wait_for` where the time-out bounds silence: a peer that takes in what was sent (the bytes
// waiting to be sent or acknowledged grow fewer) is not silent, and the time-out counts again
// from there, in both directions.
int wait_unless_silent(int fd, short events, int timeout_ms) {
    if (timeout_ms <= 0) {
        return wait_for(fd, events, timeout_ms);
    }
    using Clock = std::chrono::steady_clock;
    constexpr int look_ms = 100;
    Clock::time_point heard = Clock::now();
    int queued = unacknowledged(fd);
    while (true) {
        const auto silent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - heard).count();
        if (silent >= timeout_ms) {
            return 0;
        }
        const int ready = wait_for(fd, events, std::min(static_cast<int>(timeout_ms - silent), look_ms));
        if (ready != 0) {
            return ready;
        }
        const int now_queued = unacknowledged(fd);
        if (now_queued >= 0 && queued >= 0 && now_queued < queued) {
            heard = Clock::now();
        }
        queued = now_queued;
    }
}

std::string timed_out_text(const std::string& host, int timeout_ms, const char* what) {
    return std::string("transport timeout: ") + what + " " + host + " took longer than " +
           std::to_string(timeout_ms) + " ms";
}

std::string timed_out(const TimedStream& stream, const char* what) {
    return timed_out_text(stream.host, stream.timeout_ms, what);
}

void set_nonblocking(int fd, bool on) {
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK));
}

// Moves bytes between libssh2's end of the pair and the network socket. The server must send
// within the time-out whenever the client waits for it: when the client has sent something and
// heard nothing since (a server that never sends its banner, or goes silent after a request), and
// when the client has read every byte the server sent and does no work of its own (a server that
// stops in the middle of a reply). A server cut off so is seen by libssh2 as the connection's end.
// Time the client spends on its own work does not count.
class SshRelay {
public:
    SshRelay(int client, int network, int timeout_ms, std::string host, std::shared_ptr<SharedNote> note,
             std::optional<clockid_t> client_clock)
        : client_(client), network_(network), timeout_ms_(timeout_ms), host_(std::move(host)),
          note_(std::move(note)), client_clock_(client_clock) {}

    void run() {
        // Until libssh2 writes, the stream may be HTTP's: the network socket is not touched.
        pollfd first{client_, POLLIN, 0};
        while (::poll(&first, 1, -1) < 0 && errno == EINTR) {
        }
        set_nonblocking(client_, true);
        set_nonblocking(network_, true);
        forward();
    }

private:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t buffer_limit = 1 << 16;

    void forward() {
        while (true) {
            pollfd fds[2] = {{client_, 0, 0}, {network_, 0, 0}};
            if (client_open_ && to_server_.size() < buffer_limit) {
                fds[0].events |= POLLIN;
            }
            if (!to_client_.empty()) {
                fds[0].events |= POLLOUT;
            }
            if (server_open_ && to_client_.size() < buffer_limit) {
                fds[1].events |= POLLIN;
            }
            if (!to_server_.empty()) {
                fds[1].events |= POLLOUT;
            }
            if (!server_open_ && to_client_.empty()) {
                ::shutdown(client_, SHUT_WR);
                return;
            }
            if (!client_open_ && to_server_.empty()) {
                return;
            }
            int wait_ms = -1;
            if (timeout_ms_ > 0) {
                note_starving();
                note_server_taking();
                const std::optional<Clock::time_point> since = waiting_since_ && starved_since_
                                                                   ? std::min(*waiting_since_, *starved_since_)
                                                                   : (waiting_since_ ? waiting_since_ : starved_since_);
                if (since) {
                    const auto waited =
                        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - *since).count();
                    if (waited >= timeout_ms_) {
                        note_timed_out(*note_, timed_out_text(host_, timeout_ms_, "waiting for"));
                        ::shutdown(client_, SHUT_RDWR);
                        return;
                    }
                    wait_ms = static_cast<int>(timeout_ms_ - waited);
                }
                // While the client has nothing left to read, look again soon whether it works;
                // while the server has bytes to take, whether it takes them.
                if (starving_possible() || (waiting_since_ && sent_unacknowledged_ > 0)) {
                    wait_ms = wait_ms < 0 ? starving_check_ms : std::min(wait_ms, starving_check_ms);
                }
            }
            const int ready = ::poll(fds, 2, wait_ms);
            if (ready < 0 && errno != EINTR) {
                return;
            }
            if (ready <= 0) {
                continue;
            }
            if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && (fds[0].events & POLLIN) != 0) {
                client_open_ = receive(client_, to_server_);
            }
            if ((fds[1].revents & POLLOUT) != 0 && !send_all(network_, to_server_)) {
                return;
            }
            if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && (fds[1].events & POLLIN) != 0) {
                const std::size_t before = to_client_.size();
                server_open_ = receive(network_, to_client_);
                if (to_client_.size() > before) {
                    waiting_since_.reset();
                    starved_since_.reset();
                }
            }
            if ((fds[0].revents & POLLOUT) != 0 && !send_all(client_, to_client_)) {
                return;
            }
        }
    }

    // A server that takes in what the client sent (fewer of its bytes wait to be sent or
    // acknowledged) is not silent: the wait for its answer counts from there.
    void note_server_taking() {
        const int in_socket = unacknowledged(network_);
        if (in_socket < 0) {
            return;
        }
        const int queued = in_socket + static_cast<int>(to_server_.size());
        if (waiting_since_ && queued < sent_unacknowledged_) {
            waiting_since_ = Clock::now();
        }
        sent_unacknowledged_ = queued;
    }

    // The client waits for the server when it has read every byte the server sent, the server's
    // side is open, and its thread's CPU clock stands still: it is blocked, not working.
    [[nodiscard]] bool starving_possible() const { return client_clock_.has_value() && server_open_; }

    void note_starving() {
        if (!starving_possible() || !to_client_.empty() || unread_by_client() != 0) {
            starved_since_.reset();
            return;
        }
        const std::optional<Clock::duration> used = client_cpu_time();
        if (!used) {
            starved_since_.reset();
            return;
        }
        const Clock::time_point now = Clock::now();
        if (!starved_since_ || !last_cpu_ || *used - *last_cpu_ > busy_threshold) {
            starved_since_ = now;
        }
        last_cpu_ = used;
    }

    [[nodiscard]] std::optional<Clock::duration> client_cpu_time() const {
        timespec used{};
        if (::clock_gettime(*client_clock_, &used) != 0) {
            return std::nullopt;
        }
        return std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(used.tv_sec) +
                                                           std::chrono::nanoseconds(used.tv_nsec));
    }

    // Bytes handed to the client that it has not read yet; -1 when the socket cannot say.
    [[nodiscard]] int unread_by_client() const { return unacknowledged(client_); }

    // Appends what is there; false once the peer has closed (or failed).
    static bool receive(int fd, std::string& into) {
        char buffer[16384];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            into.append(buffer, static_cast<std::size_t>(n));
            return true;
        }
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
    }

    bool send_all(int fd, std::string& from) {
        const ssize_t n = ::send(fd, from.data(), from.size(), MSG_NOSIGNAL);
        if (n < 0) {
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        }
        from.erase(0, static_cast<std::size_t>(n));
        if (fd == network_ && !waiting_since_) {
            waiting_since_ = Clock::now();
        }
        return true;
    }

    int client_;
    int network_;
    int timeout_ms_;
    std::string host_;
    std::shared_ptr<SharedNote> note_;
    std::string to_server_;
    std::string to_client_;
    bool client_open_ = true;
    bool server_open_ = true;
    std::optional<Clock::time_point> waiting_since_;
    // The client's bytes not yet taken by the server at the last look.
    int sent_unacknowledged_ = 0;
    std::optional<clockid_t> client_clock_;
    // Since when the client has read everything and done no work of its own; its CPU clock then.
    std::optional<Clock::time_point> starved_since_;
    std::optional<Clock::duration> last_cpu_;
    static constexpr int starving_check_ms = 50;
    // More CPU than this between two looks means the client is working, not waiting.
    static constexpr Clock::duration busy_threshold = std::chrono::milliseconds(5);
};

// Gives libssh2 a relayed end instead of the network socket. Without a pair or a thread the
// stream keeps the plain socket, and SSH runs without a time-out as before.
void start_relay(TimedStream& stream) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        stream.s = stream.network;
        return;
    }
    try {
        auto relay = std::make_shared<SshRelay>(pair[1], stream.network, stream.timeout_ms, stream.host, stream.note,
                                                stream.client_clock);
        stream.relay = std::thread([relay] { relay->run(); });
    } catch (...) {
        ::close(pair[0]);
        ::close(pair[1]);
        stream.s = stream.network;
        return;
    }
    stream.s = pair[0];
    stream.relay_end = pair[1];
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
                return fail_timed_out(stream, timed_out(stream, "connecting to"));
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
        // Blocking again: reads and writes wait through poll.
        set_nonblocking(fd, false);
        stream.network = fd;
        start_relay(stream);
        return 0;
    }
    return fail(std::string("failed to connect to ") + stream.host + ": " + last_error);
}

// One read from the network under the time-out.
ssize_t network_read(TimedStream& stream, void* data, size_t length) {
    const int ready = wait_unless_silent(stream.network, POLLIN, stream.timeout_ms);
    if (ready == 0) {
        return fail_timed_out(stream, timed_out(stream, "waiting for"));
    }
    ssize_t n = -1;
    do {
        n = ::recv(stream.network, data, length, 0);
    } while (n < 0 && errno == EINTR);
    if (ready < 0 || n < 0) {
        return fail(std::string("error receiving data from socket: ") + std::strerror(errno));
    }
    return n;
}

ssize_t stream_read(git_stream* base, void* data, size_t length) {
    auto& stream = *reinterpret_cast<TimedStream*>(base);
    return stream.mend.read([&stream](char* into, size_t size) { return network_read(stream, into, size); }, data,
                            length);
}

ssize_t stream_write(git_stream* base, const char* data, size_t length, int /*flags*/) {
    auto& stream = *reinterpret_cast<TimedStream*>(base);
    stream.mend.wrote(std::string_view(data, length));
    const int ready = wait_unless_silent(stream.network, POLLOUT, stream.timeout_ms);
    if (ready == 0) {
        return fail_timed_out(stream, timed_out(stream, "sending to"));
    }
    ssize_t n = -1;
    do {
        n = ::send(stream.network, data, length, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (ready < 0 || n < 0) {
        return fail(std::string("error sending data to socket: ") + std::strerror(errno));
    }
    return n;
}

int stream_close(git_stream* base) {
    auto& stream = *reinterpret_cast<TimedStream*>(base);
    // Closing libssh2's end tells the relay to stop; it is joined before its sockets go.
    if (stream.s >= 0 && stream.s != stream.network) {
        ::close(stream.s);
    }
    stream.s = -1;
    if (stream.relay.joinable()) {
        stream.relay.join();
    }
    if (stream.relay_end >= 0) {
        ::close(stream.relay_end);
        stream.relay_end = -1;
    }
    if (stream.network >= 0) {
        ::close(stream.network);
        stream.network = -1;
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
    stream->note = this_thread_note();
    // libgit2 opens, reads and closes the stream on the thread of the operation, which outlives
    // the relay: the relay is joined when the stream closes.
    if (clockid_t clock{}; ::pthread_getcpuclockid(::pthread_self(), &clock) == 0) {
        stream->client_clock = clock;
    }
    {
        const std::lock_guard lock(stream->note->mutex);
        stream->note->note = ConnectionNote{stream->host, stream->port, std::nullopt};
    }
    *out = &stream->parent;
    return 0;
}

}  // namespace

std::optional<std::int32_t> connection_timeout_ms() { return runtime::server_timeout_ms(); }

ConnectionNote last_connection() {
    SharedNote& shared = *this_thread_note();
    const std::lock_guard lock(shared.mutex);
    return shared.note;
}

std::optional<std::string> take_timeout() {
    SharedNote& shared = *this_thread_note();
    const std::lock_guard lock(shared.mutex);
    return std::exchange(shared.note.timed_out, std::nullopt);
}

int new_timed_stream(git_stream** out, const char* host, const char* port) { return stream_init(out, host, port); }

void install_timeout_stream() {
    static std::once_flag once;
    std::call_once(once, [] {
        ensure_libgit2();
        register_stream(GIT_STREAM_STANDARD, stream_init, nullptr);
    });
}

void register_stream(git_stream_t type, int (*init)(git_stream**, const char*, const char*),
                     int (*wrap)(git_stream**, git_stream*, const char*)) {
    git_stream_registration registration{};
    registration.version = GIT_STREAM_VERSION;
    registration.init = init;
    registration.wrap = wrap;
    git_stream_register(type, &registration);
}

}  // namespace qvt::git::transport_support
