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
#include "git/git_reader.hpp"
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
    // What a plain abort would refuse over though nothing drifted (a committed conflict
    // resolution), each naming its member and the commands that go on; empty when nothing.
    std::vector<std::string> abort_notes;
};

// Every selected participant observed, and the record's operation drift with what the workspace
// files and, while the publication holds a candidate, the root's evidence commit add to it. A
// root finalization that stands exactly, and an evidence rollback interrupted exactly, read as
// clean on the root's own row.
[[nodiscard]] model::Result<MergeStatusViewObservation> observe_status_view(
    const git::GitReader& git, const filesystem::FileSystem& fs, const std::filesystem::path& root,
    const merge_record::MergeStatusRecordView& view);

// The root's observation once its finalization stands exactly: nothing drifted or blocks; its
// live HEAD and pending action are left as observed.
void apply_exact_root_finalization_override(MergeParticipantObservation& observation);

// The root's observation and the operation drift once an evidence rollback stopped exactly after
// undoing the evidence commit: the root reads at its recorded result, abortable, and no root
// candidate drift is left. What it says about continuing stays as observed.
[[nodiscard]] model::Result<void> normalize_interrupted_root_rollback(
    const merge_record::MergeStatusRecordView& view, std::map<std::string, MergeParticipantObservation>& participants,
    std::vector<mv1::OperationDrift>& operation_drift);

}  // namespace qvt::commands::merge
