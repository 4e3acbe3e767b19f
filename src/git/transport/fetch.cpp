// Fetching a named remote: its configured refspecs, or every tag.

#include "git/transport/fetch_quarantine.hpp"
#include "git/transport/remote.hpp"
#include "git/transport/transport_internal.hpp"
#include "git/transport/upload_pack_transport.hpp"

#include <fstream>
#include <iterator>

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
    for (const std::string& text : refspecs) {
        git_refspec* raw = nullptr;
        if (git_refspec_parse(&raw, text.c_str(), 1) < 0) {
            return std::unexpected(git_error());
        }
        owned.emplace_back(raw);
        specs.push_back(raw);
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

// How FETCH_HEAD names a fetched ref (`branch 'main' of <url>`), up to the URL.
std::string fetch_head_name(const std::string& ref) {
    if (ref.starts_with("refs/heads/")) {
        return "branch '" + ref.substr(std::string_view("refs/heads/").size()) + "' of ";
    }
    if (ref.starts_with("refs/tags/")) {
        return "tag '" + ref.substr(std::string_view("refs/tags/").size()) + "' of ";
    }
    return "'" + ref + "' of ";
}

// libgit2 writes FETCH_HEAD with no entry for merging when the remote it fetched through has no
// name, as the core's remotes have none: the entry git and libgit2 mark for a named remote (the
// upstream of HEAD's branch) is marked here, first in the file as libgit2 orders it.
Result<void> mark_fetched_upstream(git_repository* repository, const RemoteConfiguration& configured,
                                   const std::vector<std::string>& refspecs) {
    const std::filesystem::path path = std::filesystem::path(git_repository_path(repository)) / "FETCH_HEAD";
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return {};
    }
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    in.close();
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        start = end == std::string::npos ? text.size() : end + 1;
    }
    for (auto spec = refspecs.rbegin(); spec != refspecs.rend(); ++spec) {
        const auto upstream = QVT_TRY(upstream_fetched_by(repository, configured, *spec));
        if (!upstream) {
            continue;
        }
        const std::string name = fetch_head_name(*upstream);
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const std::size_t tab = lines[i].find('\t');
            const std::size_t second = tab == std::string::npos ? tab : lines[i].find('\t', tab + 1);
            if (second == std::string::npos || lines[i].compare(second + 1, name.size(), name) != 0) {
                continue;
            }
            std::string marked = lines[i].substr(0, tab + 1) + lines[i].substr(second);
            lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i));
            lines.insert(lines.begin(), std::move(marked));
            std::string out;
            for (const std::string& line : lines) {
                out += line + "\n";
            }
            std::ofstream write(path, std::ios::binary | std::ios::trunc);
            write << out;
            if (!write.flush()) {
                return model::fail(model::ErrorCode::GitCommandFailed, "cannot write " + path.string());
            }
            return {};
        }
    }
    return {};
}

Result<std::string> fetch_with(const TransportContext& context, const std::string& path, const std::string& remote_name,
                               const std::vector<std::string>& given_refspecs, const char* reflog_message,
                               std::optional<std::int64_t> signed_at_ms,
                               git_remote_autotag_option_t tags = GIT_REMOTE_DOWNLOAD_TAGS_UNSPECIFIED) {
    const auto repository = QVT_TRY(open_repo(path));
    const RemoteConfiguration configured = QVT_TRY(configured_remote_or_missing(repository.get(), remote_name));
    const auto remote = QVT_TRY(remote_for_configuration(repository.get(), configured));
    // The remote carries no settings of its own: its refspecs, tag rule and pruning are passed as
    // the configuration gives them, unless the caller gives its own.
    const std::vector<std::string>& refspecs = given_refspecs.empty() ? configured.fetch_refspecs : given_refspecs;
    const std::string url = configured.url.empty() ? std::string() : QVT_TRY(fetch_url(remote.get()));
    const auto identity = QVT_TRY(identity::for_remote(context.selection, repository.get(), remote_name, url));
    const auto attempt = context.observations.begin(path, remote_name, TransportOperation::Fetch, identity);
    CallbackPayload payload;
    payload.identity = identity;
    payload.attempt = attempt;
    payload.credential_helper = context.credential_helper;
    git_fetch_options options = transport_support::remote_fetch_options(payload);
    options.download_tags = tags != GIT_REMOTE_DOWNLOAD_TAGS_UNSPECIFIED ? tags : configured.tags;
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
    if (refuse_without_fetch_url(configured)) {
        return std::unexpected(network_error());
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
    if (options.update_fetchhead != 0) {
        QVT_TRY(mark_fetched_upstream(repository.get(), configured, refspecs));
    }
    const bool prune =
        options.prune == GIT_FETCH_PRUNE || (options.prune == GIT_FETCH_PRUNE_UNSPECIFIED && configured.prune);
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
