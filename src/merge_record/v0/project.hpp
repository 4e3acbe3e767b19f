#pragma once

// What an archived legacy record proves: a coherent terminal record whose embedded baseline and
// publication candidate agree with its digests and identifiers projects to everything proven,
// to the evidence it holds with the gaps it cannot close, or to no acceptance; anything else
// projects to nothing, and the archive reader reports it as contradictory. Pure.

#include <optional>
#include <string>

#include "merge_record/archive/projection.hpp"
#include "merge_record/v0/record.hpp"
#include "records/lock.hpp"

namespace qvt::merge_record::v0 {

[[nodiscard]] std::optional<archive::ArchivedMergeProjection> project(const MergeOperationRecordV0& record);

// The fields of `LegacyEvidence` but its gaps.
[[nodiscard]] archive::LegacyEvidence evidence(const MergeOperationRecordV0& record,
                                               const std::optional<std::string>& lock_exact_yaml,
                                               const std::optional<std::string>& lock_sha256,
                                               const records::LockArtifact* lock,
                                               const std::optional<archive::AcceptedRootProjection>& root,
                                               const std::optional<v1::PublicationProgress>& publication);

}  // namespace qvt::merge_record::v0
