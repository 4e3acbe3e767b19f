#pragma once

// The `stash` command: the uncommitted work of several repositories of a workspace kept as one
// unit. Each target (a member, or the root as "@root") keeps its work in an ordinary native stash
// of its own repository; a stash bundle in `.qvt/stash/bundles` ties them together and records
// how far saving and restoring got, so that an interrupted push or restore never loses track of
// a native stash. Native stashes carry "qvt:{stash_id}: " in their message, which lets bundles
// and native stashes be checked against each other in both directions.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/framework/membership_checks.hpp"
#include "operation/clock.hpp"
#include "filesystem/filesystem.hpp"
#include "git/operation_services.hpp"
#include "git/git_local_work.hpp"
#include "git/git_reader.hpp"
#include "model/error.hpp"
#include "operation/context.hpp"
#include "protocol/messages_git.hpp"
#include "records/lock.hpp"
#include "records/manifest.hpp"
#include "records/stash/bundle.hpp"

namespace qvt::commands::member_git {

inline constexpr std::string_view stash_id_rule_message =
    "stash_id must start with stash_ and contain only portable characters";
inline constexpr std::string_view default_stash_message = "workspace stash";

// ---- identifiers and native stash messages ---------------------------------------------------

// "stash_unix_ms_{milliseconds}" at this time (0 before the epoch).
[[nodiscard]] std::string generate_stash_id(std::int64_t unix_ms);
[[nodiscard]] model::Result<std::string> validate_stash_id(std::string_view id);
// "qvt:{id}:"
[[nodiscard]] std::string stash_prefix(std::string_view id);
// The identifier a native stash message carries after "qvt:" and before the next ":".
[[nodiscard]] std::optional<std::string> native_qvt_stash_id(std::string_view message);
[[nodiscard]] git::GitStashTarget stash_target(std::string_view stash_id,
                                               const records::stash::StashBundleMember& member);
// The entry of a stash just made: by its commit, else by the prefix. StashIncomplete otherwise.
[[nodiscard]] model::Result<git::GitStashEntry> find_native_stash(const git::GitReader& git,
                                                                  const std::filesystem::path& dir,
                                                                  const std::string& oid, std::string_view prefix);
// Whether the repository still holds the member's native stash (by commit, or by the prefix
// at the message's start or behind Git's "On <branch>: ").
[[nodiscard]] bool native_stash_exists_in(const std::vector<git::GitStashEntry>& entries,
                                          const git::GitStashTarget& target);
[[nodiscard]] model::Result<bool> native_stash_exists(const git::GitReader& git,
                                                      const std::filesystem::path& dir,
                                                      const git::GitStashTarget& target);
// The first native stash whose message carries `prefix` (at its start or behind Git's
// "On <branch>: "), whichever commit it is.
[[nodiscard]] std::optional<git::GitStashEntry> prefixed_native_stash(const std::vector<git::GitStashEntry>& entries,
                                                                      std::string_view prefix);
// Where a member's work is when its native stash holds it, and the commands that give it back: the
// workspace's stash pop of the bundle, or git's own apply of the stash commit in the member. Where a
// push stopped after the stash was made left the work in the work tree as well (a rewrite the disk
// refused keeps the old bytes), only the pop, which takes the stash's pieces back first, is named.
[[nodiscard]] std::string native_stash_way_back(std::string_view stash_id, std::string_view member_id,
                                                std::string_view path, std::string_view oid,
                                                bool still_in_work_tree = false);

// ---- targets ---------------------------------------------------------------------------------

[[nodiscard]] model::Result<void> ensure_git_member(const records::ManifestMember& member);
// Members in selection order (each with a lock row), "@root" last when selected; with no
// selection the active members.
[[nodiscard]] model::Result<std::vector<std::string>> resolve_stash_selection(
    const records::ManifestArtifact& manifest, const records::LockArtifact& lock,
    const std::optional<protocol::Selection>& selection);

// ---- projection ------------------------------------------------------------------------------

[[nodiscard]] protocol::StashBundle project_bundle(const records::stash::StashBundle& bundle);
[[nodiscard]] protocol::MemberResponse stash_target_response(const std::string& member_id, const std::string& path,
                                                             model::TargetKind kind, protocol::AggregateStatus status,
                                                             const std::optional<model::ModelError>& error);
[[nodiscard]] protocol::AggregateStatus aggregate_from_members(const std::vector<protocol::MemberResponse>& rows);
[[nodiscard]] protocol::StashResponse stash_response(const operation::OperationContext& context,
                                                     protocol::AggregateStatus aggregate,
                                                     std::vector<protocol::MemberResponse> rows,
                                                     const std::vector<records::stash::StashBundle>& bundles);
// The bundle's record of an error: the code as its enumerator is spelled.
[[nodiscard]] records::stash::StashErrorDetail stash_error_detail(const model::ModelError& error);

// ---- operations (the workspace already resolved, guarded and gated) ---------------------------

struct StashServices {
    const filesystem::FileSystem& fs;
    const git::GitReader& git;
    const git::GitLocalWork& work;
    // Times a pushed bundle and its generated identifier.
    operation::RequestClock now_ms;
};

// A push cut short leaves members at unattempted or saving. Under the mutator lock no push is
// running, so the repositories tell what happened: a native stash carrying the bundle's prefix
// holds the member's work and the member becomes saved and pending; without one the work never
// left the work tree and the member becomes empty. Returns whether any member changed; the
// caller writes the bundle.
[[nodiscard]] model::Result<bool> settle_interrupted_push(const StashServices& services,
                                                          const std::filesystem::path& root,
                                                          const records::ManifestArtifact& manifest,
                                                          records::stash::StashBundle& bundle);

[[nodiscard]] model::Result<protocol::StashResponse> handle_stash_push(const StashServices& services,
                                                                       const std::filesystem::path& root,
                                                                       const records::ManifestArtifact& manifest,
                                                                       const protocol::StashRequest& request,
                                                                       const operation::OperationContext& context);
[[nodiscard]] model::Result<protocol::StashResponse> handle_stash_restore(const StashServices& services,
                                                                          const std::filesystem::path& root,
                                                                          const records::ManifestArtifact& manifest,
                                                                          const records::LockArtifact& lock,
                                                                          const protocol::StashRequest& request,
                                                                          const operation::OperationContext& context);
[[nodiscard]] model::Result<protocol::StashResponse> handle_stash_list(const StashServices& services,
                                                                       const std::filesystem::path& root,
                                                                       const records::ManifestArtifact& manifest,
                                                                       const records::LockArtifact& lock,
                                                                       const protocol::StashRequest& request,
                                                                       const operation::OperationContext& context);

// ---- the command -----------------------------------------------------------------------------

[[nodiscard]] model::Result<protocol::StashResponse> handle_stash(const git::OperationServices& services, const std::filesystem::path& caller_cwd,
                                                                     const protocol::StashRequest& request,
                                                                     const std::string& operation_id);

}  // namespace qvt::commands::member_git
