#pragma once

// The TLS stream libgit2 speaks HTTPS through, made with OpenSSL instead of libgit2's mbedTLS,
// whose layer no code of the core can see through: it runs over the timed socket stream, so the
// time-out holds beneath it; its answers pass through `ChallengeMend`, as plain HTTP's do; and
// it checks the server's certificate against the system's authorities, an address in the URL
// against the certificate's IP names and a host name against its DNS names. A certificate it
// refuses goes to the operation's certificate callback, which accepts what git's settings accept
// (tls_verification.hpp).

#include <vector>

namespace qvt::git::transport_support {

// Registers the stream once per process; later calls do nothing.
void install_tls_stream();

// The certificates (DER) the server of this thread's last TLS connection sent beyond its own,
// for the certificate callback to build the chain with.
[[nodiscard]] std::vector<std::vector<unsigned char>> last_peer_intermediates();

}  // namespace qvt::git::transport_support
