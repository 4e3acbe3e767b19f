#pragma once

// The acceptance pass of the v1 record validation: the frozen accepted workspace must still be
// provable, from the record alone, against the record's baseline, participants and selected
// targets. Pure; the only computations are digests of texts the record holds and the parsing of
// its manifest and lock texts, whose own errors never reach the caller.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "merge_record/v1/record.hpp"
#include "model/error.hpp"
#include "records/lock.hpp"
#include "records/manifest.hpp"

namespace qvt::merge_record::v1 {

[[nodiscard]] model::Result<void> validate_v1_acceptance(const MergeOperationRecordV1& record);

// AcceptanceInputDrift "merge record '{}' acceptance input changed: the accepted metadata base
// cannot be verified from its recorded source".
[[nodiscard]] model::ModelError acceptance_input_error(const MergeOperationRecordV1& record);
// AcceptanceInputDrift "merge record '{}' acceptance input changed: a selected participant result
// no longer matches its durable result".
[[nodiscard]] model::ModelError selected_result_error(const MergeOperationRecordV1& record);

// The recorded texts; every failure is the input-drift error.
[[nodiscard]] model::Result<records::ManifestArtifact> parse_manifest(const MergeOperationRecordV1& record,
                                                                      std::string_view text);
[[nodiscard]] model::Result<records::LockArtifact> parse_lock(const MergeOperationRecordV1& record,
                                                              std::string_view text);
// The exact bytes of a lock read into rows by the general YAML reader (aliases followed, one
// document), every key of a row kept; a member id given twice keeps its later row.
[[nodiscard]] model::Result<std::map<std::string, AcceptedLockMemberV1>> parse_lock_rows(
    const MergeOperationRecordV1& record, std::string_view text);

// The "@root" row when the root is selected.
[[nodiscard]] const MergeParticipantRecord* selected_root(const MergeOperationRecordV1& record);

[[nodiscard]] bool accepted_result_state_is_legal(std::optional<RecoveryOriginStateV1> origin, OperationState state,
                                                  const MergeParticipantRecord& participant);

[[nodiscard]] model::Result<void> validate_audit(const MergeOperationRecordV1& record,
                                                 const AcceptedWorkspaceV1& accepted,
                                                 std::string_view accepted_lock_workspace_id,
                                                 const std::map<std::string, AcceptedLockMemberV1>& accepted_rows);
[[nodiscard]] model::Result<void> validate_root(const MergeOperationRecordV1& record,
                                                const AcceptedWorkspaceV1& accepted);
[[nodiscard]] model::Result<void> validate_candidate(const MergeOperationRecordV1& record,
                                                     const AcceptedWorkspaceV1& accepted);

}  // namespace qvt::merge_record::v1
