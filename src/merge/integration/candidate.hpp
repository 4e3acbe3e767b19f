#pragma once

// The publication candidate: the frozen description of everything publishing a finished merge
// writes at the root (the complete lock, a new commit marker carrying the merge section, the
// conf-integrity marker, and the managed block of the root's exclude file), and the questions
// later steps ask of a frozen candidate: its files, the branch and commit it publishes on, and
// the composition commit's message. Pure: the caller observes the root and hands the facts in.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "git/merge/merge_types.hpp"
#include "git/types.hpp"
#include "merge_record/v1/publication.hpp"
#include "merge_record/v1/record.hpp"
#include "model/error.hpp"
#include "records/lock.hpp"
#include "records/manifest.hpp"

namespace qvt::merge::integration {

inline constexpr std::string_view lock_file_path = "qvt.conf/qvt.lock.yml";
inline constexpr std::string_view markers_directory = "qvt.conf/markers";

// What the caller observed and chose for one candidate.
struct CandidateInputs {
    std::string marker_id;  // a fresh UUID version 7
    std::string actor_id;   // the operation's actor, or "unknown"
    // The root's conf-integrity marker before publication, as the baseline capture froze it.
    std::optional<std::vector<std::uint8_t>> baseline_conf_integrity;
    git::GitHeadState root_head;
    std::string baseline_boundary_text;
    std::string boundary_text;
};

struct CandidatePayload {
    merge_record::v1::PublicationCandidate candidate;
    std::string marker_path;  // "qvt.conf/markers/{marker_id}.yaml"
    std::string lock_sha256;
    friend bool operator==(const CandidatePayload&, const CandidatePayload&) = default;
};

struct PublicationBase {
    std::string branch;
    std::optional<std::string> base_commit;  // none for an unborn root
    friend bool operator==(const PublicationBase&, const PublicationBase&) = default;
};

// CandidateIntegrityMismatch "merge '{merge}' candidate rejected: {detail}".
[[nodiscard]] model::ModelError candidate_error(std::string_view merge_id, std::string_view detail);

// The candidate of a record that is preparing it (finalizing, step `preparing_candidate`, none
// frozen yet).
[[nodiscard]] model::Result<CandidatePayload> build_v1_candidate(const merge_record::v1::MergeOperationRecordV1& record,
                                                                 const CandidateInputs& inputs);

// The accepted manifest and complete lock, read and checked against the record's workspace.
[[nodiscard]] model::Result<std::pair<records::ManifestArtifact, records::LockArtifact>> candidate_artifacts(
    const merge_record::v1::MergeOperationRecordV1& record);

[[nodiscard]] model::Result<PublicationBase> publication_base(const merge_record::v1::MergeOperationRecordV1& record);

// The lock, the commit marker and, when the candidate carries one, the conf-integrity marker,
// with the exact bytes the composition commit records.
[[nodiscard]] model::Result<std::vector<git::GitCandidateFile>> candidate_files(
    const merge_record::v1::MergeOperationRecordV1& record);

// The same list for a candidate and its marker path already looked up.
[[nodiscard]] std::vector<git::GitCandidateFile> candidate_files_of(const merge_record::v1::PublicationCandidate& candidate,
                                                                    std::string_view marker_path);

// "qvt merge: {source}\n\nQVT-Merge-ID: {merge}\nQVT-Operation-ID: {operation}", no final line feed.
[[nodiscard]] std::string composition_message(const merge_record::v1::MergeOperationRecordV1& record);
[[nodiscard]] std::string composition_message(std::string_view source_ref, std::string_view merge_id,
                                              std::string_view operation_id);

}  // namespace qvt::merge::integration
