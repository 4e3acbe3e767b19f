#pragma once

// Planning one push target into its response row: a member (`push_member`) or the workspace
// root (`push_root`). Planning reads the repository and its configuration only and contacts no
// remote; the last known remote-tracking state decides whether anything is to be pushed, unless
// the request asks for the remotes to be checked.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "filesystem/filesystem.hpp"
#include "git/git_reader.hpp"
#include "git/transport/git_peer_reader.hpp"
#include "model/error.hpp"
#include "protocol/envelope.hpp"
#include "protocol/messages_git.hpp"
#include "records/manifest.hpp"

namespace qvt::commands::publish {

// The request's remote, the policy's, then the member's first push remote.
[[nodiscard]] model::Result<std::string> resolve_push_remote(const records::ManifestMember& member,
                                                             const protocol::PushRequest& request);
// The request's remote, the policy's, "origin" when it has a URL, then the first remote with one.
[[nodiscard]] model::Result<std::string> resolve_root_push_remote(const git::GitReader& git,
                                                                  const std::filesystem::path& root,
                                                                  const protocol::PushRequest& request);
// The request's refspec as given, else "refs/heads/{b}:refs/heads/{b}" of the attached branch.
[[nodiscard]] model::Result<std::string> resolve_push_refspec(const git::GitHeadState& head,
                                                              const protocol::PushRequest& request);

// Whether pushing to the named remote writes the repository its fetches read, so that its
// remote-tracking refs describe the push destination.
[[nodiscard]] bool push_url_reaches_fetch_repository(const std::vector<git::GitRemote>& remotes,
                                                     const std::string& remote);

struct PlannedPush {
    protocol::MemberStatus status = protocol::MemberStatus::Planned;
    protocol::PlannedChange change;
};

// A planned push, or nothing to push when the remote-tracking ref already holds the commit or
// is ahead of it. Anything that cannot be read plans a push and leaves the decision to the transfer.
[[nodiscard]] PlannedPush planned_push(const git::GitReader& git, const std::string& path,
                                       const protocol::PushRequest& request, const std::string& remote,
                                       const git::GitHeadState& head, const std::string& refspec);

// Never fails: every refusal becomes the row.
[[nodiscard]] protocol::MemberResponse push_member(const git::GitReader& git, const git::GitPeerReader& peer,
                                                   const std::filesystem::path& root,
                                                   const records::ManifestMember& member,
                                                   const protocol::PushRequest& request);
[[nodiscard]] protocol::MemberResponse push_root(const filesystem::FileSystem& file_system,
                                                 const git::GitReader& git, const git::GitPeerReader& peer,
                                                 const std::filesystem::path& root,
                                                 const protocol::PushRequest& request);
// The root's row carrying the error: "@root" at ".", target kind root, the message unprefixed.
[[nodiscard]] protocol::MemberResponse push_root_error(const model::ModelError& error, protocol::MemberStatus status);

// Folds a transfer's outcome into its row: pushed, or failed with the member-prefixed error
// (MissingRemote kept, anything else RemoteRejected).
void finish_prepared_push(const model::Result<git::GitPushResult>& outcome, protocol::MemberResponse& row);

[[nodiscard]] protocol::AggregateStatus push_aggregate_status(const std::vector<protocol::MemberResponse>& rows);

}  // namespace qvt::commands::publish
