#pragma once

// The errors of merge records this build cannot read, with the record context that tells the
// front end which merge, schema and version were involved.

#include <filesystem>
#include <optional>
#include <string_view>

#include "model/error.hpp"
#include "merge_record/decode.hpp"
#include "merge_record/header.hpp"

namespace qvt::merge_record::compatibility_errors {

// Merge id, the header's schema and version, the wave when given; never a legacy mode.
[[nodiscard]] model::MergeRecordCompatibilityContext record_context(
    std::string_view merge_id, const MergeRecordHeader& header,
    std::optional<model::MergeRecordRequiredWave> required_wave);

// UnsupportedRecordVersion naming the wave's description, or the "unrecognized schema" text
// without one; context with the wave.
[[nodiscard]] model::ModelError unsupported_record(std::string_view merge_id, const MergeRecordHeader& header,
                                                   std::optional<model::MergeRecordRequiredWave> required_wave);

// `unsupported_record` with the wave the exact schema text names (v1 to v4; v0 names none).
// OpenOperation "merge '{}' is open; use merge status, merge continue, or merge abort": a start
// while another merge is open.
[[nodiscard]] model::ModelError open_merge_start_error(std::string_view merge_id);
[[nodiscard]] model::ModelError unsupported_open_record(std::string_view merge_id, const MergeRecordHeader& header);

// ArchivedRecordUnreadable "archived merge record '{}' is unreadable: archive envelope or
// terminal state is contradictory"; context without wave.
[[nodiscard]] model::ModelError archived_contradiction(std::string_view merge_id, const MergeRecordHeader& header);

// One failed decode as the error its reader shows. An open record (`archived` clear) names its
// path and the precise cause, or passes a validator's error on with the record context; an
// archived one names only the merge and the one contradictory-archive reason. An unsupported
// version reads the same either way.
[[nodiscard]] model::ModelError decode_error(const std::filesystem::path& path, std::string_view merge_id,
                                             bool archived, const RecordDecodeError& error);

}  // namespace qvt::merge_record::compatibility_errors
