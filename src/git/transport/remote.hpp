#pragma once

// The transport side of the backend: remotes, clone, fetch, ls-remote, push planning and push,
// and anonymous local peers. Every network operation resolves the SSH identity of its remote,
// records a transport attempt, authenticates through the one credential callback and marks the
// attempt succeeded only when libgit2 reported success.

#include <optional>
#include <string>
#include <vector>

#include "git/transport/types.hpp"

namespace qvt::git::transport {

// What a network operation takes from its backend.
struct TransportContext {
    const identity::Selection& selection;
    const transport_support::TransportObservations& observations;
    bool credential_helper = true;
};

[[nodiscard]] Result<std::vector<GitRemote>> remotes(const std::string& path);
[[nodiscard]] Result<GitRemote> add_remote(const std::string& path, const std::string& name, const std::string& url);

[[nodiscard]] Result<GitCloneResult> clone_repo_named(const TransportContext& context, const std::string& url,
                                                      const std::string& target, const std::string& remote,
                                                      const GitProgressCallback& progress);
[[nodiscard]] Result<std::string> fetch(const TransportContext& context, const std::string& path,
                                        const std::string& remote,
                                        std::int64_t signed_at_ms);
[[nodiscard]] Result<std::string> tag_fetch(const TransportContext& context, const std::string& path,
                                            const std::string& remote);
[[nodiscard]] Result<std::vector<GitRemoteRef>> ls_remote(const TransportContext& context, const std::string& path,
                                                          const std::string& remote);
[[nodiscard]] Result<std::vector<GitRemoteRef>> ls_remote_url(const TransportContext& context,
                                                              const std::string& host_path, const std::string& url,
                                                              const std::string& remote,
                                                              const std::optional<std::string>& identity_path);
[[nodiscard]] Result<std::optional<std::string>> read_remote_file(const TransportContext& context,
                                                                  const std::string& url, const std::string& remote,
                                                                  const std::string& file);

// Whether a clone failure is the remote refusing access (classified on libgit2's code, class and
// message, the texts of libgit2 1.5 and later both known).
[[nodiscard]] bool is_access_refusal(int code, int error_class, const std::string& message);

// A push of the core publishes to one repository and proves it there: a remote git would push to
// several URLs is refused before anything is sent, naming git's own push of `refspecs` to each.
[[nodiscard]] Result<void> check_push_destinations(const std::string& path, const std::string& remote,
                                                   const std::vector<std::string>& refspecs);
[[nodiscard]] Result<GitPreparedPush> prepare_push(const TransportContext& context, const std::string& path,
                                                   const std::string& remote, const std::string& refspec);
[[nodiscard]] Result<std::optional<std::string>> last_known_ref(const std::string& path, const std::string& remote,
                                                                const std::string& destination);
// Whether a fetch refspec may write a ref under `prefix`.
[[nodiscard]] bool writes_under(const std::string& refspec, const std::string& prefix);

[[nodiscard]] Result<GitPushResult> push_prepared(const TransportContext& context, const std::string& path,
                                                  const GitPreparedPush& plan);
[[nodiscard]] Result<GitPushResult> push(const TransportContext& context, const std::string& path,
                                         const std::string& remote, const std::string& refspec);

// An existing directory (links followed) as the file URL of its canonical path; URLs, scp-like
// text and anything else are refused.
[[nodiscard]] Result<std::string> admitted_local_peer(const std::string& peer);
[[nodiscard]] Result<std::string> fetch_anonymous(const std::string& path, const std::string& peer,
                                                  const std::vector<std::string>& refspecs);
[[nodiscard]] Result<void> fetch_anonymous_with_git(const std::string& path, const std::string& peer_url,
                                                    const std::vector<std::string>& refspecs);
[[nodiscard]] Result<GitPushResult> push_anonymous(const std::string& path, const std::string& peer,
                                                   const std::string& refspec);

}  // namespace qvt::git::transport
