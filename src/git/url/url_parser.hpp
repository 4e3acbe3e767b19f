#pragma once

// The part of the WHATWG URL Standard that remote URLs need: scheme, credentials, host (domain
// through IDNA, IPv4, IPv6, opaque), port and path, each serialised as the Standard does.
// Query and fragment are recognised and dropped. No base URLs: every input is absolute.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qvt::git::url {

struct ParsedUrl {
    // Lowercase, without the ":".
    std::string scheme;
    std::string username;
    std::string password;
    // Absent when the URL has no authority; present and empty for "file:///x".
    std::optional<std::string> host;
    // Absent when no port is written or it is the scheme's default port.
    std::optional<std::uint16_t> port;
    // The serialised path, query and fragment excluded.
    std::string path;
};

// Nothing when the Standard's parser would fail.
[[nodiscard]] std::optional<ParsedUrl> parse(std::string_view input);

// The default port the Standard knows for a special scheme.
[[nodiscard]] std::optional<std::uint16_t> default_port(std::string_view scheme);

// "file://" followed by the percent-encoded absolute path; nothing for a relative path.
[[nodiscard]] std::optional<std::string> file_url_from_path(std::string_view absolute_path);

}  // namespace qvt::git::url
