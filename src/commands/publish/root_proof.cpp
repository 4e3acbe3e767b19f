/*
 * Decides whether the root may be pushed by sorting its dependencies into proven and pending, then
 * reading the remotes of the pending ones. Planning works from evidence already at hand, namely
 * this command's pushes and the kept preflight reads, and contacts no remote itself. The member
 * pushes must therefore be finished first, with `pushed` holding what they sent. One failed read
 * or unproven commit ends the call with an error, and the frozen request is handed back only when
 * nothing is left unproven.
 */
#include "commands/publish/root_proof.hpp"

#include <optional>

#include "base/url_credentials.hpp"

namespace qvt::commands::publish {

namespace {

namespace fs = std::filesystem;
using model::ErrorCode;

constexpr std::string_view short_remedy = "publish the member, or fetch its advertised history and retry";
// Used when the request did not ask for a remote check; after such a check, suggesting the option
// again would not help, so the short text is used.
constexpr std::string_view long_remedy =
    "publish the member by pushing a branch that contains the commit, fetch its advertised history and retry, or run "
    "qvt push --check-remotes, which re-checks the members and pushes those whose remote lacks their branch's commit";

// Member, remote name and URL must all match, because a push to another place proves nothing about
// where the pin is fetched from. The pointer refers into `pushed` and is valid only as long as
// that entry.
const git::GitPreparedPush* pushed_to(const PublicationDependency& dependency,
                                      const std::map<std::string, git::GitPreparedPush>& pushed) {
    const auto found = pushed.find(dependency.member_id);
    if (found == pushed.end() || found->second.remote != dependency.remote ||
        found->second.url != dependency.read_url) {
        return nullptr;
    }
    return &found->second;
}

// True, false (not proven by the push), or the first ancestry error when nothing proved it.
model::Result<bool> proven_by_push(const git::GitReader& git, const PublicationDependency& dependency,
                                   const git::GitPreparedPush& push) {
    std::vector<std::string> candidates;
    for (std::string_view refspec : push.refspecs) {
        // The force mark is not part of the source; left in, "+C" would never equal the commit C.
        if (refspec.starts_with('+')) {
            refspec.remove_prefix(1);
        }
        const std::size_t colon = refspec.find(':');
        if (colon == std::string_view::npos) {
            continue;
        }
        const std::string source(refspec.substr(0, colon));
        // Pushing the pinned commit itself is proof enough, with no ancestry check. Other sources
        // are collected and tested together after the loop; an empty one is a deletion and
        // publishes nothing.
        if (source == dependency.commit) {
            return true;
        }
        if (!source.empty()) {
            candidates.push_back(source);
        }
    }
    return reached_from_any(git, dependency, candidates);
}

// The read URL is added only when it differs from the committed one, with passwords redacted
// because the text ends up in an error message.
model::ModelError unproven(const PublicationDependency& dependency, std::string_view remedy) {
    const std::string note = dependency.read_url != dependency.url ? " (read through " + base::redact_url_passwords(dependency.read_url) + ")" : "";
    return model::ModelError(ErrorCode::RemoteRejected,
                             "root publication blocked: cannot prove member " + dependency.member_id + " commit " +
                                 dependency.commit + " is available at its committed fetch remote " +
                                 dependency.remote + note + "; " + std::string(remedy));
}

}  // namespace

model::Result<RootProof> RootProof::plan(const filesystem::FileSystem& file_system, const git::GitReader& git,
                                         const fs::path& root,
                                         const protocol::PushRequest& request,
                                         const std::map<std::string, git::GitPreparedPush>& pushed,
                                         const ReadPreflight& preflight) {
    RootProof proof;
    // Dependencies are derived from the frozen request, so the proof covers the same request that
    // is later returned.
    proof.request = QVT_TRY(freeze_root_request(git, root, request));
    std::vector<PublicationDependency> dependencies = QVT_TRY(root_dependencies(file_system, git, root, proof.request));
    // Once the preflight is invalidated, even the pushes are not used as proof; every dependency
    // gets a fresh read.
    if (preflight.invalidated()) {
        proof.pending = std::move(dependencies);
        return proof;
    }
    for (PublicationDependency& dependency : dependencies) {
        if (const git::GitPreparedPush* push = pushed_to(dependency, pushed)) {
            if (!QVT_TRY(proven_by_push(git, dependency, *push))) {
                proof.pending.push_back(std::move(dependency));
            }
            // Reads taken before the transfers are not consulted for a destination that was just
            // pushed to, as they may no longer describe it. If the push did not prove the pin, a
            // fresh read decides.
            continue;
        }
        const std::vector<git::GitRemoteRef>* advertised =
            preflight.kept(dependency.local_repository(), dependency.remote, dependency.read_url);
        // No kept read, or one that does not show the commit, is not yet a refusal; it only makes
        // the dependency pending.
        if (advertised == nullptr || !QVT_TRY(available(git, dependency, *advertised))) {
            proof.pending.push_back(std::move(dependency));
        }
    }
    return proof;
}

model::Result<protocol::PushRequest> checked_root_request_concurrently(
    const filesystem::FileSystem& file_system, const git::GitReader& git, const git::GitPeerReader& peer,
    const fs::path& root, const protocol::PushRequest& request,
    const std::map<std::string, git::GitPreparedPush>& pushed, const ReadPreflight& preflight, ReadLimits limits) {
    RootProof proof = QVT_TRY(RootProof::plan(file_system, git, root, request, pushed, preflight));
    ReadRound round;
    std::vector<std::size_t> indices;
    for (const PublicationDependency& dependency : proof.pending) {
        // The index returned for each dependency is kept, and its result is looked up through it,
        // not by position.
        indices.push_back(round.plan_dependency(root.string(), dependency));
    }
    const auto results = QVT_TRY(round.run(peer, limits));
    const bool checked = request.remote_check && *request.remote_check == protocol::RemoteCheck::Check;
    // Judged in pending order after the whole round has run, so the error reported does not depend
    // on which read finished first. With nothing pending, the loop is skipped and the request is
    // returned.
    for (std::size_t i = 0; i < proof.pending.size(); ++i) {
        const auto& read = results[indices[i]];
        if (!read) {
            return std::unexpected(read.error());
        }
        if (!QVT_TRY(available(git, proof.pending[i], *read))) {
            return std::unexpected(unproven(proof.pending[i], checked ? short_remedy : long_remedy));
        }
    }
    return std::move(proof.request);
}

}  // namespace qvt::commands::publish
