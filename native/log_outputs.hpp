#pragma once

// The module's side of the commit-history outputs that `log` leaves behind: reading a batch as
// encoded records, and releasing an output. The outputs live in the commit-log service's
// process-wide registry, made on first use.

#include "native/error.hpp"
#include "native/readers.hpp"
#include "commit_log/spool.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace qvt::native::log_outputs {

// The process-wide registry (the one `log` writes into).
[[nodiscard]] commit_log::CommitLogOutputRegistry& registry();

// One batch: each record encoded as "encode LogOutputRecord", the next cursor, and "data" or
// "eof". A failure of the read is a ModelError; an unencodable record a protocol error.
[[nodiscard]] std::expected<readers::Batch, error::BindingError> read(const std::string& log_id,
                                                                      std::optional<std::uint64_t> cursor,
                                                                      std::optional<std::uint32_t> max_records);

// Unknown or already released identifiers are ignored.
void release(const std::string& log_id);

}  // namespace qvt::native::log_outputs
