#pragma once

// The grouping rules of the history merge as a plain reference: entries, in the order given,
// join the first group that accepts them. The merge's own indexed groups are checked against it.

#include <vector>

#include "commit_log/coalesce.hpp"

namespace qvt::commit_log {

[[nodiscard]] std::vector<CommitLogGroup> assemble_commit_log_groups(std::vector<CommitLogEntry> entries,
                                                                     bool coalesce);

}  // namespace qvt::commit_log
