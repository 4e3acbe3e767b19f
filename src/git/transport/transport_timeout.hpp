#pragma once

// Enforcement of the process-wide transport time-out. libgit2 1.5 has no time-out options, so
// the backend registers its own plain socket stream, through which libgit2 opens every TCP
// connection: HTTP directly, HTTPS beneath its TLS layer, SSH before libssh2 takes the socket.
//
// What is enforced, and only that:
// - connecting (HTTP, HTTPS and SSH): a connection not established within the time-out fails;
// - every read and write of HTTP and HTTPS: the server must answer (or accept data) within the
//   time-out, so a server that accepts and then stalls is cut off.
// SSH traffic after the connection is read and written by libssh2 itself, which waits without
// a limit; no time-out is in force there.
//
// A time-out of 0 means no limit, as it did for the libgit2 options it stands in for.

#include <cstdint>
#include <optional>

namespace qvt::git::transport_support {

// Registers the stream once per process; later calls do nothing. Each new connection reads the
// time-out in force at that moment.
void install_timeout_stream();

// The time-out a new connection would get: the process-wide value once chosen, else none.
[[nodiscard]] std::optional<std::int32_t> connection_timeout_ms();

}  // namespace qvt::git::transport_support
