/*
 * Turns an idle workspace, an archived projection, an archived record with its rows, or an open v1
 * record into a merge response, from data its callers pass in. Each path builds the envelope from
 * the operation context and returns early if that or a step before it fails, so no half-filled
 * response gets out. `archived_terminal_response` starts from what `archived_status_response`
 * fills and adds the rows, while `to_v1_response` has `record_rows` derive them from the open
 * record.
 */
#include "merge_record/response/status_response.hpp"

#include "merge_record/response/record_projection.hpp"
#include "merge_record/response/rows.hpp"

namespace qvt::merge_record::response {
namespace {

namespace p = protocol;

model::Result<p::ResponseEnvelope> envelope(const operation::OperationContext& context, p::AggregateStatus status) {
    return operation::response_envelope_for(context.operation_id, context_meta(context), status, {});
}

}  // namespace

p::RequestMeta context_meta(const operation::OperationContext& context) {
    p::RequestMeta meta;
    meta.request_id = context.request_id;
    meta.schema_version = context.schema_version;
    meta.attribution = context.wire_attribution();
    return meta;
}

model::Result<p::MergeResponse> idle_status_response(const operation::OperationContext& context) {
    p::MergeResponse out;
    out.envelope = QVT_TRY(envelope(context, p::AggregateStatus::Noop));
    out.state = p::MergeOperationState::Idle;
    out.open = false;
    return out;
}

model::Result<p::MergeResponse> archived_status_response(std::string_view merge_id,
                                                         const archive::ArchivedMergeProjection& projection,
                                                         const operation::OperationContext& context) {
    // One flag picks both the state and the aggregate status, so the two agree. An outcome other
    // than Completed is answered as Aborted with Noop; a new outcome value would take that path
    // too.
    const bool completed = projection.outcome == archive::ArchivedOutcome::Completed;
    p::MergeResponse out;
    out.envelope = QVT_TRY(envelope(context, completed ? p::AggregateStatus::Ok : p::AggregateStatus::Noop));
    out.merge_id = std::string(merge_id);
    out.state = completed ? p::MergeOperationState::Completed : p::MergeOperationState::Aborted;
    out.open = false;
    out.projection = record_projection::project_archived(projection);
    return out;
}

model::Result<p::MergeResponse> archived_terminal_response(std::string_view merge_id,
                                                           const archive::ValidatedArchivedRecord& record,
                                                           const operation::OperationContext& context) {
    p::MergeResponse out = QVT_TRY(archived_status_response(merge_id, record.projection, context));
    out.participants = record.rows.summaries;
    out.preservations = record.rows.preservations;
    out.counts = record.rows.counts;
    out.publication_step = record.rows.publication_step;
    out.operation_drift = record.drifts;
    return out;
}

model::Result<p::MergeResponse> to_v1_response(const v1::MergeOperationRecordV1& record,
                                               const operation::OperationContext& context) {
    // Rows come before the envelope: a selected target without a row fails the whole call, and no
    // partial status is returned.
    MergeRecordRows rows =
        QVT_TRY(record_rows(record.selected_targets, record.participants, record.publication, record.source_ref));
    const p::MergeOperationState state = record_projection::to_protocol(record.state);
    p::MergeResponse out;
    // The aggregate comes from the already translated protocol state, the same value stored in
    // `state` below.
    out.envelope = QVT_TRY(envelope(context, p::merge_aggregate_status(state)));
    out.merge_id = record.merge_id;
    out.state = state;
    out.open = true;
    out.counts = rows.counts;
    // Moved, because `rows` is a local of this call; the archived path above copies from a const
    // record instead.
    out.participants = std::move(rows.summaries);
    for (const v1::OperationDrift& drift : record.operation_drift) {
        out.operation_drift.push_back(record_projection::to_protocol(drift));
    }
    out.preservations = std::move(rows.preservations);
    out.publication_step = rows.publication_step;
    out.projection = record_projection::project_open_v1(record);
    return out;
}

}  // namespace qvt::merge_record::response
