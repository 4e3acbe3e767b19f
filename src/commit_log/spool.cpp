#include "commit_log/spool.hpp"

#include "cbor/cbor.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <limits>
#include <span>
#include <string>
#include <system_error>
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

std::unexpected<model::ModelError> invalid_cursor(std::uint64_t cursor) {
    return model::fail(ErrorCode::InvalidRequest, "invalid commit-log output cursor " + std::to_string(cursor));
}

// p + 8 + n, or nothing when it does not fit in 64 bits.
std::optional<std::uint64_t> frame_end(std::uint64_t p, std::uint64_t n) {
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    if (p > max - 8 || n > max - 8 - p) {
        return std::nullopt;
    }
    return p + 8 + n;
}

std::string temp_directory() {
    const char* dir = std::getenv("TMPDIR");
    return (dir != nullptr && *dir != '\0') ? std::string(dir) : std::string("/tmp");
}

// 0 or the errno of the first failure; a short write or read is retried until complete.
int write_all(int fd, const std::uint8_t* data, std::size_t size, std::uint64_t offset) {
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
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
    return OutputSpool(fd);
}

OutputSpool::OutputSpool(OutputSpool&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      end_(other.end_),
      sealed_(other.sealed_),
      frame_starts_(std::move(other.frame_starts_)) {}

OutputSpool& OutputSpool::operator=(OutputSpool&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = std::exchange(other.fd_, -1);
        end_ = other.end_;
        sealed_ = other.sealed_;
        frame_starts_ = std::move(other.frame_starts_);
    }
    return *this;
}

OutputSpool::~OutputSpool() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

model::Result<void> OutputSpool::append(const protocol::LogOutputRecord& record) {
    if (sealed_) {
        return model::fail(ErrorCode::InternalError, "commit-log output spool is already sealed");
    }
    const cbor::Bytes body = cbor::encode(protocol::to_cbor(record));
    const std::uint64_t n = body.size();
    const auto next = frame_end(end_, n);
    if (!next) {
        return model::fail(ErrorCode::InternalError, "commit-log spool length overflow");
    }
    std::array<std::uint8_t, 8> length{};
    for (std::size_t i = 0; i < length.size(); ++i) {
        length[i] = static_cast<std::uint8_t>(n >> (8 * (7 - i)));
    }
    // A failed append leaves `end_` alone, so the next one overwrites whatever it left.
    if (const int err = write_all(fd_, length.data(), length.size(), end_); err != 0) {
        return io_error(err);
    }
    if (const int err = write_all(fd_, body.data(), body.size(), end_ + 8); err != 0) {
        return io_error(err);
    }
    frame_starts_.push_back(end_);
    end_ = *next;
    return {};
}

model::Result<std::uint64_t> OutputSpool::read_length(std::uint64_t offset) const {
    const auto after = frame_end(offset, 0);
    if (!after || *after > end_) {
        return corrupt();
    }
    std::array<std::uint8_t, 8> length{};
    if (const int err = read_all(fd_, length.data(), length.size(), offset); err != 0) {
        return io_error(err);
    }
    std::uint64_t n = 0;
    for (const std::uint8_t byte : length) {
        n = (n << 8) | byte;
    }
    return n;
}

model::Result<Batch> OutputSpool::read(const ReadRequest& request) const {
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
    Batch batch;
    if (start == end_) {
        batch.next_cursor = end_;
        batch.eof = true;
        return batch;
    }
    auto frame = std::lower_bound(frame_starts_.begin(), frame_starts_.end(), start);
    if (frame == frame_starts_.end() || *frame != start) {
        return invalid_cursor(start);
    }
    batch.records.reserve(std::min<std::size_t>(limit, 16));
    std::uint64_t p = start;
    while (batch.records.size() < limit && p < end_) {
        const std::uint64_t n = QVT_TRY(read_length(p));
        const auto q = frame_end(p, n);
        // The length must lead exactly to the next frame this spool wrote (or to its end).
        const std::uint64_t expected = (frame + 1 == frame_starts_.end()) ? end_ : *(frame + 1);
        if (!q || *q > end_ || *q != expected) {
            return corrupt();
        }
        cbor::Bytes body(static_cast<std::size_t>(n));
        if (const int err = read_all(fd_, body.data(), body.size(), p + 8); err != 0) {
            return io_error(err);
        }
        const auto decoded = cbor::dec(std::span<const std::uint8_t>(body), 0);
        if (!decoded) {
            return corrupt(decoded.error());
        }
        if (decoded->next != body.size()) {
            return corrupt(cbor::DecodeError::trailing_bytes());
        }
        auto record = protocol::from_cbor<protocol::LogOutputRecord>(decoded->value);
        if (!record) {
            return corrupt(record.error());
        }
        batch.records.push_back(std::move(*record));
        p = *q;
        ++frame;
    }
    batch.next_cursor = p;
    return batch;
}

// ---- SharedSpool -------------------------------------------------------------------------------

model::Result<void> SharedSpool::append(const protocol::LogOutputRecord& record) {
    const std::lock_guard lock(mutex_);
    return spool_.append(record);
}

void SharedSpool::seal() {
    const std::lock_guard lock(mutex_);
    spool_.seal();
}

model::Result<Batch> SharedSpool::read(const ReadRequest& request) const {
    const std::lock_guard lock(mutex_);
    return spool_.read(request);
}

// ---- CommitLogOutputRegistry -------------------------------------------------------------------

model::Result<CreatedOutput> CommitLogOutputRegistry::create() {
    OutputSpool spool = QVT_TRY(OutputSpool::create());
    const std::uint64_t n = counter_.fetch_add(1) + 1;
    CreatedOutput out{"commitlog_" + std::to_string(n), std::make_shared<SharedSpool>(std::move(spool))};
    const std::lock_guard lock(mutex_);
    outputs_.insert_or_assign(out.log_id, out.spool);
    return out;
}

model::Result<Batch> CommitLogOutputRegistry::read(const std::string& log_id, const ReadRequest& request) const {
    std::shared_ptr<SharedSpool> spool;
    {
        const std::lock_guard lock(mutex_);
        const auto found = outputs_.find(log_id);
        if (found == outputs_.end()) {
            return model::fail(ErrorCode::InvalidRequest, "unknown commit-log output log '" + log_id + "'");
        }
        spool = found->second;
    }
    return spool->read(request);
}

void CommitLogOutputRegistry::release(const std::string& log_id) {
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
    static CommitLogOutputRegistry registry;
    return registry;
}

}  // namespace qvt::commit_log
