#pragma once

// The identity of a workspace commit: one UUIDv7 shared by every repository committed in a
// run, the workspace identifier and a digest of the root's origin URL, written as trailers at
// the end of each commit message, and the commit marker that records every member at that
// commit. The history reader groups a run's commits by these trailers, so their text is fixed.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/lock.hpp"
#include "records/manifest.hpp"
#include "git/git_reader.hpp"
#include "model/error.hpp"
#include "operation/clock.hpp"

namespace qvt::commands::member_git {

inline constexpr std::string_view commit_id_trailer = "QVT-Commit-ID: ";
inline constexpr std::string_view workspace_id_trailer = "QVT-Workspace-ID: ";
inline constexpr std::string_view origin_url_hash_trailer = "QVT-Origin-URL-Hash: ";

struct CommitMarkerContext {
    std::string commit_id;
    std::string workspace_id;
    std::optional<std::string> origin_url_hash;
    // The root's HEAD before any commit of the run.
    git::GitHeadState root_head;

    // The message without its trailing line feeds, then the trailer block; no final line feed.
    [[nodiscard]] std::string commit_message(std::string_view message) const;

    friend bool operator==(const CommitMarkerContext&, const CommitMarkerContext&) = default;
};

// A UUIDv7 at `unix_ms` (the request's clock) with random bits from `ids`; InternalError for a
// time before the epoch or beyond the identifier's 48 bits, or without random bytes.
[[nodiscard]] model::Result<std::string> new_uuid_v7(std::int64_t unix_ms, operation::IdSource& ids);

// "sha256:" and the digest of the URL without its trailing line feeds.
[[nodiscard]] model::Result<std::string> origin_url_hash(std::string_view url);
// The hash of the root's remote named exactly "origin"; none without one or without its URL.
[[nodiscard]] model::Result<std::optional<std::string>> root_origin_url_hash(const git::GitReader& git,
                                                                             const std::filesystem::path& root);

// Refuses an identifier whose marker file exists; creates `qvt.conf/markers` when missing.
[[nodiscard]] model::Result<void> preflight_marker_path(const std::filesystem::path& root,
                                                        const std::string& commit_id);

// "@root" first when the root is selected, then the members in selection order.
[[nodiscard]] std::vector<std::string> selected_marker_targets(const std::vector<std::string>& member_ids,
                                                               bool root_selected);

// Every active member, and every selected inactive one, as its checkout stands now; a member
// whose checkout cannot be observed keeps its lock row (or a bare row) marked not materialized.
// A member `observed` holds (its checkout read by the caller, nothing moved since) takes that row.
[[nodiscard]] model::Result<records::ResolvedMembers> marker_member_map(
    const git::GitReader& git, const std::filesystem::path& root,
    const std::vector<records::ManifestMember>& members, const records::ResolvedMembers& lock_members,
    const std::vector<std::string>& selected_ids, const records::ResolvedMembers& observed = {});

}  // namespace qvt::commands::member_git
