#pragma once

// The per-participant part of every merge response: one summary per selected target in selection
// order, the preservation rows of the participants and then of the publication root, the counts
// by participant state and the publication step. Participants that are not selected are neither
// counted nor shown.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "merge_record/v1/participant.hpp"
#include "merge_record/v1/publication.hpp"
#include "model/error.hpp"
#include "protocol/messages_merge_response.hpp"

namespace qvt::merge_record::response {

struct MergeRecordRows {
    std::vector<protocol::MergeRepoSummary> summaries;
    std::optional<std::vector<protocol::MergePreservation>> preservations;  // none when there is no row
    protocol::MergeParticipantCounts counts;
    std::optional<protocol::MergePublicationStep> publication_step;
    friend bool operator==(const MergeRecordRows&, const MergeRecordRows&) = default;
};

// MergeRecordUnreadable "merge record is missing participant '{}'" for a selected target
// without a row.
[[nodiscard]] model::Result<MergeRecordRows> record_rows(const std::vector<std::string>& selected_targets,
                                                         const v1::ParticipantMap& participants,
                                                         const std::optional<v1::PublicationProgress>& publication,
                                                         std::string_view source_ref);

}  // namespace qvt::merge_record::response
