#pragma once

// A legacy record carries no per-member acceptance; the audit rebuilds it from the accepted lock,
// the baseline lock and manifest and the participants: proven member by member, unproven where
// a fact is missing, rejected where the documents contradict the record.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "merge_record/archive/projection.hpp"
#include "merge_record/v0/record.hpp"
#include "records/lock.hpp"
#include "records/manifest.hpp"

namespace qvt::merge_record::v0 {

enum class CheckoutRowVerdict : std::uint8_t { Proven = 0, Unproven = 1, Contradicted = 2 };

struct AuditUnproven {
    friend bool operator==(const AuditUnproven&, const AuditUnproven&) = default;
};
struct AuditRejected {
    friend bool operator==(const AuditRejected&, const AuditRejected&) = default;
};
using AuditAnswer = std::variant<std::vector<archive::AcceptedMemberV1Projection>, AuditUnproven, AuditRejected>;

[[nodiscard]] CheckoutRowVerdict validate_checkout_row(const records::ResolvedMemberArtifact& row,
                                                       const v1::MergeParticipantRecord& participant,
                                                       const std::optional<std::string>& expected_commit);
// None for a row without `source_id`.
[[nodiscard]] std::optional<archive::AcceptedLockMemberProjection> project_lock_member(
    const records::ResolvedMemberArtifact& row);
[[nodiscard]] archive::AcceptedIntegrationProjection integration(const v1::MergeParticipantRecord& participant,
                                                                 const std::string& resulting_commit);

[[nodiscard]] AuditAnswer complete_audit(const MergeOperationRecordV0& record,
                                         const std::optional<records::ManifestArtifact>& manifest,
                                         const records::LockArtifact& accepted,
                                         const std::optional<records::LockArtifact>& baseline);

// The weaker per-member evidence: the non-root participants and the lock's members, ascending.
[[nodiscard]] std::vector<archive::LegacyMemberEvidence> legacy_members(const MergeOperationRecordV0& record,
                                                                        const records::LockArtifact* lock);

}  // namespace qvt::merge_record::v0
