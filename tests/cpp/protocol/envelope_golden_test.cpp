// Exact bytes of the records the core writes: every key present, absent values null, empty lists
// as empty arrays, enumerations as their wire values.

#include "operation/events.hpp"
#include "protocol/envelope.hpp"
#include "protocol/events.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/collecting_sink.hpp"
#include "wire.hpp"

namespace qvt::protocol {
namespace {

using test::hex;
using test::written;

// Leaves the attribution, the transport and both lists untouched, so the bytes show how unset
// fields are written.
ResponseEnvelope accepted_push() {
    ResponseEnvelope envelope;
    envelope.meta.request_id = "r1";
    envelope.meta.schema_version = "v0";
    envelope.meta.action = ActionKind::Push;
    envelope.meta.aggregate_status = AggregateStatus::Accepted;
    envelope.meta.operation_id = "op_r1";
    return envelope;
}

TEST(GoldenBytes, EnvelopeWritesEmptyListsAsArraysAndAbsentTransportAsNull) {
    EXPECT_EQ(written(accepted_push()),
              "a3"
              "01a8" "0162" "7231" "0262" "7630" "030a" "0400" "0565" "6f705f7231" "06f6" "07f6" "08f6"
              "0280"
              "0380");
}

TEST(GoldenBytes, TransportObservationsOnlyWhenSomeWereRecorded) {
    ResponseEnvelope envelope = accepted_push();
    // Attaching nothing leaves the transport absent; an empty list here would be written as an
    // empty array instead of null.
    attach_transport(envelope, {});
    EXPECT_FALSE(envelope.meta.transport);

    TransportObservation first;
    first.repository_path = "/a";
    first.remote = "origin";
    envelope.meta.transport = std::vector<TransportObservation>{first};
    TransportObservation second = first;
    second.operation = TransportOperation::Push;
    // New observations are appended to those already in the envelope, in order, rather than
    // replacing them.
    attach_transport(envelope, {second});
    ASSERT_EQ(envelope.meta.transport->size(), 2U);
    // The first observation never set its operation, so this also pins the default, Clone.
    EXPECT_EQ(envelope.meta.transport->at(0).operation, TransportOperation::Clone);
    EXPECT_EQ(envelope.meta.transport->at(1).operation, TransportOperation::Push);
}

// A constant time keeps the expected bytes the same on every run.
std::int64_t fixed_clock() { return 1234; }

TEST(GoldenBytes, EventsAsTheEmitterWritesThem) {
    operation::OperationContext context;
    context.operation_id = "op_r1";
    context.request_id = "r1";
    context.attribution = model::OperationAttribution{model::OperationActor{"alice", {}, {}, {}}, {}, {}, {}};
    qvt::test::CollectingSink sink;
    operation::EventEmitter emitter(context, sink, 0, &fixed_clock);
    emitter.operation_started();
    // The first event is already in the sink with its attribution; only the second emitter is
    // built from the context without one.
    context.attribution.reset();
    operation::EventEmitter bare(context, sink, 0, &fixed_clock);
    bare.operation_started();
    bare.member_progress("mem_a", "a", transfer_progress(1, 10, 100, 0, 0));
    ASSERT_EQ(sink.events().size(), 3U);

    EXPECT_EQ(written(sink.events()[0]),
              "b1" "0165" "6f705f7231" "0262" "7231" "0300" "041904d2" "0500" "0601" "07f6" "08f6"
              "0971" "6f7065726174696f6e2073746172746564" "0af6" "0bf6"
              "0ca4" "01a4" "0165" "616c696365" "02f6" "03f6" "04f6" "02f6" "03f6" "04f6"
              "0df6" "0ef6" "0ff6" "10f6" "11f6");
    // Progress of a member: keys 7, 8, 13 and 14 filled; phase 3 while objects arrive.
    EXPECT_EQ(written(sink.events()[2]),
              "b1" "0165" "6f705f7231" "0262" "7231" "0301" "041904d2" "0502" "0601" "0765" "6d656d5f61"
              "0861" "61" "09f6" "0af6" "0bf6" "0cf6"
              "0da6" "0103" "0201" "030a" "041864" "0500" "0600"
              "0e01" "0ff6" "10f6" "11f6");
}

TEST(GoldenBytes, OperationResultOfAFailedSubmission) {
    OperationResult result;
    result.operation_id = "op_r1";
    result.request_id = "r1";
    result.action = ActionKind::Push;
    result.aggregate_status = AggregateStatus::Failed;
    // The two times cover both ends of integer encoding: a negative number, and one too large for
    // 32 bits, which CBOR writes with eight bytes.
    result.started_at_ms = -1;
    result.finished_at_ms = 1'700'000'000'000;
    QvtError error;
    error.code = model::ErrorCode::InternalError;
    error.message = "boom";
    result.errors.push_back(error);
    // Status, error and times were set by hand, and the member list was left empty: it must still
    // be written as an array, while the unset optional fields of result and error become null.
    EXPECT_EQ(written(result),
              "aa" "0165" "6f705f7231" "0262" "7231" "030a" "0405" "0520" "061b0000018bcfe56800" "0780"
              "0881" "a7" "01181d" "0264" "626f6f6d" "03f6" "04f6" "05f6" "06f6" "07f6"
              "09f6" "0af6");
}

TEST(TransferProgress, ResolvesDeltasOnceEveryObjectArrived) {
    // With no total known yet, 0 of 0 must not count as complete, although the two numbers are
    // equal.
    EXPECT_EQ(transfer_progress(0, 0, 0, 0, 0).phase, TransferPhase::ReceivingObjects);
    EXPECT_EQ(transfer_progress(9, 10, 0, 0, 0).phase, TransferPhase::ReceivingObjects);
    // The phase changes when received reaches a total above zero: 9 of 10 is still receiving, 10
    // of 10 resolves deltas.
    EXPECT_EQ(transfer_progress(10, 10, 0, 0, 4).phase, TransferPhase::ResolvingDeltas);
}

}  // namespace
}  // namespace qvt::protocol
