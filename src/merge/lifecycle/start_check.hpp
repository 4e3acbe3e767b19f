#pragma once

// What a merge start proves under its start lease, just before the open record is created: no
// merge is open, and the workspace is still exactly the one the record was planned from (the
// manifest and lock bytes, the root's checkout, every participant's branch and HEAD). Planning
// ran under the front door's lock, which is given up before the start lease is taken; whatever
// changed in between refuses the start with nothing written.

#include <filesystem>

#include "filesystem/filesystem.hpp"
#include "git/git_reader.hpp"
#include "merge_record/v1/record.hpp"
#include "model/error.hpp"

namespace qvt::merge::lifecycle::start {

inline constexpr std::string_view start_handover_changed =
    "workspace changed while the merge start was handed over; nothing was written";

// OpenOperation (the open-merge start refusal) when a record is open; MergeDrift
// `start_handover_changed` when the workspace moved, naming the participant that did.
[[nodiscard]] model::Result<void> verify_start_still_holds(const filesystem::FileSystem& fs, const git::GitReader& git,
                                                           const std::filesystem::path& root,
                                                           const merge_record::v1::MergeOperationRecordV1& record);

}  // namespace qvt::merge::lifecycle::start
