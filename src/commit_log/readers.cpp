#include "commit_log/readers.hpp"

#include <algorithm>
#include <system_error>

namespace qvt::commit_log {

namespace {

void read_history(HistorySource source, const std::shared_ptr<ReaderChannel>& channel,
                  const std::shared_ptr<runtime::Semaphore>& budget) {
    try {
        EventStream stream;
        {
            runtime::detail::Permit permit(*budget);
            stream = source.open();
        }
        while (true) {
            std::optional<CommitLogEvent> event;
            {
                runtime::detail::Permit permit(*budget);
                event = stream();
            }
            const bool ended = !event.has_value();
            if (!channel->send(std::move(event)) || ended) {
                return;
            }
        }
    } catch (const std::exception& error) {
        channel->record_fault(error.what());
    } catch (...) {
        channel->record_fault("unknown exception");
    }
}

}  // namespace

std::vector<HistorySource> history_sources(std::vector<RepositoryHistory> histories) {
    std::vector<HistorySource> sources;
    sources.reserve(histories.size());
    for (RepositoryHistory& history : histories) {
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
    if (open_) {
        return read_here();
    }
    std::unique_lock lock(mutex_);
    if (queue_.empty() && !ended_) {
        ++consumer_waiting_;
        has_event_.wait(lock, [&] { return !queue_.empty() || ended_; });
        --consumer_waiting_;
    }
    if (queue_.empty()) {
        return std::nullopt;
    }
    std::optional<CommitLogEvent> event = std::move(queue_.front());
    queue_.pop_front();
    if (!event) {
        ended_ = true;
    }
    // The reader is woken only once half the queue is free, not for every event taken.
    if (producer_waiting_ > 0 && queue_.size() <= capacity_ / 2) {
        has_room_.notify_one();
    }
    return event;
}

void ReaderChannel::close() {
    if (open_) {
        // Ends what the stream holds (a child process, an open repository) now, not with the set.
        stream_ = nullptr;
        ended_ = true;
        return;
    }
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        queue_.clear();
    }
    has_room_.notify_all();
}

bool ReaderChannel::send(std::optional<CommitLogEvent> event) {
    std::unique_lock lock(mutex_);
    if (queue_.size() >= capacity_ && !closed_) {
        ++producer_waiting_;
        has_room_.wait(lock, [&] { return queue_.size() <= capacity_ / 2 || closed_; });
        --producer_waiting_;
        capacity_ = std::min(capacity_ * 2, reader_queue_largest);
    }
    if (closed_) {
        return false;
    }
    queue_.push_back(std::move(event));
    if (consumer_waiting_ > 0) {
        has_event_.notify_one();
    }
    return true;
}

void ReaderChannel::record_fault(std::string what) {
    {
        std::lock_guard lock(mutex_);
        if (!fault_) {
            fault_ = std::move(what);
        }
        ended_ = true;
    }
    has_event_.notify_all();
}

std::optional<std::string> ReaderChannel::fault() const {
    std::lock_guard lock(mutex_);
    return fault_;
}

model::Result<void> ReaderSet::start(std::vector<HistorySource> sources, std::uint64_t read_permits) {
    budget_ = std::make_shared<runtime::Semaphore>(static_cast<std::size_t>(read_permits));
    channels_.reserve(sources.size());
    threads_.reserve(sources.size());
    if (sources.size() == 1) {
        channels_.push_back(std::make_shared<ReaderChannel>(std::move(sources.front().open)));
        return {};
    }
    for (HistorySource& source : sources) {
        auto channel = std::make_shared<ReaderChannel>();
        channels_.push_back(channel);
        try {
            threads_.emplace_back(read_history, std::move(source), channel, budget_);
        } catch (const std::system_error& error) {
            (void)stop();
            return model::fail(model::ErrorCode::InternalError,
                               std::string("could not start a history reader: ") + error.what());
        }
    }
    return {};
}

std::optional<std::string> ReaderSet::stop() {
    for (const auto& channel : channels_) {
        channel->close();
    }
    for (std::thread& thread : threads_) {
        if (thread.joinable()) {
            thread.join();
        }
    }
    threads_.clear();
    for (const auto& channel : channels_) {
        if (auto fault = channel->fault()) {
            return fault;
        }
    }
    return std::nullopt;
}

ReaderSet::~ReaderSet() {
    (void)stop();
}

}  // namespace qvt::commit_log
