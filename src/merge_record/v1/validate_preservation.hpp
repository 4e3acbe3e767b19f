#pragma once

// The rules a preservation evidence row must satisfy, and the owner queries the journal checks
// share: which commit an owner's preserved state must match, its one evidence row, the backup it
// recorded. All are pure reads of a decoded record.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "merge_record/v1/record.hpp"
#include "model/error.hpp"

namespace qvt::merge_record::v1 {

// The participant "@root" and the publication root share one backup ref name, "root".
[[nodiscard]] bool is_root_owner(const PreservationOwnerV1& owner);
[[nodiscard]] std::string expected_backup_ref(const MergeOperationRecordV1& record, const PreservationOwnerV1& owner);
[[nodiscard]] std::string expected_stash_id(const MergeOperationRecordV1& record);
// The stash id of the preservation bundle of `merge_id`: "stash_{merge id}".
[[nodiscard]] std::string stash_id_of_merge(std::string_view merge_id);

[[nodiscard]] std::optional<std::string> owner_anchor(const MergeOperationRecordV1& record,
                                                      const PreservationOwnerV1& owner);
// The owner's one evidence row; none for no row, several rows or a participant that is missing.
[[nodiscard]] const PreservationEvidence* owner_evidence(const MergeOperationRecordV1& record,
                                                         const PreservationOwnerV1& owner);
[[nodiscard]] bool has_noop_marker(const MergeOperationRecordV1& record, const PreservationOwnerV1& owner);
// The recorded backup commit, only when its row names the owner's expected backup ref.
[[nodiscard]] std::optional<std::string> recorded_backup_target(const MergeOperationRecordV1& record,
                                                                const PreservationOwnerV1& owner);
[[nodiscard]] std::optional<PreservationPublicationCandidateV1> expected_root_handoff(
    const std::optional<PreservationPublicationHandoffV1>& handoff, const PreservationOwnerV1& owner);

[[nodiscard]] model::Result<void> validate_owner_evidence(const MergeOperationRecordV1& record,
                                                          const PreservationOwnerV1& owner,
                                                          const std::vector<PreservationEvidence>& rows);
[[nodiscard]] model::Result<void> validate_markers(const MergeOperationRecordV1& record,
                                                   const PreservationOwnerV1& owner, const PreservationEvidence& row,
                                                   bool has_backup, bool has_stash);

// PreservationEvidenceMismatch, "merge record '{}' preservation evidence is invalid: {}".
[[nodiscard]] model::ModelError preservation_exactness_error(const MergeOperationRecordV1& record);
[[nodiscard]] model::ModelError preservation_owner_error(const MergeOperationRecordV1& record);

}  // namespace qvt::merge_record::v1
