#pragma once

// What a recorded publication candidate must satisfy against its record and accepted
// workspace, and which publication prefix the record's progress allows or an observed root
// shows. Pure: the observation of the root's files is the caller's.

#include <optional>
#include <string>
#include <string_view>

#include "merge_record/status_view.hpp"
#include "merge_record/v1/record.hpp"
#include "model/error.hpp"
#include "records/marker.hpp"

namespace qvt::merge_record::v1 {

// Lowercase hexadecimal SHA-256 of the text's bytes; none only when no digest can be computed,
// which every comparison then treats as a mismatch.
[[nodiscard]] std::optional<std::string> digest(std::string_view text);
// The text's digest is `expected`, byte for byte.
[[nodiscard]] bool digest_matches(std::string_view text, std::string_view expected);

// CandidateIntegrityMismatch "merge record '{}' candidate integrity check failed: candidate
// bytes or digest do not match accepted workspace".
[[nodiscard]] model::ModelError candidate_integrity_error(const MergeOperationRecordV1& record);

// The commit the accepted workspace records as the target's result: the selected-root source's
// commit for "@root", the selected acceptance's integration result for a member.
[[nodiscard]] model::Result<std::string> accepted_result(const MergeOperationRecordV1& record,
                                                         std::string_view target);

// The marker's merge section records exactly this merge.
[[nodiscard]] bool marker_merge_is_exact(const MergeOperationRecordV1& record, const records::MarkerArtifact& marker);

// The recorded candidate against the record and its accepted workspace.
[[nodiscard]] model::Result<void> validate_candidate_semantics_for_v1(const MergeOperationRecordV1& record);

// Digests of the root's lock, the candidate's marker and the root's boundary file; none where
// the file does not exist.
struct CandidatePublicationObservation {
    std::optional<std::string> observed_lock_sha256;
    std::optional<std::string> observed_marker_sha256;
    std::optional<std::string> observed_boundary_sha256;
};

inline constexpr std::string_view publication_progress_missing = "publication progress is missing";
inline constexpr std::string_view publication_candidate_missing = "publication candidate is missing";

// Whether the progress allows the root to show `prefix`; MergeRecordUnreadable without progress,
// or without a candidate where the answer needs one.
[[nodiscard]] model::Result<bool> publication_prefix_allowed_view(const MergeStatusRecordView& view,
                                                                  PublicationPrefixV1 prefix);
// Which prefix of the candidate's publication the observed root shows; none when it shows none.
[[nodiscard]] model::Result<std::optional<PublicationPrefixV1>> classify_candidate_publication_view(
    const MergeStatusRecordView& view, const CandidatePublicationObservation& observation);
[[nodiscard]] model::Result<std::optional<PublicationPrefixV1>> classify_candidate_publication_for_v1(
    const MergeOperationRecordV1& record, const CandidatePublicationObservation& observation);

}  // namespace qvt::merge_record::v1
