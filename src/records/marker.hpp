/*
 * Declares the in-memory form of a commit marker: the root's state, the chosen and the committed
 * targets, the resolved member rows and, for a merge, its own section. The structs are plain
 * values compared field by field. Text goes in through `from_yaml` and out through `to_yaml`,
 * while `validate` reports a broken rule as an error and changes nothing, being const.
 */
#pragma once

// Commit markers in `qvt.conf/markers`, with the merge section of a merge publication.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/lock.hpp"
#include "records/snapshot.hpp"
#include "model/error.hpp"

namespace qvt::records {

inline constexpr std::string_view marker_schema_v0 = "qvt.marker/v0";

enum class MarkerMergeTargetKind : std::uint8_t { Member = 0, Root = 1 };

struct MarkerRootArtifact {
    std::string path;
    // No value and an empty string are different states here and compare unequal.
    std::optional<std::string> before_commit;
    std::optional<std::string> branch;
    friend bool operator==(const MarkerRootArtifact&, const MarkerRootArtifact&) = default;
};

struct MarkerMergeParticipantArtifact {
    MarkerMergeTargetKind target_kind = MarkerMergeTargetKind::Member;
    std::string target_branch;
    std::string before_commit;
    std::string source_commit;
    std::string resulting_commit;
    friend bool operator==(const MarkerMergeParticipantArtifact&, const MarkerMergeParticipantArtifact&) = default;
};

struct MarkerMergeArtifact {
    std::string merge_id;
    std::string operation_id;
    std::string source_ref;
    std::vector<std::string> selected_targets;
    // Keyed and held in byte order, so the order of insertion is lost; in `selected_targets` order
    // and repeats are kept and count in the comparison.
    std::map<std::string, MarkerMergeParticipantArtifact> participants;
    std::optional<std::string> root_merge_commit;

    [[nodiscard]] model::Result<void> validate() const;

    friend bool operator==(const MarkerMergeArtifact&, const MarkerMergeArtifact&) = default;
};

struct MarkerArtifact {
    std::string schema;
    std::string qvt_commit_id;
    std::string workspace_id;
    std::optional<std::string> origin_url_hash;
    std::string created_at;
    CreatedByArtifact created_by;
    MarkerRootArtifact root;
    std::vector<std::string> selected_targets;
    std::vector<std::string> committed_targets;
    // The same row type as in the lock, so rows can be copied or compared between the two without
    // conversion.
    ResolvedMembers members;
    std::optional<MarkerMergeArtifact> merge;

    [[nodiscard]] model::Result<void> validate() const;
    // `encoding::parse_yaml` fills this type without validating it, so a record obtained that way
    // still needs a call to `validate`.
    [[nodiscard]] static model::Result<MarkerArtifact> from_yaml(std::string_view text);
    [[nodiscard]] model::Result<std::string> to_yaml() const;

    friend bool operator==(const MarkerArtifact&, const MarkerArtifact&) = default;
};

}  // namespace qvt::records
