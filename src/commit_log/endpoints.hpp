#pragma once

// Where one repository's history starts and stops. Each operand endpoint is resolved in that
// repository (a revision, a snapshot's recorded commit, the lock's recorded commit), the operands
// become a walk plan, and without operands the history starts at HEAD. Whatever prevents this
// for one repository is that repository's degradation, never a failure of the request.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "commit_log/history.hpp"
#include "diff/operands.hpp"
#include "records/lock.hpp"
#include "records/snapshot.hpp"

namespace qvt::commit_log {

// The plan of one selected target.
struct TargetPlan {
    CommitLogTarget target;
    std::filesystem::path directory;
    std::vector<std::string> pathspecs;
    std::optional<CommitLogDegradation> degradation;
};

inline constexpr std::string_view lock_endpoint_id = "lock";

[[nodiscard]] CommitLogDegradation record(const CommitLogTarget& target, CommitLogDegradationReason reason,
                                          std::optional<std::string> endpoint, std::string message);

// The endpoint as written: the revision text, or "+" and the snapshot id.
[[nodiscard]] std::string endpoint_label(const diff::Endpoint& endpoint);

[[nodiscard]] std::expected<std::string, CommitLogDegradation> lock_commit(const CommitLogTarget& target,
                                                                           const records::LockArtifact* lock);
[[nodiscard]] std::expected<std::string, CommitLogDegradation> snapshot_commit(
    const CommitLogTarget& target, const std::string& snapshot_id,
    const std::vector<records::SnapshotArtifact>& snapshots);
// The commit a snapshot endpoint records for the target: "+lock" names the lock only where the
// lock is allowed (a range end), elsewhere it is a snapshot id like any other.
[[nodiscard]] std::expected<std::string, CommitLogDegradation> recorded_commit(
    const CommitLogTarget& target, const diff::Endpoint& endpoint,
    const std::vector<records::SnapshotArtifact>& snapshots, const records::LockArtifact* lock, bool lock_allowed);

[[nodiscard]] RepositoryHistory degraded_history(const CommitLogTarget& target, std::vector<std::string> pathspecs,
                                                 CommitLogDegradation degradation, CommitLogFilters filters);

// Never fails: a repository that cannot be opened or walked gives a degraded history.
[[nodiscard]] RepositoryHistory open_history(const TargetPlan& plan,
                                             const std::vector<diff::ParsedRevisionArg>& operands,
                                             const std::vector<records::SnapshotArtifact>& snapshots,
                                             const records::LockArtifact* lock, const CommitLogFilters& filters);

}  // namespace qvt::commit_log
