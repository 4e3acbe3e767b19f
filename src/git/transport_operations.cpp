// Operations of the transport half: remotes, clone, fetch, push, ls-remote and SSH identities.
// Until the transport exists each refuses without touching the repository or the network.

#include "git/detail/unsupported.hpp"
#include "git/git2_repository.hpp"

namespace qvt::git {

using detail::unsupported;

// The parameters are unnamed because the body reads none of them, so an empty list of names takes
// the same path as a full one. The literal handed to `unsupported` repeats the method's name by
// hand; a rename has to change both.
Result<void> Git2Repository::validate_transport_remotes(const std::vector<std::string>&) const {
    return unsupported("validate_transport_remotes");
}

// The refusal travels in the Result itself, not as an empty optional, so a caller can tell it from
// a successful answer that holds no value.
Result<std::optional<std::string>> Git2Repository::remote_identity(const std::string&, const std::string&) const {
    return unsupported("remote_identity");
}

// A given value and `std::nullopt` end alike here: neither is looked at, and nothing is stored for
// `remote_identity` to find later.
Result<void> Git2Repository::set_remote_identity(const std::string&, const std::string&,
                                                 const std::optional<std::string>&) const {
    return unsupported("set_remote_identity");
}

Result<void> Git2Repository::validate_remote_identity(const std::string&, const std::string&, bool) const {
    return unsupported("validate_remote_identity");
}

Result<void> Git2Repository::validate_url_identity(const std::optional<std::string>&, const std::optional<std::string>&,
                                                   const std::string&) const {
    return unsupported("validate_url_identity");
}

Result<std::optional<std::string>> Git2Repository::read_remote_file(const std::string&, const std::string&,
                                                                    const std::string&) const {
    return unsupported("read_remote_file");
}

Result<GitCloneResult> Git2Repository::clone_repo(const std::string&, const std::string&) const {
    return unsupported("clone_repo");
}

// The callback is not invoked, not even once, so a caller must take the end of the operation from
// the returned Result and not wait for a progress report. An empty `std::function` is harmless
// here for the same reason.
Result<GitCloneResult> Git2Repository::clone_repo_with_progress(const std::string&, const std::string&,
                                                                const GitProgressCallback&) const {
    return unsupported("clone_repo_with_progress");
}

// Does not delegate to the other clone methods: each passes its own literal, so the name reported
// is that of the method the caller used.
Result<GitCloneResult> Git2Repository::clone_repo_named(const std::string&, const std::string&, const std::string&,
                                                        const GitProgressCallback&) const {
    return unsupported("clone_repo_named");
}

Result<std::string> Git2Repository::fetch(const std::string&, const std::string&) const {
    return unsupported("fetch");
}

// Refuses through the Result instead of returning an empty vector, which would read as a remote
// that advertises no refs.
Result<std::vector<GitRemoteRef>> Git2Repository::ls_remote(const std::string&, const std::string&) const {
    return unsupported("ls_remote");
}

Result<std::vector<GitRemoteRef>> Git2Repository::ls_remote_url(const std::string&, const std::string&,
                                                                const std::string&,
                                                                const std::optional<std::string>&) const {
    return unsupported("ls_remote_url");
}

Result<std::vector<GitRemote>> Git2Repository::remotes(const std::string&) const {
    return unsupported("remotes");
}

Result<GitRemote> Git2Repository::add_remote(const std::string&, const std::string&, const std::string&) const {
    return unsupported("add_remote");
}

Result<GitPushResult> Git2Repository::push(const std::string&, const std::string&, const std::string&) const {
    return unsupported("push");
}

// No plan is built, so `push_prepared` cannot get its `GitPreparedPush` from here.
Result<GitPreparedPush> Git2Repository::prepare_push(const std::string&, const std::string&, const std::string&) const {
    return unsupported("prepare_push");
}

// The plan's remote, URL and refspecs go unread; even a plan with no refspecs gets the refusal,
// not a `GitPushResult` with empty `refspecs`.
Result<GitPushResult> Git2Repository::push_prepared(const std::string&, const GitPreparedPush&) const {
    return unsupported("push_prepared");
}

Result<std::optional<std::string>> Git2Repository::last_known_ref(const std::string&, const std::string&,
                                                                  const std::string&) const {
    return unsupported("last_known_ref");
}

// The list is not examined, so its length and any duplicates in it make no difference to the
// result.
Result<std::string> Git2Repository::fetch_anonymous(const std::string&, const std::string&,
                                                    const std::vector<std::string>&) const {
    return unsupported("fetch_anonymous");
}

Result<GitPushResult> Git2Repository::push_anonymous(const std::string&, const std::string&, const std::string&) const {
    return unsupported("push_anonymous");
}

Result<std::string> Git2Repository::tag_fetch(const std::string&, const std::string&) const {
    return unsupported("tag_fetch");
}

}  // namespace qvt::git
