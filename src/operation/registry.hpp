#pragma once

// The process-wide operation registry: for every operation identifier the process has seen, its
// events in arrival order, its one result and, for a successful merge, its merge response.
// Records are never removed. Failures are texts the host raises as RuntimeError.

#include "operation/events.hpp"
#include "protocol/events.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qvt::operation {

struct RegistryError {
    std::string message;
    // The wait was ended by the caller's `KeepWaiting` (a signal for the host to raise).
    bool interrupted = false;
};

template <typename T>
using Registered = std::expected<T, RegistryError>;

// Asked between the slices of a long wait, with no lock held; false ends the wait.
using KeepWaiting = std::function<bool()>;

struct OperationRecord;

class OperationRecorder final : public EventSink {
public:
    OperationRecorder(std::string operation_id, std::shared_ptr<OperationRecord> record);

    [[nodiscard]] const std::string& operation_id() const { return operation_id_; }
    [[nodiscard]] bool is_complete() const;

    // Stamps an event without an operation identifier with the recorder's, appends it and wakes
    // every waiter. After an operation-started event it sleeps QVT_PY_TEST_EVENT_DELAY_MS.
    void deliver(protocol::OperationEvent event) override;

    // Completes the operation from a final response envelope.
    [[nodiscard]] Registered<void> finish(const protocol::ResponseEnvelope& envelope);
    // The same from a merge response (its envelope and the whole written response), which is
    // kept for `merge_response`. The envelope must name this recorder's operation.
    [[nodiscard]] Registered<void> finish_merge(const protocol::ResponseEnvelope& envelope,
                                                protocol::EncodedRecord merge_response);
    // A failed result carrying the error as it is.
    [[nodiscard]] Registered<void> finish_model_error(const protocol::RequestMeta& meta, protocol::ActionKind action,
                                                      const model::ModelError& error);
    // A failed result with one InternalError carrying `message`.
    [[nodiscard]] Registered<void> finish_error(const std::string& request_id, protocol::ActionKind action,
                                                std::string message);

private:
    [[nodiscard]] protocol::OperationResult base_result(std::string operation_id, std::string request_id,
                                                        protocol::ActionKind action,
                                                        protocol::AggregateStatus status) const;

    std::string operation_id_;
    std::shared_ptr<OperationRecord> record_;
};

// Parses QVT_PY_TEST_EVENT_DELAY_MS: an unsigned decimal with an optional leading '+'.
[[nodiscard]] std::optional<std::uint64_t> parse_event_delay_ms(const char* text);

namespace operations {

// Gets or creates: an existing record (even a complete one) is shared unchanged.
[[nodiscard]] OperationRecorder begin(const std::string& operation_id);
// Creates, or fails with "operation {id} already exists".
[[nodiscard]] Registered<OperationRecorder> begin_exclusive(const std::string& operation_id);

[[nodiscard]] Registered<std::vector<protocol::OperationEvent>> events(const std::string& operation_id);

struct EventsWait {
    std::vector<protocol::OperationEvent> events;
    bool complete = false;
};

// The events numbered at least `after_sequence`; waits up to `timeout_ms` (one deadline, however
// many wake-ups come) while there are none and the operation runs.
[[nodiscard]] Registered<EventsWait> wait_events(const std::string& operation_id, std::int64_t after_sequence,
                                                 std::uint64_t timeout_ms, const KeepWaiting& keep_waiting = {});
[[nodiscard]] Registered<protocol::OperationResult> result(const std::string& operation_id,
                                                           const KeepWaiting& keep_waiting = {});
[[nodiscard]] Registered<std::optional<protocol::OperationResult>> try_result(const std::string& operation_id);
[[nodiscard]] Registered<protocol::EncodedRecord> merge_response(const std::string& operation_id,
                                                                 const KeepWaiting& keep_waiting = {});

}  // namespace operations
}  // namespace qvt::operation
