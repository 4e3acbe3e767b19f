#include "merge/lifecycle/start_entry.hpp"

#include <optional>

#include "merge/lifecycle/lifecycle_events.hpp"
#include "merge/lifecycle/start_check.hpp"
#include "merge/store/record_store.hpp"

namespace qvt::merge::lifecycle::start {

void warn_once(operation::EventEmitter& emitter, const checked::CrashRecoveryDecision& decision) {
    if (!decision.is_supported()) {
        emit_crash_recovery_warning(&emitter, decision.crash_recovery_warning());
    }
}

model::Result<DurableStart> create_durable_v1(const store::LeaseServices& services, const std::filesystem::path& root,
                                              merge_record::v1::MergeOperationRecordV1 record, bool filesystem_strict,
                                              operation::EventEmitter& emitter) {
    checked::CrashRecoveryDecision decision = QVT_TRY(checked::crash_recovery_decision_in(services, root));
    const store::CheckedV1Store records(services.file_system, decision);
    std::optional<store::V1MutationLease> lease;
    if (decision.is_supported()) {
        lease = QVT_TRY(store::V1MutationLease::acquire_for_merge_start_in(services, root, record.workspace_id));
    } else if (filesystem_strict) {
        return std::unexpected(decision.crash_recovery_strict_refusal());
    } else {
        warn_once(emitter, decision);
        lease = QVT_TRY(store::V1MutationLease::acquire_for_merge_start_uncatalogued_in(services, root));
    }
    // Planning ran under the front door's lock, given up before this lease was taken: another
    // start, or any change to what was planned, may have come in between.
    QVT_TRY(verify_start_still_holds(*services.file_system, *services.repository, root, record));
    merge_record::v1::MergeOperationRecordV1 created = QVT_TRY(records.create_open(*lease, root, record)).record;
    return DurableStart{std::move(created), std::move(decision)};
}

}  // namespace qvt::merge::lifecycle::start
