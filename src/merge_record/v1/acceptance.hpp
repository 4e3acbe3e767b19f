/*
 * Nested value types that write themselves as YAML and are rebuilt by a static deserialize
 * returning a ReadResult. AcceptedWorkspaceV1 is the top of the tree and owns the rest by value,
 * so copying it copies the evidence. The candidate rules take the result commit of each selected
 * target out of it and compare its texts with the publication candidate. Equality is defaulted
 * memberwise, so a new field joins the comparison without further code.
 */
#pragma once

// The acceptance evidence of a finished v1 merge, frozen at acceptance under the record key
// `accepted_workspace`: the metadata base, the complete accepted lock, the member audit and the
// root publication input. No key of these types is ever left out: absent optional values are
// written as null. Tagged unions write `kind` first and read it wherever it stands.

#include <map>
#include <optional>
#include <string>
#include <variant>

#include "records/source_kind.hpp"
#include "yaml/value_reader.hpp"

namespace qvt::merge_record::v1 {

// The text itself is the evidence: validation compares exact_yaml with the candidate's lock byte
// for byte, so a lock with the same meaning but other spacing or key order does not match.
struct AcceptedLockV1 {
    std::string exact_yaml;
    // A separate field: changing exact_yaml does not update it, so the two must be set together.
    std::string sha256;

    [[nodiscard]] yaml::Value serialize() const;
    [[nodiscard]] static yaml::ReadResult<AcceptedLockV1> deserialize(const yaml::Value& value);
    friend bool operator==(const AcceptedLockV1&, const AcceptedLockV1&) = default;
};

// One row of the accepted lock. Unlike the workspace lock's own row, `source_id` is required,
// absent values are written as null and unknown keys are kept.
struct AcceptedLockMemberV1 {
    std::string path;
    std::string source_id;
    records::ArtifactSourceKind source_kind = records::ArtifactSourceKind::Git;
    std::optional<std::string> commit;
    std::optional<std::string> branch;
    // Three states: none differs from false in operator==, so storing false for an absent value
    // changes the row.
    std::optional<bool> detached;
    std::optional<std::string> upstream;
    std::optional<bool> dirty;
    std::optional<bool> materialized;
    yaml::ExtraKeys extra_fields;

    [[nodiscard]] yaml::Value serialize() const;
    [[nodiscard]] static yaml::ReadResult<AcceptedLockMemberV1> deserialize(const yaml::Value& value);
    friend bool operator==(const AcceptedLockMemberV1&, const AcceptedLockMemberV1&) = default;
};

struct AcceptedIntegrationRefV1 {
    std::string branch;
    std::string before_commit;
    // accepted_result hands this out as the member's result. When it equals the participant's
    // before_commit, the target is left off the committed targets expected in the marker.
    std::string resulting_commit;

    [[nodiscard]] yaml::Value serialize() const;
    [[nodiscard]] static yaml::ReadResult<AcceptedIntegrationRefV1> deserialize(const yaml::Value& value);
    friend bool operator==(const AcceptedIntegrationRefV1&, const AcceptedIntegrationRefV1&) = default;
};

struct AcceptedAttachedCheckoutV1 {
    std::string branch;
    std::string commit;

    [[nodiscard]] yaml::Value serialize() const;
    [[nodiscard]] static yaml::ReadResult<AcceptedAttachedCheckoutV1> deserialize(const yaml::Value& value);
    friend bool operator==(const AcceptedAttachedCheckoutV1&, const AcceptedAttachedCheckoutV1&) = default;
};

// accepted_result yields a commit only for Selected; the other two alternatives give an integrity
// error there.
struct MemberAcceptanceV1 {
    struct Selected {
        AcceptedIntegrationRefV1 integration;
        AcceptedAttachedCheckoutV1 final_checkout;
        AcceptedLockMemberV1 lock_member;
        friend bool operator==(const Selected&, const Selected&) = default;
    };
    struct UnselectedPresent {
        AcceptedLockMemberV1 lock_member;
        friend bool operator==(const UnselectedPresent&, const UnselectedPresent&) = default;
    };
    struct Absent {
        friend bool operator==(const Absent&, const Absent&) = default;
    };
    // Selected comes first, so a default-constructed value is a Selected with empty strings, not
    // an Absent; set the alternative explicitly.
    std::variant<Selected, UnselectedPresent, Absent> value;

    [[nodiscard]] yaml::Value serialize() const;
    [[nodiscard]] static yaml::ReadResult<MemberAcceptanceV1> deserialize(const yaml::Value& value);
    friend bool operator==(const MemberAcceptanceV1&, const MemberAcceptanceV1&) = default;
};

// Member id to its acceptance; written in ascending byte order of the ids.
using MemberAudit = std::map<std::string, MemberAcceptanceV1>;

// std::map already holds the ids in the required order, which compares bytes and not numbers:
// `m10` is written before `m2`.
[[nodiscard]] yaml::Value serialize_member_audit(const MemberAudit& audit);
// Null is an empty audit.
[[nodiscard]] yaml::ReadResult<MemberAudit> deserialize_member_audit(const yaml::Value& value);

// Only the two born forms carry a commit. For an unborn root, validation derives no before-commit,
// and the marker must then have none either.
struct AcceptedRootBaseV1 {
    struct BornAttached {
        std::string commit;
        std::string symbolic_branch;
        friend bool operator==(const BornAttached&, const BornAttached&) = default;
    };
    struct BornDetached {
        std::string commit;
        friend bool operator==(const BornDetached&, const BornDetached&) = default;
    };
    struct UnbornAttached {
        std::string symbolic_branch;
        friend bool operator==(const UnbornAttached&, const UnbornAttached&) = default;
    };
    std::variant<BornAttached, BornDetached, UnbornAttached> value;

    [[nodiscard]] yaml::Value serialize() const;
    [[nodiscard]] static yaml::ReadResult<AcceptedRootBaseV1> deserialize(const yaml::Value& value);
    friend bool operator==(const AcceptedRootBaseV1&, const AcceptedRootBaseV1&) = default;
};

struct RootArtifactHashesV1 {
    std::string lock_worktree_sha256;
    std::string manifest_worktree_sha256;
    std::optional<std::string> lock_commit_sha256;
    std::optional<std::string> manifest_commit_sha256;

    [[nodiscard]] yaml::Value serialize() const;
    [[nodiscard]] static yaml::ReadResult<RootArtifactHashesV1> deserialize(const yaml::Value& value);
    friend bool operator==(const RootArtifactHashesV1&, const RootArtifactHashesV1&) = default;
};

struct RootPublicationInputV1 {
    AcceptedRootBaseV1 base;
    // Must equal the candidate's root_branch, or validation of the candidate fails.
    std::optional<std::string> publication_branch;
    RootArtifactHashesV1 baseline_artifact_hashes;

    [[nodiscard]] yaml::Value serialize() const;
    [[nodiscard]] static yaml::ReadResult<RootPublicationInputV1> deserialize(const yaml::Value& value);
    friend bool operator==(const RootPublicationInputV1&, const RootPublicationInputV1&) = default;
};

// Decides whether the root target has a result: SelectedRootResult supplies its commit, while
// OperationBaseline, also the default, makes accepted_result fail for the root.
struct AcceptedMetadataSourceV1 {
    struct OperationBaseline {
        friend bool operator==(const OperationBaseline&, const OperationBaseline&) = default;
    };
    struct SelectedRootResult {
        std::string commit;
        friend bool operator==(const SelectedRootResult&, const SelectedRootResult&) = default;
    };
    std::variant<OperationBaseline, SelectedRootResult> value;

    [[nodiscard]] yaml::Value serialize() const;
    [[nodiscard]] static yaml::ReadResult<AcceptedMetadataSourceV1> deserialize(const yaml::Value& value);
    friend bool operator==(const AcceptedMetadataSourceV1&, const AcceptedMetadataSourceV1&) = default;
};

struct AcceptedMetadataBaseV1 {
    AcceptedMetadataSourceV1 source;
    // Goes, with the candidate's lock text, into recomputing the conf integrity text, so its exact
    // bytes matter.
    std::string manifest_exact_yaml;
    std::string manifest_sha256;
    std::string lock_exact_yaml;
    std::string lock_sha256;

    [[nodiscard]] yaml::Value serialize() const;
    [[nodiscard]] static yaml::ReadResult<AcceptedMetadataBaseV1> deserialize(const yaml::Value& value);
    friend bool operator==(const AcceptedMetadataBaseV1&, const AcceptedMetadataBaseV1&) = default;
};

struct AcceptedWorkspaceV1 {
    // Kept apart from metadata_base.lock_sha256, since the metadata base may come from the
    // selected root's result instead of the operation baseline.
    std::string operation_baseline_lock_sha256;
    AcceptedMetadataBaseV1 metadata_base;
    AcceptedLockV1 lock;
    // Holds members only as far as lookups go: accepted_result resolves the root target through
    // metadata_base.source before it consults this map.
    MemberAudit member_audit;
    RootPublicationInputV1 root;

    [[nodiscard]] yaml::Value serialize() const;
    [[nodiscard]] static yaml::ReadResult<AcceptedWorkspaceV1> deserialize(const yaml::Value& value);
    friend bool operator==(const AcceptedWorkspaceV1&, const AcceptedWorkspaceV1&) = default;
};

}  // namespace qvt::merge_record::v1
