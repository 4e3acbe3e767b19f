/*
 * Lets a producer append to a log while readers block on it, each log sitting behind one mutex.
 * Input goes into the node through feed, which then wakes the waiting readers; a reader asks the
 * node again after each wake until it gets a response for its own stream. A DiffLog is a handle:
 * copies share one state, so the registry's copy and the one handed to the caller are the same
 * log.
 */
#include "diff/log_service.hpp"

namespace qvt::diff {

DiffLog::DiffLog() : shared_(std::make_shared<Shared>()) {}

void DiffLog::note_stop(Shared& shared, const log::Output& output) {
    // Only the first stop reason is kept; a later ProducerStop leaves it as it is, and other
    // outputs are ignored.
    if (const auto* stop = std::get_if<log::ProducerStop>(&output); stop != nullptr && !shared.stop) {
        shared.stop = stop->reason;
    }
}

void DiffLog::feed(log::Input input) const {
    {
        const std::lock_guard lock(shared_->mutex);
        for (const log::Output& output : shared_->node.handle(std::move(input))) {
            note_stop(*shared_, output);
        }
    }
    shared_->wake.notify_all();
}

LogBatch DiffLog::read(const LogReadRequest& request) const {
    std::unique_lock lock(shared_->mutex);
    for (;;) {
        // Built anew on each pass, since the previous one was moved into the node.
        log::Read read{request.cursor, request.max_records, request.max_bytes,
                       request.probe ? std::optional<std::uint64_t>(0) : std::nullopt, request.stream_id};
        std::optional<log::Response> answer;
        for (log::Output& output : shared_->node.handle(std::move(read))) {
            if (auto* response = std::get_if<log::Response>(&output); response && response->stream_id == request.stream_id) {
                answer = std::move(*response);
            } else {
                note_stop(*shared_, output);
            }
        }
        if (answer) {
            return LogBatch{std::move(answer->records), std::move(answer->failure), answer->next_cursor, answer->state};
        }
        // The node holds the read; any feed wakes us and the read is sent again.
        shared_->wake.wait(lock);
    }
}

bool DiffLog::should_stop() const { return stop_reason().has_value(); }

std::optional<std::uint8_t> DiffLog::stop_reason() const {
    const std::lock_guard lock(shared_->mutex);
    return shared_->stop;
}

void DiffLog::end_stream(const std::string& stream_id) const { feed(log::EndStream{stream_id}); }

DiffLogRegistry::Created DiffLogRegistry::create() {
    std::string id;
    {
        const std::lock_guard lock(counter_mutex_);
        ++counter_;
        id = "difflog_" + std::to_string(counter_);
    }
    DiffLog log;
    {
        const std::lock_guard lock(logs_mutex_);
        logs_.insert_or_assign(id, log);
    }
    return Created{std::move(id), log};
}

model::Result<DiffLog> DiffLogRegistry::get(const std::string& id) const {
    const std::lock_guard lock(logs_mutex_);
    const auto found = logs_.find(id);
    if (found == logs_.end()) {
        return model::fail(model::ErrorCode::InvalidRequest, "unknown diff output log '" + id + "'");
    }
    return found->second;
}

model::Result<LogBatch> DiffLogRegistry::read(const std::string& id, const LogReadRequest& request) const {
    // get returns a copy and releases logs_mutex_ before the read begins. Holding that lock
    // through a blocking read would stall create and the lookup of other logs.
    const DiffLog log = QVT_TRY(get(id));
    return log.read(request);
}

DiffLogRegistry& process_log_registry() {
    static DiffLogRegistry registry;
    return registry;
}

}  // namespace qvt::diff
