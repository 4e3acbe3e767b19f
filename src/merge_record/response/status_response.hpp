#pragma once

// The whole `MergeResponse` of a merge status or gc that does not come from a running merge: no
// merge at all (idle), an archived record seen through its projection, an archived record with
// its rows; and the status of an open v1 record. None of these builders touches the disk.

#include <string_view>

#include "merge_record/archive/decode.hpp"
#include "merge_record/archive/projection.hpp"
#include "merge_record/v1/record.hpp"
#include "model/error.hpp"
#include "operation/context.hpp"
#include "protocol/messages_merge_response.hpp"
#include "protocol/request_meta.hpp"

namespace qvt::merge_record::response {

// The request metadata a merge response is made from: the context's request id, schema version
// and attribution, nothing else.
[[nodiscard]] protocol::RequestMeta context_meta(const operation::OperationContext& context);

// State Idle, not open, zero counts, empty rows, aggregate Noop.
[[nodiscard]] model::Result<protocol::MergeResponse> idle_status_response(const operation::OperationContext& context);

// State Completed (aggregate Ok) or Aborted (Noop) after the outcome, the record projection,
// and no rows.
[[nodiscard]] model::Result<protocol::MergeResponse> archived_status_response(
    std::string_view merge_id, const archive::ArchivedMergeProjection& projection,
    const operation::OperationContext& context);

// `archived_status_response` with the record's rows, preservation rows, counts, step and drift.
[[nodiscard]] model::Result<protocol::MergeResponse> archived_terminal_response(
    std::string_view merge_id, const archive::ValidatedArchivedRecord& record,
    const operation::OperationContext& context);

// The status of an open record: its rows, open, its state, its projection, the aggregate status
// its state implies.
[[nodiscard]] model::Result<protocol::MergeResponse> to_v1_response(const v1::MergeOperationRecordV1& record,
                                                                    const operation::OperationContext& context);

}  // namespace qvt::merge_record::response
