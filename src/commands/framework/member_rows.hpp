#pragma once

// Member rows that capture, snapshot, commit and branch switching share: the lock rows of
// members observed from their live checkouts, those rows as response rows, and the actor that
// snapshot and marker documents record.

#include <filesystem>
#include <string>
#include <vector>

#include "filesystem/filesystem.hpp"
#include "records/lock.hpp"
#include "records/manifest.hpp"
#include "git/git_reader.hpp"
#include "model/error.hpp"
#include "operation/context.hpp"
#include "protocol/envelope.hpp"

namespace qvt::commands::framework {

// One row per distinct identifier, each observed from its checkout; a member whose checkout
// cannot be observed (missing, dangling link, not a repository) keeps its row from `lock`
// unchanged. The root is never among `member_ids`. MemberNotFound "member not found" for an
// identifier outside the manifest, "member '{}' is not materialized and has no lock state"
// without a checkout and a row; PathEscape for a checkout the workspace does not confine
// (`MemberCheckouts`). Backend errors come back as they are; no partial map.
[[nodiscard]] model::Result<records::ResolvedMembers> observed_member_map(
    const filesystem::FileSystem& fs, const git::GitReader& repo, const std::filesystem::path& root, const records::ManifestArtifact& manifest,
    const records::LockArtifact& lock, const std::vector<std::string>& member_ids);

// Rows reported from the lock, not compared with a live checkout: status Ok, lock outcome
// NotMaterialized with the one reason NotMaterialized, the recorded state when the manifest
// knows the member. In identifier order.
[[nodiscard]] std::vector<protocol::MemberResponse> locked_member_responses(const records::ManifestArtifact& manifest,
                                                                            const records::ResolvedMembers& members);

// The row of a member a multi-member command could not move while it moved others: status Failed,
// the error naming the member and its path (prefixed once), as the `Partial` answer of such a
// command reports it beside the rows of the members it moved.
[[nodiscard]] protocol::MemberResponse failed_member_response(const std::string& member_id,
                                                              const std::string& member_path, model::ModelError error);

// The attribution's actor identifier, "unknown" without one.
[[nodiscard]] std::string created_by(const operation::OperationContext& context);

}  // namespace qvt::commands::framework
