#pragma once

// The transport role of a Git backend: the changes that talk to a peer (clone, fetch, push) and
// the remote identities they use; what only asks a peer is `GitPeerReader`'s.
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

class GitTransport {
public:
    virtual ~GitTransport() = default;

    // --- Transport identity and attempts ----------------------------------------------------
    [[nodiscard]] virtual Result<void> set_remote_identity(const std::string& path, const std::string& remote,
                                                           const std::optional<std::string>& identity) const = 0;

    // --- Clone, fetch, ls-remote -----------------------------------------------------------------
    [[nodiscard]] virtual Result<GitCloneResult> clone_repo(const std::string& url,
                                                            const std::string& target) const = 0;
    [[nodiscard]] virtual Result<GitCloneResult> clone_repo_with_progress(
        const std::string& url, const std::string& target, const GitProgressCallback& progress) const = 0;
    [[nodiscard]] virtual Result<GitCloneResult> clone_repo_named(const std::string& url, const std::string& target,
                                                                  const std::string& remote,
                                                                  const GitProgressCallback& progress) const = 0;
    // The remote-tracking references it moves are logged at `signed_at_ms` (the caller's clock).
    [[nodiscard]] virtual Result<std::string> fetch(const std::string& path, const std::string& remote,
                                                    std::int64_t signed_at_ms) const = 0;

    // --- Push and anonymous peers -----------------------------------------------------------
    [[nodiscard]] virtual Result<GitPushResult> push(const std::string& path, const std::string& remote,
                                                     const std::string& refspec) const = 0;
    [[nodiscard]] virtual Result<GitPushResult> push_prepared(const std::string& path,
                                                              const GitPreparedPush& prepared) const = 0;
    [[nodiscard]] virtual Result<std::string> fetch_anonymous(const std::string& path, const std::string& peer,
                                                              const std::vector<std::string>& refspecs) const = 0;
    [[nodiscard]] virtual Result<GitPushResult> push_anonymous(const std::string& path, const std::string& peer,
                                                               const std::string& refspec) const = 0;

    // --- Tags -------------------------------------------------------------------------------
    [[nodiscard]] virtual Result<std::string> tag_fetch(const std::string& path, const std::string& remote) const = 0;
};

}  // namespace qvt::git
