/*
 * Builds the response rows of a merge record by walking the selected targets in order and looking
 * each one up in the participant map. Each target adds a summary, a count for its state and its
 * preservation evidence; the root's evidence and the publication step follow at the end.
 */
#include "merge_record/response/rows.hpp"

#include "merge_record/response/record_projection.hpp"

namespace qvt::merge_record::response {
namespace {

protocol::MergePreservation preservation_row(const std::string& target_id, const std::string& path,
                                             const v1::PreservationEvidence& row) {
    return {target_id, path, row.backup_ref, row.backup_commit, row.stash_id, row.stash_object_id};
}

}  // namespace

model::Result<MergeRecordRows> record_rows(const std::vector<std::string>& selected_targets,
                                           const v1::ParticipantMap& participants,
                                           const std::optional<v1::PublicationProgress>& publication,
                                           std::string_view source_ref) {
    MergeRecordRows out;
    std::vector<protocol::MergePreservation> preservations;
    for (const std::string& target : selected_targets) {
        const auto found = participants.find(target);
        // One missing row fails the whole call, so no partial result gets out. Participants that
        // were not selected are not reported.
        if (found == participants.end()) {
            return model::fail(model::ErrorCode::MergeRecordUnreadable,
                               "merge record is missing participant '" + target + "'");
        }
        const v1::MergeParticipantRecord& participant = found->second;
        out.counts.add(record_projection::to_protocol(participant.state));
        for (const v1::PreservationEvidence& row : participant.preservation) {
            preservations.push_back(preservation_row(target, participant.path, row));
        }
        out.summaries.push_back(record_projection::to_protocol(participant, target, source_ref));
    }
    if (publication) {
        // The root's evidence is kept with the publication, so a fixed id and path stand in for a
        // participant's.
        for (const v1::PreservationEvidence& row : publication->root_preservation) {
            preservations.push_back(preservation_row("@root", ".", row));
        }
        out.publication_step = record_projection::to_protocol(publication->step);
    }
    // Taken from the list, so a target named twice counts twice, matching its two summaries.
    out.counts.total = static_cast<std::int64_t>(selected_targets.size());
    // Left unset when there is no evidence, instead of sending an empty list.
    if (!preservations.empty()) {
        out.preservations = std::move(preservations);
    }
    return out;
}

}  // namespace qvt::merge_record::response
