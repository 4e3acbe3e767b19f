#pragma once

// The single next step of a v1 merge, from the loaded record and the run's request only: answer,
// refuse, apply a transition that needs no observation, or observe one piece of live state.
// The invocation memory keeps one run from looping on a step that changed nothing.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "merge/authority/bound_value.hpp"
#include "merge/authority/observation.hpp"
#include "merge/authority/transition.hpp"

namespace qvt::merge::authority {

enum class RespondReason : std::uint8_t { StatusRequested = 0, Stopped = 1, Terminal = 2, Archived = 3 };

struct Respond {
    RespondReason reason = RespondReason::StatusRequested;
    std::optional<v1::OperationState> state;  // Stopped and Terminal
    friend bool operator==(const Respond&, const Respond&) = default;
};

struct Reject {
    model::ModelError error;
};

struct V1NextAction {
    std::variant<BoundObservationRequest, V1Transition, Respond, Reject> value;
};

namespace dispatcher {

[[nodiscard]] model::Result<V1NextAction> next_action(const StoredV1Record& snapshot, V1LifecycleRequest request);

// Some participant is failed, or conflicted with an error recorded.
[[nodiscard]] bool has_halt_cause(const v1::MergeOperationRecordV1& record);

// The bound observation of `kind` for the run's request.
[[nodiscard]] model::Result<V1NextAction> observe(const StoredV1Record& snapshot, V1LifecycleRequest request,
                                                  ObservationKind kind);

}  // namespace dispatcher

// The memory of one run: who it prepared and which physical actions it ran with what result.
class V1Invocation {
public:
    [[nodiscard]] model::Result<V1NextAction> next_action(const StoredV1Record& snapshot,
                                                          V1LifecycleRequest request) const;
    // Remembers a participant preparation; refuses one this run already asked for.
    [[nodiscard]] model::Result<void> observe(const v1::MergeOperationRecordV1& record,
                                              const BoundObservationRequest& request);
    // Stopped with the record's state, or none to go on.
    [[nodiscard]] std::optional<Respond> after_commit(const v1::MergeOperationRecordV1& record) const;
    // Refuses a second execution of an action this run already ran.
    [[nodiscard]] model::Result<void> before_execute(const PhysicalActionKind& action) const;
    void record_execution(PhysicalActionKind action, ExecutionDiagnostic diagnostic);

    [[nodiscard]] const std::vector<std::string>& prepared() const { return prepared_; }

private:
    std::vector<std::string> prepared_;
    std::vector<std::pair<PhysicalActionKind, ExecutionDiagnostic>> executions_;
};

}  // namespace qvt::merge::authority
