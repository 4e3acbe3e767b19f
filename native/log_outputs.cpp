/*
 * Forwards reads and releases to one process-wide registry and rebuilds each result in the
 * module's own batch and error types, so that callers depend on neither of the registry's.
 */
#include "native/log_outputs.hpp"

#include "protocol/framing.hpp"

#include <utility>

namespace qvt::native::log_outputs {

commit_log::CommitLogOutputRegistry& registry() { return commit_log::process_registry(); }

std::expected<readers::Batch, error::BindingError> read(const std::string& log_id,
                                                        std::optional<std::uint64_t> cursor,
                                                        std::optional<std::uint32_t> max_records) {
    auto batch = registry().read_encoded(log_id, commit_log::ReadRequest{cursor, max_records});
    if (!batch) {
        return std::unexpected(error::model(std::move(batch).error()));
    }
    readers::Batch out;
    // The batch is a local result, so its records can be moved out instead of copied.
    out.records = std::move(batch->records);
    out.cursor = batch->next_cursor;
    out.state = batch->eof ? "eof" : "data";
    return out;
}

void release(const std::string& log_id) { registry().release(log_id); }

}  // namespace qvt::native::log_outputs
