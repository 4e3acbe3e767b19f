#pragma once

// The live side of an open merge's status: each selected participant observed, and the operation
// drift of the workspace files against the recorded baseline. Everything here only reads: no
// repository, ref or file changes.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "filesystem/filesystem.hpp"
#include "git/git_repository.hpp"
#include "merge/authority/participant_live.hpp"
#include "merge_record/status_view.hpp"
#include "merge_record/v1/record.hpp"
#include "model/error.hpp"

namespace qvt::commands::merge {

namespace mv1 = merge_record::v1;

using qvt::merge::authority::observe::MergeParticipantObservation;

struct MergeStatusViewObservation {
    std::map<std::string, MergeParticipantObservation> participants;  // by target id
    std::vector<mv1::OperationDrift> operation_drift;
};

// Every selected participant observed, and the record's operation drift with what the workspace
// files add to it.
[[nodiscard]] model::Result<MergeStatusViewObservation> observe_status_view(
    const git::GitRepository& git, const filesystem::FileSystem& fs, const std::filesystem::path& root,
    const merge_record::MergeStatusRecordView& view);

}  // namespace qvt::commands::merge
