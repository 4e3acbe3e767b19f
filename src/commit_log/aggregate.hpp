#pragma once

// Between the merge and the spool: the request's aggregate status, decided from every merged
// event, and the wire record of each event.

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "commit_log/coalesce.hpp"
#include "commit_log/history.hpp"
#include "model/error.hpp"
#include "protocol/envelope.hpp"
#include "protocol/messages_log.hpp"

namespace qvt::commit_log {

using CommitLogMergedEvent = std::variant<CommitLogGroup, CommitLogDegradation>;

struct CommitLogMemberOutcome {
    CommitLogTarget target;
    // 0 nothing seen, 1 some emitted group holds a commit of it, 2 degraded, 3 failed.
    std::uint8_t status = 0;
};

class CommitLogAggregateCollector {
public:
    CommitLogAggregateCollector(const std::vector<CommitLogTarget>& targets, bool strict);

    // An event of a repository that was never planned is an invariant violation.
    [[nodiscard]] model::Result<void> observe_group(const CommitLogGroup& group);
    [[nodiscard]] model::Result<void> observe_degradation(const CommitLogDegradation& degradation);
    [[nodiscard]] protocol::AggregateStatus finish() const;

private:
    [[nodiscard]] model::Result<std::size_t> position(const std::string& id) const;

    std::vector<CommitLogMemberOutcome> outcomes_;
    std::map<std::string, std::size_t> index_;
    bool strict_ = false;
    bool degraded_ = false;
};

[[nodiscard]] protocol::GitObjectIdentity project_identity(const CommitLogIdentity& identity);
[[nodiscard]] protocol::LogDegradationReason wire_reason(CommitLogDegradationReason reason);
[[nodiscard]] model::Result<protocol::LogOutputRecord> project_merged_event(const CommitLogMergedEvent& event,
                                                                            bool include_body);

}  // namespace qvt::commit_log
