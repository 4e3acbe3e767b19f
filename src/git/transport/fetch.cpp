// Fetching a named remote: its configured refspecs, or every tag.

#include "git/transport/fetch_quarantine.hpp"
#include "git/transport/remote.hpp"
#include "git/transport/transport_internal.hpp"
#include "git/transport/upload_pack_transport.hpp"

namespace qvt::git::transport {
namespace {

using protocol::TransportOperation;
using transport_support::CallbackPayload;

using RefspecPtr = Libgit2Ptr<git_refspec, git_refspec_free>;

// The ids the fetch's refspecs take from the advertisement: the tips its refs will move to. A
// name git refuses is never taken, as libgit2's update of the refs skips it; tags that follow
// the fetched history are checked with the received objects that name them.
Result<std::vector<git_oid>> fetched_tips(git_remote* remote, const std::vector<std::string>& refspecs) {
    std::vector<RefspecPtr> owned;
    std::vector<const git_refspec*> specs;
    if (refspecs.empty()) {
        for (std::size_t i = 0; i < git_remote_refspec_count(remote); ++i) {
            const git_refspec* spec = git_remote_get_refspec(remote, i);
            if (spec != nullptr && git_refspec_direction(spec) == GIT_DIRECTION_FETCH) {
                specs.push_back(spec);
            }
        }
    } else {
        for (const std::string& text : refspecs) {
            git_refspec* raw = nullptr;
            if (git_refspec_parse(&raw, text.c_str(), 1) < 0) {
                return std::unexpected(git_error());
            }
            owned.emplace_back(raw);
            specs.push_back(raw);
        }
    }
    const git_remote_head** heads = nullptr;
    std::size_t count = 0;
    if (git_remote_ls(&heads, &count, remote) < 0) {
        return std::unexpected(git_error());
    }
    std::vector<git_oid> tips;
    for (std::size_t i = 0; i < count; ++i) {
        if (!git_takes_ref_name(heads[i]->name)) {
            continue;
        }
        for (const git_refspec* spec : specs) {
            if (git_refspec_src_matches(spec, heads[i]->name) != 0) {
                tips.push_back(heads[i]->oid);
                break;
            }
        }
    }
    return tips;
}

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
    // libgit2's fetch in its steps, as `git_remote_fetch` takes them, with git's connectivity
    // check between the download and the first ref that moves.
    auto quarantine = QVT_TRY(FetchQuarantine::open(repository.get()));
    // A remote on this machine is read by git's `upload-pack`, as git's own fetch reads it.
    if (local_transport_url(url)) {
        options.callbacks.transport = upload_pack_transport;
    }
    const int downloaded = git_remote_download(remote.get(), refspecs.empty() ? nullptr : specs.get(), &options);
    git_remote_disconnect(remote.get());
    if (downloaded < 0) {
        return std::unexpected(network_error());
    }
    // A ref whose name git refuses is never fetched (libgit2 skips it, as git's fetch does); it
    // is noted for the command to warn about.
    note_refused_ref_names(remote.get(), payload.skipped_refs);
    context.observations.skipped_refs(remote_name, payload.skipped_refs);
    const std::vector<git_oid> tips = QVT_TRY(fetched_tips(remote.get(), refspecs));
    if (const auto missing = QVT_TRY(quarantine.missing_object(tips))) {
        return model::fail(model::ErrorCode::GitCommandFailed, incomplete_fetch_message(remote_name, url, *missing));
    }
    QVT_TRY(quarantine.keep());
    if (git_remote_update_tips(remote.get(), &options.callbacks, options.update_fetchhead, options.download_tags,
                               reflog_message) < 0) {
        return std::unexpected(git_error());
    }
    const bool prune = options.prune == GIT_FETCH_PRUNE ||
                       (options.prune == GIT_FETCH_PRUNE_UNSPECIFIED && git_remote_prune_refs(remote.get()) != 0);
    if (prune && git_remote_prune(remote.get(), &options.callbacks) < 0) {
        return std::unexpected(git_error());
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
