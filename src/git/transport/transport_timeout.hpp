#pragma once

// Enforcement of the process-wide transport time-out. libgit2 1.5 has no time-out options, so
// the backend registers its own plain socket stream, through which libgit2 opens every TCP
// connection: HTTP directly, HTTPS beneath its TLS layer, SSH before libssh2 takes the socket.
//
// What is enforced:
// - connecting (HTTP, HTTPS and SSH): a connection not established within the time-out fails;
// - every read and write of HTTP and HTTPS: the server must answer (or accept data) within the
//   time-out, so a server that accepts and then stalls is cut off;
// - SSH: libssh2 reads and writes a socket pair whose other end a relay thread joins to the
//   network; whenever the client has sent something, the server must send within the time-out
//   (a server that never sends its banner, or goes silent after a request, is cut off).
// The time-out bounds silence: a server still taking in what was sent (a large push it reads
// slowly) is not silent, and the time-out counts from the last byte it took or sent.
//
// A time-out of 0 means no limit, as it did for the libgit2 options it stands in for.
//
// HTTP's answers pass through `ChallengeMend` (http_challenge.hpp).

#include <git2.h>
#include <git2/sys/stream.h>

#include <cstdint>
#include <optional>
#include <string>

struct git_stream;

namespace qvt::git::transport_support {

// Registers the stream once per process; later calls do nothing. Each new connection reads the
// time-out in force at that moment.
void install_timeout_stream();

// Registers a stream kind of the core's own with libgit2 (`wrap` may be null).
void register_stream(git_stream_t type, int (*init)(git_stream**, const char*, const char*),
                     int (*wrap)(git_stream**, git_stream*, const char*));

// A new plain stream of the kind registered, for a layer that wraps it (TLS).
[[nodiscard]] int new_timed_stream(git_stream** out, const char* host, const char* port);

// The time-out a new connection would get: the process-wide value once chosen, else none.
[[nodiscard]] std::optional<std::int32_t> connection_timeout_ms();

// What the last connection this thread opened ran into. The layer above the stream (TLS,
// libssh2) reports a connection cut by the time-out in words of its own; the transport
// operations read the time-out text from here instead. Each new connection of the thread starts
// afresh.
struct ConnectionNote {
    std::string host;
    std::string port;
    // The time-out text, when the connection was cut by the time-out.
    std::optional<std::string> timed_out;
};
[[nodiscard]] ConnectionNote last_connection();
// The time-out text of this thread's last connection, once: it is cleared by the reading.
[[nodiscard]] std::optional<std::string> take_timeout();

}  // namespace qvt::git::transport_support
