/*
 * Runs the abort request, then the archive request over the same store, runtime and events.
 */
#include "merge/lifecycle/abort_entry.hpp"

#include "merge/lifecycle/reverse_runtime.hpp"

namespace qvt::merge::lifecycle::abort_entry {

model::Result<V1RunResult> handle_abort_v1(const store::LeaseServices& services, const std::filesystem::path& root,
                                           std::string_view merge_id, operation::EventEmitter* emitter) {
    const store::CheckedV1Store records(services.file_system);
    ReverseRuntime runtime(rollback::RollbackServices{services.repository.get(), services.file_system.get()});
    LifecycleEvents events(emitter);
    V1RunResult ran = QVT_TRY(run_loop::run(services, records, root, merge_id, authority::V1LifecycleRequest::Abort,
                                            nullptr, runtime, events, emitter));
    // Archiving is requested only when the first run ended with disposition 2 and an Aborted
    // record. Any other result goes back to the caller unchanged, so a returned value alone
    // doesn't mean the merge was aborted.
    if (ran.disposition.kind != 2 || ran.record.record.state != merge_record::v1::OperationState::Aborted) {
        return ran;
    }
    return run_loop::run(services, records, root, merge_id, authority::V1LifecycleRequest::Archive, nullptr, runtime,
                         events, emitter);
}

}  // namespace qvt::merge::lifecycle::abort_entry
