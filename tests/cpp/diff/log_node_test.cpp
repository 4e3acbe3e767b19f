/*
 * Drives a log node as a state machine: each handle call takes one event and returns the outputs
 * it causes, such as responses, timer orders or a stop for the producer, so waiting and timeouts
 * are tested without threads or a clock. Records are numbered from 1, and a cursor is the number
 * of the last record already read. A read that cannot be answered yet stays with its stream until
 * a later event answers it. Because the node remembers earlier events, the order of calls within a
 * test matters.
 */
#include "diff/log_node.hpp"

#include <gtest/gtest.h>

namespace qvt::diff::log {
namespace {

Bytes payload(std::size_t size, std::uint8_t fill = 'x') { return Bytes(size, fill); }

// Leaves the limits and the timeout unset, so at the end of an open log such a read waits with no
// timer. Reads that should be pending side by side need different stream names.
Read read_at(std::optional<std::uint64_t> cursor, const std::string& stream = "s") {
    Read read;
    read.cursor = cursor;
    read.stream_id = stream;
    return read;
}

// Meant for events with exactly one output: at() throws on an empty list, and std::get throws when
// the output is not a response.
Response only_response(const std::vector<Output>& outputs) {
    EXPECT_EQ(outputs.size(), 1U);
    return std::get<Response>(outputs.at(0));
}

std::vector<std::uint64_t> seqs(const Response& response) {
    std::vector<std::uint64_t> out;
    for (const Record& record : response.records) out.push_back(record.seq);
    return out;
}

TEST(LogNode, AReadAtTheEndOfAnOpenLogWaitsProbesOrArmsATimer) {
    LogNode node;
    EXPECT_TRUE(node.handle(read_at(std::nullopt)).empty());

    Read probe = read_at(std::nullopt, "p");
    // A timeout of 0 is answered at once with WouldBlock, unlike an unset one, which waits.
    probe.timeout_ms = 0;
    const Response would_block = only_response(node.handle(probe));
    EXPECT_EQ(would_block.state, DeliveryState::WouldBlock);
    EXPECT_EQ(would_block.next_cursor, 0U);

    Read timed = read_at(std::nullopt, "t");
    timed.timeout_ms = 250;
    const auto outputs = node.handle(timed);
    ASSERT_EQ(outputs.size(), 1U);
    EXPECT_EQ(std::get<SetTimer>(outputs[0]), (SetTimer{1, 250}));

    // An append answers the timed read (cancelling its timer) and the waiting one, in the
    // order the streams first read.
    const auto released = node.handle(Append{payload(3)});
    // Stream p is absent because its probe was already answered. The timer of t is cancelled
    // before its response goes out.
    ASSERT_EQ(released.size(), 3U);
    EXPECT_EQ(std::get<Response>(released[0]).stream_id, "s");
    EXPECT_EQ(std::get<CancelTimer>(released[1]), CancelTimer{1});
    EXPECT_EQ(std::get<Response>(released[2]).stream_id, "t");
    EXPECT_EQ(std::get<Response>(released[2]).state, DeliveryState::Data);
    // A timer can fire just after it was cancelled, so a token no longer in use must be ignored.
    EXPECT_TRUE(node.handle(TimerFired{1}).empty());
}

TEST(LogNode, ASealedLogServesDataThenEofAndExpiresCursorsBeyondIt) {
    LogNode node;
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(node.handle(Append{payload(4)}).empty());
    EXPECT_TRUE(node.handle(Seal{}).empty());

    const Response data = only_response(node.handle(read_at(1)));
    EXPECT_EQ(data.state, DeliveryState::Data);
    EXPECT_EQ(seqs(data), (std::vector<std::uint64_t>{2, 3}));
    EXPECT_EQ(data.next_cursor, 3U);

    const Response eof = only_response(node.handle(read_at(3)));
    EXPECT_EQ(eof.state, DeliveryState::Eof);
    EXPECT_EQ(eof.next_cursor, 3U);

    // Cursor 7 lies past the last record, 3. The response gives 3 as the place from which the
    // reader can go on.
    const Response expired = only_response(node.handle(read_at(7)));
    EXPECT_EQ(expired.state, DeliveryState::Expired);
    EXPECT_EQ(expired.next_cursor, 3U);

    const auto rejected = node.handle(Append{payload(1)});
    ASSERT_EQ(rejected.size(), 1U);
    EXPECT_EQ(std::get<Rejected>(rejected[0]).reason, 0);
    EXPECT_EQ(node.last_seq(), 3U);
}

TEST(LogNode, BatchLimitsAlwaysTakeTheFirstRecord) {
    LogNode node;
    for (int i = 0; i < 3; ++i) static_cast<void>(node.handle(Append{payload(10)}));
    struct Case {
        std::optional<std::uint32_t> max_records;
        std::optional<std::uint64_t> max_bytes;
        std::vector<std::uint64_t> expected;
    };
    // Each record has 10 bytes. A limit of 25 takes two, since a third would make 30, and a limit
    // of 5 still takes one, or the reader could never get past it. That exception is for bytes
    // only: a limit of 0 records gives an empty Data response and leaves the cursor at 0.
    const std::vector<Case> cases = {
        {std::nullopt, 25, {1, 2}},
        {std::nullopt, 5, {1}},
        {2, std::nullopt, {1, 2}},
        {0, std::nullopt, {}},
        {std::nullopt, std::nullopt, {1, 2, 3}},
    };
    for (const Case& c : cases) {
        Read read = read_at(0);
        read.max_records = c.max_records;
        read.max_bytes = c.max_bytes;
        const Response response = only_response(node.handle(read));
        EXPECT_EQ(response.state, DeliveryState::Data);
        EXPECT_EQ(seqs(response), c.expected);
        EXPECT_EQ(response.next_cursor, c.expected.empty() ? 0U : c.expected.back());
    }
}

TEST(LogNode, CloseWakesWaitersFailsLaterReadsAndStopsTheProducerOnce) {
    LogNode node;
    static_cast<void>(node.handle(Append{payload(2)}));
    EXPECT_TRUE(node.handle(read_at(1)).empty());  // waits at the end
    static_cast<void>(node.handle(Seal{}));        // answers it with eof
    const auto closed = node.handle(Close{Failure{"boom", 1}});
    ASSERT_EQ(closed.size(), 1U);
    // The reason tells the closings apart: 2 with a failure, 1 without one, and 0 when the last
    // stream ends.
    EXPECT_EQ(std::get<ProducerStop>(closed[0]).reason, 2);
    const Response failed = only_response(node.handle(read_at(1)));
    EXPECT_EQ(failed.state, DeliveryState::Failed);
    EXPECT_EQ(failed.failure, (Failure{"boom", 1}));
    EXPECT_TRUE(node.handle(Close{}).empty());

    LogNode waiting;
    EXPECT_TRUE(waiting.handle(read_at(0)).empty());
    const auto woken = waiting.handle(Close{});
    ASSERT_EQ(woken.size(), 2U);
    EXPECT_EQ(std::get<Response>(woken[0]).state, DeliveryState::Closed);
    EXPECT_EQ(std::get<ProducerStop>(woken[1]).reason, 1);
}

TEST(LogNode, EndingTheLastStreamAsksTheProducerToStopEachTime) {
    LogNode node;
    EXPECT_TRUE(node.handle(EndStream{"unknown"}).empty());
    Read timed = read_at(0, "a");
    timed.timeout_ms = 10;
    static_cast<void>(node.handle(timed));
    static_cast<void>(node.handle(read_at(0, "b")));
    // Stream b is still there, so ending a only cancels its timer and the producer goes on.
    const auto first = node.handle(EndStream{"a"});
    ASSERT_EQ(first.size(), 1U);
    EXPECT_EQ(std::get<CancelTimer>(first[0]).token, 1U);
    const auto last = node.handle(EndStream{"b"});
    ASSERT_EQ(last.size(), 1U);
    EXPECT_EQ(std::get<ProducerStop>(last[0]).reason, 0);
    // A new stream may start after the stop was asked for, and ending it asks again.
    static_cast<void>(node.handle(read_at(0, "c")));
    EXPECT_EQ(std::get<ProducerStop>(node.handle(EndStream{"c"}).at(0)).reason, 0);
}

TEST(LogNode, TrimmedRecordsExpireCursorsBelowTheFloor) {
    LogNode node;
    for (int i = 0; i < 5; ++i) static_cast<void>(node.handle(Append{payload(1)}));
    EXPECT_TRUE(node.handle(Trim{2}).empty());
    // Trimming up to 2 removed record 1, which cursor 0 needs next. Cursor 2 needs only record 3
    // and still works.
    const Response expired = only_response(node.handle(read_at(0)));
    EXPECT_EQ(expired.state, DeliveryState::Expired);
    EXPECT_EQ(expired.next_cursor, 2U);
    const Response data = only_response(node.handle(read_at(2)));
    EXPECT_EQ(seqs(data), (std::vector<std::uint64_t>{3, 4, 5}));
}

}  // namespace
}  // namespace qvt::diff::log
