// Configured remotes and the refs a remote advertises.

#include "git/transport/remote.hpp"

#include "git/transport/transport_internal.hpp"
#include "git/transport/upload_pack_transport.hpp"

#include <algorithm>

namespace qvt::git::transport {
namespace {

using protocol::TransportOperation;
using transport_support::CallbackPayload;
using transport_support::TransportAttempt;

// Connects for fetching, lists the advertisement in its order and marks the attempt succeeded.
// A ref whose name git refuses is left out, and noted as skipped, as git's fetch skips it.
Result<std::vector<GitRemoteRef>> advertised_refs(const TransportContext& context, const std::string& remote_name,
                                                  git_remote* remote,
                                                  const std::optional<identity::SelectedIdentity>& identity,
                                                  const TransportAttempt& attempt) {
    // The payload is a local that must outlive the connection: the callbacks are built from it,
    // and its skipped list is read again after the listing.
    CallbackPayload payload;
    payload.identity = identity;
    payload.attempt = attempt;
    payload.credential_helper = context.credential_helper;
    git_remote_callbacks callbacks = transport_support::remote_callbacks(payload);
    git_proxy_options proxy = GIT_PROXY_OPTIONS_INIT;
    // With GIT_PROXY_NONE libgit2 connects directly, whatever proxy the git configuration names.
    proxy.type = GIT_PROXY_NONE;
    // A remote on this machine is listed as the fetch reads it: by git's `upload-pack`.
    if (local_transport_url(QVT_TRY(fetch_url(remote)))) {
        // This has to be set before the connect call, because a transport callback replaces the
        // transport libgit2 would choose from the URL.
        callbacks.transport = upload_pack_transport;
    }
    const int connected = git_remote_connect(remote, GIT_DIRECTION_FETCH, &callbacks, &proxy, nullptr);
    if (connected < 0) {
        return std::unexpected(network_error());
    }
    // The array that git_remote_ls fills belongs to the remote, so its entries are read before the
    // disconnect below.
    const git_remote_head** heads = nullptr;
    size_t count = 0;
    if (git_remote_ls(&heads, &count, remote) < 0) {
        // The error is taken before disconnecting, since libgit2 keeps a single last error per
        // thread and a later call may replace it.
        auto error = network_error();
        git_remote_disconnect(remote);
        return std::unexpected(std::move(error));
    }
    std::vector<GitRemoteRef> refs;
    refs.reserve(count);
    // This must come before the loop, which filters against the skipped list. With heads A, B and
    // C and B in that list, the result is A then C.
    note_refused_ref_names(remote, payload.skipped_refs);
    for (size_t i = 0; i < count; ++i) {
        if (std::find(payload.skipped_refs.begin(), payload.skipped_refs.end(), heads[i]->name) ==
            payload.skipped_refs.end()) {
            refs.push_back(GitRemoteRef{heads[i]->name, oid_hex(heads[i]->oid)});
        }
    }
    // The skipped names are reported even when no ref is left to return, and before the attempt is
    // marked as succeeded. The early returns above reach neither step.
    context.observations.skipped_refs(remote_name, payload.skipped_refs);
    attempt.succeeded();
    git_remote_disconnect(remote);
    return refs;
}

// Turns a configuration entry into the returned form. Both URLs are checked first, so a bad push
// URL fails the remote even when its fetch URL is fine.
Result<GitRemote> described(const RemoteConfiguration& configured) {
    GitRemote entry;
    entry.name = configured.name;
    if (!base::valid_utf8(configured.url) || (configured.push_url && !base::valid_utf8(*configured.push_url))) {
        return model::fail(model::ErrorCode::GitCommandFailed, "remote URL is not valid UTF-8");
    }
    // A remote with a push URL alone has no URL.
    if (!configured.url.empty()) {
        entry.url = configured.url;
    }
    entry.push_url = configured.push_url;
    return entry;
}

}  // namespace

// Lists the remotes in the order remote_names gives. It is all or nothing: one remote with an
// invalid name or URL fails the whole call, and no partial list is returned.
Result<std::vector<GitRemote>> remotes(const std::string& path) {
    const auto repository = QVT_TRY(open_repo(path));
    std::vector<GitRemote> out;
    for (const std::string& name : QVT_TRY(remote_names(repository.get()))) {
        if (!base::valid_utf8(name)) {
            return model::fail(model::ErrorCode::GitCommandFailed, "remote name is not valid UTF-8");
        }
        const RemoteConfiguration configured = QVT_TRY(configured_remote_or_missing(repository.get(), name));
        out.push_back(QVT_TRY(described(configured)));
    }
    return out;
}

Result<GitRemote> add_remote(const std::string& path, const std::string& name, const std::string& url) {
    const auto repository = QVT_TRY(open_repo(path));
    // As `git_remote_create` writes a remote: its URL as given and the default fetch refspec.
    if (QVT_TRY(configured_remote(repository.get(), name))) {
        // The message is stored as libgit2's last error first, so this refusal is returned the
        // same way as a failed libgit2 call.
        git_error_set_str(GIT_ERROR_CONFIG, ("remote '" + name + "' already exists").c_str());
        return std::unexpected(git_error());
    }
    if (url.empty()) {
        git_error_set_str(GIT_ERROR_INVALID, "cannot set empty URL");
        return std::unexpected(git_error());
    }
    git_config* raw = nullptr;
    if (git_repository_config(&raw, repository.get()) < 0) {
        return std::unexpected(git_error());
    }
    // Takes over the configuration handle, which the caller of git_repository_config has to free,
    // so the returns below need no cleanup.
    const ConfigPtr config(raw);
    // For the name "origin" the keys become "remote.origin.url" and "remote.origin.fetch", and the
    // refspec maps refs/heads/main to refs/remotes/origin/main. Its leading plus lets a fetch
    // update a tracking ref that does not fast-forward.
    const std::string prefix = "remote." + name + ".";
    const std::string refspec = "+refs/heads/*:refs/remotes/" + name + "/*";
    // "$^" matches no value, so the refspec is added beside any there.
    if (git_config_set_string(config.get(), (prefix + "url").c_str(), url.c_str()) < 0 ||
        git_config_set_multivar(config.get(), (prefix + "fetch").c_str(), "$^", refspec.c_str()) < 0) {
        return std::unexpected(git_error());
    }
    // Reads the remote back, so the result shows what the configuration now holds and not just the
    // arguments.
    const RemoteConfiguration configured = QVT_TRY(configured_remote_or_missing(repository.get(), name));
    return described(configured);
}

Result<std::vector<GitRemoteRef>> ls_remote(const TransportContext& context, const std::string& path,
                                            const std::string& remote_name) {
    const auto repository = QVT_TRY(open_repo(path));
    const RemoteConfiguration configured = QVT_TRY(configured_remote_or_missing(repository.get(), remote_name));
    const auto remote = QVT_TRY(remote_for_configuration(repository.get(), configured));
    // A remote without a URL gets an empty string here instead of an error, so that identity
    // selection and the start of the attempt still run before the refusal below.
    const std::string url = configured.url.empty() ? std::string() : QVT_TRY(fetch_url(remote.get()));
    const auto identity = QVT_TRY(identity::for_remote(context.selection, repository.get(), remote_name, url));
    const auto attempt = context.observations.begin(path, remote_name, TransportOperation::ReadAdvertisement, identity);
    // Checked only after the attempt has begun, so a remote with no fetch URL is still observed as
    // an attempt, one that is never marked as succeeded.
    if (refuse_without_fetch_url(configured)) {
        return std::unexpected(network_error());
    }
    return advertised_refs(context, remote_name, remote.get(), identity, attempt);
}

// Lists a URL that need not be a configured remote. The repository at host_path only hosts the
// anonymous remote, while the identity lookup and the observation use identity_path. The remote
// name serves as a label for those two and is not looked up here.
Result<std::vector<GitRemoteRef>> ls_remote_url(const TransportContext& context, const std::string& host_path,
                                                const std::string& url, const std::string& remote_name,
                                                const std::optional<std::string>& identity_path) {
    const auto host = QVT_TRY(open_repo(host_path));
    const auto remote = QVT_TRY(anonymous_remote(host.get(), url));
    // Declared outside the branch so that the repository stays open during the identity lookup.
    // Without an identity path it remains null, and the lookup gets a null repository.
    RepositoryPtr identity_repository;
    if (identity_path) {
        identity_repository = QVT_TRY(open_repo(*identity_path));
    }
    const auto identity = QVT_TRY(identity::for_remote(context.selection, identity_repository.get(), remote_name, url));
    // Without an identity path the attempt is recorded under an empty path, not under host_path.
    const auto attempt = context.observations.begin(identity_path.value_or(std::string()), remote_name,
                                                    TransportOperation::ReadAdvertisement, identity);
    return advertised_refs(context, remote_name, remote.get(), identity, attempt);
}

}  // namespace qvt::git::transport
