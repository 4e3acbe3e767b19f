// Operations of the transport half: remotes, clone, fetch, push, ls-remote and SSH identities.
// Each forwards to the transport functions with this backend's identity selection, its list of
// transport attempts and its credential-helper switch.

#include "git/git2_repository.hpp"
#include "git/transport/remote.hpp"
#include "git/repository_support.hpp"
#include "git/transport/transport_internal.hpp"

namespace qvt::git {

namespace {

// The operations that skip this (remotes, add_remote, last_known_ref, check_push_destinations and
// the anonymous fetch and push) run without the identity selection, the list of attempts and the
// credential-helper switch.
transport::TransportContext context_of(const identity::Selection& selection,
                                       const transport_support::TransportObservations& observations,
                                       bool credential_helper) {
    return transport::TransportContext{selection, observations, credential_helper};
}

}  // namespace

// Only the names are judged, against this backend's selection; no repository is opened.
Result<void> Git2Repository::validate_transport_remotes(const std::vector<std::string>& remotes) const {
    return selection_.validate_remote_names(remotes);
}

// Reads what is configured for the remote of the repository at `path`. This backend's own
// selection is not consulted, so the answer can differ from the identity an operation ends up
// using.
Result<std::optional<std::string>> Git2Repository::remote_identity(const std::string& path,
                                                                   const std::string& remote) const {
    return identity::configured_identity(path, remote);
}

// Like the reading above, this leaves `selection_` as it is: the change goes through `path` and
// `remote` alone.
Result<void> Git2Repository::set_remote_identity(const std::string& path, const std::string& remote,
                                                 const std::optional<std::string>& identity_text) const {
    return identity::set_configured_identity(path, remote, identity_text);
}

// Finds the URL the operation would talk to and asks for the identity that goes with it. The
// identity itself is thrown away; only the failure to find one matters to the caller.
Result<void> Git2Repository::validate_remote_identity(const std::string& path, const std::string& remote,
                                                      bool for_push) const {
    const auto repository = QVT_TRY(open_repo(path));
    const RemoteConfiguration configured = QVT_TRY(configured_remote_or_missing(repository.get(), remote));
    const auto found = QVT_TRY(remote_for_configuration(repository.get(), configured));
    std::optional<std::string> url;
    // A push URL of its own comes first. With fetch URL A and push URL B, a push is checked
    // against B and a fetch against A. Without a push URL, `push_url` gives nothing and the push
    // falls through to A.
    if (for_push) {
        url = QVT_TRY(transport::push_url(found.get()));
    }
    if (!url) {
        // A remote configured without a URL is checked with empty text, and the remote object is
        // not asked for one.
        url = configured.url.empty() ? std::string() : QVT_TRY(transport::fetch_url(found.get()));
    }
    QVT_TRY(identity::for_remote(selection_, repository.get(), remote, *url));
    return {};
}

// The single refspec goes on as a list of one.
Result<void> Git2Repository::check_push_destinations(const std::string& path, const std::string& remote,
                                                     const std::string& refspec) const {
    return transport::check_push_destinations(path, remote, {refspec});
}

// Checks a URL that need not belong to a configured remote, or even to a repository.
Result<void> Git2Repository::validate_url_identity(const std::optional<std::string>& path,
                                                   const std::optional<std::string>& remote,
                                                   const std::string& url) const {
    // Without a path the pointer stays null and the identity is looked up with no repository. A
    // path that is given but does not open is a failure, not a reason to go on without one.
    RepositoryPtr repository;
    if (path) {
        repository = QVT_TRY(open_repo(*path));
    }
    QVT_TRY(identity::for_remote(selection_, repository.get(), remote, url));
    return {};
}

// No repository path is passed: the URL says where to read and `remote` is the name that goes with
// it.
Result<std::optional<std::string>> Git2Repository::read_remote_file(const std::string& url, const std::string& remote,
                                                                    const std::string& file) const {
    return transport::read_remote_file(context_of(selection_, observations_, credential_helper_), url, remote, file);
}

// Both short forms of clone name the remote "origin" and end in `clone_repo_named`. The empty
// callback passed here means no progress is reported.
Result<GitCloneResult> Git2Repository::clone_repo(const std::string& url, const std::string& target) const {
    return clone_repo_named(url, target, "origin", GitProgressCallback());
}

Result<GitCloneResult> Git2Repository::clone_repo_with_progress(const std::string& url, const std::string& target,
                                                                const GitProgressCallback& progress) const {
    return clone_repo_named(url, target, "origin", progress);
}

// A change to how clones start belongs here, since the other two forms pass through it.
Result<GitCloneResult> Git2Repository::clone_repo_named(const std::string& url, const std::string& target,
                                                        const std::string& remote,
                                                        const GitProgressCallback& progress) const {
    return transport::clone_repo_named(context_of(selection_, observations_, credential_helper_), url, target, remote,
                                       progress);
}

// `signed_at_ms` is handed on unread; no range is checked at this level.
Result<std::string> Git2Repository::fetch(const std::string& path, const std::string& remote,
                                          std::int64_t signed_at_ms) const {
    return transport::fetch(context_of(selection_, observations_, credential_helper_), path, remote, signed_at_ms);
}

Result<std::vector<GitRemoteRef>> Git2Repository::ls_remote(const std::string& path, const std::string& remote) const {
    return transport::ls_remote(context_of(selection_, observations_, credential_helper_), path, remote);
}

// Unlike `ls_remote`, the URL is given by the caller rather than found through the remote's name,
// and the caller may name an identity path for this one call.
Result<std::vector<GitRemoteRef>> Git2Repository::ls_remote_url(const std::string& host_path, const std::string& url,
                                                                const std::string& remote,
                                                                const std::optional<std::string>& identity_path) const {
    return transport::ls_remote_url(context_of(selection_, observations_, credential_helper_), host_path, url, remote,
                                    identity_path);
}

Result<std::vector<GitRemote>> Git2Repository::remotes(const std::string& path) const {
    return transport::remotes(path);
}

Result<GitRemote> Git2Repository::add_remote(const std::string& path, const std::string& name,
                                             const std::string& url) const {
    return transport::add_remote(path, name, url);
}

// Pushes in one call, whereas `prepare_push` and `push_prepared` below split the work in two.
Result<GitPushResult> Git2Repository::push(const std::string& path, const std::string& remote,
                                           const std::string& refspec) const {
    return transport::push(context_of(selection_, observations_, credential_helper_), path, remote, refspec);
}

// The result is what `push_prepared` takes in place of a remote and a refspec, so this has to come
// first.
Result<GitPreparedPush> Git2Repository::prepare_push(const std::string& path, const std::string& remote,
                                                     const std::string& refspec) const {
    return transport::prepare_push(context_of(selection_, observations_, credential_helper_), path, remote, refspec);
}

// Remote and refspec are not given again: they come with `prepared`. The path is given again, and
// nothing here checks that it is the one used for preparing.
Result<GitPushResult> Git2Repository::push_prepared(const std::string& path, const GitPreparedPush& prepared) const {
    return transport::push_prepared(context_of(selection_, observations_, credential_helper_), path, prepared);
}

Result<std::optional<std::string>> Git2Repository::last_known_ref(const std::string& path, const std::string& remote,
                                                                  const std::string& destination) const {
    return transport::last_known_ref(path, remote, destination);
}

// Gets no context, so the backend's identity selection and credential helper do not reach the
// peer, and its list of attempts is not passed on.
Result<std::string> Git2Repository::fetch_anonymous(const std::string& path, const std::string& peer,
                                                    const std::vector<std::string>& refspecs) const {
    return transport::fetch_anonymous(path, peer, refspecs);
}

// Runs without a context, as `fetch_anonymous` does.
Result<GitPushResult> Git2Repository::push_anonymous(const std::string& path, const std::string& peer,
                                                     const std::string& refspec) const {
    return transport::push_anonymous(path, peer, refspec);
}

// Despite taking no refspec, this is an operation with the full context, identity selection
// included.
Result<std::string> Git2Repository::tag_fetch(const std::string& path, const std::string& remote) const {
    return transport::tag_fetch(context_of(selection_, observations_, credential_helper_), path, remote);
}

}  // namespace qvt::git
