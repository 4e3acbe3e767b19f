#pragma once

// The durable half of a merge start: the crash-recovery decision, the start lease, the proof
// that the workspace is still the planned one, and the checked creation of the open record. The
// lease is given up before this returns; the lifecycle entry then reports the record and drives
// it on.

#include <filesystem>

#include "checked/crash_recovery.hpp"
#include "merge/store/lease.hpp"
#include "merge_record/v1/record.hpp"
#include "model/error.hpp"
#include "operation/events.hpp"

namespace qvt::merge::lifecycle::start {

struct DurableStart {
    merge_record::v1::MergeOperationRecordV1 created;  // as written
    checked::CrashRecoveryDecision decision;
};

// Without crash recovery on the volume: `filesystem_strict` refuses with nothing written, else
// one warning event precedes the creation.
[[nodiscard]] model::Result<DurableStart> create_durable_v1(const store::LeaseServices& services,
                                                            const std::filesystem::path& root,
                                                            merge_record::v1::MergeOperationRecordV1 record,
                                                            bool filesystem_strict, operation::EventEmitter& emitter);

// The decision's warning as one event of level warning, when the volume lacks crash recovery.
void warn_once(operation::EventEmitter& emitter, const checked::CrashRecoveryDecision& decision);

}  // namespace qvt::merge::lifecycle::start
