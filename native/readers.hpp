#pragma once

// The readers of operation records and output streams, on the C++ side of the boundary.

#include "native/error.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qvt::native::readers {

using Bytes = std::vector<std::uint8_t>;

struct Batch {
    std::vector<Bytes> records;
    std::uint64_t cursor = 0;
    std::string state;
};

struct EventsWait {
    std::vector<Bytes> events;
    bool complete = false;
};

// Asked between the slices of a long wait, with no lock of the core held: false ends the wait
// (the caller has a signal to raise). The error returned then is of no further interest.
using KeepWaiting = std::function<bool()>;

[[nodiscard]] std::expected<std::vector<Bytes>, error::BindingError> subscribe_events(const std::string& operation_id);
[[nodiscard]] std::expected<EventsWait, error::BindingError> wait_events(const std::string& operation_id,
                                                                         std::int64_t after_sequence,
                                                                         std::uint64_t timeout_ms,
                                                                         const KeepWaiting& keep_waiting = {});
[[nodiscard]] std::expected<Bytes, error::BindingError> operation_result(const std::string& operation_id,
                                                                         const KeepWaiting& keep_waiting = {});
[[nodiscard]] std::expected<std::optional<Bytes>, error::BindingError> try_operation_result(
    const std::string& operation_id);
[[nodiscard]] std::expected<Bytes, error::BindingError> merge_operation_response(const std::string& operation_id,
                                                                                 const KeepWaiting& keep_waiting = {});

struct DiffLogReadRequest {
    std::string log_id;
    std::string stream_id;
    std::optional<std::uint64_t> cursor;
    std::optional<std::uint32_t> max_records;
    std::optional<std::uint64_t> max_bytes;
    std::optional<std::int64_t> timeout_ms;
};

[[nodiscard]] std::expected<Batch, error::BindingError> diff_log_read(const DiffLogReadRequest& request);
void diff_log_end_stream(const std::string& log_id, const std::string& stream_id);

[[nodiscard]] std::expected<Batch, error::BindingError> log_output_read(const std::string& log_id,
                                                                        std::optional<std::uint64_t> cursor,
                                                                        std::optional<std::uint32_t> max_records);
void log_output_release(const std::string& log_id);

}  // namespace qvt::native::readers
