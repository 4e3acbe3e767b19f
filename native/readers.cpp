/*
 * Serves operation records and log streams as encoded bytes, turning each failure into a
 * BindingError. Operation reads follow one path: ask the operation registry, turn its error with
 * from_registry, encode the copy it returned, then mask URL passwords in the bytes. Diff log reads
 * go to the process log registry, whose records are moved out as they are, and commit-history
 * reads are handed to log_outputs. No state is kept here between calls.
 */
#include "native/readers.hpp"

#include "protocol/framing.hpp"
#include "diff/log_service.hpp"
#include "native/log_outputs.hpp"
#include "native/redaction.hpp"
#include "operation/registry.hpp"

// Operation reads copy under the record's lock and encode after it is released. Commit-history
// outputs and diff logs are served by their registries.

namespace qvt::native::readers {
namespace {

error::BindingError from_registry(operation::RegistryError failure) {
    return error::runtime(std::move(failure.message));
}

// The message is taken by value so that callers can move in their copy of the registry's data.
// Masking comes after encoding because it works on the bytes, which lets one step serve every
// message type. The label goes to the encoder along with the message.
template <typename Message>
std::expected<Bytes, error::BindingError> encoded(std::string_view label, Message message) {
    auto bytes = protocol::framing::encode_message(label, std::move(message));
    if (!bytes) {
        return std::unexpected(error::protocol(std::move(bytes).error().message));
    }
    return redaction::masked(std::move(*bytes));
}

// All or nothing: the first event that fails to encode ends the loop with its error, and those
// already encoded are dropped. The order of the events is kept, and no events give an empty list,
// not an error.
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
    // The events are moved out of the answer, while the complete flag is a separate member and can
    // still be read afterwards.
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
    // Two layers are opened here: the outer one tells a registry failure, the inner one whether
    // there is a result yet. An empty optional is therefore a successful answer, and `**result` is
    // reached only when both hold something.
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
    // The merge response is already a CBOR value, so it is encoded directly instead of through
    // encoded(), and masked here to match the other operation reads.
    return redaction::masked(cbor::encode(response->value));
}

// The last but one field is the probe flag: an absent time limit or -1 gives false and so a wait,
// while 0 and 5000 both give true and so the same probe. The initialiser is positional, so its
// order must follow the fields of LogReadRequest.
std::expected<Batch, error::BindingError> diff_log_read(const DiffLogReadRequest& request) {
    // A time limit only chooses probing: a reader never waits a bounded time, it either probes
    // or waits until the log has something for it.
    const diff::LogReadRequest read{request.cursor, request.max_records, request.max_bytes,
                                    request.timeout_ms.has_value() && *request.timeout_ms >= 0, request.stream_id};
    auto batch = diff::process_log_registry().read(request.log_id, read);
    if (!batch) {
        // The diff service's error reaches Python as its text form, without attributes.
        return std::unexpected(error::runtime(batch.error().display()));
    }
    Batch out;
    out.records.reserve(batch->records.size());
    // The batch is a local copy of the answer, so each record's bytes are moved out, not copied;
    // nothing may read them from it after this loop.
    for (diff::log::Record& record : batch->records) {
        out.records.push_back(std::move(record.bytes));
    }
    out.cursor = batch->next_cursor;
    out.state = diff::log::state_token(batch->state);
    return out;
}

// An identifier the registry does not find is passed over silently, so ending a stream of a log
// that is gone is no error.
void diff_log_end_stream(const std::string& log_id, const std::string& stream_id) {
    if (auto log = diff::process_log_registry().get(log_id)) {
        log->end_stream(stream_id);
    }
}

std::expected<Batch, error::BindingError> log_output_read(const std::string& log_id,
                                                          std::optional<std::uint64_t> cursor,
                                                          std::optional<std::uint32_t> max_records) {
    return log_outputs::read(log_id, cursor, max_records);
}

void log_output_release(const std::string& log_id) { log_outputs::release(log_id); }

}  // namespace qvt::native::readers
