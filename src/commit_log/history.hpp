#pragma once

// One repository's history as the merge reads it: where it starts and stops (a walk plan of
// commits to include and exclude), or why it cannot be read (a degradation), and the stream of
// events that walks it. A history without paths is walked in process; one limited by paths, or
// a shallow one, is read from one `git rev-list` child, so that Git's own pathspec, simplification
// and shallow rules apply.
// A problem of one repository never fails the request: it ends that stream with one degradation.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "commit_log/entry.hpp"
#include "commit_log/filter.hpp"

namespace qvt::commit_log {

enum class CommitLogDegradationReason : std::int32_t {
    NotGitMember = 0,
    RepositoryUnavailable = 1,
    UnbornHead = 2,
    UnresolvedRevision = 3,
    SnapshotEndpoint = 4,
    LockEndpoint = 5,
    HistoryFailure = 6,
};

struct CommitLogDegradation {
    CommitLogTarget target;
    std::string message;
    std::optional<std::string> endpoint;
    CommitLogDegradationReason reason = CommitLogDegradationReason::HistoryFailure;
    friend bool operator==(const CommitLogDegradation&, const CommitLogDegradation&) = default;
};

// The `HistoryFailure` of a stream: no endpoint.
[[nodiscard]] CommitLogDegradation degradation(const CommitLogTarget& target, std::string message);

using CommitLogEvent = std::variant<CommitLogEntry, CommitLogDegradation>;

// Commit ids in lowercase hexadecimal.
struct WalkPlan {
    std::vector<std::string> include;
    std::vector<std::string> exclude;
    // Appends unless the list already holds the id.
    static void add(std::vector<std::string>& list, std::string id);
};

// An open repository; only the history's own sources reach into it.
class HistoryRepository;

struct RepositoryHistory {
    struct Ready {
        WalkPlan plan;
        std::shared_ptr<const HistoryRepository> repository;
    };
    CommitLogFilters filters;
    CommitLogTarget target;
    std::vector<std::string> pathspecs;  // empty: not limited by path
    // Every event is read, none left unread by a limit: a path-limited walk may then hand its ids
    // over in large blocks rather than one by one as each is found.
    bool read_to_end = false;
    std::variant<Ready, CommitLogDegradation> state;
};

// The events of one history, produced on demand. Used by one thread at a time; it refers to its
// history, which must outlive it.
class RepositoryMessages {
public:
    // Never fails: a failure while starting becomes the stream's one event.
    [[nodiscard]] static RepositoryMessages open(RepositoryHistory& history);
    [[nodiscard]] static RepositoryMessages single(CommitLogEvent event);

    RepositoryMessages(RepositoryMessages&&) noexcept;
    RepositoryMessages& operator=(RepositoryMessages&&) noexcept;
    ~RepositoryMessages();

    // The next event, or nothing once the stream has ended (and on every later call).
    [[nodiscard]] std::optional<CommitLogEvent> next();

    struct State;

private:
    explicit RepositoryMessages(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace qvt::commit_log
