#pragma once

// What an archived merge record proves about the workspace it accepted: the installed acceptance
// of a v1 archive, what a legacy archive could prove of it (all of it, or some evidence and the
// gaps), or nothing. The archive readers fill it; the record projection turns it into the
// protocol's `MergeRecordProjection`.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "merge_record/v1/enums.hpp"
#include "records/source_kind.hpp"

namespace qvt::merge_record::archive {

enum class ArchivedOutcome : std::uint8_t { Completed = 0, Aborted = 1 };

struct AcceptedIntegrationProjection {
    std::string branch;
    std::string before_commit;
    std::string resulting_commit;
    friend bool operator==(const AcceptedIntegrationProjection&, const AcceptedIntegrationProjection&) = default;
};

struct AcceptedCheckoutProjection {
    std::string branch;
    std::string commit;
    friend bool operator==(const AcceptedCheckoutProjection&, const AcceptedCheckoutProjection&) = default;
};

// Every field of the lock row as it stands, an unknown state left absent.
struct AcceptedLockMemberProjection {
    std::string path;
    std::string source_id;
    records::ArtifactSourceKind source_kind = records::ArtifactSourceKind::Git;
    std::optional<std::string> commit;
    std::optional<std::string> branch;
    std::optional<std::string> upstream;
    std::optional<bool> detached;
    std::optional<bool> dirty;
    std::optional<bool> materialized;
    friend bool operator==(const AcceptedLockMemberProjection&, const AcceptedLockMemberProjection&) = default;
};

enum class AcceptedMemberKind : std::uint8_t { Selected = 0, UnselectedPresent = 1, Absent = 2 };

struct AcceptedMemberV1Projection {
    std::string member_id;
    AcceptedMemberKind kind = AcceptedMemberKind::Selected;
    std::optional<AcceptedIntegrationProjection> integration;   // selected only
    std::optional<AcceptedCheckoutProjection> final_checkout;   // selected only
    std::optional<AcceptedLockMemberProjection> lock_member;    // selected and unselected_present
    friend bool operator==(const AcceptedMemberV1Projection&, const AcceptedMemberV1Projection&) = default;
};

enum class RootBaseKind : std::uint8_t { BornAttached = 0, BornDetached = 1, UnbornAttached = 2 };

struct AcceptedRootProjection {
    std::string lock_worktree_sha256;
    std::string manifest_worktree_sha256;
    std::optional<std::string> lock_commit_sha256;
    std::optional<std::string> manifest_commit_sha256;
    std::optional<std::string> publication_branch;
    RootBaseKind base_kind = RootBaseKind::BornAttached;
    std::optional<std::string> commit;           // born_attached, born_detached
    std::optional<std::string> symbolic_branch;  // born_attached, unborn_attached
    friend bool operator==(const AcceptedRootProjection&, const AcceptedRootProjection&) = default;
};

struct AcceptedMetadataBaseProjection {
    std::optional<std::string> selected_root_commit;  // none: the operation baseline is the source
    std::string manifest_exact_yaml;
    std::string manifest_sha256;
    std::string lock_exact_yaml;
    std::string lock_sha256;
    friend bool operator==(const AcceptedMetadataBaseProjection&, const AcceptedMetadataBaseProjection&) = default;
};

struct AcceptedCandidateHashProjection {
    std::string path;
    std::string sha256;
    friend bool operator==(const AcceptedCandidateHashProjection&, const AcceptedCandidateHashProjection&) = default;
};

// The path a legacy archive was proven by: its publication candidate, or its baseline when it
// had nothing to publish.
enum class LegacyWorkspaceSource : std::uint8_t { Candidate = 0, Baseline = 1 };

enum class LegacyAcceptanceGap : std::uint8_t {
    LockDigestUnrecorded = 0,
    MemberAuditUnavailable = 1,
    RootStateUnresolved = 2,
    PublicationEvidenceIncomplete = 3,
};

struct LegacyMemberEvidence {
    std::string member_id;
    bool participated = false;
    std::optional<v1::ParticipantState> participant_state;  // present exactly when participated
    std::optional<AcceptedIntegrationProjection> integration;
    std::optional<AcceptedLockMemberProjection> lock_member;
    friend bool operator==(const LegacyMemberEvidence&, const LegacyMemberEvidence&) = default;
};

struct V1Accepted {
    std::string operation_baseline_lock_sha256;
    AcceptedMetadataBaseProjection metadata_base;
    std::string lock_exact_yaml;
    std::string lock_sha256;
    std::vector<AcceptedMemberV1Projection> members;  // ascending member id
    AcceptedRootProjection root;
    friend bool operator==(const V1Accepted&, const V1Accepted&) = default;
};

struct LegacyAccepted {
    std::string operation_baseline_lock_sha256;
    std::string lock_exact_yaml;
    std::string lock_sha256;
    std::vector<AcceptedMemberV1Projection> members;  // ascending member id
    AcceptedRootProjection root;
    std::optional<LegacyWorkspaceSource> source;
    friend bool operator==(const LegacyAccepted&, const LegacyAccepted&) = default;
};

struct LegacyEvidence {
    std::vector<LegacyMemberEvidence> members;  // ascending member id
    std::vector<AcceptedCandidateHashProjection> candidate_hashes;
    std::optional<std::string> lock_exact_yaml;
    std::optional<std::string> lock_sha256;
    std::optional<AcceptedRootProjection> root;
    std::optional<std::string> composition_commit;
    std::optional<std::string> composition_tree;
    std::set<LegacyAcceptanceGap> gaps;  // never empty
    friend bool operator==(const LegacyEvidence&, const LegacyEvidence&) = default;
};

struct NotAccepted {
    friend bool operator==(const NotAccepted&, const NotAccepted&) = default;
};

using ArchivedAcceptanceProjection = std::variant<V1Accepted, LegacyAccepted, LegacyEvidence, NotAccepted>;

struct ArchivedMergeProjection {
    ArchivedAcceptanceProjection acceptance = NotAccepted{};
    std::uint32_t record_version = 1;  // 0 for a legacy record
    ArchivedOutcome outcome = ArchivedOutcome::Completed;
    friend bool operator==(const ArchivedMergeProjection&, const ArchivedMergeProjection&) = default;
};

}  // namespace qvt::merge_record::archive
