#pragma once

// A participant's recorded path turned into its repository path, safely: the root participant is
// the workspace root itself, and a member path may cross no symbolic link or non-directory on its
// way down from the root. Every refusal names the participant.

#include <filesystem>
#include <string_view>

#include "filesystem/filesystem.hpp"
#include "merge_record/v1/participant.hpp"
#include "model/error.hpp"

namespace qvt::merge::authority::observe {

// The root for a root participant; the root joined with the member path otherwise (it may not
// exist). MergeRecordUnreadable, PathEscape or IoError, each "invalid durable participant path:
// {}", tagged with the target id and the recorded path.
[[nodiscard]] model::Result<std::filesystem::path> validated_participant_path_in(
    const filesystem::FileSystem& fs, const std::filesystem::path& root, std::string_view target_id,
    const merge_record::v1::MergeParticipantRecord& participant);

}  // namespace qvt::merge::authority::observe
