#pragma once

// Records of a finished merge at the points where the integration builders take them, derived
// from the completed golden record (whose acceptance and candidate these builders reproduce).

#include <string>
#include <string_view>

#include "merge/integration/complete_lock.hpp"
#include "support/merge_records.hpp"

namespace qvt::test::integration {

namespace mv1 = merge_record::v1;

inline std::string digest_of(std::string_view text) {
    auto sum = merge::integration::digest(text);
    EXPECT_TRUE(sum.has_value());
    return sum ? *sum : std::string();
}

// The baseline texts of `record` replaced, with digests that match them.
inline void set_baseline(mv1::MergeOperationRecordV1& record, const std::string& manifest, const std::string& lock) {
    record.baseline.manifest_yaml = manifest;
    record.baseline.lock_yaml = lock;
    record.baseline.manifest_sha256 = digest_of(manifest);
    record.baseline.lock_sha256 = digest_of(lock);
    record.baseline.manifest_commit_sha256 = record.baseline.manifest_sha256;
    record.baseline.lock_commit_sha256 = record.baseline.lock_sha256;
}

// The finished record before acceptance: no accepted workspace, no candidate yet.
inline mv1::MergeOperationRecordV1 finished_record() {
    auto record = completed_record();
    record.state = mv1::OperationState::Finalizing;
    record.accepted_workspace.reset();
    record.publication = mv1::PublicationProgress{};
    record.publication->step = mv1::PublicationStep::ValidatingResults;
    return record;
}

// The record with only its members selected and no root participant.
inline mv1::MergeOperationRecordV1 members_only(mv1::MergeOperationRecordV1 record) {
    record.selected_targets = {"mem_a", "mem_b"};
    record.participants.erase("@root");
    return record;
}

// The accepted record about to prepare its candidate.
inline mv1::MergeOperationRecordV1 preparing_candidate_record() {
    auto record = completed_record();
    record.state = mv1::OperationState::Finalizing;
    record.publication = mv1::PublicationProgress{};
    record.publication->step = mv1::PublicationStep::PreparingCandidate;
    return record;
}

}  // namespace qvt::test::integration
