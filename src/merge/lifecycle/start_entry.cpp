#include "merge/lifecycle/start_entry.hpp"

#include "merge/lifecycle/lifecycle_events.hpp"
#include "merge/lifecycle/start_check.hpp"
#include "merge/store/record_store.hpp"
#include "merge_record/store/paths.hpp"

namespace qvt::merge::lifecycle::start {

void warn_once(operation::EventEmitter& emitter, const checked::CrashRecoveryDecision& decision) {
    if (!decision.is_supported()) {
        emit_crash_recovery_warning(&emitter, decision.crash_recovery_warning());
    }
}

namespace {

model::Result<merge_record::v1::MergeOperationRecordV1> create_open_record(
    const store::V1MutationLease& lease, const store::CheckedV1Store& records, const std::filesystem::path& root,
    const merge_record::v1::MergeOperationRecordV1& record, const checked::CrashRecoveryDecision& decision) {
    if (decision.is_supported()) {
        QVT_TRY(lease.prepare_merge_start_parents(record.workspace_id));
    } else {
        QVT_TRY(lease.prepare_merge_start_parents_uncatalogued());
    }
    return QVT_TRY(records.create_open(lease, root, record)).record;
}

// A start that failed before its record lay on disk left no merge to recover: a full disk or a
// refused directory is answered as what it is, not as a merge needing recovery.
model::ModelError unless_open(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                              std::string_view merge_id, model::ModelError error) {
    if (error.code() != model::ErrorCode::MergeRecoveryRequired) {
        return error;
    }
    auto present = merge_record::store::path_exists(fs, merge_record::store::open_path(root, merge_id));
    if (!present || *present) {
        return error;
    }
    return model::ModelError(model::ErrorCode::IoError,
                             "merge start wrote no record, so no merge is open: " + error.message());
}

}  // namespace

model::Result<DurableStart> create_durable_v1(const store::LeaseServices& services, const std::filesystem::path& root,
                                              merge_record::v1::MergeOperationRecordV1 record, bool filesystem_strict,
                                              operation::EventEmitter& emitter) {
    checked::CrashRecoveryDecision decision = QVT_TRY(checked::crash_recovery_decision_in(services, root));
    const store::CheckedV1Store records(services.file_system, decision);
    if (!decision.is_supported()) {
        if (filesystem_strict) {
            return std::unexpected(decision.crash_recovery_strict_refusal());
        }
        warn_once(emitter, decision);
    }
    const store::V1MutationLease lease = QVT_TRY(store::V1MutationLease::acquire_in(services, root));
    // Planning ran under the front door's lock, given up before this lease was taken: another
    // start, or any change to what was planned, may have come in between. That is checked before
    // the start makes its directories, so a start refused here leaves none behind.
    QVT_TRY(verify_start_still_holds(*services.file_system, *services.repository, root, record));
    auto created = create_open_record(lease, records, root, record, decision);
    if (!created) {
        return std::unexpected(unless_open(*services.file_system, root, record.merge_id, std::move(created).error()));
    }
    return DurableStart{std::move(*created), std::move(decision)};
}

}  // namespace qvt::merge::lifecycle::start
