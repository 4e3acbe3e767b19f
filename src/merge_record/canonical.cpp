/*
 * Unpacks a validated v1 record into a canonical one: the general fields go to `common`, and the
 * rest, such as the accepted workspace and pending steps, go to a separately allocated
 * CanonicalV1State.
 */
#include "merge_record/canonical.hpp"

namespace qvt::merge_record {

CanonicalMergeRecord CanonicalMergeRecord::from(v1::ValidatedV1Record validated) {
    // Taking the record out consumes `validated`, and the lines below then move its fields one at
    // a time. A field with no line here is lost when `record` goes out of scope.
    v1::MergeOperationRecordV1 record = std::move(validated).into_record();
    CanonicalMergeRecord out;
    CanonicalMergeCommon& common = out.common;
    common.writer_version = std::move(record.writer_version);
    common.workspace_id = std::move(record.workspace_id);
    common.merge_id = std::move(record.merge_id);
    common.operation_id = std::move(record.operation_id);
    common.source_ref = std::move(record.source_ref);
    common.created_at = std::move(record.created_at);
    common.baseline = std::move(record.baseline);
    common.selected_targets = std::move(record.selected_targets);
    common.operation_drift = std::move(record.operation_drift);
    common.publication = std::move(record.publication);
    common.participants = std::move(record.participants);
    common.mode = record.mode;
    common.state = record.state;
    auto state = std::make_shared<CanonicalV1State>();
    state->accepted_workspace = std::move(record.accepted_workspace);
    state->pending_rollback = std::move(record.pending_rollback);
    state->pending_preservation = std::move(record.pending_preservation);
    state->preservation_publication_handoff = std::move(record.preservation_publication_handoff);
    state->recovery_context = std::move(record.recovery_context);
    // `state` is null after this move, so it has to be filled first.
    out.installed.v1 = std::move(state);
    return out;
}

}  // namespace qvt::merge_record
