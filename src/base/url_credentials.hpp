#pragma once

// Passwords in URLs ("https://user:secret@host/r"): never written to a workspace document and
// never shown. A URL's credentials sit between "://" and the last "@" before the end of its
// authority (the first "/", "?", "#", white space or quote after "://"); the password is what
// follows the first ":" there.

#include <string>
#include <string_view>

namespace qvt::base {

// Whether the URL carries a password (an empty one included: "https://user:@host").
[[nodiscard]] bool has_url_password(std::string_view url);
// The URL with its password and the ":" before it removed, the user name kept:
// "https://user@host/r". A URL without a password comes back unchanged.
[[nodiscard]] std::string without_url_password(std::string_view url);
// The text with the password of every URL in it shown as "***": "https://user:***@host/r".
// Anything else in the text is left as it is.
[[nodiscard]] std::string redact_url_passwords(std::string_view text);
// The URL as git shows it in the ref logs of a clone: without its user name and password
// ("https://host/r", "host:o/r" for "git@host:o/r"). Anything else comes back unchanged.
[[nodiscard]] std::string anonymized_url(std::string_view url);
// Whether `redact_url_passwords` would change the text.
[[nodiscard]] bool holds_url_password(std::string_view text);

}  // namespace qvt::base
