/*
 * Checks the blocking layer over the log events: feed puts an event in, and read holds the calling
 * thread until there is something to deliver, unless the request is a probe. The registry finds
 * logs by identifier, and each log remembers whether and why its producer should stop.
 */
#include "diff/log_service.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace qvt::diff {
namespace {

// All requests share the stream name "reader", which end_stream must match below.
LogReadRequest at(std::optional<std::uint64_t> cursor, bool probe = false) {
    return LogReadRequest{cursor, std::nullopt, std::nullopt, probe, "reader"};
}

TEST(DiffLogRegistry, MintsSequentialIdsAndRefusesUnknownOnes) {
    DiffLogRegistry registry;
    EXPECT_EQ(registry.create().id, "difflog_1");
    EXPECT_EQ(registry.create().id, "difflog_2");
    const auto missing = registry.read("difflog_9", at(std::nullopt, true));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code(), model::ErrorCode::InvalidRequest);
    EXPECT_EQ(missing.error().message(), "unknown diff output log 'difflog_9'");
}

TEST(DiffLog, ASealedLogAnswersAtOnceEvenWithoutProbe) {
    DiffLogRegistry registry;
    const auto created = registry.create();
    for (std::uint8_t i = 0; i < 3; ++i) created.log.feed(log::Append{{i}});
    created.log.feed(log::Seal{});
    const LogBatch all = *registry.read(created.id, at(std::nullopt));
    EXPECT_EQ(all.records.size(), 3U);
    EXPECT_EQ(all.next_cursor, 3U);
    EXPECT_EQ(all.state, log::DeliveryState::Data);
    // Reading at the end of an open log would block here; the seal makes it answer.
    const LogBatch end = *registry.read(created.id, at(3));
    EXPECT_TRUE(end.records.empty());
    EXPECT_EQ(end.state, log::DeliveryState::Eof);
}

TEST(DiffLog, AProbeNeverWaitsAndAWaitingReaderWakesOnFailure) {
    DiffLog log;
    EXPECT_EQ(log.read(at(0, true)).state, log::DeliveryState::WouldBlock);

    std::atomic<bool> started = false;
    auto waiting = std::async(std::launch::async, [&] {
        started = true;
        return log.read(at(0));
    });
    while (!started) std::this_thread::yield();
    // started is set just before the read, so this wait gives the reader time to block. If the
    // close came first, the read would still return Failed.
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    log.feed(log::Close{log::Failure{"render failed", 1}});
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const LogBatch batch = waiting.get();
    EXPECT_EQ(batch.state, log::DeliveryState::Failed);
    EXPECT_EQ(batch.failure->message, "render failed");
}

TEST(DiffLog, TheFirstStopReasonIsKept) {
    DiffLog log;
    log.end_stream("never-read");
    EXPECT_FALSE(log.should_stop());
    static_cast<void>(log.read(at(0, true)));
    log.end_stream("reader");
    EXPECT_EQ(log.stop_reason(), 0);
    // Closing without a failure has a stop reason of its own, but it must not replace the 0 left
    // by the ended stream.
    log.feed(log::Close{});
    EXPECT_EQ(log.stop_reason(), 0);
}

}  // namespace
}  // namespace qvt::diff
