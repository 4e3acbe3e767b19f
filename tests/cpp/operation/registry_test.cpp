/*
 * Exercises the process-wide registry of operations: begin opens or rejoins a record by
 * identifier, the returned recorder delivers events and completes the record once, and readers
 * look it up by identifier to list events, wait for them or fetch the result. A record must be
 * begun before it can be read, and it stays readable after completion. Several tests put the
 * producer on a second thread to check when a waiting reader wakes. Two others compare heap use
 * before and after a run to bound what a completed record keeps.
 */
#include "operation/registry.hpp"

#include "protocol/framing.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace qvt::operation {
namespace {

using namespace std::chrono_literals;
using protocol::ActionKind;
using protocol::AggregateStatus;
using protocol::OperationEvent;
using protocol::OperationEventKind;
using Steady = std::chrono::steady_clock;

// The registry lives for the whole process, so every test works on identifiers of its own.
std::string fresh_id(const std::string& stem) {
    // The counter makes the identifier unique even when two tests choose the same stem or a test
    // is repeated in one process; it is atomic, so threads may call this too.
    static std::atomic<int> counter{0};
    return "op_" + stem + "_" + std::to_string(counter.fetch_add(1));
}

// The identifier "op_given" never matches the record's own, which lets a test see whether deliver
// kept it or replaced it.
OperationEvent event_numbered(std::int64_t sequence, OperationEventKind kind = OperationEventKind::MemberStarted) {
    OperationEvent event;
    event.operation_id = "op_given";
    event.sequence = sequence;
    event.kind = kind;
    return event;
}

// Partial status and one member row mark this result out from the one finish_error builds, which
// is Failed and has no members.
protocol::ResponseEnvelope envelope_for(const std::string& operation_id) {
    protocol::ResponseEnvelope envelope;
    envelope.meta.request_id = "r";
    envelope.meta.schema_version = "v0";
    envelope.meta.action = ActionKind::Push;
    envelope.meta.aggregate_status = AggregateStatus::Partial;
    envelope.meta.operation_id = operation_id;
    protocol::MemberResponse row;
    row.member_id = "mem_a";
    row.member_path = "a";
    envelope.members.push_back(row);
    return envelope;
}

protocol::OperationAttribution attributed_to(const std::string& actor, const std::string& name) {
    protocol::OperationAttribution attribution;
    attribution.actor = protocol::OperationActor{actor, name, std::nullopt, std::nullopt};
    return attribution;
}

// No reader may wait for an operation that was never begun: result and merge_response get no
// time-out here, so they would hang the test if they did.
TEST(OperationRegistry, UnknownIdentifierIsNotFoundForEveryReader) {
    const std::string id = fresh_id("unknown");
    const std::string expected = "operation " + id + " not found";
    EXPECT_EQ(operations::events(id).error().message, expected);
    EXPECT_EQ(operations::wait_events(id, 0, 0).error().message, expected);
    EXPECT_EQ(operations::result(id).error().message, expected);
    EXPECT_EQ(operations::try_result(id).error().message, expected);
    EXPECT_EQ(operations::merge_response(id).error().message, expected);
}

TEST(OperationRegistry, BeginSharesOneRecordAndCompletesOnce) {
    const std::string id = fresh_id("shared");
    OperationRecorder first = operations::begin(id);
    OperationRecorder second = operations::begin(id);
    first.deliver(event_numbered(0));
    // Both recorders write to the same record, so the reader sees the two events in one list.
    second.deliver(event_numbered(1));
    ASSERT_EQ(operations::events(id)->size(), 2U);

    ASSERT_TRUE(first.finish(envelope_for(id)));
    // Completion through one recorder is visible through the other, and the second finish is
    // refused rather than replacing the first result.
    EXPECT_TRUE(second.is_complete());
    const auto again = second.finish(envelope_for(id));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "operation " + id + " is already complete");

    const auto result = operations::try_result(id);
    // Two layers: the outer value says the identifier is known, the inner one that the operation
    // has completed.
    ASSERT_TRUE(result && *result);
    EXPECT_EQ((*result)->aggregate_status, AggregateStatus::Partial);
    EXPECT_EQ((*result)->members.size(), 1U);
    // Less or equal, since an operation this short can start and finish within the same
    // millisecond.
    EXPECT_LE((*result)->started_at_ms, (*result)->finished_at_ms);

    // Events still land after completion; only a second result is refused.
    first.deliver(event_numbered(2));
    EXPECT_EQ(operations::events(id)->size(), 3U);
}

TEST(OperationRegistry, ExclusiveRegistrationRefusesAnyKnownIdentifier) {
    const std::string id = fresh_id("exclusive");
    // The returned recorder is dropped at once, yet the record stays registered and the next call
    // is refused.
    ASSERT_TRUE(operations::begin_exclusive(id));
    const auto second = operations::begin_exclusive(id);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message, "operation " + id + " already exists");

    const std::string finished = fresh_id("finished");
    OperationRecorder recorder = operations::begin(finished);
    // Completing an operation does not free its identifier for an exclusive registration.
    ASSERT_TRUE(recorder.finish_error("r", ActionKind::Push, "boom"));
    EXPECT_EQ(operations::begin_exclusive(finished).error().message, "operation " + finished + " already exists");
}

TEST(OperationRegistry, DeliverStampsAnEmptyOperationIdentifier) {
    const std::string id = fresh_id("stamp");
    OperationRecorder recorder = operations::begin(id);
    OperationEvent unnamed = event_numbered(0);
    // Only an empty identifier is filled in with the record's own; the second event keeps
    // "op_given" although it differs from the record.
    unnamed.operation_id.clear();
    recorder.deliver(unnamed);
    recorder.deliver(event_numbered(1));
    const auto events = operations::events(id);
    EXPECT_EQ((*events)[0].operation_id, id);
    EXPECT_EQ((*events)[1].operation_id, "op_given");
}

TEST(OperationRegistry, WaitEventsSelectsFromTheAfterSequenceInclusive) {
    const std::string id = fresh_id("select");
    OperationRecorder recorder = operations::begin(id);
    for (std::int64_t n = 0; n < 4; ++n) {
        recorder.deliver(event_numbered(n));
    }
    const auto waited = operations::wait_events(id, 2, 0);
    ASSERT_TRUE(waited);
    // Of the numbers 0 to 3, those from 2 on are selected, 2 itself included. A reader that has
    // already seen 2 must therefore ask from 3.
    ASSERT_EQ(waited->events.size(), 2U);
    EXPECT_EQ(waited->events[0].sequence, 2);
    EXPECT_FALSE(waited->complete);

    // Nothing new on a running operation: an empty answer at once with a zero time-out.
    const auto nothing = operations::wait_events(id, 10, 0);
    EXPECT_TRUE(nothing->events.empty());
    EXPECT_FALSE(nothing->complete);

    // Past every event of a complete operation: empty, complete, and no wait at all.
    ASSERT_TRUE(recorder.finish_error("r", ActionKind::Push, "done"));
    const auto start = Steady::now();
    // The minute-long time-out shows that completion ends the wait: no later event is expected, so
    // the call answers at once.
    const auto after = operations::wait_events(id, 10, 60'000);
    EXPECT_LT(Steady::now() - start, 1s);
    EXPECT_TRUE(after->events.empty());
    EXPECT_TRUE(after->complete);
}

TEST(OperationRegistry, WaitEventsReturnsAsSoonAsAMatchingEventArrives) {
    const std::string id = fresh_id("wake");
    OperationRecorder recorder = operations::begin(id);
    // The thread borrows the local recorder by reference, so it must be joined before the test
    // returns.
    std::thread producer([&] {
        std::this_thread::sleep_for(50ms);
        recorder.deliver(event_numbered(0));
    });
    const auto start = Steady::now();
    const auto waited = operations::wait_events(id, 0, 20'000);
    const auto took = Steady::now() - start;
    producer.join();
    ASSERT_EQ(waited->events.size(), 1U);
    // The event comes after about 50 ms and the time-out is 20 s, so anything under 5 s means that
    // the delivery woke the waiter.
    EXPECT_LT(took, 5s);
}

TEST(OperationRegistry, WaitEventsKeepsOneDeadlineWhileNonMatchingEventsArrive) {
    const std::string id = fresh_id("deadline");
    OperationRecorder recorder = operations::begin(id);
    std::atomic<bool> stop{false};
    // Wake-ups every 20 ms that never match: a wait restarted by each of them would not end.
    std::thread producer([&] {
        for (std::int64_t n = 0; !stop; ++n) {
            // The numbers run -1, -2, -3 and so on, all far below the 1000 the reader asks for.
            recorder.deliver(event_numbered(-1 - n));
            std::this_thread::sleep_for(20ms);
        }
    });
    const auto start = Steady::now();
    const auto waited = operations::wait_events(id, 1'000, 300);
    const auto took = Steady::now() - start;
    // Set before the join, because the producer loops until it sees the flag. The fatal check on
    // the answer comes after the join: returning with a joinable thread would end the process.
    stop = true;
    producer.join();
    ASSERT_TRUE(waited);
    EXPECT_TRUE(waited->events.empty());
    // The lower bound leaves 10 ms for rounding between clocks; the upper one is generous for a
    // loaded machine, yet far below a wait that each wake-up restarts.
    EXPECT_GE(took, 290ms);
    EXPECT_LT(took, 3s);
}

TEST(OperationRegistry, ResultWaitsForCompletionOnAnotherThread) {
    const std::string id = fresh_id("result");
    OperationRecorder recorder = operations::begin(id);
    // The identifier is known but the operation still runs, so the outer value is there and the
    // inner one is empty.
    EXPECT_FALSE(*operations::try_result(id));
    std::thread worker([&] {
        std::this_thread::sleep_for(50ms);
        // A fatal assertion in here leaves only the lambda, not the test.
        ASSERT_TRUE(recorder.finish_error("r9", ActionKind::Materialize, "RuntimeError: failed"));
    });
    // Called without a time-out or a callback, so it can return only once the worker has completed
    // the record.
    const auto result = operations::result(id);
    worker.join();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->operation_id, id);
    EXPECT_EQ(result->request_id, "r9");
    EXPECT_EQ(result->action, ActionKind::Materialize);
    // finish_error takes just a request identifier, an action and a text; status, error code and
    // the empty member list are what it adds.
    EXPECT_EQ(result->aggregate_status, AggregateStatus::Failed);
    EXPECT_TRUE(result->members.empty());
    ASSERT_EQ(result->errors.size(), 1U);
    EXPECT_EQ(result->errors[0].code, model::ErrorCode::InternalError);
    EXPECT_EQ(result->errors[0].message, "RuntimeError: failed");
    EXPECT_FALSE(result->errors[0].member_id || result->errors[0].target_kind || result->errors[0].detail);
    EXPECT_FALSE(result->attribution);
    EXPECT_FALSE(result->transport);
}

TEST(OperationRegistry, AWaitEndsWhenTheHostStopsIt) {
    const std::string id = fresh_id("interrupt");
    (void)operations::begin(id);
    int asked = 0;
    // The operation is never finished, so only the callback can end the wait. It answers true on
    // the first call (1 < 2) and false on the second (2 < 2).
    const auto result = operations::result(id, [&] { return ++asked < 2; });
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().interrupted);
    // Exactly two calls: once the callback has said stop, it is not asked again.
    EXPECT_EQ(asked, 2);
    // A callback that refuses at the first question ends the wait just as well.
    const auto merge = operations::merge_response(id, [] { return false; });
    EXPECT_TRUE(merge.error().interrupted);
}

TEST(OperationRegistry, FinishRefusesAnEnvelopeWithoutOperationIdentifier) {
    const std::string id = fresh_id("missing");
    OperationRecorder recorder = operations::begin(id);
    protocol::ResponseEnvelope envelope = envelope_for(id);
    // Without the identifier the envelope cannot be matched to the record, so finish refuses it.
    envelope.meta.operation_id.reset();
    EXPECT_EQ(recorder.finish(envelope).error().message, "response is missing operation_id");
    // A refused finish leaves the record open, and a corrected envelope could still complete it.
    EXPECT_FALSE(recorder.is_complete());
}

TEST(OperationRegistry, MergeResponseIsKeptOnlyByFinishMerge) {
    const std::string id = fresh_id("merge");
    OperationRecorder recorder = operations::begin(id);
    const protocol::EncodedRecord stored{cbor::Cbor::map({{1, cbor::Cbor::text("whole response")}})};

    // The identifier in the envelope must equal the record's own; on a mismatch neither the result
    // nor the merge response is stored.
    const auto mismatch = recorder.finish_merge(envelope_for("op_other"), stored);
    EXPECT_EQ(mismatch.error().message, "merge response operation_id does not match " + id);
    EXPECT_FALSE(recorder.is_complete());

    ASSERT_TRUE(recorder.finish_merge(envelope_for(id), stored));
    // One finish_merge call serves both readers: the encoded response comes back unchanged, and
    // the ordinary result is built from the envelope.
    EXPECT_EQ(operations::merge_response(id)->value, stored.value);
    EXPECT_EQ(operations::result(id)->aggregate_status, AggregateStatus::Partial);

    // 0 completes with finish, 1 with finish_error. Either way the operation has a result but no
    // merge response, so merge_response must report an error instead of waiting for one.
    for (const auto& finish : {0, 1}) {
        const std::string other = fresh_id("not_merge");
        OperationRecorder plain = operations::begin(other);
        ASSERT_TRUE(finish == 0 ? plain.finish(envelope_for(other)) : plain.finish_error("r", ActionKind::Push, "x"));
        EXPECT_EQ(operations::merge_response(other).error().message,
                  "operation " + other + " completed without a successful merge response");
        EXPECT_TRUE(operations::result(other));
    }
}

TEST(OperationRegistry, FinishModelErrorKeepsTheErrorAndItsTransport) {
    const std::string id = fresh_id("model");
    OperationRecorder recorder = operations::begin(id);
    protocol::RequestMeta meta;
    meta.request_id = "r5";
    meta.attribution = protocol::OperationAttribution{protocol::OperationActor{"alice", {}, {}, {}}, {}, {}, {}};
    protocol::ResponseMeta response_meta;
    protocol::TransportObservation attempt;
    attempt.repository_path = "/repo";
    attempt.remote = "origin";
    response_meta.transport = std::vector<protocol::TransportObservation>{attempt};
    // The transport observations travel inside the error itself: finish_model_error receives no
    // separate response meta and has to take them from there.
    const model::ModelError error = protocol::with_response_meta(
        model::ModelError(model::ErrorCode::RemoteRejected, "refused").with_member("mem_a", "a"), response_meta);
    ASSERT_TRUE(recorder.finish_model_error(meta, ActionKind::Merge, error));
    const auto result = operations::result(id);
    EXPECT_EQ(result->operation_id, id);
    EXPECT_EQ(result->request_id, "r5");
    EXPECT_EQ(result->action, ActionKind::Merge);
    EXPECT_EQ(result->aggregate_status, AggregateStatus::Failed);
    ASSERT_EQ(result->errors.size(), 1U);
    // The whole converted error is compared, so the member named with with_member must survive as
    // well.
    EXPECT_EQ(result->errors[0], protocol::QvtError::from(error));
    EXPECT_EQ(result->attribution, meta.attribution);
    ASSERT_TRUE(result->transport);
    EXPECT_EQ(result->transport->at(0).remote, "origin");

    const std::string bare = fresh_id("bare");
    OperationRecorder second = operations::begin(bare);
    ASSERT_TRUE(second.finish_model_error(meta, ActionKind::Merge, model::ModelError(model::ErrorCode::IoError, "x")));
    // An error that carries no response meta leaves the transport absent, which is not the same as
    // an empty list.
    EXPECT_FALSE(operations::result(bare)->transport);
}

// Digits with an optional leading plus are accepted; a sign alone, a unit, a minus or a leading
// space is not. The 20-digit value exceeds the largest 64-bit number, 18446744073709551615, and
// yields no delay rather than a wrapped one.
TEST(EventDelay, ParsesAnUnsignedDecimalOnly) {
    struct Case {
        const char* text;
        std::optional<std::uint64_t> delay;
    };
    const Case cases[] = {
        {"25", 25},     {"+25", 25},     {"0", 0},      {"25ms", std::nullopt}, {"-5", std::nullopt},
        {"", std::nullopt}, {"+", std::nullopt}, {" 25", std::nullopt}, {"99999999999999999999", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_event_delay_ms(c.text), c.delay) << c.text;
    }
    // getenv returns a null pointer for an unset variable, so null has to mean "no delay".
    EXPECT_EQ(parse_event_delay_ms(nullptr), std::nullopt);
}

TEST(EventDelay, OperationStartedSleepsAfterTheEventIsVisible) {
    const std::string id = fresh_id("delay");
    OperationRecorder recorder = operations::begin(id);
    // Long enough that a waiter woken late on a loaded machine still finds the deliverer asleep.
    ASSERT_EQ(::setenv("QVT_PY_TEST_EVENT_DELAY_MS", "3000", 1), 0);
    std::atomic<bool> delivered{false};
    std::thread deliverer([&] {
        // Control comes back only after the 3 s sleep, so the flag on the next line stays false
        // while the deliverer is asleep.
        recorder.deliver(event_numbered(0, OperationEventKind::OperationStarted));
        delivered = true;
    });
    // Were the event published only after the sleep, this wait would still find it within its 5 s;
    // the flag read next is what tells the two orders apart.
    const auto waited = operations::wait_events(id, 0, 5'000);
    // Read before the join, after which the flag is true in any case.
    const bool still_sleeping = !delivered;
    deliverer.join();
    ASSERT_EQ(waited->events.size(), 1U);
    EXPECT_TRUE(still_sleeping);

    // Other kinds never sleep.
    const auto start = Steady::now();
    recorder.deliver(event_numbered(1, OperationEventKind::MemberStarted));
    // Half the configured delay: enough slack for a slow machine, and still too short for a sleep
    // to go unnoticed.
    EXPECT_LT(Steady::now() - start, 1500ms);
    // The environment belongs to the whole process, so the delay is removed for later tests, and
    // only after the deliverer has ended, because changing the environment while another thread
    // reads it is a data race.
    ASSERT_EQ(::unsetenv("QVT_PY_TEST_EVENT_DELAY_MS"), 0);
}

// glibc counts large blocks that it maps directly apart from the ordinary ones. Both figures are
// added, or a record's big buffer would vanish from the measurement.
std::size_t heap_in_use() {
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
}

// A process keeps every operation it ran: a completed record holds about its events' encoded bytes,
// however many events it has (a clone reports its progress once for every object it receives).
TEST(OperationRegistry, ACompletedRecordHoldsAboutItsEncodedBytes) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator keeps its own books";
#endif
    constexpr std::int64_t count = 2000;
    const std::string id = fresh_id("compact");
    // Built in full before the first heap reading, so the test's own copies count in both readings
    // and cancel out.
    std::vector<OperationEvent> events;
    std::size_t encoded = 0;
    for (std::int64_t sequence = 0; sequence < count; ++sequence) {
        OperationEvent event = event_numbered(sequence, OperationEventKind::MemberProgress);
        event.operation_id = id;
        event.request_id = "req-2f6c1a9e-clone";
        event.attribution = attributed_to("actor-7", "Ada Lovelace");
        event.member_id = "mem_m0001";
        event.member_path = "members/m0001";
        event.progress = protocol::GitTransferProgress{protocol::TransferPhase::ReceivingObjects, sequence, count,
                                                       100 * sequence, 0, 0};
        // Sums the size of each event encoded on its own, repeated fields included; this total is
        // the budget the record is held against.
        encoded += cbor::encode(protocol::to_cbor(event)).size();
        events.push_back(std::move(event));
    }
    const std::size_t before = heap_in_use();
    {
        // The inner scope destroys the recorder before the second reading, which leaves only what
        // the registry itself keeps.
        OperationRecorder recorder = operations::begin(id);
        for (const OperationEvent& event : events) {
            recorder.deliver(event);
        }
        ASSERT_TRUE(recorder.finish(envelope_for(id)).has_value());
    }
    const std::size_t held = heap_in_use() - before;
    // Less than the events' own bytes: what every event repeats (the identifiers, the attribution,
    // the member's names) is kept once, and each event keeps its number, size and marks beside
    // the rest. An allocation an event took some 40% more than the whole bytes.
    EXPECT_LE(held + 24 * count, encoded) << "encoded " << encoded << ", held " << held;

    const auto read = operations::events(id);
    ASSERT_TRUE(read.has_value());
    ASSERT_EQ(read->size(), static_cast<std::size_t>(count));
    for (std::int64_t sequence = 0; sequence < count; ++sequence) {
        // Saving space must lose nothing, so every event is compared whole with the one delivered.
        EXPECT_EQ((*read)[static_cast<std::size_t>(sequence)], events[static_cast<std::size_t>(sequence)]);
    }
    const auto last = operations::wait_events(id, count - 3, 0);
    ASSERT_TRUE(last.has_value());
    // The selection starts at 1997 and holds 1997, 1998 and 1999.
    ASSERT_EQ(last->events.size(), 3U);
    EXPECT_EQ(last->events.front(), events[count - 3]);
    EXPECT_TRUE(last->complete);
}


// A merge reports the same record file and the same commit ids over and over, and its response
// repeats the lock's text and the commits again: the record keeps each repeated text once, and every
// event and the response still read back exactly as delivered, a selection from the middle too.
TEST(OperationRegistry, ARecordKeepsEachRepeatedTextOnce) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator keeps its own books";
#endif
    constexpr std::int64_t count = 300;
    const std::string id = fresh_id("texts");
    const std::string path = ".qvt/merge/merge_" + id + "_0001.yaml";
    const std::string commit(40, 'c');
    const std::string lock =
        "schema: qvt.lock/v0\nmembers:\n  mem_a:\n    commit: " + commit + "\n" + std::string(300, 'l');
    std::vector<OperationEvent> events;
    std::size_t texts = 0;
    std::size_t encoded = 0;
    for (std::int64_t sequence = 0; sequence < count; ++sequence) {
        OperationEvent event = event_numbered(sequence, OperationEventKind::Message);
        event.operation_id = id;
        event.request_id = "req";
        // Every third event says something new; the others repeat what came before.
        event.message = sequence % 3 == 0 ? "step " + std::to_string(sequence) + " of the merge, said once"
                                          : "artifact written: " + path;
        event.artifact_path = path;
        // Each event carries an equal map with the commit in it twice. The nested array adds a
        // short text and raw bytes, which must come back unchanged too.
        event.merge_member = protocol::EncodedRecord{cbor::Cbor::map({
            {1, cbor::Cbor::text("mem_a")},
            {5, cbor::Cbor::text(commit)},
            {7, cbor::Cbor::text(commit)},
            {13, cbor::Cbor::array({cbor::Cbor::text("short"), cbor::Cbor::bytes(cbor::Bytes(3, 0x7b))})},
        })};
        // Counts the text an event carries in its message, its path and its two commits, so that
        // the limit below can demand a share of it back.
        texts += event.message->size() + path.size() + 2 * commit.size();
        encoded += cbor::encode(protocol::to_cbor(event)).size();
        events.push_back(std::move(event));
    }
    // The lock's text appears three times at different depths, the commit twice on its own and
    // once inside each lock. The float, negative number, boolean and null check that values other
    // than text survive as well.
    const protocol::EncodedRecord response{cbor::Cbor::map({
        {1, cbor::Cbor::array({cbor::Cbor::text(lock), cbor::Cbor::text(commit), cbor::Cbor::floating(0.5)})},
        {2, cbor::Cbor::map(
                {{3, cbor::Cbor::text(lock)}, {4, cbor::Cbor::text(commit)}, {5, cbor::Cbor::integer(-7)}})},
        {3, cbor::Cbor::array({cbor::Cbor::text(lock), cbor::Cbor::boolean(true), cbor::Cbor::null()})},
    })};
    // The result names the record file too.
    protocol::ResponseEnvelope envelope = envelope_for(id);
    envelope.members.front().member_path = path;
    const std::size_t before = heap_in_use();
    {
        OperationRecorder recorder = operations::begin(id);
        for (const OperationEvent& event : events) {
            recorder.deliver(event);
        }
        ASSERT_TRUE(recorder.finish_merge(envelope, response).has_value());
    }
    const std::size_t held = heap_in_use() - before;
    // Kept whole, the events took more than their bytes (and the response its lock's text thrice).
    EXPECT_LE(held + texts / 2, encoded) << "encoded " << encoded << ", texts " << texts << ", held " << held;

    const auto read = operations::events(id);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, events);
    const auto middle = operations::wait_events(id, count / 2, 0);
    ASSERT_TRUE(middle.has_value());
    // From 150 on, 150 of the 300 events remain. Starting in the middle shows that an event can be
    // rebuilt although its repeated texts first appeared in earlier ones.
    ASSERT_EQ(middle->events.size(), static_cast<std::size_t>(count - count / 2));
    EXPECT_EQ(middle->events.front(), events[count / 2]);
    EXPECT_EQ(middle->events.back(), events.back());
    EXPECT_EQ(operations::merge_response(id)->value, response.value);
    EXPECT_EQ(operations::result(id)->members, envelope.members);
    // The member path is the text the events repeat; both ways of reading the result must give it
    // back in full.
    EXPECT_EQ(operations::try_result(id)->value().members, envelope.members);
}

// The record keeps once what its events repeat; every event reads back exactly as delivered, those
// that differ from the first (another request, another attribution, a member named in part) too.
TEST(OperationRegistry, EventsReadBackAsDeliveredWhateverTheyShare) {
    const std::string id = fresh_id("shared_fields");
    const auto event = [&](std::int64_t sequence, std::string request, std::optional<protocol::OperationAttribution> by,
                           std::optional<std::string> member, std::optional<std::string> path) {
        OperationEvent made = event_numbered(sequence, OperationEventKind::MemberProgress);
        made.operation_id = id;
        made.request_id = std::move(request);
        made.attribution = std::move(by);
        made.member_id = std::move(member);
        made.member_path = std::move(path);
        return made;
    };
    // Event 1 sets the common values and the next ones each depart from them: another request,
    // another actor and member, no attribution and no path, a path without an identifier. Event 6
    // has empty strings, which must not turn into absent values, and event 7 returns to the values
    // of event 1.
    const std::vector<OperationEvent> delivered = {
        event(0, "r1", attributed_to("a", "Ada"), std::nullopt, std::nullopt),
        event(1, "r1", attributed_to("a", "Ada"), "mem_a", "libs/a"),
        event(2, "r2", attributed_to("a", "Ada"), "mem_a", "libs/a"),
        event(3, "r1", attributed_to("b", "Ada"), "mem_b", "libs/a"),
        event(4, "r1", std::nullopt, "mem_a", std::nullopt),
        event(5, "r1", attributed_to("a", "Ada"), std::nullopt, "libs/a"),
        event(6, "", attributed_to("a", "Ada"), "", ""),
        event(7, "r1", attributed_to("a", "Ada"), "mem_a", "libs/a"),
    };
    OperationRecorder recorder = operations::begin(id);
    for (const OperationEvent& one : delivered) {
        recorder.deliver(one);
        // Read while the operation runs, as a subscriber does.
        const auto so_far = operations::wait_events(id, one.sequence, 0);
        ASSERT_TRUE(so_far.has_value());
        // The selection includes its starting number and nothing newer has been delivered, so
        // exactly one event comes back.
        ASSERT_EQ(so_far->events.size(), 1U);
        EXPECT_EQ(so_far->events.front(), one);
    }
    EXPECT_EQ(*operations::events(id), delivered);
    ASSERT_TRUE(recorder.finish(envelope_for(id)).has_value());
    // Delivered after completion and naming a new member, so the finished record must still take
    // in values it has not seen before.
    recorder.deliver(event(8, "r1", attributed_to("a", "Ada"), "mem_c", "libs/c"));
    const auto after = operations::events(id);
    ASSERT_TRUE(after.has_value());
    ASSERT_EQ(after->size(), delivered.size() + 1);
    EXPECT_EQ(after->back().member_path, std::optional<std::string>("libs/c"));
    // The late event is left out of the range: its arrival must not alter what the earlier ones
    // read back as.
    EXPECT_EQ(std::vector<OperationEvent>(after->begin(), after->end() - 1), delivered);
}

}  // namespace
}  // namespace qvt::operation
