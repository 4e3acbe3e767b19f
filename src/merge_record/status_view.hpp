#pragma once

// A borrowed, read-only view of one v1 merge record for status and publication checks. The
// record must outlive the view.

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "merge_record/v1/record.hpp"
#include "model/error.hpp"

namespace qvt::merge_record {

struct MergeStatusRecordView {
    std::string_view workspace_id;
    std::string_view merge_id;
    std::string_view operation_id;
    std::string_view source_ref;
    const v1::MergeBaseline* baseline = nullptr;
    const std::vector<std::string>* selected_targets = nullptr;
    const v1::ParticipantMap* participants = nullptr;
    const std::vector<v1::OperationDrift>* operation_drift = nullptr;
    const v1::PublicationProgress* publication = nullptr;  // none before acceptance
    v1::OperationState state = v1::OperationState::Executing;
    // The record viewed, for what only the whole record tells (the recovery's origin, the journal).
    const v1::MergeOperationRecordV1* record = nullptr;

    [[nodiscard]] static MergeStatusRecordView of(const v1::MergeOperationRecordV1& record);

    // The "@root" row when the root is selected and that row is a root row at "." in a
    // successful state; none when the root is neither selected nor has a row. Anything else is
    // MergeRecordUnreadable.
    [[nodiscard]] model::Result<std::optional<std::reference_wrapper<const v1::MergeParticipantRecord>>>
    selected_root_participant() const;
};

}  // namespace qvt::merge_record
