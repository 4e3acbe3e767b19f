#pragma once

// The commit-history output of a `log` call: a spool of `LogOutputRecord` frames in an anonymous
// temporary file, written while the history is produced, sealed, then read back in bounded
// batches by cursor until it is released. One process-wide registry names the spools
// "commitlog_1", "commitlog_2", ...
//
// Frame: an 8-byte big-endian body length N, then N bytes of the canonical encoding of one
// record. A cursor is the byte offset of a frame's start, or the spool's end.

#include "model/error.hpp"
#include "protocol/messages_log.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qvt::commit_log {

inline constexpr std::uint32_t default_max_records = 128;
inline constexpr std::uint32_t max_records_limit = 1024;

struct ReadRequest {
    std::optional<std::uint64_t> cursor;       // absent: 0
    std::optional<std::uint32_t> max_records;  // absent: 128
};

template <typename Record>
struct BasicBatch {
    std::vector<Record> records;
    std::uint64_t next_cursor = 0;
    // Only a read that starts at the end: a batch that happens to reach the end is not eof.
    bool eof = false;
};

using Batch = BasicBatch<protocol::LogOutputRecord>;
// The records as the spool holds them: each one's canonical encoding, what a reader across the
// module boundary is handed, so that a record is encoded once, when it is written.
using EncodedBatch = BasicBatch<std::vector<std::uint8_t>>;

// One spool. Not thread-safe by itself: `SharedSpool` guards it.
class OutputSpool {
public:
    // An empty, unsealed spool on a file that has no name in the file system.
    [[nodiscard]] static model::Result<OutputSpool> create();

    // Fails on a sealed spool. Frames are written to the file in batches: a write that fails
    // fails the append (or the seal) that made it, and the spool then ends after the last frame
    // that reached the file.
    [[nodiscard]] model::Result<void> append(const protocol::LogOutputRecord& record);
    // Writes what is still buffered, then refuses appends and allows reads; a failed write leaves
    // the spool unsealed.
    [[nodiscard]] model::Result<void> seal();
    [[nodiscard]] bool sealed() const { return sealed_; }
    [[nodiscard]] std::uint64_t end() const { return end_; }

    // Checks, in order: sealed, the batch limit, the cursor.
    [[nodiscard]] model::Result<Batch> read(const ReadRequest& request) const;
    // The same frames and checks, each record handed on as the bytes it was read from.
    [[nodiscard]] model::Result<EncodedBatch> read_encoded(const ReadRequest& request) const;

    OutputSpool(OutputSpool&&) noexcept;
    OutputSpool& operator=(OutputSpool&&) noexcept;
    OutputSpool(const OutputSpool&) = delete;
    OutputSpool& operator=(const OutputSpool&) = delete;
    ~OutputSpool();

private:
    friend struct SpoolTestAccess;
    explicit OutputSpool(int fd) : fd_(fd) {}

    [[nodiscard]] model::Result<void> flush();
    template <typename Record>
    [[nodiscard]] model::Result<BasicBatch<Record>> read_as(const ReadRequest& request) const;

    int fd_ = -1;
    std::uint64_t end_ = 0;
    // The frames from `written_` to `end_` wait in `pending_` for one write.
    std::uint64_t written_ = 0;
    std::vector<std::uint8_t> pending_;
    bool sealed_ = false;
    // The start of every frame, ascending. Checking a cursor against it takes a binary search,
    // where walking the length fields from offset 0 would make reading a whole spool in batches
    // quadratic in its length.
    std::vector<std::uint64_t> frame_starts_;
    // A fingerprint of every frame's body as it was written, by frame. A body read back with the
    // same fingerprint is what this spool encoded from a record, and is handed on undecoded; any
    // other body is decoded, so that damage is reported as it always was.
    std::vector<std::uint64_t> frame_sums_;
};

// A spool with its lock, shared by the registry, the writer and running reads.
class SharedSpool {
public:
    explicit SharedSpool(OutputSpool spool) : spool_(std::move(spool)) {}

    [[nodiscard]] model::Result<void> append(const protocol::LogOutputRecord& record);
    [[nodiscard]] model::Result<void> seal();
    [[nodiscard]] model::Result<Batch> read(const ReadRequest& request) const;
    [[nodiscard]] model::Result<EncodedBatch> read_encoded(const ReadRequest& request) const;

private:
    mutable std::mutex mutex_;
    OutputSpool spool_;
};

struct CreatedOutput {
    std::string log_id;
    std::shared_ptr<SharedSpool> spool;
};

class CommitLogOutputRegistry {
public:
    // A new empty spool, registered under the next identifier. The counter moves only when the
    // file could be made.
    [[nodiscard]] model::Result<CreatedOutput> create();
    // Checks, in order: the identifier, then the spool's own checks.
    [[nodiscard]] model::Result<Batch> read(const std::string& log_id, const ReadRequest& request) const;
    [[nodiscard]] model::Result<EncodedBatch> read_encoded(const std::string& log_id, const ReadRequest& request) const;
    // Forgets the spool; unknown identifiers are ignored. A read already running keeps its spool.
    void release(const std::string& log_id);

private:
    [[nodiscard]] model::Result<std::shared_ptr<SharedSpool>> find(const std::string& log_id) const;

    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<SharedSpool>> outputs_;
    std::atomic<std::uint64_t> counter_{0};
};

// The registry of this process, made on first use and kept until the process ends.
[[nodiscard]] CommitLogOutputRegistry& process_registry();

}  // namespace qvt::commit_log
