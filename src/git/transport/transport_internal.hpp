#pragma once

// Helpers shared by the transport operations' sources.

#include <git2.h>

#include <optional>
#include <string>

#include "git/libgit2.hpp"
#include "base/utf8.hpp"
#include "git/configured_remote.hpp"
#include "git/repository_support.hpp"
#include "git/transport/transport_timeout.hpp"

namespace qvt::git::transport {

// A remote URL as text: absent reads as empty, non-UTF-8 fails with `GitCommandFailed`.
[[nodiscard]] inline Result<std::string> text_url(const char* url) {
    if (url == nullptr) {
        return std::string();
    }
    if (!base::valid_utf8(url)) {
        return model::fail(model::ErrorCode::GitCommandFailed, "remote URL is not valid UTF-8");
    }
    return std::string(url);
}

[[nodiscard]] inline Result<std::string> fetch_url(git_remote* remote) { return text_url(git_remote_url(remote)); }

[[nodiscard]] inline Result<std::optional<std::string>> push_url(git_remote* remote) {
    const char* url = git_remote_pushurl(remote);
    if (url == nullptr) {
        return std::optional<std::string>();
    }
    return std::optional<std::string>(QVT_TRY(text_url(url)));
}

[[nodiscard]] inline Result<RemotePtr> anonymous_remote(git_repository* repository, const std::string& url) {
    return remote_for_url(repository, url);
}

// The libgit2 failure of this thread with its code kept, for the operations that classify it.
struct Libgit2Failure {
    int code = 0;
    int error_class = 0;
    std::string message;
};

// libgit2's text, unless the layer above the socket (TLS, SSH) put its own words over the
// time-out that cut this thread's last connection: then the time-out's.
[[nodiscard]] inline std::string network_message(std::string message) {
    const bool from_above = message.starts_with("SSL error") || message.find("SSH") != std::string::npos ||
                            message.find("socket") != std::string::npos;
    if (auto timed_out = transport_support::take_timeout(); timed_out && from_above) {
        return std::move(*timed_out);
    }
    return message;
}

[[nodiscard]] inline Libgit2Failure last_failure(int code) {
    const ::git_error* last = git_error_last();
    Libgit2Failure failure;
    failure.code = code;
    failure.error_class = last != nullptr ? last->klass : 0;
    failure.message =
        network_message(last != nullptr && last->message != nullptr ? last->message : "unknown libgit2 error");
    return failure;
}

// `git_error()` for the failure of a call that reached the network.
[[nodiscard]] inline model::ModelError network_error() {
    model::ModelError error = git_error();
    std::string message = network_message(error.message());
    return std::move(error).with_message(std::move(message));
}

}  // namespace qvt::git::transport
