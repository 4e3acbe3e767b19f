#pragma once

// The small checks a legacy archive is held to, and the two of them the v1 archive shares: the
// digest of exact bytes, identifier and branch syntax, the merge trailer of commit messages,
// preservation rows, the agreement of a commit marker with the record, and the root's resulting
// state. Each answers yes or no (the root, also "nothing to project"): which rule failed is never
// reported, since the archive reader turns every refusal into one contradictory-archive error.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "merge_record/archive/projection.hpp"
#include "merge_record/v0/record.hpp"
#include "merge_record/v1/preservation.hpp"
#include "merge_record/v1/publication.hpp"
#include "records/lock.hpp"
#include "records/manifest.hpp"
#include "records/marker.hpp"

namespace qvt::merge_record::v0 {

inline constexpr std::string_view root_target = "@root";

// The part of a record (either version) that a commit marker is compared with.
struct MergeRecordView {
    const std::string& created_at;
    const std::string& merge_id;
    const std::string& operation_id;
    const std::string& source_ref;
    const std::vector<std::string>& selected_targets;
    const v1::ParticipantMap& participants;
    const v1::MergeBaseline& baseline;
};

[[nodiscard]] MergeRecordView view_of(const MergeOperationRecordV0& record);

// The baseline documents a legacy record embeds, each absent when it holds no text for it.
struct BaselineEvidence {
    std::optional<records::ManifestArtifact> manifest;
    std::optional<records::LockArtifact> lock;
};

// What a publication candidate gave the projection.
struct CandidateEvidence {
    records::LockArtifact accepted_lock;
    records::LockArtifact baseline_lock;
    bool has_candidate_lock_sha256 = false;
    bool composition_recorded = false;
    bool complete = false;
};

// SHA-256 of exactly these bytes as 64 lowercase hex digits; none only when it cannot be computed.
[[nodiscard]] std::optional<std::string> digest(std::string_view bytes);
// `digest(text)` is exactly `expected`.
[[nodiscard]] bool recorded_digest_matches(std::string_view text, std::string_view expected);
// 40 or 64 characters of 0-9 and a-f.
[[nodiscard]] bool is_commit_id(std::string_view value);
// 64 characters of 0-9 and a-f.
[[nodiscard]] bool is_digest(std::string_view value);

// "@root", or "mem_" followed by at least one ASCII letter, digit, ".", "_" or "-".
[[nodiscard]] bool target_id(std::string_view target);
[[nodiscard]] bool short_branch(std::string_view branch);
// The body, two line feeds, "QVT-Merge-ID: {merge}", a line feed, "QVT-Operation-ID: {op}"; the
// body not blank, free of NUL and CR, not ending in a line feed.
[[nodiscard]] bool commit_message(const MergeOperationRecordV0& record, std::string_view message);
[[nodiscard]] bool preservation_rows(const std::vector<v1::PreservationEvidence>& rows);
[[nodiscard]] bool conflict_rows(const std::vector<v1::ConflictFileEvidence>& rows);
// Each path strictly greater, byte for byte, than the one before.
[[nodiscard]] bool candidate_hash_order(const std::vector<v1::PublicationCandidateHash>& hashes);
[[nodiscard]] bool preservation_prefix(const std::optional<std::string>& prefix);

// A participant that changed its target must show another commit in the marker; one that did not,
// the same.
[[nodiscard]] bool marker_result_matches_state(const v1::MergeParticipantRecord& participant,
                                               std::string_view marker_result);

// `compare_root_merge_commit` false leaves out the agreement of the publication's root merge
// commit with the marker's: a v1 archive records it only with its evidence commit, so one aborted
// before that commit has none to compare.
[[nodiscard]] bool validate_marker_merge_view(const MergeRecordView& view, const v1::PublicationProgress& publication,
                                              const records::MarkerArtifact& marker,
                                              const records::LockArtifact& lock,
                                              bool compare_root_merge_commit = true);
[[nodiscard]] bool validate_marker_merge(const MergeOperationRecordV0& record,
                                         const v1::PublicationProgress& publication,
                                         const records::MarkerArtifact& marker, const records::LockArtifact& lock);

// The root's resulting state: rejected, nothing to project, or its projection.
struct RootVerdict {
    bool rejected = false;
    std::optional<archive::AcceptedRootProjection> root;
};

[[nodiscard]] RootVerdict project_root(const MergeOperationRecordV0& record,
                                       const std::optional<std::string>& expected_branch);

}  // namespace qvt::merge_record::v0
