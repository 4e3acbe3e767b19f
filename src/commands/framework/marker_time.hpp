#pragma once

// The time text of the records a command writes beside the manifest (commit markers, snapshots,
// stash bundles).

#include <cstdint>
#include <string>

namespace qvt::commands::framework {

// "unix-ms:{milliseconds since the epoch}", 0 for a time before it.
[[nodiscard]] std::string marker_time(std::int64_t unix_ms);

}  // namespace qvt::commands::framework
