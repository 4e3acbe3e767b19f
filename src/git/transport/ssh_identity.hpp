#pragma once

// Which private key file, if any, an SSH transport offers. Three sources, first match wins: a
// per-remote override of the request, the request's default identity, and the repository's own
// `remote.<name>.qvtSshIdentity`. Destinations that are not SSH never get an identity. A
// selected file must be an openable regular file at the moment it is handed out, so an identity
// never silently turns into an agent fallback.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "model/error.hpp"
#include "protocol/envelope.hpp"
#include "protocol/request_meta.hpp"

struct git_repository;

namespace qvt::git::identity {

template <typename T>
using Result = model::Result<T>;

using SelectionSource = protocol::TransportSelectionSource;

struct SelectedIdentity {
    // Absolute path of the private key file.
    std::string path;
    // `InvocationRemote`, `InvocationDefault` or `LocalConfiguration`.
    SelectionSource source = SelectionSource::InvocationDefault;

    friend bool operator==(const SelectedIdentity&, const SelectedIdentity&) = default;
};

// Answers already given by one backend, keyed by (Git directory, remote name, URL). Its mutex is
// held for a whole resolution, so two threads never resolve the same key at once.
struct IdentityCache {
    using Key = std::tuple<std::optional<std::string>, std::optional<std::string>, std::string>;
    std::mutex mutex;
    std::map<Key, std::optional<SelectedIdentity>> entries;
};

struct Selection {
    std::optional<std::string> default_identity;
    std::map<std::string, std::string> remote_overrides;
    // Shared by every copy of the backend; absent in a backend made without transport options.
    std::shared_ptr<IdentityCache> cache;

    [[nodiscard]] static Result<Selection> from_options(const std::string& base,
                                                        const protocol::TransportOptions& options);
    // The default identity first, then every override in name order.
    [[nodiscard]] Result<void> validate_files() const;
    // Every override must name one of `remotes`.
    [[nodiscard]] Result<void> validate_remote_names(const std::vector<std::string>& remotes) const;
};

// "~" and "~/…" under the home directory; anything else joined to `base`; made absolute
// lexically (links and ".." stay).
[[nodiscard]] Result<std::string> resolve_path(const std::string& base, const std::string& text);
// An existing, openable regular file (links followed); never blocks on a FIFO.
[[nodiscard]] Result<void> validate_file(const std::string& path);
// "ssh://…", or an scp-like "host:path" that is neither a drive letter nor a local path.
[[nodiscard]] bool is_ssh_destination(std::string_view url);

// The identity for one transport operation, through the selection's cache when it has one.
[[nodiscard]] Result<std::optional<SelectedIdentity>> for_remote(const Selection& selection,
                                                                 git_repository* repository,
                                                                 const std::optional<std::string>& remote,
                                                                 const std::string& url);
// The same without the cache.
[[nodiscard]] Result<std::optional<SelectedIdentity>> resolve_remote(const Selection& selection,
                                                                     git_repository* repository,
                                                                     const std::optional<std::string>& remote,
                                                                     const std::string& url);

// The stored `remote.<name>.qvtSshIdentity` text, unresolved; the remote must exist.
[[nodiscard]] Result<std::optional<std::string>> configured_identity(const std::string& repository_path,
                                                                     const std::string& remote);
// Stores the text, or removes the key when there is none (a missing key counts as removed).
[[nodiscard]] Result<void> set_configured_identity(const std::string& repository_path, const std::string& remote,
                                                   const std::optional<std::string>& text);

}  // namespace qvt::git::identity
