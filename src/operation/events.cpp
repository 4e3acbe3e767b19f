/*
 * Turns calls about one operation's course into events and hands them to a sink. The named methods
 * funnel into `emit_with_payload`, which adds the operation's identity, draws the next sequence
 * number, stamps the time and delivers. Progress reports first pass a per-path time check, so a
 * busy transfer does not flood the sink. Two mutexes split the shared state: one covers numbering
 * and delivery, the other the table of last progress times. The order of start, progress and
 * finish calls is left to the caller.
 */
#include "operation/events.hpp"

#include "operation/clock.hpp"

namespace qvt::operation {

using protocol::EventLevel;
using protocol::OperationEventKind;

std::int64_t EventEmitter::wall_clock_ms_fn() { return wall_clock_ms(); }

EventEmitter::EventEmitter(const OperationContext& context, EventSink& sink, std::int64_t progress_interval_ms,
                           ClockFn clock)
    : EventEmitter(context.operation_id, context.request_id, context.wire_attribution(), sink, progress_interval_ms,
                   clock) {}

// Both public ways of making an emitter end here. A negative interval is stored as 0, the value
// `member_progress` takes as no throttling.
EventEmitter::EventEmitter(std::string operation_id, std::string request_id,
                           std::optional<protocol::OperationAttribution> attribution, EventSink& sink,
                           std::int64_t progress_interval_ms, ClockFn clock)
    : attribution_(std::move(attribution)),
      operation_id_(std::move(operation_id)),
      request_id_(std::move(request_id)),
      sink_(&sink),
      progress_interval_ms_(progress_interval_ms < 0 ? 0 : progress_interval_ms),
      clock_(clock) {}

// Mutexes cannot be moved, so the new emitter gets fresh ones and takes no lock on `other`: move
// only while no other thread uses it. The sequence goes on from where it stood, so numbers do not
// restart.
EventEmitter::EventEmitter(EventEmitter&& other) noexcept
    : attribution_(std::move(other.attribution_)),
      operation_id_(std::move(other.operation_id_)),
      request_id_(std::move(other.request_id_)),
      sink_(other.sink_),
      sequence_(other.sequence_),
      progress_interval_ms_(other.progress_interval_ms_),
      clock_(other.clock_),
      last_progress_ms_(std::move(other.last_progress_ms_)) {}

EventEmitter EventEmitter::from_request_meta(std::string operation_id, const protocol::RequestMeta& meta,
                                             EventSink& sink, std::int64_t progress_interval_ms) {
    return EventEmitter(std::move(operation_id), meta.request_id, meta.attribution, sink, progress_interval_ms,
                        &wall_clock_ms_fn);
}

void EventEmitter::emit_with_payload(OperationEventKind kind, EventLevel level, std::optional<std::string> member_id,
                                     std::optional<std::string> member_path, std::optional<std::string> message,
                                     std::optional<protocol::GitTransferProgress> progress,
                                     std::optional<protocol::MergeOperationState> merge_state,
                                     std::optional<protocol::EncodedRecord> merge_member,
                                     std::optional<std::string> artifact_path) {
    protocol::OperationEvent event;
    event.operation_id = operation_id_;
    event.request_id = request_id_;
    event.attribution = attribution_;
    event.kind = kind;
    event.level = level;
    // A path without an identifier leaves the target kind at its default.
    if (member_id) {
        event.target_kind = model::TargetKind::Member;
    }
    event.member_id = std::move(member_id);
    event.member_path = std::move(member_path);
    event.message = std::move(message);
    event.progress = std::move(progress);
    event.merge_state = merge_state;
    event.merge_member = std::move(merge_member);
    event.artifact_path = std::move(artifact_path);
    // The event is filled in before the lock, which keeps the locked part short. Delivery happens
    // inside it, so a slow sink holds up the other emitting threads, and a sink that emits through
    // this same emitter would deadlock.
    const std::lock_guard held(emit_mutex_);
    // Numbers start at 0 and rise by one for each event handed over.
    event.sequence = sequence_++;
    event.time_ms = clock_();
    sink_->deliver(std::move(event));
}

void EventEmitter::operation_started() {
    emit_with_payload(OperationEventKind::OperationStarted, EventLevel::Info, {}, {}, "operation started", {}, {}, {},
                      {});
}

void EventEmitter::member_started(const std::string& member_id, const std::string& member_path) {
    emit_with_payload(OperationEventKind::MemberStarted, EventLevel::Info, member_id, member_path, {}, {}, {}, {}, {});
}

void EventEmitter::member_progress(const std::string& member_id, const std::string& member_path,
                                   protocol::GitTransferProgress progress) {
    if (progress_interval_ms_ > 0) {
        const std::int64_t now = clock_();
        // Apart from `emit_mutex_` and released before the event is sent, so a blocked delivery
        // does not stall workers whose reports are merely dropped.
        const std::lock_guard lock(progress_mutex_);
        const auto found = last_progress_ms_.find(member_path);
        // A signed difference, so a clock that stepped back also holds the report back.
        if (found != last_progress_ms_.end() && now - found->second < progress_interval_ms_) {
            return;
        }
        // Only a report that passes moves the time. With an interval of 100 and one sent at 1000,
        // a report at 1099 is dropped and one at 1100 goes out; the next is then measured from
        // 1100.
        last_progress_ms_.insert_or_assign(member_path, now);
    }
    emit_with_payload(OperationEventKind::MemberProgress, EventLevel::Info, member_id, member_path, {},
                      std::move(progress), {}, {}, {});
}

void EventEmitter::member_finished(const std::string& member_id, const std::string& member_path) {
    emit_with_payload(OperationEventKind::MemberFinished, EventLevel::Info, member_id, member_path, {}, {}, {}, {}, {});
}

namespace {

// The first pair with the key decides: a value that is not text gives none, as do a missing key
// and a record that is not a map.
std::optional<std::string> text_at(const cbor::Cbor& record, std::int64_t key) {
    if (const auto* pairs = record.as_map()) {
        for (const auto& [k, v] : *pairs) {
            if (k == key) {
                if (const auto* text = v.as_text()) {
                    return *text;
                }
                return std::nullopt;
            }
        }
    }
    return std::nullopt;
}

}  // namespace

void EventEmitter::merge_member_finished(protocol::EncodedRecord summary) {
    // Both names are read out before `summary` is moved into the event. A name that is missing is
    // left empty and the summary is still sent.
    auto member_id = text_at(summary.value, 1);
    auto member_path = text_at(summary.value, 3);
    emit_with_payload(OperationEventKind::MemberFinished, EventLevel::Info, std::move(member_id),
                      std::move(member_path), {}, {}, {}, std::move(summary), {});
}

void EventEmitter::artifact_written(std::string_view path) {
    emit_with_payload(OperationEventKind::Message, EventLevel::Info, {}, {},
                      "artifact written: " + std::string(path), {}, {}, {}, std::string(path));
}

void EventEmitter::operation_finished() {
    emit_with_payload(OperationEventKind::OperationFinished, EventLevel::Info, {}, {}, "operation finished", {}, {},
                      {}, {});
}

}  // namespace qvt::operation
