// Fetching a named remote: its configured refspecs, or every tag.

#include "git/transport/remote.hpp"
#include "git/transport/transport_internal.hpp"

namespace qvt::git::transport {
namespace {

using protocol::TransportOperation;
using transport_support::CallbackPayload;

Result<std::string> fetch_with(const TransportContext& context, const std::string& path, const std::string& remote_name,
                               const std::vector<std::string>& refspecs, const char* reflog_message,
                               std::optional<std::int64_t> signed_at_ms,
                               git_remote_autotag_option_t tags = GIT_REMOTE_DOWNLOAD_TAGS_UNSPECIFIED) {
    const auto repository = QVT_TRY(open_repo(path));
    const auto remote = QVT_TRY(find_remote(repository.get(), remote_name));
    const std::string url = QVT_TRY(fetch_url(remote.get()));
    const auto identity = QVT_TRY(identity::for_remote(context.selection, repository.get(), remote_name, url));
    const auto attempt = context.observations.begin(path, remote_name, TransportOperation::Fetch, identity);
    CallbackPayload payload;
    payload.identity = identity;
    payload.attempt = attempt;
    payload.credential_helper = context.credential_helper;
    git_fetch_options options = transport_support::remote_fetch_options(payload);
    if (tags != GIT_REMOTE_DOWNLOAD_TAGS_UNSPECIFIED) {
        options.download_tags = tags;
    }
    const BorrowedStrarray specs(refspecs);
    std::optional<ReflogStamp> stamp;
    if (signed_at_ms) {
        stamp = QVT_TRY(ReflogStamp::under(repository.get(), "refs/remotes/" + remote_name + "/"));
    }
    if (git_remote_fetch(remote.get(), refspecs.empty() ? nullptr : specs.get(), &options, reflog_message) < 0) {
        return std::unexpected(network_error());
    }
    if (stamp) {
        QVT_TRY(stamp->sign_added(repository.get(), *signed_at_ms));
    }
    attempt.succeeded();
    return remote_name;
}

}  // namespace

Result<std::string> fetch(const TransportContext& context, const std::string& path, const std::string& remote,
                          std::int64_t signed_at_ms) {
    return fetch_with(context, path, remote, {}, "qvt fetch", signed_at_ms);
}

Result<std::string> tag_fetch(const TransportContext& context, const std::string& path, const std::string& remote) {
    // libgit2's automatic tag following never overwrites a local tag, whatever the refspec says;
    // with it off, the forced refspec alone decides, so a tag the remote moved moves here too.
    // Tags keep no ref log.
    return fetch_with(context, path, remote, {"+refs/tags/*:refs/tags/*"}, "qvt tag fetch", std::nullopt,
                      GIT_REMOTE_DOWNLOAD_TAGS_NONE);
}

}  // namespace qvt::git::transport
