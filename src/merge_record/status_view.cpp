/*
 * Points a view at the fields of one v1 record and checks its root row without copying the record.
 * `of` sets the pointers that `selected_root_participant` dereferences, so a default-constructed
 * view must not be asked for the root. A row it returns is a reference into the record's own
 * participant map.
 */
#include "merge_record/status_view.hpp"

#include <algorithm>

#include "merge_record/v1/detail/targets.hpp"

namespace qvt::merge_record {

MergeStatusRecordView MergeStatusRecordView::of(const v1::MergeOperationRecordV1& record) {
    MergeStatusRecordView view;
    view.workspace_id = record.workspace_id;
    view.merge_id = record.merge_id;
    view.operation_id = record.operation_id;
    view.source_ref = record.source_ref;
    view.baseline = &record.baseline;
    view.selected_targets = &record.selected_targets;
    view.participants = &record.participants;
    view.operation_drift = &record.operation_drift;
    // Points at the value inside the optional, so it is valid only as long as the record keeps
    // that value.
    view.publication = record.publication ? &*record.publication : nullptr;
    view.state = record.state;
    view.record = &record;
    return view;
}

model::Result<std::optional<std::reference_wrapper<const v1::MergeParticipantRecord>>>
MergeStatusRecordView::selected_root_participant() const {
    using Row = std::optional<std::reference_wrapper<const v1::MergeParticipantRecord>>;
    const auto found = participants->find(std::string(v1::detail::root_target));
    const bool selected = std::ranges::find(*selected_targets, v1::detail::root_target) != selected_targets->end();
    // Selection and row must go together: a selected root without a row, or a row without the
    // selection, falls through to the error below.
    if (!selected && found == participants->end()) {
        return Row{};
    }
    if (selected && found != participants->end()) {
        const v1::MergeParticipantRecord& row = found->second;
        using PS = v1::ParticipantState;
        const bool successful = row.state == PS::UpToDate || row.state == PS::FastForwarded ||
                                row.state == PS::Merged || row.state == PS::Continued;
        if (row.target_kind == v1::MergeTargetKind::Root && row.path == "." && successful) {
            return Row{std::cref(row)};
        }
    }
    return model::fail(model::ErrorCode::MergeRecordUnreadable,
                       "selected root participant identity or successful state is inconsistent");
}

}  // namespace qvt::merge_record
