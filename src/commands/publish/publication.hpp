#pragma once

// The root publication proof as the tag command runs it: a root commit (or a tag on it) reaches
// the root's remote only when every member commit its committed lock pins is shown to be on
// that member's committed fetch remote. Only the committed documents of the published commit
// count, never the working tree.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "filesystem/filesystem.hpp"
#include "git/git_reader.hpp"
#include "git/transport/git_peer_reader.hpp"
#include "model/error.hpp"
#include "protocol/messages_git.hpp"

namespace qvt::commands::publish {

enum class ReadUrlOrigin : std::uint8_t { LivePush = 0, LiveFetch = 1, Derived = 2, Committed = 3 };

struct PublicationDependency {
    std::string member_id;
    std::string path;        // the member's path in the workspace
    std::string repository;  // the member directory
    std::string commit;
    std::string remote;      // the committed fetch remote's name
    std::string url;         // its committed URL
    std::string read_url;    // where its advertised refs are read
    ReadUrlOrigin read_origin = ReadUrlOrigin::Committed;

    // Absent for a member that is not a repository in the workspace.
    [[nodiscard]] std::optional<std::string> local_repository() const;

    friend bool operator==(const PublicationDependency&, const PublicationDependency&) = default;
};

// A failed read of a dependency's remote for the proof, naming the member, the remote and the
// URL read (its password masked).
[[nodiscard]] model::ModelError proof_read_error(const PublicationDependency& dependency, model::ModelError error);

// The member repository's remote of the committed name (absent: none), or the workspace's
// URL scheme for a member that is not a repository.
struct ReadUrlSource {
    bool live = true;
    std::optional<git::GitRemote> remote;
    protocol::UrlScheme scheme = protocol::UrlScheme::Manifest;
};

[[nodiscard]] std::pair<std::string, ReadUrlOrigin> select_read_url(const std::string& url,
                                                                    const ReadUrlSource& source);

// One per Git member of the lock committed at the root refspec's source, in member id order.
[[nodiscard]] model::Result<std::vector<PublicationDependency>> root_dependencies(
    const filesystem::FileSystem& file_system, const git::GitReader& git, const std::filesystem::path& root, const protocol::PushRequest& request);

// Every distinct destination of the root's dependencies answers (its refs are not examined).
[[nodiscard]] model::Result<void> preflight_dependencies(const filesystem::FileSystem& file_system,
                                                         const git::GitReader& git,
                                                         const git::GitPeerReader& peer,
                                                         const std::filesystem::path& root,
                                                         const protocol::PushRequest& request);

// The remote exists, has the URL needed, and answers.
[[nodiscard]] model::Result<void> preflight_remote(const git::GitReader& git, const git::GitPeerReader& peer,
                                                   const std::string& path,
                                                   const std::string& remote, bool prefer_push_url);

// Whether the advertised refs show the commit, or (for a member in the workspace) a descendant
// of it that the member repository holds.
[[nodiscard]] model::Result<bool> available(const git::GitReader& git, const PublicationDependency& dependency,
                                            const std::vector<git::GitRemoteRef>& advertised);
// Whether the dependency's commit is an ancestor of (or equal to) one of the tips; the first ancestry
// error when none proves it and one could not be read.
[[nodiscard]] model::Result<bool> reached_from_any(const git::GitReader& git, const PublicationDependency& dependency,
                                                   const std::vector<std::string>& tips);

// The request with the root's refspec (its own, else that of the branch) resolved to the object it names now.
[[nodiscard]] model::Result<protocol::PushRequest> freeze_root_request(const git::GitReader& git,
                                                                       const std::filesystem::path& root,
                                                                       const protocol::PushRequest& request);

// The sequential proof: freezes the request, reads each dependency's destination in turn and
// refuses the first commit not shown there (RemoteRejected "root publication blocked: cannot
// prove member …"). Answers the frozen request.
[[nodiscard]] model::Result<protocol::PushRequest> checked_root_request(const filesystem::FileSystem& file_system,
                                                                        const git::GitReader& git,
                                                                        const git::GitPeerReader& peer,
                                                                        const std::filesystem::path& root,
                                                                        const protocol::PushRequest& request);

}  // namespace qvt::commands::publish
