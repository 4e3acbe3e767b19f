#pragma once

// `diff.output` logs: each a log node behind a mutex, with a condition variable on which a
// reader at the end of an open log waits; and the process-wide registry that names them
// "difflog_<n>". Logs live until the process ends.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "diff/log_node.hpp"
#include "model/error.hpp"

namespace qvt::diff {

struct LogReadRequest {
    std::optional<std::uint64_t> cursor;
    std::optional<std::uint32_t> max_records;
    std::optional<std::uint64_t> max_bytes;
    bool probe = false;  // answer at once instead of waiting at the end of an open log
    std::string stream_id;
};

struct LogBatch {
    std::vector<log::Record> records;
    std::optional<log::Failure> failure;
    std::uint64_t next_cursor = 0;
    log::DeliveryState state = log::DeliveryState::Data;
};

class DiffLog {
public:
    DiffLog();

    // Never fails; without probe it blocks until the log has something for the reader.
    [[nodiscard]] LogBatch read(const LogReadRequest& request) const;
    void feed(log::Input input) const;
    [[nodiscard]] bool should_stop() const;
    [[nodiscard]] std::optional<std::uint8_t> stop_reason() const;
    void end_stream(const std::string& stream_id) const;

private:
    struct Shared {
        std::mutex mutex;
        std::condition_variable wake;
        log::LogNode node{log::StopWhen::LastReader};
        std::optional<std::uint8_t> stop;
    };
    // Called with the lock held.
    static void note_stop(Shared& shared, const log::Output& output);
    std::shared_ptr<Shared> shared_;
};

class DiffLogRegistry {
public:
    struct Created {
        std::string id;
        DiffLog log;
    };
    [[nodiscard]] Created create();
    // InvalidRequest "unknown diff output log '{}'".
    [[nodiscard]] model::Result<DiffLog> get(const std::string& id) const;
    [[nodiscard]] model::Result<LogBatch> read(const std::string& id, const LogReadRequest& request) const;

private:
    mutable std::mutex logs_mutex_;
    std::unordered_map<std::string, DiffLog> logs_;
    std::mutex counter_mutex_;
    std::uint64_t counter_ = 0;
};

// The registry of this process, made on first use.
[[nodiscard]] DiffLogRegistry& process_log_registry();

}  // namespace qvt::diff
