#pragma once

// Publication rules the journal checks share with the lifecycle: whether a merge must publish,
// which finalization step comes next, and which root publication handoff a preservation may
// record for the current publication progress.

#include <expected>
#include <string_view>

#include "merge_record/v1/record.hpp"
#include "model/error.hpp"

namespace qvt::merge_record::v1 {

// Some participant's branch moved.
[[nodiscard]] bool publication_required_for_v1(const MergeOperationRecordV1& record);

// One of "validate_results", "prepare_candidate", "create_or_adopt_evidence", "publish_candidate",
// "verify_publication", "complete_no_publication", "archive_completed"; MergeRecoveryRequired
// "merge '{}' is not ready for finalization" outside finalization.
[[nodiscard]] model::Result<std::string_view> finalization_next_action_for_v1(const MergeOperationRecordV1& record);

[[nodiscard]] bool preservation_handoff_is_compatible(const MergeOperationRecordV1& record,
                                                      const PreservationPublicationHandoffV1& handoff);

}  // namespace qvt::merge_record::v1
