/*
 * Emits events through an EventEmitter into a collecting sink and compares what arrives:
 * numbering, time stamps, the fields taken from the context, progress throttling and delivery
 * order. An emitter gets its context, the sink, a progress interval and, where a test needs exact
 * times, a clock function. That clock reads one variable shared by the tests, so a test that uses
 * it sets the time before it emits; the tests without it look at no times.
 */
#include "operation/events.hpp"

#include "support/collecting_sink.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace qvt::operation {
namespace {

using protocol::OperationEvent;
using protocol::OperationEventKind;

// A clock the test moves by hand.
std::int64_t fake_now = 0;
std::int64_t fake_clock() { return fake_now; }

// Only the actor's identifier is filled in; the other attribution fields stay empty, so a test can
// tell a copied attribution by "alice" alone.
OperationContext context_with_attribution() {
    OperationContext context;
    context.operation_id = "op_r1";
    context.request_id = "r1";
    context.schema_version = "v0";
    context.attribution = model::OperationAttribution{model::OperationActor{"alice", {}, {}, {}}, {}, {}, {}};
    return context;
}

// One object of ten has arrived, so the report is still in the receiving phase.
protocol::GitTransferProgress progress() { return protocol::transfer_progress(1, 10, 100, 0, 0); }

TEST(EventEmitter, NumbersStampsAndShapesEveryEvent) {
    test::CollectingSink sink;
    fake_now = 1234;
    // An interval of 0 turns throttling off, and the clock stands still at 1234, so all five
    // events must carry the same time.
    EventEmitter emitter(context_with_attribution(), sink, 0, &fake_clock);
    emitter.operation_started();
    emitter.member_started("mem_a", "a");
    emitter.artifact_written("qvt.conf/qvt.lock.yml");
    emitter.member_finished("@root", ".");
    emitter.operation_finished();

    // Fatal on purpose: the checks below index fixed positions and would read past the end of a
    // shorter list.
    ASSERT_EQ(sink.events().size(), 5U);
    for (std::size_t i = 0; i < sink.events().size(); ++i) {
        const OperationEvent e = sink.events()[i];
        EXPECT_EQ(e.sequence, static_cast<std::int64_t>(i));
        EXPECT_EQ(e.time_ms, 1234);
        EXPECT_EQ(e.operation_id, "op_r1");
        EXPECT_EQ(e.request_id, "r1");
        // Both optionals are tested before the next line reads through them.
        ASSERT_TRUE(e.attribution && e.attribution->actor);
        EXPECT_EQ(e.attribution->actor->actor_id, "alice");
        EXPECT_EQ(e.level, protocol::EventLevel::Info);
        EXPECT_FALSE(e.member || e.error);
    }
    EXPECT_EQ(sink.events()[0].kind, OperationEventKind::OperationStarted);
    EXPECT_EQ(sink.events()[0].message, "operation started");
    // An event about the whole operation names no member and therefore has no target kind either.
    EXPECT_FALSE(sink.events()[0].member_id || sink.events()[0].member_path || sink.events()[0].target_kind);

    EXPECT_EQ(sink.events()[1].kind, OperationEventKind::MemberStarted);
    EXPECT_EQ(sink.events()[1].target_kind, model::TargetKind::Member);

    EXPECT_EQ(sink.events()[2].kind, OperationEventKind::Message);
    EXPECT_EQ(sink.events()[2].message, "artifact written: qvt.conf/qvt.lock.yml");
    EXPECT_EQ(sink.events()[2].artifact_path, "qvt.conf/qvt.lock.yml");

    // The root's identifier is a member identifier as far as events go.
    EXPECT_EQ(sink.events()[3].target_kind, model::TargetKind::Member);
    EXPECT_EQ(sink.events()[4].message, "operation finished");
}

TEST(EventEmitter, EachEmitterCountsFromZero) {
    test::CollectingSink sink;
    EventEmitter first(context_with_attribution(), sink, 0);
    protocol::RequestMeta meta;
    meta.request_id = "r1";
    EventEmitter second = EventEmitter::from_request_meta("op_r1", meta, sink, 0);
    first.operation_started();
    second.operation_started();
    first.operation_finished();
    // The sink saw first, second, first, and the numbers run 0, 0, 1: the count belongs to the
    // emitter, not to the sink or to the operation identifier, which both emitters share.
    EXPECT_EQ(sink.events()[0].sequence, 0);
    EXPECT_EQ(sink.events()[1].sequence, 0);
    EXPECT_EQ(sink.events()[2].sequence, 1);
    // The request meta carried no attribution, so the second emitter's event has none.
    EXPECT_FALSE(sink.events()[1].attribution);
}

TEST(EventEmitter, ThrottlesProgressPerMemberPath) {
    test::CollectingSink sink;
    EventEmitter emitter(context_with_attribution(), sink, 500, &fake_clock);
    fake_now = 10'000;
    emitter.member_progress("mem_a", "a", progress());
    fake_now = 10'200;
    emitter.member_progress("mem_a", "a", progress());  // dropped
    emitter.member_progress("mem_b", "b", progress());  // another member is not held back
    fake_now = 10'600;
    // 600 ms after the last report that got through, but only 400 ms after the dropped one: it
    // passes because a dropped report does not restart the 500 ms interval.
    emitter.member_progress("mem_a", "a", progress());
    // Sent at the same instant as the progress just before it; the interval holds back progress
    // reports only.
    emitter.member_finished("mem_a", "a");

    ASSERT_EQ(sink.events().size(), 4U);
    EXPECT_EQ(sink.events()[0].member_path, "a");
    EXPECT_EQ(sink.events()[1].member_path, "b");
    EXPECT_EQ(sink.events()[2].member_path, "a");
    EXPECT_EQ(sink.events()[2].time_ms, 10'600);
    ASSERT_TRUE(sink.events()[2].progress);
    // A dropped report uses no sequence number.
    for (std::size_t i = 0; i < sink.events().size(); ++i) {
        EXPECT_EQ(sink.events()[i].sequence, static_cast<std::int64_t>(i));
    }
}

TEST(EventEmitter, ZeroOrNegativeIntervalEmitsEveryProgressReport) {
    for (const std::int64_t interval : {0, -10}) {
        test::CollectingSink sink;
        // The clock never moves, so a positive interval would let only the first of the three
        // reports through.
        fake_now = 5;
        EventEmitter emitter(context_with_attribution(), sink, interval, &fake_clock);
        for (int i = 0; i < 3; ++i) {
            emitter.member_progress("mem_a", "a", progress());
        }
        EXPECT_EQ(sink.events().size(), 3U) << interval;
    }
}

TEST(EventEmitter, MergeMemberFinishedNamesTheSummarysMember) {
    test::CollectingSink sink;
    EventEmitter emitter(context_with_attribution(), sink, 0);
    // Keys 1 and 3 must become the event's member identifier and path; key 2 must not leak into
    // either.
    const cbor::Cbor summary = cbor::Cbor::map({{1, cbor::Cbor::text("mem_x")},
                                                {2, cbor::Cbor::text("ignored")},
                                                {3, cbor::Cbor::text("libs/x")}});
    emitter.merge_member_finished(protocol::EncodedRecord{summary});
    ASSERT_EQ(sink.events().size(), 1U);
    EXPECT_EQ(sink.events()[0].kind, OperationEventKind::MemberFinished);
    EXPECT_EQ(sink.events()[0].member_id, "mem_x");
    EXPECT_EQ(sink.events()[0].member_path, "libs/x");
    ASSERT_TRUE(sink.events()[0].merge_member);
    // The whole summary travels with the event, key 2 included.
    EXPECT_EQ(sink.events()[0].merge_member->value, summary);
}

// A reader that resumes after the last number it saw would miss an event delivered after a
// later-numbered one: threads emitting at once must still deliver in number order.
TEST(EventEmitter, ConcurrentEmittersDeliverDistinctNumbersInOrder) {
    test::CollectingSink sink;
    EventEmitter emitter(context_with_attribution(), sink, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 250; ++i) {
                emitter.member_started("mem_a", "a");
            }
        });
    }
    for (std::thread& thread : threads) {
        // The sink is read only after every thread has ended; the threads also hold references to
        // the local emitter.
        thread.join();
    }
    std::vector<std::int64_t> numbers;
    for (const OperationEvent& e : sink.events()) {
        numbers.push_back(e.sequence);
    }
    ASSERT_EQ(numbers.size(), 1000U);
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        // Four threads of 250 events give 0 to 999. Comparing each number with its position
        // catches a gap, a duplicate and a swapped delivery alike.
        EXPECT_EQ(numbers[i], static_cast<std::int64_t>(i));
    }
}

}  // namespace
}  // namespace qvt::operation
