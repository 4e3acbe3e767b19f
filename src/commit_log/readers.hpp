#pragma once

// The reading side of the history merge: a few reader threads, each filling the small bounded
// queue of one repository's events at a time, that the merge takes from in order. The queue only
// saves the hand-off of every single event; what the merge sees, and in which order, depends on
// the merge alone, never on how far a reader has got. The read budget is the number of reader
// threads, so it bounds how many repositories are being read at the same moment, and a workspace
// of many members does not start a thread per member. A reader never waits for the merge: it
// fills a queue until it is full and takes the next one that wants reading, and the merge asks
// for a queue again once it has taken half of it. A lone history has no other reading to overlap
// with, and the hand-off of each event between two threads costs more than reading it: the merge
// reads it on its own thread.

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

// What a reader thread reads: the stream is opened by the reader that first fills its queue.
struct HistorySource {
    CommitLogTarget target;
    std::function<EventStream()> open;
};

// The merge-side sources of a list of planned histories; each takes its history along.
[[nodiscard]] std::vector<HistorySource> history_sources(std::vector<RepositoryHistory> histories);

// Read-ahead of one history, in events: it starts small, so that a short log reads little past
// what it prints, and doubles each time the merge has taken half of a full queue, up to the
// largest. Every refill takes a reader and, once the others have run, maps its pack window
// again; the larger read-ahead of a long log makes those refills few.
inline constexpr std::size_t reader_queue_capacity = 64;
inline constexpr std::size_t reader_queue_largest = 256;

class ReaderSet;

class ReaderChannel {
public:
    // A channel without a reader thread: the stream opens at the first `receive` and is read by it.
    explicit ReaderChannel(std::function<EventStream()> open) : open_(std::move(open)) {}
    // A channel whose stream the readers of `set` read.
    ReaderChannel(std::function<EventStream()> open, ReaderSet& set) : open_(std::move(open)), set_(&set) {}

    // The next event; nothing when the stream ended or the reader stopped.
    [[nodiscard]] std::optional<CommitLogEvent> receive();
    // The merge has no further use for the reader: it stops at its next step.
    void close();
    [[nodiscard]] std::optional<std::string> fault() const;

private:
    friend class ReaderSet;

    [[nodiscard]] std::optional<CommitLogEvent> read_here();
    // Reader side: reads into the queue until it is full, the stream ends or the channel closes.
    void fill();
    void record_fault(std::string what);
    // Ends what the stream holds (a child process, an open repository).
    void release_stream();

    std::function<EventStream()> open_;
    ReaderSet* set_ = nullptr;
    EventStream stream_;  // only the reader holding the channel, or the lone merge, touches it
    bool opened_ = false;
    mutable std::mutex mutex_;
    std::condition_variable has_event_;
    std::deque<std::optional<CommitLogEvent>> queue_;
    std::size_t capacity_ = reader_queue_capacity;
    bool scheduled_ = false;  // waiting for a reader or being filled by one
    bool was_full_ = false;   // the last filling stopped at a full queue
    bool closed_ = false;
    bool ended_ = false;
    int consumer_waiting_ = 0;
    std::optional<std::string> fault_;
};

// The readers of one merge. Destruction closes every channel, then joins every thread.
class ReaderSet {
public:
    ReaderSet() = default;
    ReaderSet(const ReaderSet&) = delete;
    ReaderSet& operator=(const ReaderSet&) = delete;
    ~ReaderSet();

    // Makes a channel per source, in order, and starts as many readers as the permits allow, at
    // most one per source; a lone source gets a channel read on the merge's thread. A thread that
    // cannot start ends all others and fails with `InternalError`.
    [[nodiscard]] model::Result<void> start(std::vector<HistorySource> sources, std::uint64_t read_permits);
    [[nodiscard]] ReaderChannel& channel(std::size_t index) { return *channels_[index]; }
    // Closes every channel and waits for every thread; then the first reader fault, if any.
    [[nodiscard]] std::optional<std::string> stop();

private:
    friend class ReaderChannel;

    void schedule(ReaderChannel& channel);
    void read_channels();

    std::vector<std::unique_ptr<ReaderChannel>> channels_;
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable wanted_;
    std::deque<ReaderChannel*> pending_;  // channels that want reading, in the order asked
    bool stopping_ = false;
};

}  // namespace qvt::commit_log
