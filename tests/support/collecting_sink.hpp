#pragma once

// An event sink that keeps every event it is handed, for tests to read back afterwards. Safe to
// feed from several threads at once: commands that work on members in parallel emit from each.

#include <mutex>
#include <utility>
#include <vector>

#include "operation/events.hpp"
#include "protocol/events.hpp"

namespace qvt::test {

class CollectingSink final : public operation::EventSink {
public:
    void deliver(protocol::OperationEvent event) override {
        const std::lock_guard held(mutex_);
        events_.push_back(std::move(event));
    }
    [[nodiscard]] std::vector<protocol::OperationEvent> events() const {
        const std::lock_guard held(mutex_);
        return events_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<protocol::OperationEvent> events_;
};

}  // namespace qvt::test
