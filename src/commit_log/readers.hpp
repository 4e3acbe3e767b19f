#pragma once

// The reading side of the history merge: one thread per repository, each filling a small
// bounded queue of events that the merge takes from in order. The queue only saves the hand-off
// of every single event; what the merge sees, and in which order, depends on the merge alone,
// never on how far a reader has got. A read budget bounds how many repositories are being read
// at the same moment. A lone history has no other reading to overlap with, and the hand-off of
// each event between two threads costs more than reading it: the merge reads it on its own thread.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commit_log/history.hpp"
#include "model/error.hpp"
#include "runtime/par_map.hpp"

namespace qvt::commit_log {

// One event per call; nothing once the stream has ended.
using EventStream = std::function<std::optional<CommitLogEvent>()>;

// What a reader thread reads: the stream is opened on the reader's thread, under a permit.
struct HistorySource {
    CommitLogTarget target;
    std::function<EventStream()> open;
};

// The merge-side sources of a list of planned histories; each takes its history along.
[[nodiscard]] std::vector<HistorySource> history_sources(std::vector<RepositoryHistory> histories);

// Read-ahead of one reader, in events: it starts small, so that a short log reads little past
// what it prints, and doubles each time the merge has taken half of a full queue, up to the
// largest. Every refill wakes the reader and, once the others have run, maps its pack window
// again; the larger read-ahead of a long log makes those refills few.
inline constexpr std::size_t reader_queue_capacity = 64;
inline constexpr std::size_t reader_queue_largest = 256;

class ReaderChannel {
public:
    ReaderChannel() = default;
    // A channel without a reader thread: the stream opens at the first `receive` and is read by it.
    explicit ReaderChannel(std::function<EventStream()> open) : open_(std::move(open)) {}

    // The next event; nothing when the stream ended or the reader stopped.
    [[nodiscard]] std::optional<CommitLogEvent> receive();
    // The merge has no further use for the reader: it stops at its next step.
    void close();

    // Reader side: false once the merge closed the channel.
    bool send(std::optional<CommitLogEvent> event);
    void record_fault(std::string what);
    [[nodiscard]] std::optional<std::string> fault() const;

private:
    [[nodiscard]] std::optional<CommitLogEvent> read_here();

    std::function<EventStream()> open_;
    EventStream stream_;
    mutable std::mutex mutex_;
    std::condition_variable has_event_;
    std::condition_variable has_room_;
    std::deque<std::optional<CommitLogEvent>> queue_;
    std::size_t capacity_ = reader_queue_capacity;
    bool closed_ = false;
    bool ended_ = false;
    int consumer_waiting_ = 0;
    int producer_waiting_ = 0;
    std::optional<std::string> fault_;
};

// Every reader thread of one merge. Destruction closes every channel, then joins every thread.
class ReaderSet {
public:
    ReaderSet() = default;
    ReaderSet(const ReaderSet&) = delete;
    ReaderSet& operator=(const ReaderSet&) = delete;
    ~ReaderSet();

    // Starts one reader per source, in order; a lone source gets a channel read on the merge's
    // thread. A thread that cannot start ends all others and fails with `InternalError`.
    [[nodiscard]] model::Result<void> start(std::vector<HistorySource> sources, std::uint64_t read_permits);
    [[nodiscard]] ReaderChannel& channel(std::size_t index) { return *channels_[index]; }
    // Closes every channel and waits for every thread; then the first reader fault, if any.
    [[nodiscard]] std::optional<std::string> stop();

private:
    std::shared_ptr<runtime::Semaphore> budget_;
    std::vector<std::shared_ptr<ReaderChannel>> channels_;
    std::vector<std::thread> threads_;
};

}  // namespace qvt::commit_log
