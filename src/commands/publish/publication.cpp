/*
 * Turns a root push request into one pinned to a fixed object, and checks that the member commits
 * locked by that root commit can be found on their remotes. The request is frozen first; the lock
 * and manifest are then read from the frozen commit, each member gets a URL to read, and the refs
 * listed there are compared with its pinned commit. The preflight functions stop earlier and only
 * ask whether a remote answers. No state is kept between calls, so a caller that runs several
 * steps must pass the same frozen request to each, or a moving branch could give them different
 * commits.
 */
#include "commands/publish/publication.hpp"

#include <set>
#include <tuple>
#include <variant>

#include "base/strings.hpp"
#include "base/url_credentials.hpp"
#include "base/utf8.hpp"
#include "commands/framework/membership_checks.hpp"
#include "commands/publish/push_plan.hpp"
#include "commands/framework/url_scheme_preference.hpp"
#include "git/url/url.hpp"
#include "records/lock.hpp"
#include "records/manifest.hpp"
#include "records/source_kind.hpp"

namespace qvt::commands::publish {

namespace {

namespace fs = std::filesystem;
using model::ErrorCode;

// Both paths are looked up in the tree of the commit being published, through committed_text, so
// edits on disk have no effect on the result.
constexpr std::string_view lock_path = "qvt.conf/qvt.lock.yml";
constexpr std::string_view manifest_path = "qvt.conf/qvt.yml";
// Fetching can help because the ancestry check in available runs on the history held by the
// member's own repository.
constexpr std::string_view sequential_remedy = "publish the member, or fetch its advertised history and retry";

// Also used for refusals decided from local data alone, such as a missing refspec, so
// RemoteRejected does not mean that a remote was contacted.
model::ModelError refused(std::string message) {
    return model::ModelError(ErrorCode::RemoteRejected, std::move(message));
}

struct RefspecParts {
    bool forced = false;
    std::string source;
    std::string destination;
};

// "+main:refs/heads/main" gives forced, source "main" and destination "refs/heads/main". "main"
// without a colon gives nothing, while ":topic" gives an empty source, which callers treat as a
// deletion.
std::optional<RefspecParts> refspec_parts(std::string_view refspec) {
    RefspecParts parts;
    if (refspec.starts_with('+')) {
        parts.forced = true;
        refspec.remove_prefix(1);
    }
    // The split is at the first colon, so "a:b:c" leaves "b:c" as the destination;
    // freeze_root_request refuses such a leftover colon.
    const std::size_t colon = refspec.find(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    parts.source = std::string(refspec.substr(0, colon));
    parts.destination = std::string(refspec.substr(colon + 1));
    return parts;
}

// An absent file comes back as an empty optional and not as an error, because the callers judge it
// differently: a missing lock is accepted, a missing manifest beside a lock is not.
model::Result<std::optional<std::string>> committed_text(const git::GitReader& git, const fs::path& root,
                                                         const std::string& commit, std::string_view path,
                                                         std::string_view not_utf8) {
    std::optional<std::string> text = QVT_TRY(git.read_file_at_commit(root.string(), commit, std::string(path)));
    if (text && !base::valid_utf8(*text)) {
        return std::unexpected(refused(std::string(not_utf8)));
    }
    return text;
}

}  // namespace

// The origin decides, not the repository field, because root_dependencies fills that field for
// each member, even where the directory holds no repository.
std::optional<std::string> PublicationDependency::local_repository() const {
    if (read_origin == ReadUrlOrigin::Derived) {
        return std::nullopt;
    }
    return repository;
}

// Prefers the URL the member repository itself is configured with, push before fetch, but only if
// it names the same place as the committed URL. Otherwise the committed URL is read, so a remote
// redirected locally cannot stand in for the committed one.
std::pair<std::string, ReadUrlOrigin> select_read_url(const std::string& url, const ReadUrlSource& source) {
    if (!source.live) {
        auto derived = git::url_scheme::derive(url, source.scheme);
        if (const auto* resolution = std::get_if<git::url_scheme::UrlResolution>(&derived)) {
            return {resolution->url, ReadUrlOrigin::Derived};
        }
        // When no form can be derived the URL is used unchanged but still marked Derived, which
        // keeps later steps from treating the member directory as a repository.
        return {url, ReadUrlOrigin::Derived};
    }
    // The member is a repository but has no remote of the committed name.
    if (!source.remote) {
        return {url, ReadUrlOrigin::Committed};
    }
    // The workspace records a URL without its password; the member's own remote keeps it, and
    // reading through it is reading the recorded remote.
    const auto same_or_form = [&url](const std::string& candidate) {
        return candidate == url || git::url_scheme::scheme_only_difference(url, candidate) ||
               (base::has_url_password(candidate) && base::without_url_password(candidate) == url);
    };
    // Without a separate push URL the fetch URL takes its place, and a match is then reported as
    // LivePush. LiveFetch therefore results only when a push URL is set and does not match but the
    // fetch URL does.
    const std::optional<std::string>& push_candidate = source.remote->push_url ? source.remote->push_url
                                                                                : source.remote->url;
    if (push_candidate && same_or_form(*push_candidate)) {
        return {*push_candidate, ReadUrlOrigin::LivePush};
    }
    if (source.remote->url && same_or_form(*source.remote->url)) {
        return {*source.remote->url, ReadUrlOrigin::LiveFetch};
    }
    return {url, ReadUrlOrigin::Committed};
}

// Validates the whole lock against its manifest without listing any remote refs; the first
// inconsistent member ends the call with an error, so callers get a complete list or none.
model::Result<std::vector<PublicationDependency>> root_dependencies(const filesystem::FileSystem& file_system,
                                                                    const git::GitReader& git, const fs::path& root,
                                                                    const protocol::PushRequest& request) {
    if (!request.refspec) {
        return std::unexpected(refused("missing root refspec"));
    }
    const std::optional<RefspecParts> parts = refspec_parts(*request.refspec);
    if (!parts) {
        return std::unexpected(refused("invalid frozen root refspec"));
    }
    // A refspec with an empty source deletes the destination. It publishes no commit, so there is
    // nothing to prove.
    if (parts->source.empty()) {
        return std::vector<PublicationDependency>{};
    }
    // The ^{commit} suffix peels an annotated tag to its commit, so a tag push is checked against
    // the commit it points to. An object that cannot be peeled to a commit is refused below.
    const std::optional<std::string> commit = QVT_TRY(git.read_ref(root.string(), parts->source + "^{commit}"));
    if (!commit) {
        return std::unexpected(refused("root publication source does not resolve to a commit"));
    }
    const std::optional<std::string> lock_text =
        QVT_TRY(committed_text(git, root, *commit, lock_path, "committed lock is not UTF-8"));
    // A commit without a lock pins no members and has no dependencies. Once a lock exists the
    // manifest becomes mandatory, since the remotes come from it.
    if (!lock_text) {
        return std::vector<PublicationDependency>{};
    }
    const records::LockArtifact lock = QVT_TRY(records::LockArtifact::from_yaml(*lock_text));
    const std::optional<std::string> manifest_text =
        QVT_TRY(committed_text(git, root, *commit, manifest_path, "committed manifest is not UTF-8"));
    if (!manifest_text) {
        return std::unexpected(refused("committed lock has no accompanying manifest"));
    }
    const records::ManifestArtifact manifest = QVT_TRY(records::ManifestArtifact::from_yaml(*manifest_text));
    if (manifest.workspace.id != lock.workspace_id) {
        return std::unexpected(refused("committed manifest and lock identify different workspaces"));
    }

    std::optional<protocol::UrlScheme> scheme;  // resolved once, for the first member not cloned
    std::vector<PublicationDependency> dependencies;
    for (const auto& [id, locked] : lock.members) {
        if (locked.source_kind != records::ArtifactSourceKind::Git) {
            return model::fail(ErrorCode::UnsupportedSourceKind,
                               "root publication blocked: member " + id + " uses " +
                                   std::string(records::source_kind_display_name(locked.source_kind)) +
                                   ", whose remote availability cannot yet be verified");
        }
        // Without a pinned commit there would be nothing to look for on the remote.
        if (!locked.commit) {
            return std::unexpected(refused("root publication blocked: Git member " + id +
                                           " has no pinned commit; resolve and commit its lock state before "
                                           "publishing root"));
        }
        const records::ManifestMember* member = framework::find_manifest_member(manifest, id);
        if (member == nullptr) {
            return std::unexpected(refused("committed lock member " + id + " has no manifest entry"));
        }
        // The lock supplies the commit and the manifest the remote, so both must describe the same
        // source at the same path; otherwise the commit would be sought in the wrong repository.
        // The presence test on source_id must stay ahead of its dereference.
        if (!locked.source_id || *locked.source_id != member->source_id || locked.path != member->path ||
            member->type != records::ArtifactSourceKind::Git) {
            return std::unexpected(
                refused("committed lock member " + id + " has inconsistent source identity or path"));
        }
        // The first remote marked for fetch wins, in manifest order. The pointer refers into
        // manifest, which outlives the loop.
        const records::RemoteArtifact* fetch_remote = nullptr;
        for (const records::RemoteArtifact& remote : member->remotes) {
            if (remote.fetch) {
                fetch_remote = &remote;
                break;
            }
        }
        if (fetch_remote == nullptr) {
            return std::unexpected(refused("committed lock member " + id +
                                           " has no fetch URL; publish it and record its remote before publishing "
                                           "root"));
        }
        PublicationDependency dependency;
        dependency.member_id = id;
        dependency.path = locked.path;
        dependency.repository = (root / locked.path).string();
        dependency.commit = *locked.commit;
        dependency.remote = fetch_remote->name;
        dependency.url = fetch_remote->url;
        ReadUrlSource source;
        // For a cloned member, source.remote stays empty if no configured remote has the committed
        // name, and select_read_url then falls back to the committed URL.
        if (QVT_TRY(git.is_repository(dependency.repository))) {
            for (git::GitRemote& remote : QVT_TRY(git.remotes(dependency.repository))) {
                if (remote.name == dependency.remote) {
                    source.remote = std::move(remote);
                    break;
                }
            }
        } else {
            // A workspace whose members are all cloned never gets here, so a failure to resolve
            // the scheme cannot block it.
            if (!scheme) {
                const std::optional<protocol::UrlScheme> requested =
                    request.meta.transport ? request.meta.transport->url_scheme : std::nullopt;
                scheme = QVT_TRY(framework::resolve_push_url_scheme(file_system, root, requested)).scheme;
            }
            source.live = false;
            source.scheme = *scheme;
        }
        std::tie(dependency.read_url, dependency.read_origin) = select_read_url(dependency.url, source);
        dependencies.push_back(std::move(dependency));
    }
    return dependencies;
}

model::Result<void> preflight_dependencies(const filesystem::FileSystem& file_system, const git::GitReader& git,
                                           const git::GitPeerReader& peer, const fs::path& root,
                                           const protocol::PushRequest& request) {
    std::set<std::tuple<std::optional<std::string>, std::string, std::string>> read;
    for (const PublicationDependency& dependency : QVT_TRY(root_dependencies(file_system, git, root, request))) {
        // Two members that are not cloned and share remote name and read URL have equal keys and
        // cost one read. Two cloned members differ in their repository, so each is read.
        auto key = std::make_tuple(dependency.local_repository(), dependency.remote, dependency.read_url);
        if (!read.insert(key).second) {
            continue;
        }
        if (auto listed = peer.ls_remote_url(root.string(), dependency.read_url, dependency.remote,
                                             dependency.local_repository());
            !listed) {
            return std::unexpected(proof_read_error(dependency, std::move(listed).error()));
        }
    }
    return {};
}

model::ModelError proof_read_error(const PublicationDependency& dependency, model::ModelError error) {
    // The text is built before error is moved from below, since it quotes the original message.
    std::string message = "reading remote '" + base::shown_name(dependency.remote) + "' (" +
                          base::shown_name(base::redact_url_passwords(dependency.read_url)) +
                          ") for the root's publication proof failed: " + error.message();
    return std::move(error).with_message(std::move(message)).with_member(dependency.member_id, dependency.path);
}

// Only the first remote with the given name is considered: the loop returns from its first match,
// with success or with an error.
model::Result<void> preflight_remote(const git::GitReader& git, const git::GitPeerReader& peer, const std::string& path,
                                     const std::string& remote, bool prefer_push_url) {
    for (const git::GitRemote& candidate : QVT_TRY(git.remotes(path))) {
        if (candidate.name != remote) {
            continue;
        }
        // An empty URL is no URL.
        const auto usable = [](const std::optional<std::string>& text) { return text && !text->empty(); };
        // The push URL is used only if it is preferred and not empty. With push_url "" and a set
        // url, the choice falls back to url.
        const std::optional<std::string>& url =
            prefer_push_url && usable(candidate.push_url) ? candidate.push_url : candidate.url;
        if (!usable(url)) {
            return model::fail(ErrorCode::MissingRemote, "remote has no destination URL");
        }
        // The listed refs are dropped, because only the fact that the remote answered matters; a
        // failed read still returns its error.
        static_cast<void>(QVT_TRY(peer.ls_remote_url(path, *url, remote, path)));
        return {};
    }
    return model::fail(ErrorCode::MissingRemote, "remote is not configured");
}

// Tries the cheap proof first, an advertised ref that points exactly at the pinned commit, and
// only then walks ancestry in the member repository.
model::Result<bool> available(const git::GitReader& git, const PublicationDependency& dependency,
                              const std::vector<git::GitRemoteRef>& advertised) {
    for (const git::GitRemoteRef& ref : advertised) {
        if (ref.oid == dependency.commit) {
            return true;
        }
    }
    // A member without a repository has no history to walk, so without an exact match the answer
    // is a plain false and not an error.
    if (dependency.read_origin == ReadUrlOrigin::Derived) {
        return false;
    }
    std::vector<std::string> tips;
    tips.reserve(advertised.size());
    for (const git::GitRemoteRef& ref : advertised) {
        tips.push_back(ref.oid);
    }
    return reached_from_any(git, dependency, tips);
}

// With two tips, an error followed by a yes gives true, an error followed by a no gives the error,
// and two noes give false. An empty list gives false.
model::Result<bool> reached_from_any(const git::GitReader& git, const PublicationDependency& dependency,
                                     const std::vector<std::string>& tips) {
    std::optional<model::ModelError> first_error;
    for (const std::string& tip : tips) {
        auto descends = git.is_ancestor(dependency.repository, dependency.commit, tip);
        // An unreadable tip does not end the search, because a later one may still prove the
        // commit.
        if (!descends) {
            if (!first_error) {
                first_error = std::move(descends).error();
            }
            continue;
        }
        if (*descends) {
            return true;
        }
    }
    // False would claim that every tip was checked, so the saved error is returned instead.
    if (first_error) {
        return std::unexpected(std::move(*first_error));
    }
    return false;
}

model::Result<protocol::PushRequest> freeze_root_request(const git::GitReader& git, const fs::path& root,
                                                         const protocol::PushRequest& request) {
    const git::GitHeadState head = QVT_TRY(git.head(root.string()));
    const std::string refspec = QVT_TRY(resolve_push_refspec(head, request));
    const std::optional<RefspecParts> parts = refspec_parts(refspec);
    if (!parts) {
        return std::unexpected(refused("root publication requires one explicit source:destination refspec"));
    }
    // A deletion has no object to pin, so the request goes back as it came.
    if (parts->source.empty()) {
        return request;
    }
    // A wildcard could match several refs, and the proof covers just one commit.
    if (parts->source.find('*') != std::string::npos || parts->destination.find('*') != std::string::npos ||
        parts->destination.find(':') != std::string::npos) {
        return std::unexpected(refused("root publication requires a single concrete refspec"));
    }
    // The object is not peeled here, so an annotated tag is pushed as the tag itself;
    // root_dependencies does its own peeling to find the commit.
    const std::optional<std::string> object = QVT_TRY(git.read_ref(root.string(), parts->source));
    if (!object) {
        return std::unexpected(refused("root push source does not resolve"));
    }
    protocol::PushRequest frozen = request;
    // If main resolves to object abc, "+main:refs/heads/main" becomes "+abc:refs/heads/main". The
    // force mark survives, and later moves of main change nothing.
    frozen.refspec = (parts->forced ? "+" : "") + *object + ":" + parts->destination;
    return frozen;
}

model::Result<protocol::PushRequest> checked_root_request(const filesystem::FileSystem& file_system,
                                                          const git::GitReader& git, const git::GitPeerReader& peer,
                                                          const fs::path& root, const protocol::PushRequest& request) {
    protocol::PushRequest frozen = QVT_TRY(freeze_root_request(git, root, request));
    // The dependencies come from the frozen request and the same request is returned, so what was
    // proven is what the caller pushes.
    for (const PublicationDependency& dependency : QVT_TRY(root_dependencies(file_system, git, root, frozen))) {
        auto listed =
            peer.ls_remote_url(root.string(), dependency.read_url, dependency.remote, dependency.local_repository());
        // Reads are not deduplicated as in preflight_dependencies, since each member's commit has
        // to be compared with a listing.
        if (!listed) {
            return std::unexpected(proof_read_error(dependency, std::move(listed).error()));
        }
        const std::vector<git::GitRemoteRef>& advertised = *listed;
        if (!QVT_TRY(available(git, dependency, advertised))) {
            // The URL actually read is mentioned only if it differs from the committed one, with
            // any password masked.
            const std::string note =
                dependency.read_url != dependency.url ? " (read through " + base::redact_url_passwords(dependency.read_url) + ")" : "";
            return std::unexpected(refused("root publication blocked: cannot prove member " + dependency.member_id +
                                           " commit " + dependency.commit +
                                           " is available at its committed fetch remote " + dependency.remote + note +
                                           "; " + std::string(sequential_remedy)));
        }
    }
    return frozen;
}

}  // namespace qvt::commands::publish
