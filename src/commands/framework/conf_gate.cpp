#include "commands/framework/conf_gate.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "records/conf_integrity.hpp"

namespace qvt::commands::framework {
namespace {

bool blank(const std::string& letter) {
    return letter.empty() || letter == " ";
}

// A rename is reported under its new path only, so a document moved away would go unseen if
// only `path` were compared: its old path counts as well.
bool names(const git::GitFileStatus& entry, const std::string& path) {
    return entry.path == path || (entry.old_path && *entry.old_path == path);
}

// Index entries carry their merge stage in bits 12 and 13 of their flags; a conflicted path
// has entries above stage 0 and no status letter, yet its work-tree bytes are not committed.
constexpr std::uint16_t index_stage_mask = 0x3000;

bool conflicted(const git::GitIndexSnapshot& index, const std::string& path) {
    for (const git::GitIndexEntry& entry : index.entries) {
        if (entry.path == path && (entry.flags & index_stage_mask) != 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

model::Result<void> assert_conf_unmodified_for(const filesystem::FileSystem& fs, const git::GitReader& git,
                                               const git::GitLocalWork& work, const std::filesystem::path& root,
                                               GatedCommand command,
                                               const WorkspaceMutationGuard* authority) {
    if (command_passes(open_v1_pass_mask, command)) {
        return {};
    }
    if (authority != nullptr) {
        // A write of the conf files that a crash cut short is finished before they are judged.
        QVT_TRY(records::conf_integrity::finish_interrupted_conf_write_in(fs, root));
    }
    const records::ConfIntegrityVerdict verdict = records::conf_integrity::inspect_conf_integrity_in(fs, root);
    const auto* modified = std::get_if<records::ConfIntegrityVerdict::Modified>(&verdict.value);
    if (modified == nullptr) {
        // An unreadable marker is reported as a warning by the bootstrap, not refused here.
        return {};
    }
    auto status = git.status(root.string());
    if (!status) {
        // Without the root's status a committed change cannot be told from a hand edit, so
        // every modified document is refused and the marker is left alone.
        return std::unexpected(records::conf_integrity::conf_hand_edit_error(modified->paths));
    }
    auto index = git.repository_index(root.string());
    if (!index) {
        // Conflicts cannot be seen without the index: fail closed as for the status.
        return std::unexpected(records::conf_integrity::conf_hand_edit_error(modified->paths));
    }
    std::vector<std::string> uncommitted;
    for (const std::string& path : modified->paths) {
        const bool changed =
            conflicted(*index, path) ||
            std::any_of(status->entries.begin(), status->entries.end(), [&](const git::GitFileStatus& entry) {
                return names(entry, path) && (!blank(entry.index_status) || !blank(entry.worktree_status));
            });
        if (changed) {
            uncommitted.push_back(path);
        }
    }
    if (!uncommitted.empty()) {
        return std::unexpected(records::conf_integrity::conf_hand_edit_error(uncommitted));
    }
    if (authority == nullptr) {
        return {};
    }
    QVT_TRY(records::conf_integrity::refresh_conf_integrity_marker_in(fs, root));
    const bool marker_exists = fs.metadata(root / records::conf_integrity_path).has_value();
    auto is_repository = git.is_repository(root.string());
    if (marker_exists && is_repository && *is_repository) {
        QVT_TRY(work.stage_paths_forced(root.string(), {std::string(records::conf_integrity_path)}));
    }
    return {};
}

}  // namespace qvt::commands::framework
