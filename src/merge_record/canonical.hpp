#pragma once

// The canonical form of a validated v1 record: the fields every record version shares, with the
// version's own journal and acceptance sections set apart, and without the envelope and the keys
// this version does not know. Two records that differ only in those keys have equal forms.

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "merge_record/v1/record.hpp"
#include "merge_record/v1/validate.hpp"

namespace qvt::merge_record {

struct CanonicalMergeCommon {
    std::string writer_version;
    std::string workspace_id;
    std::string merge_id;
    std::string operation_id;
    std::string source_ref;
    std::string created_at;
    v1::MergeBaseline baseline;
    std::vector<std::string> selected_targets;
    std::vector<v1::OperationDrift> operation_drift;
    std::optional<v1::PublicationProgress> publication;
    v1::ParticipantMap participants;
    v1::MergeExecutionMode mode = v1::MergeExecutionMode::Normal;
    v1::OperationState state = v1::OperationState::Executing;
    friend bool operator==(const CanonicalMergeCommon&, const CanonicalMergeCommon&) = default;
};

struct CanonicalV1State {
    std::optional<v1::AcceptedWorkspaceV1> accepted_workspace;
    std::optional<v1::PendingRollbackActionV1> pending_rollback;
    std::optional<v1::PendingPreservationActionV1> pending_preservation;
    std::optional<v1::PreservationPublicationHandoffV1> preservation_publication_handoff;
    std::optional<v1::RecoveryContextV1> recovery_context;
    friend bool operator==(const CanonicalV1State&, const CanonicalV1State&) = default;
};

// The version-specific part; one arm per readable version, owned apart from the common fields.
struct CanonicalInstalledState {
    std::shared_ptr<const CanonicalV1State> v1;

    friend bool operator==(const CanonicalInstalledState& a, const CanonicalInstalledState& b) {
        return a.v1 == b.v1 || (a.v1 && b.v1 && *a.v1 == *b.v1);
    }
};

struct CanonicalMergeRecord {
    CanonicalMergeCommon common;
    CanonicalInstalledState installed;

    // Cannot fail: the record already passed validation.
    [[nodiscard]] static CanonicalMergeRecord from(v1::ValidatedV1Record record);
    friend bool operator==(const CanonicalMergeRecord&, const CanonicalMergeRecord&) = default;
};

}  // namespace qvt::merge_record
