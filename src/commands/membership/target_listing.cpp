/*
 * Turns a target selection into listing entries by combining three sources: the manifest names the
 * members, the lock says which were materialized, and the disk confirms it. target_entries only
 * finds the workspace root and hands over to target_entries_at_root, which does the rest. Each
 * QVT_TRY step there ends the call with its error, so a caller gets the whole list or none of it.
 * Entries keep the order in which the selection was resolved.
 */
#include "commands/membership/target_listing.hpp"

#include <system_error>

#include "records/store.hpp"
#include "base/utf8.hpp"
#include "commands/framework/invocation.hpp"
#include "commands/framework/membership_checks.hpp"
#include "commands/framework/optional_lock.hpp"
#include "commands/framework/selection.hpp"

namespace qvt::commands::membership {
namespace {

// A dangling symbolic link still occupies the member's place, so the final component is not
// followed; anything that cannot be inspected counts as absent.
bool entry_exists(const std::filesystem::path& path) {
    // The error_code overload does not throw on a filesystem error, so one unreadable member
    // cannot abort the whole listing.
    std::error_code ec;
    const std::filesystem::file_status found = std::filesystem::symlink_status(path, ec);
    return !ec && found.type() != std::filesystem::file_type::not_found &&
           found.type() != std::filesystem::file_type::none;
}

std::string display_text(const std::filesystem::path& path) { return base::lossy_utf8(path.native()); }

}  // namespace

model::Result<std::vector<protocol::MemberEntry>> target_entries_at_root(const filesystem::FileSystem& fs,
                                                                         const std::filesystem::path& root,
                                                                         const protocol::RequestMeta& meta,
                                                                         bool include_all,
                                                                         protocol::ActionKind action) {
    const records::ManifestArtifact manifest =
        QVT_TRY(records::store::read_manifest_in(fs, root));
    // Checked before the lock is read or targets are resolved, so a request meant for another
    // workspace fails here.
    QVT_TRY(framework::assert_workspace_id(manifest, meta.workspace));
    const std::optional<records::LockArtifact> lock = QVT_TRY(framework::read_lock_optional(fs, root));
    const std::vector<framework::SelectedTarget> targets = QVT_TRY(framework::resolve_action_targets(manifest, meta.selection, action));

    std::vector<protocol::MemberEntry> entries;
    for (const framework::SelectedTarget& target : targets) {
        protocol::MemberEntry entry;
        // The root has no manifest member behind it, so this branch must finish before
        // target.member is dereferenced below. It consults neither the lock nor include_all.
        if (target.is_root()) {
            entry.member_id = std::string(framework::root_target_key);
            entry.member_path = ".";
            entry.absolute_path = display_text(root);
            entry.materialized = true;
            entry.target_kind = model::TargetKind::Root;
            entries.push_back(std::move(entry));
            continue;
        }
        const records::ManifestMember& member = *target.member;
        // Points into the map held by lock, which outlives the loop. It stays null when there is
        // no lock or no row for this id.
        const records::ResolvedMemberArtifact* row = nullptr;
        if (lock) {
            if (auto found = lock->members.find(member.id); found != lock->members.end()) {
                row = &found->second;
            }
        }
        // A missing row and a row without the materialized value both count as false.
        const bool recorded_materialized = row != nullptr && row->materialized.value_or(false);
        if (!recorded_materialized && !include_all) {
            continue;
        }
        const std::filesystem::path absolute = root / member.path;
        entry.member_id = member.id;
        entry.member_path = member.path;
        entry.absolute_path = display_text(absolute);
        entry.target_kind = model::TargetKind::Member;
        // Only recorded members are looked up on disk. Recorded and present gives materialized
        // true and no note; recorded but gone gives false and a note; unrecorded, listed through
        // include_all, keeps the entry's default and gets no note.
        if (recorded_materialized) {
            entry.materialized = entry_exists(absolute);
            if (!entry.materialized) {
                entry.note = std::string(member.private_ ? note_private_skipped : note_absent_on_disk);
            }
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

model::Result<std::vector<protocol::MemberEntry>> target_entries(const filesystem::FileSystem& fs,
                                                                 const std::filesystem::path& fallback_dir,
                                                                 const protocol::RequestMeta& meta, bool include_all,
                                                                 protocol::ActionKind action) {
    const std::filesystem::path root = QVT_TRY(framework::resolve_request_workspace_root(fallback_dir, meta));
    return target_entries_at_root(fs, root, meta, include_all, action);
}

}  // namespace qvt::commands::membership
