/*
 * Moves events from each history's stream to the merge through one bounded queue per history,
 * refilled by a small pool of threads. `start` lists the channels as pending, a thread takes one
 * and runs `fill` until the queue is full or the stream ends, and `receive` lists the channel
 * again once half is taken. `scheduled_` marks a channel that is pending or being filled, which
 * keeps two threads off one stream. An exception from a stream looks like an early end to the
 * merge, which learns the reason from `stop`. A lone history uses no thread: `receive` calls its
 * stream directly.
 */
#include "commit_log/readers.hpp"

#include <algorithm>
#include <system_error>

namespace qvt::commit_log {

std::vector<HistorySource> history_sources(std::vector<RepositoryHistory> histories) {
    std::vector<HistorySource> sources;
    sources.reserve(histories.size());
    for (RepositoryHistory& history : histories) {
        // `std::function` needs a copyable callable, so the history is held by a shared pointer.
        // The stream captures it too and keeps it alive for as long as its messages are read.
        auto owned = std::make_shared<RepositoryHistory>(std::move(history));
        HistorySource source;
        source.target = owned->target;
        source.open = [owned]() -> EventStream {
            auto messages = std::make_shared<RepositoryMessages>(RepositoryMessages::open(*owned));
            return [owned, messages]() { return messages->next(); };
        };
        sources.push_back(std::move(source));
    }
    return sources;
}

std::optional<CommitLogEvent> ReaderChannel::read_here() {
    if (ended_) {
        return std::nullopt;
    }
    try {
        if (!stream_) {
            stream_ = open_();
        }
        std::optional<CommitLogEvent> event = stream_();
        if (!event) {
            ended_ = true;
            stream_ = nullptr;
        }
        return event;
    } catch (const std::exception& error) {
        record_fault(error.what());
    } catch (...) {
        record_fault("unknown exception");
    }
    stream_ = nullptr;
    return std::nullopt;
}

std::optional<CommitLogEvent> ReaderChannel::receive() {
    if (set_ == nullptr) {
        return read_here();
    }
    std::optional<CommitLogEvent> event;
    bool wants_reading = false;
    {
        std::unique_lock lock(mutex_);
        if (queue_.empty() && !ended_) {
            ++consumer_waiting_;
            has_event_.wait(lock, [&] { return !queue_.empty() || ended_; });
            --consumer_waiting_;
        }
        // The queue is tested before the end is reported, so events read ahead of a fault still
        // reach the merge.
        if (queue_.empty()) {
            return std::nullopt;
        }
        event = std::move(queue_.front());
        queue_.pop_front();
        if (!event) {
            ended_ = true;
        }
        // A reader is asked again only once half the queue is free, not for every event taken.
        if (!scheduled_ && !ended_ && !closed_ && queue_.size() <= capacity_ / 2) {
            // Set under the same lock as the test, so the channel is listed only once. With a
            // capacity of 64, a full queue is asked for again when 32 events remain.
            scheduled_ = true;
            wants_reading = true;
        }
    }
    if (wants_reading) {
        set_->schedule(*this);
    }
    return event;
}

void ReaderChannel::close() {
    if (set_ == nullptr) {
        // Ends what the stream holds (a child process, an open repository) now, not with the set.
        stream_ = nullptr;
        ended_ = true;
        return;
    }
    // A reader may be inside the stream now, so this only raises the flag; the stream itself is
    // released by `fill` or by `stop` after the join.
    std::lock_guard lock(mutex_);
    closed_ = true;
    queue_.clear();
}

void ReaderChannel::fill() {
    try {
        if (!opened_) {
            opened_ = true;
            stream_ = open_();
        }
        {
            // A long log takes a larger read-ahead each time the merge has taken half of a full queue.
            std::lock_guard lock(mutex_);
            // Successive full queues raise the capacity from 64 to 128 to 256, where it stays.
            if (was_full_) {
                was_full_ = false;
                capacity_ = std::min(capacity_ * 2, reader_queue_largest);
            }
        }
        while (true) {
            // Read without the lock, so the merge can take queued events while a slow read is
            // under way.
            std::optional<CommitLogEvent> event = stream_();
            const bool end = !event.has_value();
            if (end) {
                // Released before the end is queued: once the merge sees the end, the stream's
                // resources are already gone.
                release_stream();
            }
            std::lock_guard lock(mutex_);
            if (closed_) {
                scheduled_ = false;
                return;
            }
            queue_.push_back(std::move(event));
            if (consumer_waiting_ > 0) {
                has_event_.notify_one();
            }
            if (end) {
                ended_ = true;  // the end is queued behind the rest: nothing more to read
                scheduled_ = false;
                return;
            }
            if (queue_.size() >= capacity_) {
                was_full_ = true;
                scheduled_ = false;
                return;
            }
        }
    } catch (const std::exception& error) {
        record_fault(error.what());
    } catch (...) {
        record_fault("unknown exception");
    }
    release_stream();
}

void ReaderChannel::release_stream() { stream_ = nullptr; }

void ReaderChannel::record_fault(std::string what) {
    {
        std::lock_guard lock(mutex_);
        // The first fault is kept; `ended_` then stops `receive` from listing the channel again.
        if (!fault_) {
            fault_ = std::move(what);
        }
        ended_ = true;
        scheduled_ = false;
    }
    has_event_.notify_all();
}

std::optional<std::string> ReaderChannel::fault() const {
    std::lock_guard lock(mutex_);
    return fault_;
}

void ReaderSet::schedule(ReaderChannel& channel) {
    {
        std::lock_guard lock(mutex_);
        pending_.push_back(&channel);
    }
    wanted_.notify_one();
}

void ReaderSet::read_channels() {
    while (true) {
        ReaderChannel* channel = nullptr;
        {
            std::unique_lock lock(mutex_);
            wanted_.wait(lock, [&] { return stopping_ || !pending_.empty(); });
            if (stopping_) {
                return;
            }
            channel = pending_.front();
            pending_.pop_front();
        }
        // Runs with the set's lock released, so other readers can take further channels meanwhile.
        channel->fill();
    }
}

model::Result<void> ReaderSet::start(std::vector<HistorySource> sources, std::uint64_t read_permits) {
    channels_.reserve(sources.size());
    if (sources.size() == 1) {
        channels_.push_back(std::make_unique<ReaderChannel>(std::move(sources.front().open)));
        return {};
    }
    for (HistorySource& source : sources) {
        channels_.push_back(std::make_unique<ReaderChannel>(std::move(source.open), *this));
        // No lock is needed here, as no reader thread exists yet.
        channels_.back()->scheduled_ = true;
        pending_.push_back(channels_.back().get());
    }
    // 120 sources with 50 permits give 50 threads, 3 sources give 3, and 0 permits still give one.
    const std::size_t readers =
        std::min<std::size_t>(sources.size(), static_cast<std::size_t>(std::max<std::uint64_t>(read_permits, 1)));
    threads_.reserve(readers);
    for (std::size_t started = 0; started < readers; ++started) {
        try {
            threads_.emplace_back([this] { read_channels(); });
        } catch (const std::system_error& error) {
            (void)stop();
            return model::fail(model::ErrorCode::InternalError,
                               std::string("could not start a history reader: ") + error.what());
        }
    }
    return {};
}

std::optional<std::string> ReaderSet::stop() {
    // Closing comes first, so that a reader in the middle of a filling returns after its current
    // event and the join below does not wait for a full queue.
    for (const auto& channel : channels_) {
        channel->close();
    }
    {
        std::lock_guard lock(mutex_);
        // Changed under the mutex the readers wait with; otherwise one could test the condition,
        // miss the notification and sleep on.
        stopping_ = true;
        pending_.clear();
    }
    wanted_.notify_all();
    for (std::thread& thread : threads_) {
        if (thread.joinable()) {
            thread.join();
        }
    }
    threads_.clear();
    // No reader runs any more: what the streams still hold ends here.
    for (const auto& channel : channels_) {
        channel->release_stream();
    }
    for (const auto& channel : channels_) {
        if (auto fault = channel->fault()) {
            return fault;
        }
    }
    return std::nullopt;
}

// Also covers a merge that leaves early, since destroying a joinable `std::thread` terminates the
// program. After an explicit `stop` there are no threads left to join.
ReaderSet::~ReaderSet() {
    (void)stop();
}

}  // namespace qvt::commit_log
