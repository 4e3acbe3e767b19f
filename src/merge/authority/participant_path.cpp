#include "merge/authority/participant_path.hpp"

#include "records/member_path.hpp"

namespace qvt::merge::authority::observe {
namespace {

constexpr std::string_view kInvalidParticipantPathPrefix = "invalid durable participant path: ";

model::ModelError refused_participant_path(model::ErrorCode code, std::string_view detail, std::string_view target_id,
                          const merge_record::v1::MergeParticipantRecord& participant) {
    return model::ModelError(code, std::string(kInvalidParticipantPathPrefix) + std::string(detail))
        .with_member_fields(std::string(target_id), participant.path);
}

}  // namespace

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
            if (metadata.error().kind() == filesystem::IoErrorKind::NotFound) {
                break;
            }
            return std::unexpected(refused_participant_path(model::ErrorCode::IoError, metadata.error().text(), target_id, participant));
        }
        if (metadata->kind != filesystem::FsKind::Directory) {
            return std::unexpected(refused_participant_path(model::ErrorCode::PathEscape,
                                           "durable participant path crosses a symlink or non-directory", target_id,
                                           participant));
        }
    }
    return root / relative;
}

}  // namespace qvt::merge::authority::observe
