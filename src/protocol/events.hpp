#pragma once

// The stream a long operation reports through (`OperationEvent`) and the one record it ends
// with (`OperationResult`). Both are kept by the operation registry and only ever written.

#include "protocol/envelope.hpp"
#include "protocol/message.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qvt::protocol {

// A record written as it stands: an already built plov value that this layer carries without
// knowing its type (the merge participant summary of a merge event, a merge response).
struct EncodedRecord {
    cbor::Cbor value;

    friend bool operator==(const EncodedRecord&, const EncodedRecord&) = default;
};

template <>
struct Codec<EncodedRecord> {
    static cbor::Cbor write(const EncodedRecord& record) { return record.value; }
    static std::expected<EncodedRecord, cbor::DecodeError> read(const cbor::Cbor& value) {
        return EncodedRecord{value};
    }
};

// Value 6 is never emitted; it stays reserved so that the merge kinds keep 7 and 8.
enum class OperationEventKind : std::uint8_t {
    OperationStarted = 0,
    MemberStarted = 1,
    MemberProgress = 2,
    MemberFinished = 3,
    Message = 4,
    OperationFinished = 5,
    Reserved6 = 6,
    StateChanged = 7,
    RecoveryWarning = 8,
};

// Wire value 0 is not used: levels start at 1.
enum class EventLevel : std::uint8_t { Info = 1, Warning = 2 };

// A merge's lifecycle state (values 0 to 8) and the protocol's own `Idle`.
enum class MergeOperationState : std::uint8_t {
    Executing = 0,
    AwaitingResolution = 1,
    Halted = 2,
    Finalizing = 3,
    Preserving = 4,
    RollingBack = 5,
    Completed = 6,
    Aborted = 7,
    RecoveryRequired = 8,
    Idle = 9,
};

template <>
struct WireEnum<OperationEventKind> {
    static constexpr std::string_view name = "OperationEventKind";
    static constexpr std::size_t count = 9;
};
template <>
struct WireEnum<EventLevel> {
    static constexpr std::string_view name = "EventLevel";
    static constexpr std::array values{EventLevel::Info, EventLevel::Warning};
};
template <>
struct WireEnum<MergeOperationState> {
    static constexpr std::string_view name = "MergeOperationState";
    static constexpr std::size_t count = 10;
};

struct OperationEvent {
    std::string operation_id;
    std::string request_id;
    std::int64_t sequence = 0;
    std::int64_t time_ms = 0;
    OperationEventKind kind = OperationEventKind::OperationStarted;
    EventLevel level = EventLevel::Info;
    std::optional<std::string> member_id;
    std::optional<std::string> member_path;
    std::optional<std::string> message;
    std::optional<MemberResponse> member;
    std::optional<QvtError> error;
    std::optional<OperationAttribution> attribution;
    std::optional<GitTransferProgress> progress;
    std::optional<model::TargetKind> target_kind;
    std::optional<MergeOperationState> merge_state;
    std::optional<EncodedRecord> merge_member;  // a MergeRepoSummary
    std::optional<std::string> artifact_path;

    static constexpr auto fields = fields_list{
        field<1>(&OperationEvent::operation_id), field<2>(&OperationEvent::request_id),
        field<3>(&OperationEvent::sequence),     field<4>(&OperationEvent::time_ms),
        field<5>(&OperationEvent::kind),         field<6>(&OperationEvent::level),
        field<7>(&OperationEvent::member_id),    field<8>(&OperationEvent::member_path),
        field<9>(&OperationEvent::message),      field<10>(&OperationEvent::member),
        field<11>(&OperationEvent::error),       field<12>(&OperationEvent::attribution),
        field<13>(&OperationEvent::progress),    field<14>(&OperationEvent::target_kind),
        field<15>(&OperationEvent::merge_state), field<16>(&OperationEvent::merge_member),
        field<17>(&OperationEvent::artifact_path),
    };
    friend bool operator==(const OperationEvent&, const OperationEvent&) = default;
};

struct OperationResult {
    std::string operation_id;
    std::string request_id;
    ActionKind action = ActionKind::CreateWorkspace;
    AggregateStatus aggregate_status = AggregateStatus::Ok;
    std::int64_t started_at_ms = 0;
    std::int64_t finished_at_ms = 0;
    std::vector<MemberResponse> members;
    std::vector<QvtError> errors;
    std::optional<OperationAttribution> attribution;
    std::optional<std::vector<TransportObservation>> transport;

    static constexpr auto fields = fields_list{
        field<1>(&OperationResult::operation_id),     field<2>(&OperationResult::request_id),
        field<3>(&OperationResult::action),           field<4>(&OperationResult::aggregate_status),
        field<5>(&OperationResult::started_at_ms),    field<6>(&OperationResult::finished_at_ms),
        field<7>(&OperationResult::members),          field<8>(&OperationResult::errors),
        field<9>(&OperationResult::attribution),      field<10>(&OperationResult::transport),
    };
    friend bool operator==(const OperationResult&, const OperationResult&) = default;
};

}  // namespace qvt::protocol
