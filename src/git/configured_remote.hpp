#pragma once

// Named remotes read from the configuration by the core, and the libgit2 remotes made from them
// without libgit2's own reading of the URL rules (see configured_remote.cpp).

#include <git2.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/libgit2.hpp"
#include "git/types.hpp"

namespace qvt::git {

namespace config_names {
[[nodiscard]] bool url_pushinsteadof(const ConfigName& name);  // ^url\..*\.pushinsteadof$
[[nodiscard]] bool remote_url(const ConfigName& name);         // ^remote\..*\.(push)?url$
}  // namespace config_names

// `url` under the rules `rule` picks (`config_names::url_insteadof` or `url_pushinsteadof`), as
// `fetch_url_rewritten` rewrites it: `out` holds the rewritten URL, or nothing when no rule matches.
// 0, or libgit2's error code with its error set.
[[nodiscard]] int url_rewritten(std::optional<std::string>& out, git_config* config, std::string_view url,
                                bool (*rule)(const ConfigName& name));

// A named remote as the configuration gives it, read as git reads it: the first `url` under the
// `insteadOf` rules; the push URL: the first `pushurl` under `insteadOf`, else the URL under the
// `pushInsteadOf` rule that matches it, else none; every URL a push goes to, as git pushes to each;
// the fetch refspecs in order; `tagopt`; `prune`, else `fetch.prune`. Invalid refspecs and settings
// fail as libgit2's lookup does.
struct RemoteConfiguration {
    std::string name;
    std::string url;  // empty when only a push URL is configured
    std::optional<std::string> push_url;
    // Each `pushurl` under `insteadOf`, else each `url` as a push reads it, in the configuration's order.
    std::vector<std::string> push_destinations;
    std::vector<std::string> fetch_refspecs;
    git_remote_autotag_option_t tags = GIT_REMOTE_DOWNLOAD_TAGS_AUTO;
    bool prune = false;
};

// Nothing when the remote has neither `url` nor `pushurl`; an invalid name fails.
[[nodiscard]] Result<std::optional<RemoteConfiguration>> configured_remote(git_repository* repository,
                                                                           const std::string& name);
// `MissingRemote` "missing remote '{}'" when no such remote is configured.
[[nodiscard]] Result<RemoteConfiguration> configured_remote_or_missing(git_repository* repository,
                                                                       const std::string& name);

// A libgit2 remote of `repository` that fetches from `url` and pushes to `push_url` (else `url`),
// the URLs taken as given. It is anonymous: it carries no refspecs, no name and no tag rule, so a
// caller passes those from the remote's `RemoteConfiguration`.
[[nodiscard]] Result<RemotePtr> remote_with_urls(git_repository* repository, const std::string& url,
                                                 const std::optional<std::string>& push_url);
// A remote with a push URL alone is made with the push URL for both directions: whoever fetches
// from or reads a configured remote asks `refuse_without_fetch_url` first.
[[nodiscard]] Result<RemotePtr> remote_for_configuration(git_repository* repository,
                                                         const RemoteConfiguration& configured);
// True, with libgit2's error of a connection to fetch from it set, when `configured` has no URL.
[[nodiscard]] bool refuse_without_fetch_url(const RemoteConfiguration& configured);
// A remote for a URL given as it is, its URLs rewritten as libgit2 rewrites an anonymous remote's
// (`insteadOf`; the push URL by a matching `pushInsteadOf`).
[[nodiscard]] Result<RemotePtr> remote_for_url(git_repository* repository, const std::string& url);

// The remote ref a fetch of `configured` through `refspec` marks for merging in FETCH_HEAD, as
// libgit2 marks it for a named remote: the upstream of HEAD's branch when that branch tracks this
// remote and `refspec` maps its remote-tracking ref. Nothing otherwise (HEAD detached, no upstream).
[[nodiscard]] Result<std::optional<std::string>> upstream_fetched_by(git_repository* repository,
                                                                     const RemoteConfiguration& configured,
                                                                     const std::string& refspec);

// The configured remotes' names (those with a `url` or `pushurl`), sorted, each once.
[[nodiscard]] Result<std::vector<std::string>> remote_names(git_repository* repository);

}  // namespace qvt::git
