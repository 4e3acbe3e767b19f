#pragma once

// Proof that a checkout is the repository the workspace recorded: every commit the snapshots
// and commit markers recorded for the members in question must exist in it. Nothing is fetched
// to satisfy the proof. Also the planned and success rows of the member commands.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "filesystem/filesystem.hpp"
#include "records/lock.hpp"
#include "records/manifest.hpp"
#include "git/git_reader.hpp"
#include "model/error.hpp"
#include "operation/events.hpp"
#include "protocol/envelope.hpp"
#include "protocol/messages_membership.hpp"
#include "commands/framework/membership_checks.hpp"

namespace qvt::commands::membership {

// The plan of one repo clone: where the member goes and which identities it gets.
struct SingleSourcePlan {
    protocol::SourceUrl source;
    std::string path;
    std::string member_id;
    std::string source_id;
    std::vector<std::string> sharing_member_ids;
};

// The repository name of a source: its last "/", "\" or ":" segment without a final ".git".
[[nodiscard]] std::string repo_name_from_url(std::string_view url);

// Checks the clone request against the manifest in a fixed order; the first refusal wins. A
// given source identifier that others carry is accepted here and proved after the clone.
[[nodiscard]] model::Result<SingleSourcePlan> single_source_plan(const records::ManifestArtifact& manifest,
                                                                 const protocol::CloneRepoMemberRequest& request);

struct SourceReuseProof {
    std::size_t verified = 0;
    std::optional<std::string> warning;  // "accepted source identity {}; …" when nothing could be checked
};

// Nothing to prove without sharing members; otherwise their merged evidence must all be present.
[[nodiscard]] model::Result<SourceReuseProof> verify_source_identity_reuse(
    const filesystem::FileSystem& fs, const git::GitReader& git, const std::filesystem::path& root, const std::filesystem::path& checkout,
    const std::string& source_id, const std::vector<std::string>& sharing_member_ids);

// The number of entries, all present; SourceIdentityMismatch listing every missing commit.
[[nodiscard]] model::Result<std::size_t> verify_historical_identity(
    const git::GitReader& git, const std::filesystem::path& checkout,
    const std::vector<framework::HistoricalCommitEvidence>& evidence);

[[nodiscard]] protocol::MemberResponse planned_member(const std::string& member_id, const std::string& member_path,
                                                      protocol::PlannedChangeKind kind, std::string description);

// The row of a member that was just registered or changed, with its lock comparison.
[[nodiscard]] protocol::MemberResponse ok_member(const records::ManifestMember& member,
                                                 const std::optional<records::ResolvedMemberArtifact>& row,
                                                 const std::optional<git::GitHeadState>& head,
                                                 const std::optional<git::GitStatus>& status,
                                                 protocol::MemberStatus member_status);

// One warning message event about the member.
void emit_warning(operation::EventEmitter& emitter, const records::ManifestMember& member, std::string text);

}  // namespace qvt::commands::membership
