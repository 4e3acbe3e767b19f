#pragma once

// Which transports a clone, fetch, push or ls-remote may use, decided as git decides it for the
// same URL under the same configuration and environment:
//   1. `GIT_ALLOW_PROTOCOL`, when set, is the whole answer: a ':'-separated list of the names
//      allowed (set but empty allows none);
//   2. else `protocol.<name>.allow`, else `protocol.allow`, else git's own default: "always" for
//      http, https, git and ssh, "never" for ext, "user" for every other name (file included);
//   3. "user" allows the transport unless `GIT_PROTOCOL_FROM_USER` is false.
// The names are git's (`url_scheme::transport_name`).

#include <git2.h>

#include <string>
#include <string_view>

#include "git/types.hpp"

namespace qvt::git::transport {

// Whether git would let `url` be reached, with the configuration of `repository` (a transfer of
// one of its remotes), or of no repository (a clone) when it is null. A refusal is
// `GitCommandFailed` "transport '{name}' not allowed for '{url}': {why}", the URL shown escaped and
// without a password; an unknown policy value is `GitCommandFailed` "unknown value for config
// '{key}': {value}", as git refuses it.
[[nodiscard]] Result<void> check_transport_allowed(git_repository* repository, std::string_view url);

}  // namespace qvt::git::transport
