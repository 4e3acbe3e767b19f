#pragma once

// The server certificates an HTTPS operation accepts, as git decides them. The TLS stream checks
// a certificate against the system's authorities and the URL's host (tls_stream.hpp); git also
// takes the authorities `http.sslCAInfo`/`http.sslCAPath` (or `GIT_SSL_CAINFO`/`GIT_SSL_CAPATH`)
// name, and checks nothing under `http.sslVerify=false` (or `GIT_SSL_NO_VERIFY`). The
// certificate callback asks here for what the stream refused.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace qvt::git::transport_support {

struct TlsSettings {
    bool verify = true;
    std::optional<std::string> ca_file;
    std::optional<std::string> ca_path;
};

// The settings git reads for an operation on the repository at `repository_path` (its
// configuration as git reads it), or for one of no repository (the user's configuration) when
// the path is empty or opens no repository. The environment variables win over the configuration.
[[nodiscard]] TlsSettings tls_settings(const std::string& repository_path);

// Whether a URL's host (without brackets) is an IPv4 or IPv6 address, checked against a
// certificate's IP names rather than its DNS names.
[[nodiscard]] bool is_address(const std::string& host);

// Nothing when the certificate (DER bytes) chains, through the `intermediates` the server sent,
// to an authority of `settings` or of the system and names `host` (an address among its IP names,
// a host name among its DNS names or, without those, as its common name); otherwise why not.
[[nodiscard]] std::optional<std::string> verify_server_certificate(
    const unsigned char* der, std::size_t length, const std::vector<std::vector<unsigned char>>& intermediates,
    const std::string& host, const TlsSettings& settings);

}  // namespace qvt::git::transport_support
