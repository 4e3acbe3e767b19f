#pragma once

// The peer-reading role of a Git backend: what asks a peer or the backend's transport settings
// without changing a repository (ls-remote, remote files, identity checks, the push plan) and the
// record of transport attempts.
// Every operation names its repository by path and answers its value or a `ModelError`, as
// `GitRepository` describes.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "git/types.hpp"
#include "git/transport/types.hpp"
#include "model/error.hpp"

namespace qvt::git {

class GitPeerReader {
public:
    virtual ~GitPeerReader() = default;

    // Another handle to the backend's shared list of transport attempts.
    [[nodiscard]] virtual TransportObservations transport_observations() const = 0;
    [[nodiscard]] virtual Result<void> validate_transport_remotes(const std::vector<std::string>& remotes) const = 0;
    [[nodiscard]] virtual Result<std::optional<std::string>> remote_identity(const std::string& path,
                                                                             const std::string& remote) const = 0;
    [[nodiscard]] virtual Result<void> validate_remote_identity(const std::string& path, const std::string& remote,
                                                                bool for_push) const = 0;
    // Refused where git would push `refspec` to several URLs of `remote`; the push publishes to one.
    [[nodiscard]] virtual Result<void> check_push_destinations(const std::string& path, const std::string& remote,
                                                               const std::string& refspec) const = 0;
    [[nodiscard]] virtual Result<void> validate_url_identity(const std::optional<std::string>& path,
                                                             const std::optional<std::string>& remote,
                                                             const std::string& url) const = 0;
    [[nodiscard]] virtual Result<std::optional<std::string>> read_remote_file(const std::string& url,
                                                                              const std::string& remote,
                                                                              const std::string& file) const = 0;
    [[nodiscard]] virtual Result<std::vector<GitRemoteRef>> ls_remote(const std::string& path,
                                                                      const std::string& remote) const = 0;
    [[nodiscard]] virtual Result<std::vector<GitRemoteRef>> ls_remote_url(
        const std::string& host_path, const std::string& url, const std::string& remote,
        const std::optional<std::string>& identity_path) const = 0;
    [[nodiscard]] virtual Result<GitPreparedPush> prepare_push(const std::string& path, const std::string& remote,
                                                               const std::string& refspec) const = 0;
};

}  // namespace qvt::git
