#pragma once

// One run of an open v1 merge: load the record, ask the dispatcher, and, when there is work,
// take the mutation lease, load again under it and repeat until a step answers: the dispatcher
// chooses, the runtime observes the live state exactly, the resolver decides, and a transition is
// reduced and committed through the checked store or an authorised physical action is run by the
// runtime. The record on disk is the only state a run leaves behind.
//
//   auto ran = run_loop::run(services, store, root, merge_id, V1LifecycleRequest::Continue,
//                            &decision, runtime, events, &emitter);

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "checked/crash_recovery.hpp"
#include "merge/authority/dispatcher.hpp"
#include "merge/authority/observation.hpp"
#include "merge/lifecycle/execution.hpp"
#include "merge/lifecycle/lifecycle_events.hpp"
#include "merge/store/lease.hpp"
#include "merge/store/record_store.hpp"
#include "model/error.hpp"

namespace qvt::merge::lifecycle {

// How a run stopped, numbered as the dispatcher's answer it stopped on: a status asked for, the
// record waiting, the operation ended with its record still open, or the record archived.
enum class DispositionKind : std::uint8_t { Status = 0, Stopped = 1, Terminal = 2, Archived = 3 };

// One kind for each answer, under the answer's own number, so neither list can move alone.
[[nodiscard]] constexpr DispositionKind disposition_kind_of(authority::RespondReason reason) {
    switch (reason) {
        case authority::RespondReason::StatusRequested:
            return DispositionKind::Status;
        case authority::RespondReason::Stopped:
            return DispositionKind::Stopped;
        case authority::RespondReason::Terminal:
            return DispositionKind::Terminal;
        case authority::RespondReason::Archived:
            break;
    }
    return DispositionKind::Archived;
}
static_assert(
    [] {
        for (const auto reason : {authority::RespondReason::StatusRequested, authority::RespondReason::Stopped,
                                  authority::RespondReason::Terminal, authority::RespondReason::Archived}) {
            if (std::to_underlying(disposition_kind_of(reason)) != std::to_underlying(reason)) {
                return false;
            }
        }
        return true;
    }(),
    "a disposition kind and the answer it comes from carry different numbers");

struct V1Disposition {
    DispositionKind kind = DispositionKind::Status;
    merge_record::v1::OperationState state = merge_record::v1::OperationState::Executing;
    friend bool operator==(const V1Disposition&, const V1Disposition&) = default;
};

// Reads, never writes: one classified fact sealed to the snapshot and request, or a refusal.
class ExactObserver {
public:
    virtual ~ExactObserver() = default;
    [[nodiscard]] virtual model::Result<authority::BoundExactObservation> observe(
        const authority::StoredV1Record& snapshot, const authority::BoundObservationRequest& request) = 0;
};

// The two halves of a lane: how the live state is observed, and how an authorised action runs
// (reached only through `execution::execute_owned`).
class V1Runtime : public ExactObserver, public PhysicalExecutor {
public:
    // What a command checks of the record it loaded under its lease before its first step, so that
    // a refusal there leaves the record's bytes as they were: nothing unless a lane says so.
    [[nodiscard]] virtual model::Result<void> enter(const authority::StoredV1Record& /*snapshot*/,
                                                    authority::V1LifecycleRequest /*request*/) {
        return {};
    }
};

struct V1RunResult {
    authority::StoredV1Record record;
    V1Disposition disposition;
    // Set when this run sent the merge to recovery_required and stopped there: why, for the answer
    // (the record keeps only where it stood).
    std::optional<model::ModelError> recovery_cause = std::nullopt;
};

namespace run_loop {

[[nodiscard]] model::Result<V1RunResult> run(const store::LeaseServices& services, const store::CheckedV1Store& records,
                                             const std::filesystem::path& root, std::string_view merge_id,
                                             authority::V1LifecycleRequest request,
                                             const checked::CrashRecoveryDecision* decision, V1Runtime& runtime,
                                             LifecycleEvents& events, operation::EventEmitter* emitter);

// A transition as a refusal names it: its family and number ("rollback transition 45").
[[nodiscard]] std::string step_name(const authority::V1Transition& transition);

// What ends a run that goes round without getting anywhere, as MergeRecoveryRequired "merge step
// '{step}' made no progress: {why}": a commit that brings the record back to bytes the run already
// had ("the record went back to a state this run already wrote"), or more record versions than
// any merge of the record's size needs ("the run wrote more than {limit} record versions"; each
// participant takes a bounded number of steps forward, back and through its preservation, the
// publication and the operation a bounded number more).
class ProgressGuard {
public:
    explicit ProgressGuard(const authority::StoredV1Record& start);
    // After each commit: `step` the transition just committed, `next` the record it wrote.
    [[nodiscard]] model::Result<void> committed(const std::string& step, const authority::StoredV1Record& next);

private:
    std::size_t limit_;
    std::set<merge_record::store::SourceDigest> seen_;
};

// An archived disposition moves the terminal record to the archive and reports it; any other does nothing.
[[nodiscard]] model::Result<void> complete_response(const store::V1MutationLease& lease,
                                                    const store::CheckedV1Store& records,
                                                    const authority::StoredV1Record& record, DispositionKind kind,
                                                    LifecycleEvents& events);

}  // namespace run_loop
}  // namespace qvt::merge::lifecycle
