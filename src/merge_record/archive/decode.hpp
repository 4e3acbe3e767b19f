#pragma once

// The full reading of one archived merge record (`.qvt/merge/done/<id>.yaml`), v1 or legacy v0:
// parsed strictly, classified, read as its version, tied to the merge it is expected to carry,
// validated, projected, its backup-ref worklist derived and its response rows built. Pure: bytes
// in, values out.
//
// Every refusal but a newer schema is one error, "archived merge record '{}' is unreadable: …",
// whatever failed; only the record context, present once the header was read, tells which
// schema and version were found.

#include <optional>
#include <string_view>
#include <vector>

#include "merge_record/archive/cleanup.hpp"
#include "merge_record/archive/common.hpp"
#include "merge_record/archive/projection.hpp"
#include "merge_record/header.hpp"
#include "merge_record/response/rows.hpp"
#include "model/error.hpp"
#include "protocol/messages_merge_response.hpp"

namespace qvt::merge_record::archive {

inline constexpr std::string_view contradictory_archive_reason = "archive envelope or terminal state is contradictory";

// What every reading of an archive proves, before any response row is built.
struct CheckedArchivedRecord {
    ArchivedMergeProjection projection;
    ArchivedCleanupWorklist cleanup;
};

struct ValidatedArchivedRecord {
    ArchivedMergeProjection projection;
    response::MergeRecordRows rows;
    std::vector<protocol::MergeOperationDrift> drifts;
    ArchivedCleanupWorklist cleanup;
};

// ArchivedRecordUnreadable "archived merge record '{}' is unreadable: {}"; with a header, the
// record context of that schema and version (no wave).
[[nodiscard]] model::ModelError archived_unreadable_reason(std::string_view merge_id,
                                                           const std::optional<MergeRecordHeader>& header,
                                                           std::string_view reason);

// `expected_merge_id` is the identifier the caller knows the record by.
[[nodiscard]] model::Result<ValidatedArchivedRecord> decode_archived(std::string_view bytes,
                                                                     std::string_view expected_merge_id);

// `decode_archived` without the rows and drifts, for callers that show none or build their own;
// the same refusals.
[[nodiscard]] model::Result<CheckedArchivedRecord> check_archived(std::string_view bytes,
                                                                  std::string_view expected_merge_id);
// The same on an archive `decode_archived_common` has already parsed: what it refuses is what
// `check_archived` on its bytes refuses, without a second parse.
[[nodiscard]] model::Result<CheckedArchivedRecord> check_archived(const ArchivedRecordView& view,
                                                                  std::string_view expected_merge_id);

}  // namespace qvt::merge_record::archive
