#include "native/readers.hpp"

#include "protocol/framing.hpp"
#include "native/log_outputs.hpp"
#include "operation/registry.hpp"

// Operation reads copy under the record's lock and encode after it is released. Commit-history
// outputs are served by their registry; no diff log can exist yet (nothing creates one), so diff
// lookups answer as for an unknown identifier.

namespace qvt::native::readers {
namespace {

error::BindingError from_registry(operation::RegistryError failure) {
    return error::runtime(std::move(failure.message));
}

template <typename Message>
std::expected<Bytes, error::BindingError> encoded(std::string_view label, Message message) {
    auto bytes = protocol::framing::encode_message(label, std::move(message));
    if (!bytes) {
        return std::unexpected(error::protocol(std::move(bytes).error().message));
    }
    return std::move(*bytes);
}

std::expected<std::vector<Bytes>, error::BindingError> encoded_events(std::vector<protocol::OperationEvent> events) {
    std::vector<Bytes> out;
    out.reserve(events.size());
    for (protocol::OperationEvent& event : events) {
        out.push_back(QVT_TRY(encoded("encode OperationEvent", std::move(event))));
    }
    return out;
}

}  // namespace

std::expected<std::vector<Bytes>, error::BindingError> subscribe_events(const std::string& operation_id) {
    auto events = operation::operations::events(operation_id);
    if (!events) {
        return std::unexpected(from_registry(std::move(events).error()));
    }
    return encoded_events(std::move(*events));
}

std::expected<EventsWait, error::BindingError> wait_events(const std::string& operation_id,
                                                           std::int64_t after_sequence, std::uint64_t timeout_ms,
                                                           const KeepWaiting& keep_waiting) {
    auto waited = operation::operations::wait_events(operation_id, after_sequence, timeout_ms, keep_waiting);
    if (!waited) {
        return std::unexpected(from_registry(std::move(waited).error()));
    }
    EventsWait answer;
    answer.events = QVT_TRY(encoded_events(std::move(waited->events)));
    answer.complete = waited->complete;
    return answer;
}

std::expected<Bytes, error::BindingError> operation_result(const std::string& operation_id,
                                                           const KeepWaiting& keep_waiting) {
    auto result = operation::operations::result(operation_id, keep_waiting);
    if (!result) {
        return std::unexpected(from_registry(std::move(result).error()));
    }
    return encoded("encode OperationResult", std::move(*result));
}

std::expected<std::optional<Bytes>, error::BindingError> try_operation_result(const std::string& operation_id) {
    auto result = operation::operations::try_result(operation_id);
    if (!result) {
        return std::unexpected(from_registry(std::move(result).error()));
    }
    if (!*result) {
        return std::optional<Bytes>();
    }
    return std::optional<Bytes>(QVT_TRY(encoded("encode OperationResult", std::move(**result))));
}

std::expected<Bytes, error::BindingError> merge_operation_response(const std::string& operation_id,
                                                                   const KeepWaiting& keep_waiting) {
    auto response = operation::operations::merge_response(operation_id, keep_waiting);
    if (!response) {
        return std::unexpected(from_registry(std::move(response).error()));
    }
    return cbor::encode(response->value);
}

std::expected<Batch, error::BindingError> diff_log_read(const DiffLogReadRequest& request) {
    // The diff service's error reaches Python as its text form, without attributes.
    const model::ModelError unknown(model::ErrorCode::InvalidRequest,
                                    "unknown diff output log '" + request.log_id + "'");
    return std::unexpected(error::runtime(unknown.display()));
}

void diff_log_end_stream(const std::string&, const std::string&) {}

std::expected<Batch, error::BindingError> log_output_read(const std::string& log_id,
                                                          std::optional<std::uint64_t> cursor,
                                                          std::optional<std::uint32_t> max_records) {
    return log_outputs::read(log_id, cursor, max_records);
}

void log_output_release(const std::string& log_id) { log_outputs::release(log_id); }

}  // namespace qvt::native::readers
