#pragma once

// What the membership commands check and compute before they change anything: the request
// addresses this workspace, a new member's identifier, path and directory are free, the lock
// row of a live checkout, the remotes a checkout brings, and the commits the workspace's
// records remember for a member.

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "records/lock.hpp"
#include "records/manifest.hpp"
#include "records/member_path.hpp"
#include "filesystem/filesystem.hpp"
#include "git/git_reader.hpp"
#include "git/transport/types.hpp"
#include "git/types.hpp"
#include "model/error.hpp"
#include "protocol/envelope.hpp"
#include "protocol/request_meta.hpp"

namespace qvt::commands::framework {

// ---- lookup ----------------------------------------------------------------------------------

// The manifest's entry with this identifier, inactive members included; null when there is none.
[[nodiscard]] const records::ManifestMember* find_manifest_member(const records::ManifestArtifact& manifest,
                                                                  std::string_view id);
// The same, or MemberNotFound "member not found".
[[nodiscard]] model::Result<const records::ManifestMember*> manifest_member(const records::ManifestArtifact& manifest,
                                                                            std::string_view id);

// The same two lookups for a command that looks up many members: built once, each lookup then
// costs the same however many members the manifest holds. It points into the manifest, which
// must outlive it unchanged.
class ManifestMembersById {
public:
    explicit ManifestMembersById(const records::ManifestArtifact& manifest);
    [[nodiscard]] const records::ManifestMember* find(std::string_view id) const;
    [[nodiscard]] model::Result<const records::ManifestMember*> member(std::string_view id) const;

private:
    std::unordered_map<std::string_view, const records::ManifestMember*> by_id_;
};

// ---- admission -------------------------------------------------------------------------------

// WorkspaceNotFound "workspace id does not match manifest" when the reference names another id.
[[nodiscard]] model::Result<void> assert_workspace_id(const records::ManifestArtifact& manifest,
                                                      const std::optional<protocol::WorkspaceRef>& workspace);
// "member id is already registered", inactive members included.
[[nodiscard]] model::Result<void> reject_duplicate_member_id(const records::ManifestArtifact& manifest,
                                                             std::string_view id);
// Absent or an empty directory; PathCollision otherwise (a link is never followed).
[[nodiscard]] model::Result<void> ensure_member_target_available_in(const filesystem::FileSystem& fs,
                                                                    const std::filesystem::path& path);
// PathCollision when the path equals or nests with an active member's path.
[[nodiscard]] model::Result<void> reject_existing_active_member_path_overlap(
    const records::ManifestArtifact& manifest, const records::MemberPath& path);
// The checkout paths a manifest records, each as its parse gives it: what the parents of a
// checkout are checked against. A command that checks many members builds it once.
using RecordedCheckouts = std::set<std::string, std::less<>>;
// The recorded paths; a recorded path that does not parse is refused as its parse says.
[[nodiscard]] model::Result<RecordedCheckouts> recorded_checkouts(const records::ManifestArtifact& manifest);
// PathEscape unless every parent of a checkout about to be made at the path, as far as it exists
// under the root, is a real directory (no link, no file) and none is a recorded member's
// checkout. Links are never followed.
[[nodiscard]] model::Result<void> ensure_member_parents_confined_in(const filesystem::FileSystem& fs,
                                                                    const std::filesystem::path& root,
                                                                    const RecordedCheckouts& checkouts,
                                                                    const records::MemberPath& path);
// The same against the manifest's recorded paths, for one check.
[[nodiscard]] model::Result<void> ensure_member_parents_confined_in(const filesystem::FileSystem& fs,
                                                                    const std::filesystem::path& root,
                                                                    const records::ManifestArtifact& manifest,
                                                                    const records::MemberPath& path);

// The paths at which the workspace root's index tracks a symbolic link, as Git spells them.
using CommittedLinks = std::set<std::string, std::less<>>;
// Read from the root's index; an index that cannot be read (no repository) tracks none.
[[nodiscard]] CommittedLinks committed_links(const git::GitReader& git, const std::filesystem::path& root);
// PathEscape when the path, or a parent of it, is a link the root commits: a member is a directory
// of its own, so a link someone else committed there is never followed, wherever it leads.
[[nodiscard]] model::Result<void> refuse_committed_link(const CommittedLinks& links, const records::MemberPath& path);

// The one containment check of a recorded member's checkout, made by every command that reads or
// writes one: a link among the parents of a member path (one committed in the root, say) would
// lead the command into a repository outside the workspace. Built once per command from its
// manifest, which must outlive it.
class MemberCheckouts {
public:
    MemberCheckouts(const filesystem::FileSystem& fs, const git::GitReader& git, std::filesystem::path root,
                    const records::ManifestArtifact& manifest)
        : fs_(fs), git_(git), root_(std::move(root)), manifest_(manifest) {}

    // The member's checkout under the root, links not resolved. PathEscape, with the member's id
    // and path, when the path or a parent of it is a link the root's index tracks, when a parent
    // of its path, as far as it exists, is not a real directory of the workspace or is a recorded
    // member's checkout, or when a link at the path itself (one the user made, accepted when the
    // checkout was registered) leads to the root, into the root's Git directory or into (or inside)
    // another member's checkout. A recorded path that does not parse is refused as its parse says.
    // A missing checkout passes: the command reports it as missing.
    [[nodiscard]] model::Result<std::filesystem::path> confined(const records::ManifestMember& member) const;

private:
    // The manifest's recorded paths and the root's committed links, each read once for every
    // member the command checks (from any thread: status checks its members in parallel).
    [[nodiscard]] const model::Result<RecordedCheckouts>& recorded() const;
    [[nodiscard]] const CommittedLinks& links() const;

    const filesystem::FileSystem& fs_;
    const git::GitReader& git_;
    std::filesystem::path root_;
    const records::ManifestArtifact& manifest_;
    mutable std::once_flag recorded_once_;
    mutable std::optional<model::Result<RecordedCheckouts>> recorded_;
    mutable std::once_flag links_once_;
    mutable CommittedLinks links_;
};

// The same check for one member.
[[nodiscard]] model::Result<std::filesystem::path> confined_member_checkout(const filesystem::FileSystem& fs,
                                                                          const git::GitReader& git,
                                                                          const std::filesystem::path& root,
                                                                          const records::ManifestArtifact& manifest,
                                                                          const records::ManifestMember& member);

// The check for every active member, before a command that works on members reads or writes any
// of them: the first member the check refuses is refused as it says.
[[nodiscard]] model::Result<void> refuse_unconfined_members(const filesystem::FileSystem& fs, const git::GitReader& git,
                                                            const std::filesystem::path& root,
                                                            const records::ManifestArtifact& manifest);

// ---- lock state ------------------------------------------------------------------------------

[[nodiscard]] records::ResolvedMemberArtifact resolved_member(const records::ManifestMember& member,
                                                               const git::GitHeadState& head,
                                                               const git::GitStatus& status);
// "mem_core" -> "src_core".
[[nodiscard]] std::string default_source_id(std::string_view member_id);
[[nodiscard]] std::vector<std::string> members_with_source_id(const records::ManifestArtifact& manifest,
                                                              std::string_view source_id);
// The branch HEAD names (attached or unborn), else its commit, else local-only.
[[nodiscard]] records::DesiredRefArtifact desired_from_head(const git::GitHeadState& head);

// The member path of a repository added where it lies: the given path must name it, or it must
// lie below the root.
[[nodiscard]] model::Result<records::MemberPath> existing_repo_member_path(
    const std::filesystem::path& root, const std::filesystem::path& repository_path,
    const std::optional<std::string>& member_path);
// PathEscape when the checkout to register, links resolved, is the root itself, lies inside the
// root's Git directory, or lies inside (or is) the checkout of a recorded member at another path.
[[nodiscard]] model::Result<void> reject_checkout_inside_workspace_internals(
    const std::filesystem::path& root, const std::filesystem::path& repository_path,
    const records::ManifestArtifact& manifest, const records::MemberPath& path);

// ---- remotes -----------------------------------------------------------------------------------

// Recorded remotes first (URL refreshed from the checkout), then the checkout's new ones: one with
// a push URL alone is recorded with that URL, for pushing only, as git uses it. A password in a
// checkout's URL is left out: the rows become workspace documents.
[[nodiscard]] std::vector<records::RemoteArtifact> sync_member_remotes(
    const std::vector<records::RemoteArtifact>& recorded, const std::vector<git::GitRemote>& checkout);
[[nodiscard]] std::vector<records::RemoteArtifact> observed_remotes(const std::vector<git::GitRemote>& checkout);
// The warning for a checkout whose remote URLs carry a password, naming the remotes; nothing
// when none does.
[[nodiscard]] std::optional<std::string> remote_password_warning(const std::vector<git::GitRemote>& checkout);
[[nodiscard]] protocol::MemberResponse repo_sync_member_error(const records::ManifestMember& member,
                                                              protocol::SourceKind kind, const model::ModelError& error,
                                                              protocol::MemberStatus status);
[[nodiscard]] protocol::AggregateStatus repo_sync_aggregate(const std::vector<protocol::MemberResponse>& rows);

// ---- historical identity ---------------------------------------------------------------------

struct HistoricalCommitEvidence {
    std::string commit;
    std::vector<std::string> artifacts;  // "snapshot:{id}" / "marker:{id}", sorted, no repeats
    friend bool operator==(const HistoricalCommitEvidence&, const HistoricalCommitEvidence&) = default;
};

using HistoricalCommits = std::map<std::string, std::vector<HistoricalCommitEvidence>>;

// Every asked identifier maps to the commits the snapshots and commit markers record for it.
[[nodiscard]] model::Result<HistoricalCommits> historical_member_commits(const filesystem::FileSystem& fs,
                                                                         const std::filesystem::path& root,
                                                                         const std::vector<std::string>& member_ids);

}  // namespace qvt::commands::framework
