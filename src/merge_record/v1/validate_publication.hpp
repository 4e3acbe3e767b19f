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

// The publication pass: the `publication` section against the state, the step it claims, the
// frozen candidate and the terminal states.
[[nodiscard]] model::Result<void> validate_v1_publication(const MergeOperationRecordV1& record);

// Whether a composition (evidence commit and tree, with the exact candidate hashes) is
// recorded; RecordedEvidenceDrift when it is recorded only in part or not exactly.
[[nodiscard]] model::Result<bool> composition_shape(const MergeOperationRecordV1& record,
                                                    const PublicationProgress& publication);

// TerminalEvidenceMismatch "merge record '{}' terminal evidence is invalid: completed record is
// not published or no-publication-complete".
[[nodiscard]] model::ModelError terminal_error(const MergeOperationRecordV1& record);
// TerminalRollbackMismatch "merge record '{}' terminal rollback evidence is invalid: aborted
// record retains an incomplete or contradictory rollback action".
[[nodiscard]] model::ModelError terminal_rollback_error(const MergeOperationRecordV1& record);

}  // namespace qvt::merge_record::v1
