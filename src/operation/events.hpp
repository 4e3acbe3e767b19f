#pragma once

// The numbered, time-stamped event stream of one operation, and the sink it is delivered to.
// One emitter may be used from several threads at once (the per-host parallel map's workers).

#include "operation/context.hpp"
#include "protocol/events.hpp"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace qvt::operation {

class EventSink {
public:
    virtual ~EventSink() = default;
    // Takes the event over; may block (the registry's lock, the test delay) and never fails.
    virtual void deliver(protocol::OperationEvent event) = 0;
};

class EventEmitter {
public:
    using ClockFn = std::int64_t (*)();

    // `progress_interval_ms` below 1 turns progress throttling off. The sink must outlive the
    // emitter.
    EventEmitter(const OperationContext& context, EventSink& sink, std::int64_t progress_interval_ms,
                 ClockFn clock = &wall_clock_ms_fn);
    // The merge command's emitter: identity and an unvalidated copy of the attribution straight
    // from the request metadata.
    [[nodiscard]] static EventEmitter from_request_meta(std::string operation_id, const protocol::RequestMeta& meta,
                                                        EventSink& sink, std::int64_t progress_interval_ms);

    EventEmitter(const EventEmitter&) = delete;
    EventEmitter& operator=(const EventEmitter&) = delete;
    EventEmitter(EventEmitter&& other) noexcept;

    void emit_with_payload(protocol::OperationEventKind kind, protocol::EventLevel level,
                           std::optional<std::string> member_id, std::optional<std::string> member_path,
                           std::optional<std::string> message, std::optional<protocol::GitTransferProgress> progress,
                           std::optional<protocol::MergeOperationState> merge_state,
                           std::optional<protocol::EncodedRecord> merge_member,
                           std::optional<std::string> artifact_path);

    void operation_started();
    void member_started(const std::string& member_id, const std::string& member_path);
    // Dropped, without using a sequence number, when the same member path had a progress event
    // less than the interval ago.
    void member_progress(const std::string& member_id, const std::string& member_path,
                         protocol::GitTransferProgress progress);
    void member_finished(const std::string& member_id, const std::string& member_path);
    // `summary` is a written `MergeRepoSummary`: its key-1 and key-3 texts name the member.
    void merge_member_finished(protocol::EncodedRecord summary);
    void artifact_written(std::string_view path);
    void operation_finished();

    [[nodiscard]] const std::string& operation_id() const { return operation_id_; }

private:
    static std::int64_t wall_clock_ms_fn();
    EventEmitter(std::string operation_id, std::string request_id,
                 std::optional<protocol::OperationAttribution> attribution, EventSink& sink,
                 std::int64_t progress_interval_ms, ClockFn clock);

    std::optional<protocol::OperationAttribution> attribution_;
    std::string operation_id_;
    std::string request_id_;
    EventSink* sink_;
    // Held from drawing a number to handing the event over, so the sink sees numbers in order.
    std::mutex emit_mutex_;
    std::int64_t sequence_ = 0;
    std::int64_t progress_interval_ms_;
    ClockFn clock_;
    std::mutex progress_mutex_;
    std::map<std::string, std::int64_t, std::less<>> last_progress_ms_;
};

}  // namespace qvt::operation
