#pragma once

// The cross-repository history merge: every repository's history, read in parallel, becomes one
// output stream, newest first, in which the commits of one workspace operation appear as one
// group. A repository's entries never overtake each other; a group stays open while another
// repository could still add to it (a 60-second window on commit times, a 64-entry read-ahead per
// repository); among groups that may go out, the newest goes first with a fixed tie-break. The
// output depends on the histories alone, never on thread timing or the read budget.

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "commit_log/aggregate.hpp"
#include "commit_log/readers.hpp"
#include "model/error.hpp"
#include "protocol/messages_log.hpp"
#include "protocol/envelope.hpp"

namespace qvt::commit_log {

inline constexpr std::uint64_t default_entry_limit = 50;
inline constexpr std::uint64_t default_read_permits = 50;
inline constexpr std::int64_t group_window_seconds = 60;
inline constexpr std::size_t group_read_ahead = 64;

struct CommitLogMergeOptions {
    std::optional<std::uint64_t> limit;
    std::uint64_t read_permits = default_read_permits;
    bool coalesce = true;

    [[nodiscard]] static CommitLogMergeOptions from_request(const protocol::LogRequest& request,
                                                            bool has_range_operand);
};

using MergedEventSink = std::function<void(CommitLogMergedEvent event)>;

// Reads every source and hands every merged event to the sink, in output order, on this thread.
// Returns after every reader thread has ended. A broken invariant or a reader thread that fails
// is `InternalError`; a repository that cannot be read is a degradation event, not a failure.
[[nodiscard]] model::Result<void> merge_histories(std::vector<HistorySource> sources,
                                                  const CommitLogMergeOptions& options, const MergedEventSink& sink);

// The same over planned histories, with the aggregate status of what was emitted.
[[nodiscard]] model::Result<protocol::AggregateStatus> stream_request_histories(
    std::vector<RepositoryHistory> histories, bool strict, const CommitLogMergeOptions& options,
    const MergedEventSink& sink);

}  // namespace qvt::commit_log
