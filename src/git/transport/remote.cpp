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
    CallbackPayload payload;
    payload.identity = identity;
    payload.attempt = attempt;
    payload.credential_helper = context.credential_helper;
    git_remote_callbacks callbacks = transport_support::remote_callbacks(payload);
    git_proxy_options proxy = GIT_PROXY_OPTIONS_INIT;
    proxy.type = GIT_PROXY_NONE;
    // A remote on this machine is listed as the fetch reads it: by git's `upload-pack`.
    if (local_transport_url(QVT_TRY(fetch_url(remote)))) {
        callbacks.transport = upload_pack_transport;
    }
    const int connected = git_remote_connect(remote, GIT_DIRECTION_FETCH, &callbacks, &proxy, nullptr);
    if (connected < 0) {
        return std::unexpected(network_error());
    }
    const git_remote_head** heads = nullptr;
    size_t count = 0;
    if (git_remote_ls(&heads, &count, remote) < 0) {
        auto error = network_error();
        git_remote_disconnect(remote);
        return std::unexpected(std::move(error));
    }
    std::vector<GitRemoteRef> refs;
    refs.reserve(count);
    note_refused_ref_names(remote, payload.skipped_refs);
    for (size_t i = 0; i < count; ++i) {
        if (std::find(payload.skipped_refs.begin(), payload.skipped_refs.end(), heads[i]->name) ==
            payload.skipped_refs.end()) {
            refs.push_back(GitRemoteRef{heads[i]->name, oid_hex(heads[i]->oid)});
        }
    }
    context.observations.skipped_refs(remote_name, payload.skipped_refs);
    attempt.succeeded();
    git_remote_disconnect(remote);
    return refs;
}

}  // namespace

Result<std::vector<GitRemote>> remotes(const std::string& path) {
    const auto repository = QVT_TRY(open_repo(path));
    OwnedStrarray names;
    if (git_remote_list(names.out(), repository.get()) < 0) {
        return std::unexpected(git_error());
    }
    std::vector<GitRemote> out;
    for (size_t i = 0; i < names.get().count; ++i) {
        const char* name = names.get().strings[i];
        if (!base::valid_utf8(name)) {
            return model::fail(model::ErrorCode::GitCommandFailed, "remote name is not valid UTF-8");
        }
        const auto remote = QVT_TRY(find_remote(repository.get(), name));
        GitRemote entry;
        entry.name = name;
        entry.url = QVT_TRY(fetch_url(remote.get()));
        entry.push_url = QVT_TRY(push_url(remote.get()));
        out.push_back(std::move(entry));
    }
    return out;
}

Result<GitRemote> add_remote(const std::string& path, const std::string& name, const std::string& url) {
    const auto repository = QVT_TRY(open_repo(path));
    git_remote* raw = nullptr;
    if (git_remote_create(&raw, repository.get(), name.c_str(), url.c_str()) < 0) {
        return std::unexpected(git_error());
    }
    const RemotePtr remote(raw);
    GitRemote entry;
    entry.name = name;
    entry.url = QVT_TRY(fetch_url(remote.get()));
    entry.push_url = QVT_TRY(push_url(remote.get()));
    return entry;
}

Result<std::vector<GitRemoteRef>> ls_remote(const TransportContext& context, const std::string& path,
                                            const std::string& remote_name) {
    const auto repository = QVT_TRY(open_repo(path));
    const auto remote = QVT_TRY(find_remote(repository.get(), remote_name));
    const std::string url = QVT_TRY(fetch_url(remote.get()));
    const auto identity = QVT_TRY(identity::for_remote(context.selection, repository.get(), remote_name, url));
    const auto attempt = context.observations.begin(path, remote_name, TransportOperation::ReadAdvertisement, identity);
    return advertised_refs(context, remote_name, remote.get(), identity, attempt);
}

Result<std::vector<GitRemoteRef>> ls_remote_url(const TransportContext& context, const std::string& host_path,
                                                const std::string& url, const std::string& remote_name,
                                                const std::optional<std::string>& identity_path) {
    const auto host = QVT_TRY(open_repo(host_path));
    const auto remote = QVT_TRY(anonymous_remote(host.get(), url));
    RepositoryPtr identity_repository;
    if (identity_path) {
        identity_repository = QVT_TRY(open_repo(*identity_path));
    }
    const auto identity = QVT_TRY(identity::for_remote(context.selection, identity_repository.get(), remote_name, url));
    const auto attempt = context.observations.begin(identity_path.value_or(std::string()), remote_name,
                                                    TransportOperation::ReadAdvertisement, identity);
    return advertised_refs(context, remote_name, remote.get(), identity, attempt);
}

}  // namespace qvt::git::transport
