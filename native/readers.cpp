#include "native/readers.hpp"

// No operation, diff log or commit-history output can exist yet (nothing registers them), so
// every lookup answers as for an unknown identifier.

namespace qvt::native::readers {
namespace {

error::BindingError operation_not_found(const std::string& operation_id) {
    return error::runtime("operation " + operation_id + " not found");
}

}  // namespace

std::expected<std::vector<Bytes>, error::BindingError> subscribe_events(const std::string& operation_id) {
    return std::unexpected(operation_not_found(operation_id));
}

std::expected<EventsWait, error::BindingError> wait_events(const std::string& operation_id, std::int64_t,
                                                           std::uint64_t) {
    return std::unexpected(operation_not_found(operation_id));
}

std::expected<Bytes, error::BindingError> operation_result(const std::string& operation_id) {
    return std::unexpected(operation_not_found(operation_id));
}

std::expected<std::optional<Bytes>, error::BindingError> try_operation_result(const std::string& operation_id) {
    return std::unexpected(operation_not_found(operation_id));
}

std::expected<Bytes, error::BindingError> merge_operation_response(const std::string& operation_id) {
    return std::unexpected(operation_not_found(operation_id));
}

std::expected<Batch, error::BindingError> diff_log_read(const DiffLogReadRequest& request) {
    // The diff service's error reaches Python as its text form, without attributes.
    const model::ModelError unknown(model::ErrorCode::InvalidRequest,
                                    "unknown diff output log '" + request.log_id + "'");
    return std::unexpected(error::runtime(unknown.display()));
}

void diff_log_end_stream(const std::string&, const std::string&) {}

std::expected<Batch, error::BindingError> log_output_read(const std::string& log_id, std::optional<std::uint64_t>,
                                                          std::optional<std::uint32_t>) {
    return std::unexpected(error::model(model::ModelError(model::ErrorCode::InvalidRequest,
                                                          "unknown commit-log output log '" + log_id + "'")));
}

void log_output_release(const std::string&) {}

}  // namespace qvt::native::readers
