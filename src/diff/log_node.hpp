/*
 * Defines the inputs and outputs of the log as two variants and the class that maps one to the
 * other through a single entry point. Readers are tracked by stream identifier, and their
 * positions are sequence numbers rather than byte offsets. Held reads are indexed by stream, by
 * order and by timer token, and these indexes must change together.
 */
#pragma once

// The delivery core of a `diff.output` log: one append-only sequence of opaque records, the
// reader streams that read it and the reads that wait for more. A single-threaded state
// machine: each input changes the state and answers a list of outputs; its owner serialises
// the inputs and acts on the outputs (time limits included).

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qvt::diff::log {

using Bytes = std::vector<std::uint8_t>;
using StreamId = std::string;  // compared by bytes
using TimerToken = std::uint64_t;

struct Failure {
    std::optional<std::string> message;
    std::uint8_t code = 1;
    friend bool operator==(const Failure&, const Failure&) = default;
};

enum class DeliveryState : std::uint8_t { Data = 0, WouldBlock = 1, Eof = 2, Closed = 3, Failed = 4, Expired = 5 };
[[nodiscard]] const char* state_token(DeliveryState state);

struct Record {
    Bytes bytes;
    std::uint64_t seq = 0;
    friend bool operator==(const Record&, const Record&) = default;
};

// ---- inputs ---------------------------------------------------------------------------------------
struct Append { Bytes bytes; };
// Ends appending; readers get the remaining records first, then Eof.
struct Seal {};
struct Close { std::optional<Failure> failure; };
struct Read {
    // The last sequence number already received; absent counts as 0, the very beginning.
    std::optional<std::uint64_t> cursor;
    std::optional<std::uint32_t> max_records;
    std::optional<std::uint64_t> max_bytes;
    // Absent waits without limit, 0 does not wait at all.
    std::optional<std::uint64_t> timeout_ms;
    StreamId stream_id;
};
struct EndStream { StreamId stream_id; };
struct TimerFired { TimerToken token = 0; };
// Inclusive: the record numbered upto is dropped too.
struct Trim { std::uint64_t upto = 0; };
using Input = std::variant<Append, Seal, Close, Read, EndStream, TimerFired, Trim>;

// ---- outputs --------------------------------------------------------------------------------------
struct Response {
    std::vector<Record> records;
    std::optional<Failure> failure;  // only with `Failed`
    StreamId stream_id;
    // The cursor for the next read; after Expired it is the nearest position that can still be
    // served.
    std::uint64_t next_cursor = 0;
    DeliveryState state = DeliveryState::Data;
    friend bool operator==(const Response&, const Response&) = default;
};
// The owner answers with TimerFired carrying the same token once the time has passed.
struct SetTimer { TimerToken token = 0; std::uint64_t ms = 0; friend bool operator==(const SetTimer&, const SetTimer&) = default; };
struct CancelTimer { TimerToken token = 0; friend bool operator==(const CancelTimer&, const CancelTimer&) = default; };
// 0: the last reader ended its stream; 1: closed; 2: closed with a failure.
struct ProducerStop { std::uint8_t reason = 0; friend bool operator==(const ProducerStop&, const ProducerStop&) = default; };
// Sent for an append to a log that is no longer open.
struct Rejected { std::uint8_t reason = 0; friend bool operator==(const Rejected&, const Rejected&) = default; };
using Output = std::variant<Response, SetTimer, CancelTimer, ProducerStop, Rejected>;

enum class StopWhen : std::uint8_t { Never, LastReader };

class LogNode {
public:
    explicit LogNode(StopWhen stop_when = StopWhen::LastReader) : stop_when_(stop_when) {}

    [[nodiscard]] std::vector<Output> handle(Input input);

    [[nodiscard]] std::uint64_t last_seq() const { return last_seq_; }

private:
    // Moves forward only: Open may become Sealed, and either may become Closed or Failed, which
    // are final.
    enum class Terminal : std::uint8_t { Open, Sealed, Closed, Failed };
    struct HeldRead {
        std::uint64_t cursor = 0;
        std::optional<std::uint32_t> max_records;
        std::optional<std::uint64_t> max_bytes;
        // Empty for a read that waits without limit.
        std::optional<TimerToken> timer;
    };
    struct Entry {
        std::optional<HeldRead> held;
        // Key of this stream in held_, unique to the entry.
        std::uint64_t order = 0;
    };
    struct Scan {
        std::vector<Record> records;
        std::uint64_t next_cursor = 0;
    };

    // Nothing when the read waits.
    [[nodiscard]] std::optional<Response> evaluate(const StreamId& stream, std::uint64_t cursor,
                                                   std::optional<std::uint32_t> max_records,
                                                   std::optional<std::uint64_t> max_bytes) const;
    [[nodiscard]] Scan scan(std::uint64_t cursor, std::optional<std::uint32_t> max_records,
                            std::optional<std::uint64_t> max_bytes) const;
    std::optional<HeldRead> clear_held(const StreamId& stream);
    void set_held(const StreamId& stream, HeldRead held);
    void release_held(std::vector<Output>& out);

    // Consecutive numbers, ending at last_seq_ when not empty; trimming removes from the front
    // only.
    std::deque<Record> records_;
    // Stays as it is when records are trimmed, so numbers are not reused.
    std::uint64_t last_seq_ = 0;
    // The lowest number still readable, or 0 before the first trim; it never decreases.
    std::uint64_t trim_floor_ = 0;
    Terminal terminal_ = Terminal::Open;
    std::optional<Failure> failure_;
    std::map<StreamId, Entry> entries_;
    std::uint64_t next_order_ = 0;
    // Streams with a held read, keyed by their order, which sets the sequence of answers.
    std::map<std::uint64_t, StreamId> held_;
    // Only held reads with a time limit appear here.
    std::map<TimerToken, StreamId> timers_;
    // Incremented before use, so the first token is 1.
    TimerToken next_timer_token_ = 0;
    StopWhen stop_when_;
};

}  // namespace qvt::diff::log
