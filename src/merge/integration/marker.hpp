#pragma once

// The merge section of the commit marker a finished merge publishes: which merge produced the
// published state, and per selected target its branch and the commits before, from the source
// and after. It is derived from the record's frozen acceptance evidence and refused whenever that
// evidence and the durable participant rows disagree in any way. Pure: nothing is read from disk
// or Git.

#include <string>
#include <vector>

#include "merge_record/v1/record.hpp"
#include "model/error.hpp"
#include "records/marker.hpp"

namespace qvt::merge::integration {

// One selected target as its acceptance evidence states it, once that evidence agrees with the
// target's participant row.
struct VerifiedMergeParticipant {
    std::string target;
    std::string branch;
    std::string resulting_commit;
    friend bool operator==(const VerifiedMergeParticipant&, const VerifiedMergeParticipant&) = default;
};

// The validated merge section of `record`, built from its acceptance evidence. Refusals name the
// participant (id and recorded path) wherever one participant's evidence is at fault.
[[nodiscard]] model::Result<records::MarkerMergeArtifact> marker_merge_from_v1_acceptance(
    const merge_record::v1::MergeOperationRecordV1& record);

// The second half of the above: the section from the record's identifiers and rows and the
// participants already verified against the acceptance evidence.
[[nodiscard]] model::Result<records::MarkerMergeArtifact> marker_merge_from_view(
    const merge_record::v1::MergeOperationRecordV1& record, const std::vector<VerifiedMergeParticipant>& verified);

// Whether the merge moved the commit of `target` (a selected member or "@root"), by its
// acceptance evidence.
[[nodiscard]] model::Result<bool> selected_v1_result_changed(const merge_record::v1::MergeOperationRecordV1& record,
                                                             const std::string& target);

}  // namespace qvt::merge::integration
