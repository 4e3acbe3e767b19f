#pragma once

// The lifecycle's side of a merge start: the crash-recovery decision, the start lease, the proof
// that the workspace is still the planned one, the checked creation of the open record, and the
// answer. The forward run that drives the record on is not part of this build yet: a started
// merge answers with its open record, every participant planned.

#include <filesystem>

#include "checked/crash_recovery.hpp"
#include "merge/store/lease.hpp"
#include "merge_record/v1/record.hpp"
#include "model/error.hpp"
#include "operation/context.hpp"
#include "operation/events.hpp"
#include "protocol/messages_merge_response.hpp"

namespace qvt::merge::lifecycle::start {

// Without crash recovery on the volume: `filesystem_strict` refuses with nothing written, else
// one warning event precedes the creation.
[[nodiscard]] model::Result<protocol::MergeResponse> handle_start_durable_v1(
    const store::LeaseServices& services, const std::filesystem::path& root,
    merge_record::v1::MergeOperationRecordV1 record, bool filesystem_strict,
    const operation::OperationContext& context, operation::EventEmitter& emitter);

// The decision's warning as one event of level warning, when the volume lacks crash recovery.
void warn_once(operation::EventEmitter& emitter, const checked::CrashRecoveryDecision& decision);

}  // namespace qvt::merge::lifecycle::start
