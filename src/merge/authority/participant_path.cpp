/*
 * Turns the path stored in a participant's merge row into a location under the workspace root, or
 * refuses it with an error that carries the target id and the row's path. A root row must say '.'
 * and gives the root itself. Any other path is parsed first, then walked one component at a time,
 * so that no symlink or non-directory is crossed below the root. Where the walk meets one, the
 * refusal also tells the user how to put the directory back. Nothing here changes the disk.
 */
#include "merge/authority/participant_path.hpp"

#include "base/strings.hpp"
#include "git/lock_failure.hpp"
#include "records/member_path.hpp"

namespace qvt::merge::authority::observe {
namespace {

constexpr std::string_view kInvalidParticipantPathPrefix = "invalid durable participant path: ";

model::ModelError refused_participant_path(model::ErrorCode code, std::string_view detail, std::string_view target_id,
                          const merge_record::v1::MergeParticipantRecord& participant) {
    return model::ModelError(code, std::string(kInvalidParticipantPathPrefix) + std::string(detail))
        .with_member_fields(std::string(target_id), participant.path);
}

// What stands where a directory of the member's path was, and the way back: a link left where the
// directory was moved away is taken out and the directory moved back to its place.
std::string moved_directory_way(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                const std::filesystem::path& walked, filesystem::FsKind kind,
                                std::string_view target_id,
                                const merge_record::v1::MergeParticipantRecord& participant) {
    // Relative to the root because the suggested commands run there: root/libs/a gives 'libs/a'.
    const std::string at = walked.lexically_relative(root).string();
    std::string text = "member '" + std::string(target_id) + "' at '" + participant.path + "': '" +
                       base::shown_name(at) + "' ";
    // The target is read only for a symlink. A failed read or an empty target falls through to the
    // general advice at the end, which names no source directory.
    const auto link = kind == filesystem::FsKind::Symlink ? fs.link_target(walked) : filesystem::FsResult<std::filesystem::path>(std::filesystem::path());
    // For a link at 'libs/a' to '../moved/a', 'libs' joined with the target normalizes to
    // 'moved/a'.
    if (kind == filesystem::FsKind::Symlink && link && !link->empty()) {
        // A relative link points from its own directory; the command runs in the workspace root.
        const std::filesystem::path moved =
            link->is_absolute() ? *link : (std::filesystem::path(at).parent_path() / *link).lexically_normal();
        // The link has to go before the move, since mv would take a link to a directory as the
        // directory to move into. The && keeps mv from running when rm fails.
        return text + "is a symbolic link to '" + base::shown_name(link->string()) +
               "' where a directory was; move the directory back in the workspace root: `" +
               git::command_on_arguments("rm --", {at}) + " && " +
               git::command_on_arguments("mv --", {moved.string(), at}) + "`, then run the command again";
    }
    return text + (kind == filesystem::FsKind::Symlink ? "is a symbolic link" : "is not a directory") +
           " where a directory was; move it aside and the directory back to '" + base::shown_name(at) +
           "' in the workspace root, then run the command again";
}

}  // namespace

// Success does not mean that the directory exists, so callers must test for its presence
// themselves.
model::Result<std::filesystem::path> validated_participant_path_in(
    const filesystem::FileSystem& fs, const std::filesystem::path& root, std::string_view target_id,
    const merge_record::v1::MergeParticipantRecord& participant) {
    if (participant.target_kind == merge_record::v1::MergeTargetKind::Root) {
        if (participant.path != ".") {
            return std::unexpected(refused_participant_path(model::ErrorCode::MergeRecordUnreadable,
                                           "root participant path must be '.'", target_id, participant));
        }
        return root;
    }
    auto member_path = records::MemberPath::parse(participant.path);
    if (!member_path) {
        return std::unexpected(
            refused_participant_path(model::ErrorCode::MergeRecordUnreadable, member_path.error().message(), target_id, participant));
    }
    const std::filesystem::path relative(member_path->as_str());
    std::filesystem::path walked = root;
    for (const std::filesystem::path& component : relative) {
        walked /= component;
        auto metadata = fs.metadata(walked);
        if (!metadata) {
            // Below a missing component there is nothing left to check, so the walk stops and the
            // full path is still returned. Other read failures are refused as IoError, not taken
            // for absence.
            if (metadata.error().kind() == filesystem::IoErrorKind::NotFound) {
                break;
            }
            return std::unexpected(refused_participant_path(model::ErrorCode::IoError, metadata.error().text(), target_id, participant));
        }
        // The last component is held to this too: a member directory that is itself a symlink is
        // refused, wherever it leads.
        if (metadata->kind != filesystem::FsKind::Directory) {
            return std::unexpected(refused_participant_path(
                model::ErrorCode::PathEscape,
                "durable participant path crosses a symlink or non-directory; " +
                    moved_directory_way(fs, root, walked, metadata->kind, target_id, participant),
                target_id, participant));
        }
    }
    return root / relative;
}

}  // namespace qvt::merge::authority::observe
