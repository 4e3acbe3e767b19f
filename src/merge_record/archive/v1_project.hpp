#pragma once

// What an archived v1 record proves: its accepted workspace flattened, or no acceptance for an
// abort that never accepted; none when the archive contradicts itself (not terminal, completed
// without acceptance, or a publication candidate whose marker disagrees with the record).

#include <optional>
#include <string>

#include "merge_record/archive/projection.hpp"
#include "merge_record/v1/acceptance.hpp"
#include "merge_record/v1/record.hpp"

namespace qvt::merge_record::archive {

[[nodiscard]] std::optional<ArchivedMergeProjection> project_v1(const v1::MergeOperationRecordV1& record);
// The accepted workspace flattened, whether the record holding it is open or archived.
[[nodiscard]] V1Accepted accepted_projection(const v1::AcceptedWorkspaceV1& accepted);
[[nodiscard]] AcceptedMemberV1Projection project_v1_member(const std::string& member_id,
                                                           const v1::MemberAcceptanceV1& acceptance);
[[nodiscard]] AcceptedLockMemberProjection project_v1_lock_member(const v1::AcceptedLockMemberV1& member);

}  // namespace qvt::merge_record::archive
