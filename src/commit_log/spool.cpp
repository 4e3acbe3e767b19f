/*
 * Keeps log records as length-prefixed frames in an unnamed temporary file and hands them back in
 * batches. Appends encode into a memory buffer that is flushed to the file once it is large
 * enough; sealing flushes the rest and opens the spool to reads. Offsets count from the start of
 * the spool and already include buffered frames, so a frame's start is fixed before its bytes
 * reach the file. Reads check the cursor against the recorded frame starts and every length field
 * against the next start. A locked wrapper serialises the calls on one spool, and a registry
 * shares these wrappers by identifier, so that a running read outlives a release.
 */
#include "commit_log/spool.hpp"

#include "cbor/cbor.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <span>
#include <string>
#include <system_error>
#include <type_traits>
#include <unistd.h>
#include <utility>

namespace qvt::commit_log {
namespace {

using model::ErrorCode;

std::unexpected<model::ModelError> io_error(int err) {
    return model::fail(ErrorCode::IoError, std::system_category().message(err));
}

std::unexpected<model::ModelError> corrupt() {
    return model::fail(ErrorCode::InternalError, "commit-log output spool is corrupt");
}

std::unexpected<model::ModelError> corrupt(const cbor::DecodeError& error) {
    return model::fail(ErrorCode::InternalError, "commit-log output spool is corrupt: " + error.display());
}

// Serves both a cursor past the end and one that falls inside a frame.
std::unexpected<model::ModelError> invalid_cursor(std::uint64_t cursor) {
    return model::fail(ErrorCode::InvalidRequest, "invalid commit-log output cursor " + std::to_string(cursor));
}

// p + 8 + n, or nothing when it does not fit in 64 bits.
std::optional<std::uint64_t> frame_end(std::uint64_t p, std::uint64_t n) {
    // The test on p comes first because max - 8 - p would wrap for a p within 8 of the maximum and
    // let nearly any n through. For p = 40 and n = 42 the result is 90.
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    if (p > max - 8 || n > max - 8 - p) {
        return std::nullopt;
    }
    return p + 8 + n;
}

// Frames wait in memory until this many bytes can go to the file in one write.
constexpr std::size_t spool_write_batch = 64 * 1024;
// A read takes the frames of its batch from the file in chunks of about this size.
constexpr std::uint64_t spool_read_chunk = 256 * 1024;

// A fingerprint of a frame's body, eight bytes at a time; it tells damaged bytes from those
// written, not one record from another made to collide.
std::uint64_t body_sum(const std::uint8_t* data, std::size_t size) {
    constexpr std::uint64_t multiplier = 0x9E3779B97F4A7C15ULL;
    // The size is part of the seed because the last word is padded with zeros: the bodies {1} and
    // {1, 0} give the same word and differ only here.
    std::uint64_t sum = 0xD6E8FEB86659FD93ULL ^ (size * multiplier);
    const auto mix = [&](std::uint64_t word) {
        sum ^= word;
        sum *= multiplier;
        sum ^= sum >> 29;
    };
    std::size_t at = 0;
    for (; at + 8 <= size; at += 8) {
        // The copy avoids an unaligned load. The word has the machine's byte order, which is fine
        // because the sums stay in memory and are compared only within this process.
        std::uint64_t word = 0;
        std::memcpy(&word, data + at, 8);
        mix(word);
    }
    if (at < size) {
        // Cleared first, since the copy fills only 1 to 7 of its bytes. A body of 11 bytes mixes
        // one full word, then one holding the last 3.
        std::uint64_t word = 0;
        std::memcpy(&word, data + at, size - at);
        mix(word);
    }
    sum *= multiplier;
    return sum ^ (sum >> 32);
}

// The directory must be on a file system that supports O_TMPFILE; otherwise the open in create
// fails and its error is returned.
std::string temp_directory() {
    const char* dir = std::getenv("TMPDIR");
    return (dir != nullptr && *dir != '\0') ? std::string(dir) : std::string("/tmp");
}

// 0 or the errno of the first failure; a short write or read is retried until complete.
int write_all(int fd, const std::uint8_t* data, std::size_t size, std::uint64_t offset) {
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(offset));
        if (n < 0) {
            // Interrupted before anything was transferred, so the same range is tried again.
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        // The three move together: if 60 of 100 bytes were written, the next call writes the
        // remaining 40 at offset + 60.
        data += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return 0;
}

int read_all(int fd, std::uint8_t* data, std::size_t size, std::uint64_t offset) {
    while (size > 0) {
        const ssize_t n = ::pread(fd, data, size, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        // At the end of the file pread answers 0 and sets no errno. Taken as progress it would
        // leave size unchanged and the loop would never end.
        if (n == 0) {
            return EIO;  // the file is shorter than the spool says
        }
        data += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return 0;
}

}  // namespace

// ---- OutputSpool -------------------------------------------------------------------------------

model::Result<OutputSpool> OutputSpool::create() {
    const std::string dir = temp_directory();
    // No name ever exists: nothing is left behind, whatever way the process ends.
    const int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        return io_error(errno);
    }
    // The spool owns the descriptor from here on and closes it in its destructor.
    return OutputSpool(fd);
}

// The source gives up its descriptor, or both destructors would close the same one. Its offsets
// are merely copied, so a moved-from spool is fit only to be destroyed or assigned to.
OutputSpool::OutputSpool(OutputSpool&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      end_(other.end_),
      written_(other.written_),
      pending_(std::move(other.pending_)),
      sealed_(other.sealed_),
      frame_starts_(std::move(other.frame_starts_)),
      frame_sums_(std::move(other.frame_sums_)) {}

OutputSpool& OutputSpool::operator=(OutputSpool&& other) noexcept {
    // Without this test a self-assignment would close the spool's own file.
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = std::exchange(other.fd_, -1);
        end_ = other.end_;
        written_ = other.written_;
        pending_ = std::move(other.pending_);
        sealed_ = other.sealed_;
        frame_starts_ = std::move(other.frame_starts_);
        frame_sums_ = std::move(other.frame_sums_);
    }
    return *this;
}

OutputSpool::~OutputSpool() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

// Success means the frame is accepted, not that it is in the file: below the batch size it stays
// in the buffer, and a later flush reports a failed write.
model::Result<void> OutputSpool::append(const protocol::LogOutputRecord& record) {
    if (sealed_) {
        return model::fail(ErrorCode::InternalError, "commit-log output spool is already sealed");
    }
    // The frame is encoded in place after the frames already waiting: no body of its own.
    const std::size_t start = pending_.size();
    // The length is known only after encoding, so its 8 bytes are reserved here and filled in
    // below.
    pending_.resize(start + 8);
    cbor::enc(protocol::to_cbor(record), pending_);
    const std::uint64_t n = pending_.size() - start - 8;
    const auto next = frame_end(end_, n);
    if (!next) {
        // Drops the half-made frame, so that the buffer again holds exactly the bytes from
        // written_ to end_.
        pending_.resize(start);
        return model::fail(ErrorCode::InternalError, "commit-log spool length overflow");
    }
    for (std::size_t i = 0; i < 8; ++i) {
        // Most significant byte first: n = 300 is stored as six zero bytes, then 1 and 44.
        pending_[start + i] = static_cast<std::uint8_t>(n >> (8 * (7 - i)));
    }
    // Taken before end_ moves, this is the frame's own start. Starts and sums grow together, so
    // one index serves both.
    frame_starts_.push_back(end_);
    frame_sums_.push_back(body_sum(pending_.data() + start + 8, static_cast<std::size_t>(n)));
    end_ = *next;
    if (pending_.size() >= spool_write_batch) {
        return flush();
    }
    return {};
}

// Keeps the rule that end_ equals written_ plus the size of the buffer, whether the write succeeds
// or fails.
model::Result<void> OutputSpool::flush() {
    if (pending_.empty()) {
        return {};
    }
    if (const int err = write_all(fd_, pending_.data(), pending_.size(), written_); err != 0) {
        // None of the waiting frames counts: the spool ends where the file's frames end, and the
        // next append writes there again.
        end_ = written_;
        // Finds the first frame that was waiting in the buffer. With starts 0, 40, 90 and written_
        // = 40 it points at 40, so one start and one sum remain.
        const auto kept = std::lower_bound(frame_starts_.begin(), frame_starts_.end(), written_);
        // The count is taken before the erase below, which invalidates the iterator.
        frame_sums_.resize(static_cast<std::size_t>(kept - frame_starts_.begin()));
        frame_starts_.erase(kept, frame_starts_.end());
        pending_.clear();
        return io_error(err);
    }
    // Moves only after the whole write succeeded. Bytes left by a partial write lie past written_
    // and are not counted.
    written_ = end_;
    pending_.clear();
    // Clearing keeps the capacity for the next batch; only a buffer above 256 KiB is given back.
    if (pending_.capacity() > 4 * spool_write_batch) {
        pending_.shrink_to_fit();  // one very large record does not keep its buffer
    }
    return {};
}

model::Result<void> OutputSpool::seal() {
    // Must come before the flag is set: reads go to the file alone and would miss frames still in
    // memory. On an already sealed spool the buffer is empty and sealing succeeds again.
    QVT_TRY(flush());
    sealed_ = true;
    return {};
}

model::Result<Batch> OutputSpool::read(const ReadRequest& request) const { return read_as<protocol::LogOutputRecord>(request); }

model::Result<EncodedBatch> OutputSpool::read_encoded(const ReadRequest& request) const {
    return read_as<std::vector<std::uint8_t>>(request);
}

// One body for both batch kinds; Record selects decoded records or raw bytes. The outer loop reads
// a chunk of whole frames, the inner one splits it. An error on any frame fails the whole call,
// and records gathered before it are not returned.
template <typename Record>
model::Result<BasicBatch<Record>> OutputSpool::read_as(const ReadRequest& request) const {
    if (!sealed_) {
        return model::fail(ErrorCode::InternalError, "commit-log output spool is not sealed");
    }
    const std::uint32_t limit = request.max_records.value_or(default_max_records);
    if (limit == 0) {
        return model::fail(ErrorCode::InvalidRequest, "commit-log read max_records must be positive");
    }
    if (limit > max_records_limit) {
        return model::fail(ErrorCode::InvalidRequest,
                           "commit-log read max_records cannot exceed " + std::to_string(max_records_limit));
    }
    const std::uint64_t start = request.cursor.value_or(0);
    if (start > end_) {
        return invalid_cursor(start);
    }
    BasicBatch<Record> batch;
    // The end is a valid cursor although no frame starts there, so it is handled before the
    // search. An empty spool read without a cursor also lands here, as both values are 0.
    if (start == end_) {
        batch.next_cursor = end_;
        batch.eof = true;
        return batch;
    }
    const auto first = std::lower_bound(frame_starts_.begin(), frame_starts_.end(), start);
    // With starts 0, 40, 90 a cursor of 50 finds 90 and is refused. A cursor inside the last frame
    // finds nothing, so the end test must precede the dereference.
    if (first == frame_starts_.end() || *first != start) {
        return invalid_cursor(start);
    }
    // A frame ends where the next one starts, and the last one at end_.
    const auto frame_after = [&](std::size_t index) {
        return index + 1 < frame_starts_.size() ? frame_starts_[index + 1] : end_;
    };
    const auto first_index = static_cast<std::size_t>(first - frame_starts_.begin());
    // Exclusive bound: with 200 frames, a first index of 100 and a limit of 128 it is 200, not
    // 228.
    const std::size_t last_index = std::min(frame_starts_.size(), first_index + limit);
    // A small first reservation, because a large limit may meet only a few remaining frames.
    batch.records.reserve(std::min<std::size_t>(limit, 16));
    std::vector<std::uint8_t> chunk;
    std::uint64_t p = start;
    std::size_t index = first_index;
    while (index < last_index) {
        // Whole frames are read together, up to a bounded chunk (at least one frame).
        std::size_t upto = index + 1;
        // The size tested includes the frame about to be added. Frames of 100 KiB go two to a
        // chunk, since a third would make 300 KiB; one frame above 256 KiB is read alone.
        while (upto < last_index && frame_after(upto) - p <= spool_read_chunk) {
            ++upto;
        }
        const std::uint64_t chunk_end = frame_after(upto - 1);
        if (chunk_end - p < 8) {
            return corrupt();
        }
        chunk.resize(static_cast<std::size_t>(chunk_end - p));
        if (const int err = read_all(fd_, chunk.data(), chunk.size(), p); err != 0) {
            return io_error(err);
        }
        // Position of the current frame within the chunk, while p is the same position within the
        // spool. Both must advance by 8 + n for every frame.
        std::size_t offset = 0;
        for (; index < upto; ++index) {
            const std::uint64_t expected = frame_after(index);
            // Ensures that the 8 length bytes read next lie inside the chunk.
            if (expected - p < 8) {
                return corrupt();
            }
            std::uint64_t n = 0;
            for (std::size_t i = 0; i < 8; ++i) {
                n = (n << 8) | chunk[offset + i];
            }
            // The length must lead exactly to the next frame this spool wrote (or to its end).
            const auto q = frame_end(p, n);
            if (!q || *q > end_ || *q != expected) {
                return corrupt();
            }
            // The check above makes n equal to expected - p - 8, so the body cannot reach past the
            // chunk, whatever the file held.
            const std::span<const std::uint8_t> body(chunk.data() + offset + 8, static_cast<std::size_t>(n));
            if constexpr (!std::is_same_v<Record, protocol::LogOutputRecord>) {
                // Written from a record by this spool: its bytes are already that record's canonical
                // encoding, neither decoded nor encoded again.
                if (body_sum(body.data(), body.size()) == frame_sums_[index]) {
                    batch.records.emplace_back(body.begin(), body.end());
                    // The continue skips the advance at the end of the loop, so it is done here as
                    // well.
                    offset += static_cast<std::size_t>(8 + n);
                    p = *q;
                    continue;
                }
            }
            const auto decoded = cbor::dec(body, 0);
            if (!decoded) {
                return corrupt(decoded.error());
            }
            // The body must be exactly one value; bytes left after it count as corruption.
            if (decoded->next != body.size()) {
                return corrupt(cbor::DecodeError::trailing_bytes());
            }
            auto record = protocol::from_cbor<protocol::LogOutputRecord>(decoded->value);
            if (!record) {
                return corrupt(record.error());
            }
            if constexpr (std::is_same_v<Record, protocol::LogOutputRecord>) {
                batch.records.push_back(std::move(*record));
            } else {
                // Damaged bytes that still decode to a record are handed on as they were read.
                batch.records.emplace_back(body.begin(), body.end());
            }
            offset += static_cast<std::size_t>(8 + n);
            p = *q;
        }
    }
    // The start of the first frame not returned, or the end. With starts 0, 40, 90 and an end of
    // 120, a limit of 2 gives 90, then 120, and only the read at 120 reports eof.
    batch.next_cursor = p;
    return batch;
}

// ---- SharedSpool -------------------------------------------------------------------------------

model::Result<void> SharedSpool::append(const protocol::LogOutputRecord& record) {
    const std::lock_guard lock(mutex_);
    return spool_.append(record);
}

model::Result<void> SharedSpool::seal() {
    const std::lock_guard lock(mutex_);
    return spool_.seal();
}

model::Result<Batch> SharedSpool::read(const ReadRequest& request) const {
    // Held during the file reads too, so reads of one spool take turns while other spools are not
    // held up.
    const std::lock_guard lock(mutex_);
    return spool_.read(request);
}

model::Result<EncodedBatch> SharedSpool::read_encoded(const ReadRequest& request) const {
    const std::lock_guard lock(mutex_);
    return spool_.read_encoded(request);
}

// ---- CommitLogOutputRegistry -------------------------------------------------------------------

model::Result<CreatedOutput> CommitLogOutputRegistry::create() {
    OutputSpool spool = QVT_TRY(OutputSpool::create());
    // The atomic counter gives concurrent calls different numbers without the map's lock.
    // fetch_add returns the old value, so the first name ends in 1.
    const std::uint64_t n = counter_.fetch_add(1) + 1;
    CreatedOutput out{"commitlog_" + std::to_string(n), std::make_shared<SharedSpool>(std::move(spool))};
    // Taken only now, so that making the file does not block lookups.
    const std::lock_guard lock(mutex_);
    outputs_.insert_or_assign(out.log_id, out.spool);
    return out;
}

model::Result<std::shared_ptr<SharedSpool>> CommitLogOutputRegistry::find(const std::string& log_id) const {
    const std::lock_guard lock(mutex_);
    const auto found = outputs_.find(log_id);
    if (found == outputs_.end()) {
        return model::fail(ErrorCode::InvalidRequest, "unknown commit-log output log '" + log_id + "'");
    }
    // The pointer is copied under the lock, and that copy keeps the spool alive if it is released
    // meanwhile.
    return found->second;
}

model::Result<Batch> CommitLogOutputRegistry::read(const std::string& log_id, const ReadRequest& request) const {
    // The registry's lock is already free again here, so a slow read does not block other logs.
    const std::shared_ptr<SharedSpool> spool = QVT_TRY(find(log_id));
    return spool->read(request);
}

model::Result<EncodedBatch> CommitLogOutputRegistry::read_encoded(const std::string& log_id,
                                                                  const ReadRequest& request) const {
    const std::shared_ptr<SharedSpool> spool = QVT_TRY(find(log_id));
    return spool->read_encoded(request);
}

void CommitLogOutputRegistry::release(const std::string& log_id) {
    // Declared outside the block so that it is destroyed after the lock is gone.
    std::shared_ptr<SharedSpool> removed;
    {
        const std::lock_guard lock(mutex_);
        const auto found = outputs_.find(log_id);
        if (found == outputs_.end()) {
            return;
        }
        removed = std::move(found->second);
        outputs_.erase(found);
    }
    // The file closes here, outside the map's lock, unless a read still holds the spool.
}

CommitLogOutputRegistry& process_registry() {
    // Initialised once, even when several threads make the first call together.
    static CommitLogOutputRegistry registry;
    return registry;
}

}  // namespace qvt::commit_log
