/*
 * Gives the commits of one run their shared identity and collects the member rows recorded with
 * it. The trailer values are a minted UUIDv7, the workspace identifier and a SHA-256 of the root's
 * origin URL; the context object holds them and appends them to a message. The marker preflight
 * may create directories, whereas the member map only reads repositories and the rows it is given.
 * No state is kept between calls, and failures come back as model errors.
 */
#include "commands/member_git/commit_identity.hpp"

#include <cstring>
#include <set>
#include <span>
#include <system_error>

#include "base/hex.hpp"
#include "base/sha256.hpp"
#include "base/uuid.hpp"
#include "records/encoding.hpp"
#include "commands/framework/membership_checks.hpp"

namespace qvt::commands::member_git {

namespace {

namespace fs = std::filesystem;
using model::ErrorCode;

// Drops the whole run of final line feeds: "fix\n\n" becomes "fix", and a text of line feeds alone
// becomes empty. The result is a view into the caller's buffer and must not outlive it.
std::string_view without_trailing_line_feeds(std::string_view text) {
    while (!text.empty() && text.back() == '\n') {
        text.remove_suffix(1);
    }
    return text;
}

}  // namespace

// Stripping first leaves exactly one blank line before the trailers, whether the message was "fix"
// or "fix\n". Git takes trailers from the last paragraph, so the trailer lines are joined by
// single line feeds.
std::string CommitMarkerContext::commit_message(std::string_view message) const {
    std::string text(without_trailing_line_feeds(message));
    text += "\n\n";
    text += commit_id_trailer;
    text += commit_id;
    text += "\n";
    text += workspace_id_trailer;
    text += workspace_id;
    // Without a hash the whole line is left out instead of carrying an empty value.
    if (origin_url_hash) {
        text += "\n";
        text += origin_url_hash_trailer;
        text += *origin_url_hash;
    }
    return text;
}

model::Result<std::string> new_uuid_v7(std::int64_t unix_ms, operation::IdSource& ids) {
    auto minted = base::mint_uuid_v7(unix_ms, [&ids](std::span<std::uint8_t> bytes) { return ids.fill_random(bytes); });
    if (!minted) {
        return model::fail(ErrorCode::InternalError, minted.error());
    }
    return std::move(*minted);
}

// A URL read with or without its final line feed gives the same digest; a trailing slash or
// different letter case gives another one.
model::Result<std::string> origin_url_hash(std::string_view url) {
    const std::string_view kept = without_trailing_line_feeds(url);
    const auto digest = base::sha256(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(kept.data()), kept.size()));
    if (!digest) {
        return model::fail(ErrorCode::InternalError, "failed to compute the origin URL hash");
    }
    return "sha256:" + base::hex_lower(*digest);
}

model::Result<std::optional<std::string>> root_origin_url_hash(const git::GitReader& git, const fs::path& root) {
    const std::vector<git::GitRemote> remotes = QVT_TRY(git.remotes(root.string()));
    for (const git::GitRemote& remote : remotes) {
        if (remote.name != "origin") {
            continue;
        }
        // The first remote with this name decides, so a missing URL ends the search without a
        // hash. A failure to list the remotes is an error instead.
        if (!remote.url) {
            return std::optional<std::string>();
        }
        return std::optional<std::string>(QVT_TRY(origin_url_hash(*remote.url)));
    }
    return std::optional<std::string>();
}

model::Result<void> preflight_marker_path(const fs::path& root, const std::string& commit_id) {
    const fs::path marker = records::encoding::marker_path(root, commit_id);
    std::error_code ignored;
    if (fs::exists(fs::status(marker, ignored))) {
        return model::fail(ErrorCode::InvalidRequest, "commit marker '" + commit_id + "' already exists");
    }
    // Runs after the duplicate check, so a refused identifier creates no directory. An existing
    // directory is not an error here.
    std::error_code error;
    fs::create_directories(root / "qvt.conf" / "markers", error);
    if (error) {
        return model::fail(ErrorCode::IoError, "failed to create commit marker directory: " + error.message());
    }
    return {};
}

std::vector<std::string> selected_marker_targets(const std::vector<std::string>& member_ids, bool root_selected) {
    std::vector<std::string> targets;
    if (root_selected) {
        targets.emplace_back("@root");
    }
    targets.insert(targets.end(), member_ids.begin(), member_ids.end());
    return targets;
}

// Walks the manifest, not the selection, so a selected identifier that the manifest lacks gets no
// row.
model::Result<records::ResolvedMembers> marker_member_map(const git::GitReader& git, const fs::path& root,
                                                          const std::vector<records::ManifestMember>& members,
                                                          const records::ResolvedMembers& lock_members,
                                                          const std::vector<std::string>& selected_ids,
                                                          const records::ResolvedMembers& observed) {
    const std::set<std::string> selected(selected_ids.begin(), selected_ids.end());
    records::ResolvedMembers rows;
    for (const records::ManifestMember& member : members) {
        if (!member.active && !selected.contains(member.id)) {
            continue;
        }
        if (const auto seen = observed.find(member.id); seen != observed.end()) {
            rows.insert_or_assign(member.id, seen->second);
            continue;
        }
        const fs::path checkout = root / member.path;
        std::error_code ignored;
        // With an error code, a status that cannot be read makes exists() return false instead of
        // throwing, and the member falls through to its lock row.
        const bool reachable = fs::exists(fs::status(checkout, ignored));
        // Git is asked only about a path that exists. If one of these Git calls fails, the whole
        // map fails; there is no fallback to the lock.
        if (reachable && QVT_TRY(git.is_repository(checkout.string()))) {
            const git::GitHeadState head = QVT_TRY(git.head(checkout.string()));
            const git::GitStatus status = QVT_TRY(git.status(checkout.string()));
            rows.insert_or_assign(member.id, framework::resolved_member(member, head, status));
            continue;
        }
        records::ResolvedMemberArtifact row;
        if (const auto recorded = lock_members.find(member.id); recorded != lock_members.end()) {
            row = recorded->second;
        } else {
            row.path = member.path;
            row.source_id = member.source_id;
            row.source_kind = member.type;
        }
        // Set after both branches, because a row copied from the lock may say true.
        row.materialized = false;
        rows.insert_or_assign(member.id, std::move(row));
    }
    return rows;
}

}  // namespace qvt::commands::member_git
