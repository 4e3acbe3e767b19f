// Exchanging work with another repository on this machine named only by its directory: no
// credentials, no identity, no transport attempt, no remote-tracking refs, no tags.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "base/strings.hpp"
#include "git/git_program.hpp"
#include "git/transport/remote.hpp"
#include "git/transport/transport_internal.hpp"
#include "git/url/url_parser.hpp"

namespace qvt::git::transport {
namespace {

using model::ErrorCode;

// Returns the bare error, so that callers with different Result types can return it directly.
std::unexpected<model::ModelError> refuse_peer(const std::string& reason, const std::string& peer) {
    return model::fail(ErrorCode::InvalidRequest,
                       "anonymous local transport accepts an existing local repository path only: " + reason + " (" +
                           peer + ")");
}

// libgit2 calls this once for each pushed reference, with a null status when the peer accepted it.
// Returning 0 lets the remaining references be reported; `payload` must point to the vector type
// cast to here.
int record_refusal(const char* refname, const char* status, void* payload) {
    if (status != nullptr) {
        auto& rejected = *static_cast<std::vector<std::pair<std::string, std::string>>*>(payload);
        rejected.emplace_back(refname != nullptr ? refname : "", status);
    }
    return 0;
}

// libgit2 1.5 truncates FETCH_HEAD even when told not to write it; what was there is put back.
class FetchHeadGuard {
public:
    // Must be constructed before the fetch, as it takes its snapshot here. git_repository_path is
    // the worktree's own git directory, where its FETCH_HEAD lies, not the common one.
    explicit FetchHeadGuard(git_repository* repository)
        : path_(std::filesystem::path(git_repository_path(repository)) / "FETCH_HEAD") {
        std::ifstream in(path_, std::ios::binary);
        if (in) {
            before_ = std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
    }
    ~FetchHeadGuard() {
        std::error_code error;
        // With no earlier content, only an empty file is removed; one that has content is left
        // alone.
        if (!before_) {
            if (std::filesystem::exists(path_, error) && std::filesystem::file_size(path_, error) == 0) {
                std::filesystem::remove(path_, error);
            }
            return;
        }
        std::ifstream in(path_, std::ios::binary);
        const std::string now = in ? std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>())
                                   : std::string();
        // Writes only on a difference: content cut to nothing is put back, while an untouched file
        // keeps its modification time.
        if (now != *before_) {
            std::ofstream out(path_, std::ios::binary | std::ios::trunc);
            out << *before_;
        }
    }
    FetchHeadGuard(const FetchHeadGuard&) = delete;
    FetchHeadGuard& operator=(const FetchHeadGuard&) = delete;

private:
    std::filesystem::path path_;
    // None when there was no readable file, which is distinct from an empty string for a file that
    // existed empty.
    std::optional<std::string> before_;
};

}  // namespace

Result<std::string> admitted_local_peer(const std::string& peer) {
    if (peer.find("://") != std::string::npos) {
        return refuse_peer("URL schemes are not local paths", peer);
    }
    if (peer.starts_with("git@") || peer.starts_with("ssh@")) {
        return refuse_peer("scp-like remote syntax is not a local path", peer);
    }
    struct stat info {};
    if (!peer.empty() && ::stat(peer.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        std::error_code error;
        // Resolves symbolic links and relative parts, so "../r" seen from /srv/a becomes /srv/r,
        // and the URL no longer depends on the working directory.
        const auto canonical = std::filesystem::canonical(peer, error);
        if (error) {
            return refuse_peer("cannot canonicalise the directory: " + error.message(), peer);
        }
        auto url = url::file_url_from_path(canonical.string());
        if (!url) {
            return refuse_peer("the canonical directory path is not absolute", peer);
        }
        return *url;
    }
    return refuse_peer("not an existing directory", peer);
}

// The two --no- flags match what `fetch_anonymous` asks of libgit2, so either route leaves
// FETCH_HEAD and tags out. The peer arrives here already as a file URL.
Result<void> fetch_anonymous_with_git(const std::string& path, const std::string& peer_url,
                                      const std::vector<std::string>& refspecs) {
    std::vector<std::string> arguments = {"-C", path, "fetch", "--no-write-fetch-head", "--no-tags", peer_url};
    arguments.insert(arguments.end(), refspecs.begin(), refspecs.end());
    return run_git_checked("Git local import fallback", arguments);
}

Result<std::string> fetch_anonymous(const std::string& path, const std::string& peer,
                                    const std::vector<std::string>& refspecs) {
    const std::string url = QVT_TRY(admitted_local_peer(peer));
    // libgit2 and git each fall back to a default choice of refs when given none, so an empty list
    // is refused.
    if (refspecs.empty()) {
        return model::fail(ErrorCode::InvalidRequest, "anonymous local fetch requires explicit refspecs");
    }
    const auto repository = QVT_TRY(open_repo(path));
    const auto remote = QVT_TRY(anonymous_remote(repository.get(), url));
    git_fetch_options options = GIT_FETCH_OPTIONS_INIT;
    options.prune = GIT_FETCH_PRUNE_UNSPECIFIED;
    options.update_fetchhead = 0;
    options.download_tags = GIT_REMOTE_DOWNLOAD_TAGS_NONE;
    options.proxy_opts.type = GIT_PROXY_NONE;
    options.follow_redirects = GIT_REMOTE_REDIRECT_INITIAL;
    const BorrowedStrarray specs(refspecs);
    int code = 0;
    {
        // The inner scope ends the guard right after the fetch, so FETCH_HEAD is restored on
        // success and failure alike and before git runs as the fallback.
        const FetchHeadGuard guard(repository.get());
        code = git_remote_fetch(remote.get(), specs.get(), &options, "qvt local import");
    }
    if (code == 0) {
        return peer;
    }
    // The guard's destructor makes no libgit2 call, so the last error is still the one from the
    // fetch.
    const Libgit2Failure failure = last_failure(code);
    // libgit2 1.5 fails some local fetches with this message that `git` completes.
    if (failure.message == "object is not a committish") {
        QVT_TRY(fetch_anonymous_with_git(path, url, refspecs));
        return peer;
    }
    return model::fail(ErrorCode::GitCommandFailed, failure.message);
}

Result<GitPushResult> push_anonymous(const std::string& path, const std::string& peer, const std::string& refspec) {
    const std::string url = QVT_TRY(admitted_local_peer(peer));
    // Trimming serves this test only; the refspec is pushed and reported as the caller wrote it.
    if (base::trim(refspec).empty()) {
        return model::fail(ErrorCode::InvalidRequest, "anonymous local push requires an explicit refspec");
    }
    const auto repository = QVT_TRY(open_repo(path));
    const auto remote = QVT_TRY(anonymous_remote(repository.get(), url));
    std::vector<std::pair<std::string, std::string>> rejected;
    git_push_options options = GIT_PUSH_OPTIONS_INIT;
    options.callbacks.push_update_reference = record_refusal;
    // The callback fills `rejected` during the push, so the vector must outlive that call.
    options.callbacks.payload = &rejected;
    options.proxy_opts.type = GIT_PROXY_NONE;
    options.follow_redirects = GIT_REMOTE_REDIRECT_INITIAL;
    const std::vector<std::string> refspecs = {refspec};
    const BorrowedStrarray specs(refspecs);
    if (const int code = git_remote_push(remote.get(), specs.get(), &options); code < 0) {
        const Libgit2Failure failure = last_failure(code);
        // A push that is not a fast-forward is reported as the peer's rejection, with the same
        // error code as a refused reference below; other failures count as a failed command.
        if (code == GIT_ENONFASTFORWARD) {
            return model::fail(ErrorCode::RemoteRejected, peer + " rejected " + refspec + ": " + failure.message);
        }
        return model::fail(ErrorCode::GitCommandFailed, failure.message);
    }
    // A push can return success although the peer refused a reference, so the collected statuses
    // decide the result. Only the first refusal goes into the message.
    if (!rejected.empty()) {
        return model::fail(ErrorCode::RemoteRejected,
                           peer + " rejected " + rejected.front().first + ": " + rejected.front().second);
    }
    return GitPushResult{peer, refspec};
}

}  // namespace qvt::git::transport
