#pragma once

// The `publication` section: how far publishing the merged workspace state on the root has
// come, and the exact bytes it publishes.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "merge_record/v1/enums.hpp"
#include "merge_record/v1/preservation.hpp"

namespace qvt::merge_record::v1 {

struct ConfIntegrityPublication {
    // The marker file's bytes before publication, written as a sequence of integers 0 to 255;
    // none (written as null) when the root had no such file.
    std::optional<std::vector<std::uint8_t>> baseline;
    std::string yaml;
    yaml::ExtraKeys extra;

    [[nodiscard]] yaml::Value serialize() const;
    [[nodiscard]] static yaml::ReadResult<ConfIntegrityPublication> deserialize(const yaml::Value& value);
    friend bool operator==(const ConfIntegrityPublication&, const ConfIntegrityPublication&) = default;
};

struct PublicationCandidate {
    std::string marker_id;
    std::string root_branch;
    std::string actor_id;
    std::optional<ConfIntegrityPublication> conf_integrity;  // left out when absent
    std::string baseline_lock_yaml;
    std::string lock_yaml;
    std::string marker_yaml;
    std::string baseline_boundary_text;
    std::string boundary_text;
    std::string baseline_boundary_sha256;
    std::string marker_sha256;
    std::string boundary_sha256;
    yaml::ExtraKeys extra;

    [[nodiscard]] yaml::Value serialize() const;
    [[nodiscard]] static yaml::ReadResult<PublicationCandidate> deserialize(const yaml::Value& value);
    friend bool operator==(const PublicationCandidate&, const PublicationCandidate&) = default;
};

struct PublicationCandidateHash {
    std::string path;
    std::string sha256;

    [[nodiscard]] yaml::Value serialize() const;
    [[nodiscard]] static yaml::ReadResult<PublicationCandidateHash> deserialize(const yaml::Value& value);
    friend bool operator==(const PublicationCandidateHash&, const PublicationCandidateHash&) = default;
};

// Unknown keys are skipped, not kept: carrying them across a rewrite is the record store's
// business.
struct PublicationProgress {
    PublicationStep step = PublicationStep::NotStarted;
    std::optional<std::string> candidate_lock_sha256;
    std::optional<std::string> candidate_marker_path;
    std::optional<std::string> root_merge_commit;
    std::optional<std::string> composition_commit;
    std::optional<std::string> composition_tree;
    std::vector<PublicationCandidateHash> candidate_hashes;
    std::optional<PublicationCandidate> candidate;
    bool evidence_rolled_back = false;  // written only when true
    std::vector<PreservationEvidence> root_preservation;
    std::optional<std::string> preservation_prefix;

    [[nodiscard]] yaml::Value serialize() const;
    [[nodiscard]] static yaml::ReadResult<PublicationProgress> deserialize(const yaml::Value& value);
    friend bool operator==(const PublicationProgress&, const PublicationProgress&) = default;
};

}  // namespace qvt::merge_record::v1
