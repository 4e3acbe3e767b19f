// The commit-history spool: its frames, batches by cursor, the refusals in their order, the
// registry's identifiers and release, and what a damaged file reads as.

#include "commit_log/spool.hpp"

#include "cbor/cbor.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <array>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>
#include <unistd.h>
#include <vector>

namespace qvt::commit_log {

// Reaches the anonymous file to inspect or damage it.
struct SpoolTestAccess {
    // Callers only borrow the number: the tests read, write or dup2 onto it, and none of them
    // closes it.
    static int fd(const OutputSpool& spool) { return spool.fd_; }
};

namespace {

using protocol::LogDegradation;
using protocol::LogDegradationReason;
using protocol::LogOutputRecord;
using protocol::LogOutputRecordKind;

// The same n gives an equal record each time, so a test can rebuild what it expects instead of
// keeping copies. The digits of n appear in two strings, so record(10) encodes two bytes longer
// than record(9), and offsets have to be computed rather than assumed constant.
LogOutputRecord record(int n) {
    return LogOutputRecord{LogOutputRecordKind::Degradation, {},
                           LogDegradation{"mem_" + std::to_string(n), "m" + std::to_string(n), protocol::SourceKind::Git,
                                          LogDegradationReason::UnbornHead, {}, "repository HEAD is unborn"}};
}

// Counts the encoded body alone. With its 8-byte length in front, frame n takes 8 + body_size(n)
// bytes, which is how the tests below find where the second frame starts.
std::size_t body_size(int n) { return cbor::encode(protocol::to_cbor(record(n))).size(); }

// Checks with EXPECT because the ASSERT macros return without a value and so cannot be used in a
// function that returns one.
OutputSpool sealed_spool(int count) {
    auto spool = OutputSpool::create();
    EXPECT_TRUE(spool) << spool.error().display();
    for (int i = 0; i < count; ++i) {
        const auto appended = spool->append(record(i));
        EXPECT_TRUE(appended) << appended.error().display();
    }
    EXPECT_TRUE(spool->seal());
    // The spool sits inside a Result, so it has to be moved out of it explicitly.
    return std::move(*spool);
}

// A template because decoded and undecoded reads return different batch types but refuse in the
// same way. A failed ASSERT here leaves only this helper, and the calling test goes on.
template <typename Read>
void expect_error(const model::Result<Read>& batch, model::ErrorCode code, const std::string& message) {
    ASSERT_FALSE(batch);
    EXPECT_EQ(batch.error().code(), code);
    EXPECT_EQ(batch.error().message(), message);
    // The records carry a member id, but an error about the spool as a whole must not name a
    // member.
    EXPECT_FALSE(batch.error().member_id());
}

// Needs a sealed spool: appended frames can still be in memory until seal writes them out. pread
// takes its own offset, so looking at the file does not move the descriptor's position.
std::vector<std::uint8_t> file_bytes(const OutputSpool& spool) {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(spool.end()));
    EXPECT_EQ(::pread(SpoolTestAccess::fd(spool), out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
    return out;
}

// Replaces bytes in place and leaves the file's length and the spool's own bookkeeping as they
// were, so a later read meets the damage without any notice of it.
void overwrite(const OutputSpool& spool, std::uint64_t offset, std::vector<std::uint8_t> bytes) {
    ASSERT_EQ(::pwrite(SpoolTestAccess::fd(spool), bytes.data(), bytes.size(), static_cast<off_t>(offset)),
              static_cast<ssize_t>(bytes.size()));
}

TEST(CommitLogSpool, FramesAreBigEndianLengthThenCanonicalRecord) {
    const OutputSpool spool = sealed_spool(2);
    const std::vector<std::uint8_t> bytes = file_bytes(spool);
    std::vector<std::uint8_t> expected;
    for (int i = 0; i < 2; ++i) {
        const cbor::Bytes body = cbor::encode(protocol::to_cbor(record(i)));
        // Most significant byte first: a body of 100 bytes gives seven zero bytes and then 0x64.
        for (int shift = 56; shift >= 0; shift -= 8) {
            expected.push_back(static_cast<std::uint8_t>(body.size() >> shift));
        }
        expected.insert(expected.end(), body.begin(), body.end());
    }
    EXPECT_EQ(bytes, expected);
    // The 16 is two length prefixes of 8 bytes each, so end() counts whole frames and not just
    // bodies.
    EXPECT_EQ(spool.end(), 16 + body_size(0) + body_size(1));
}

TEST(CommitLogSpool, EmptySpoolReadsEofAtZero) {
    // The spool is a temporary that is gone after this statement, so the batch inspected below has
    // to own what it holds. Cursor 0 is valid here although no frame starts there, because it is
    // also the end.
    const auto batch = sealed_spool(0).read({});
    ASSERT_TRUE(batch);
    EXPECT_TRUE(batch->records.empty());
    EXPECT_EQ(batch->next_cursor, 0U);
    EXPECT_TRUE(batch->eof);
}

TEST(CommitLogSpool, ABatchThatReachesTheEndIsDataThenTheNextReadIsEof) {
    const OutputSpool spool = sealed_spool(3);
    // The limit equals the number of records, so the batch stops exactly at the end of the file.
    const auto first = spool.read({0, 3});
    ASSERT_TRUE(first);
    ASSERT_EQ(first->records.size(), 3U);
    EXPECT_EQ(first->records[2], record(2));
    EXPECT_EQ(first->next_cursor, spool.end());
    // Records and eof do not come together: a reader that stopped as soon as the cursor reached
    // the end would never see eof, and needs one more read to get it.
    EXPECT_FALSE(first->eof);

    const auto second = spool.read({first->next_cursor, 3});
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->records.empty());
    EXPECT_EQ(second->next_cursor, spool.end());
    EXPECT_TRUE(second->eof);
}

TEST(CommitLogSpool, OneRecordAtATimeInAppendOrderWithStableCursors) {
    const OutputSpool spool = sealed_spool(4);
    // A cursor is a byte offset of a frame, not a record count: the second read starts at 8 +
    // body_size(0).
    std::uint64_t cursor = 0;
    for (int i = 0; i < 4; ++i) {
        const auto batch = spool.read({cursor, 1});
        ASSERT_TRUE(batch);
        ASSERT_EQ(batch->records.size(), 1U);
        EXPECT_EQ(batch->records[0], record(i));
        EXPECT_FALSE(batch->eof);
        // The same cursor gives the same record again: reads keep no position.
        const auto again = spool.read({cursor, 1});
        ASSERT_TRUE(again);
        EXPECT_EQ(again->records, batch->records);
        EXPECT_EQ(again->next_cursor, batch->next_cursor);
        cursor = batch->next_cursor;
    }
    EXPECT_EQ(cursor, spool.end());
    // Leaving the limit empty is different from passing 0: empty takes the default, while 0 is
    // refused.
    const auto last = spool.read({cursor, {}});
    ASSERT_TRUE(last);
    EXPECT_TRUE(last->eof);
}

TEST(CommitLogSpool, DefaultBatchIs128) {
    // Two records more than the default limit, so the default read has to stop at 128 and leave 2
    // for the next one.
    const OutputSpool spool = sealed_spool(130);
    const auto batch = spool.read({});
    ASSERT_TRUE(batch);
    EXPECT_EQ(batch->records.size(), 128U);
    const auto rest = spool.read({batch->next_cursor, 1024});
    ASSERT_TRUE(rest);
    EXPECT_EQ(rest->records.size(), 2U);
}

TEST(CommitLogSpool, RefusalsAndTheirOrder) {
    using model::ErrorCode;
    const OutputSpool spool = sealed_spool(2);
    // The only offset inside the file, apart from 0, at which a frame starts.
    const std::uint64_t second = 8 + body_size(0);

    expect_error(spool.read({{}, 0}), ErrorCode::InvalidRequest, "commit-log read max_records must be positive");
    expect_error(spool.read({{}, 1025}), ErrorCode::InvalidRequest, "commit-log read max_records cannot exceed 1024");
    // 1 and 1024 are themselves allowed, so the range is inclusive at both ends.
    EXPECT_TRUE(spool.read({{}, 1}));
    EXPECT_TRUE(spool.read({{}, 1024}));
    // Offset 1 lies within the first frame's length prefix. Reading eight bytes from there would
    // give a meaningless length, so the cursor is refused before any frame is read.
    expect_error(spool.read({1, {}}), ErrorCode::InvalidRequest, "invalid commit-log output cursor 1");
    expect_error(spool.read({second + 1, {}}), ErrorCode::InvalidRequest,
                 "invalid commit-log output cursor " + std::to_string(second + 1));
    // The end itself is a valid cursor that reads as eof; one byte further is refused.
    expect_error(spool.read({spool.end() + 1, {}}), ErrorCode::InvalidRequest,
                 "invalid commit-log output cursor " + std::to_string(spool.end() + 1));
    const auto from_second = spool.read({second, {}});
    ASSERT_TRUE(from_second);
    EXPECT_EQ(from_second->records, std::vector<LogOutputRecord>{record(1)});

    // The batch limit is judged before the cursor.
    expect_error(spool.read({1, 0}), ErrorCode::InvalidRequest, "commit-log read max_records must be positive");
}

TEST(CommitLogSpool, ReadsWaitForTheSealAndAppendsStopAtIt) {
    auto spool = OutputSpool::create();
    ASSERT_TRUE(spool);
    ASSERT_TRUE(spool->append(record(0)));
    // Sealing is judged before everything else, even a bad batch limit.
    expect_error(spool->read({{}, 0}), model::ErrorCode::InternalError, "commit-log output spool is not sealed");
    EXPECT_TRUE(spool->seal());
    // Kept so that the refused append can be shown to leave the end where it was.
    const std::uint64_t end = spool->end();
    const auto refused = spool->append(record(1));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), model::ErrorCode::InternalError);
    EXPECT_EQ(refused.error().message(), "commit-log output spool is already sealed");
    EXPECT_EQ(spool->end(), end);
    const auto batch = spool->read({});
    ASSERT_TRUE(batch);
    EXPECT_EQ(batch->records, std::vector<LogOutputRecord>{record(0)});
}

TEST(CommitLogSpool, ABatchLargerThanOneWriteOrReadChunkComesBackWhole) {
    // Frames of 4 kB: the spool writes them in several batches and a read of 1024 of them takes
    // several chunks of the file.
    auto spool = OutputSpool::create();
    ASSERT_TRUE(spool);
    std::vector<LogOutputRecord> written;
    // About 6 MB in all, read back as 1024 records, then 476, then an empty batch with eof.
    for (int i = 0; i < 1500; ++i) {
        LogOutputRecord large = record(i);
        // The fill letter changes from record to record (record 27 is filled with 'b'), so a chunk
        // joined at the wrong place shows up as a difference in the comparison.
        large.degradation->message = std::string(4000, static_cast<char>('a' + i % 26));
        ASSERT_TRUE(spool->append(large));
        written.push_back(std::move(large));
    }
    ASSERT_TRUE(spool->seal());
    std::vector<LogOutputRecord> read;
    std::uint64_t cursor = 0;
    for (;;) {
        const auto batch = spool->read({cursor, 1024});
        ASSERT_TRUE(batch) << batch.error().display();
        // Leaving before the insert loses nothing, because a batch with eof carries no records.
        if (batch->eof) break;
        read.insert(read.end(), batch->records.begin(), batch->records.end());
        cursor = batch->next_cursor;
    }
    EXPECT_EQ(read, written);
}

TEST(CommitLogSpool, AWriteThatFailsFailsTheSealAndKeepsNoFrameOfIt) {
    auto spool = OutputSpool::create();
    ASSERT_TRUE(spool);
    // Both appends have to come before the descriptor is swapped: they succeed because the frames
    // are only gathered in memory, and the failure must surface in seal.
    ASSERT_TRUE(spool->append(record(0)));
    ASSERT_TRUE(spool->append(record(1)));
    // Writes to the spool's file now fail as on a full disk.
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    // dup2 closes the spool's file and puts /dev/full under the same descriptor number, so the
    // spool goes on using its number and its next write fails for lack of space.
    ASSERT_GE(::dup2(full, SpoolTestAccess::fd(*spool)), 0);
    ::close(full);
    const auto sealed = spool->seal();
    ASSERT_FALSE(sealed);
    EXPECT_EQ(sealed.error().code(), model::ErrorCode::IoError);
    // Neither frame reached the file, so the end stays at 0 although both appends reported
    // success.
    EXPECT_EQ(spool->end(), 0U);
    // A failed seal leaves the spool unsealed, so a reader gets an error and not an empty log that
    // looks complete.
    expect_error(spool->read({}), model::ErrorCode::InternalError, "commit-log output spool is not sealed");
}

TEST(CommitLogSpool, DamagedFramesReadAsCorrupt) {
    using model::ErrorCode;
    {
        // A length that runs past the end fails every read that reaches it.
        const OutputSpool spool = sealed_spool(2);
        const std::uint64_t second = 8 + body_size(0);
        // The eight bytes spell the length 0x1000, or 4096, far more than is left in the file
        // after the second prefix.
        overwrite(spool, second, {0, 0, 0, 0, 0, 0, 0x10, 0});
        // The cursor is still taken as a frame start, so the error is the spool's corruption and
        // not an invalid request.
        expect_error(spool.read({second, {}}), ErrorCode::InternalError, "commit-log output spool is corrupt");
        // The first frame is intact, but a batch is delivered whole or not at all, so its record
        // is not returned either.
        expect_error(spool.read({}), ErrorCode::InternalError, "commit-log output spool is corrupt");
        // With a limit of 1 the read stops before the damaged prefix and never looks at it.
        const auto first_only = spool.read({0, 1});
        ASSERT_TRUE(first_only);
        EXPECT_EQ(first_only->records, std::vector<LogOutputRecord>{record(0)});
    }
    {
        // The body's map of three pairs read as an array of its six items.
        const OutputSpool spool = sealed_spool(1);
        // Offset 8 is the first byte of the body, just past the length. In CBOR 0xA3 opens a map
        // of three pairs and 0x86 an array of six items, so the body stays well formed and only
        // its type is wrong.
        overwrite(spool, 8, {0x86});
        expect_error(spool.read({}), ErrorCode::InternalError, "commit-log output spool is corrupt: expected CBOR map");
        expect_error(spool.read_encoded({}), ErrorCode::InternalError,
                     "commit-log output spool is corrupt: expected CBOR map");
    }
    {
        // A map of two pairs leaves the third pair's bytes over.
        const OutputSpool spool = sealed_spool(1);
        // 0xA2 announces two pairs, so decoding ends before the length in the prefix is used up.
        // The undecoded read must notice this as well.
        overwrite(spool, 8, {0xA2});
        expect_error(spool.read({}), ErrorCode::InternalError,
                     "commit-log output spool is corrupt: trailing bytes after top-level CBOR item");
        expect_error(spool.read_encoded({}), ErrorCode::InternalError,
                     "commit-log output spool is corrupt: trailing bytes after top-level CBOR item");
    }
    {
        // A map that is no record: its kind (the byte after the map head and key 1) is unknown.
        const OutputSpool spool = sealed_spool(1);
        // Guards the layout the damage relies on: offset 8 holds the map head, 9 the key and 10
        // the kind. If the encoding changed, the test would stop here instead of damaging some
        // other byte.
        ASSERT_EQ(file_bytes(spool)[10], 0x01);
        // 0x07 is also a one-byte integer, so the CBOR stays well formed and the failure comes
        // from the record's meaning.
        overwrite(spool, 10, {0x07});
        const auto decoded = spool.read({});
        const auto encoded = spool.read_encoded({});
        ASSERT_FALSE(decoded);
        ASSERT_FALSE(encoded);
        EXPECT_TRUE(decoded.error().message().starts_with("commit-log output spool is corrupt: "));
        // The undecoded read has to check records as strictly as the decoded one, down to the same
        // words.
        EXPECT_EQ(encoded.error().message(), decoded.error().message());
        EXPECT_EQ(encoded.error().code(), ErrorCode::InternalError);
    }
    {
        // A length that runs past the end, read undecoded.
        const OutputSpool spool = sealed_spool(2);
        overwrite(spool, 8 + body_size(0), {0, 0, 0, 0, 0, 0, 0x10, 0});
        expect_error(spool.read_encoded({}), ErrorCode::InternalError, "commit-log output spool is corrupt");
    }
}

TEST(CommitLogSpool, UndecodedReadsHandOnEachRecordsCanonicalEncodingWithTheSameCursors) {
    // Seven records in batches of three give 3, 3 and 1, then an empty batch with eof, so a short
    // last batch is covered too.
    const OutputSpool spool = sealed_spool(7);
    std::uint64_t cursor = 0;
    std::size_t seen = 0;
    for (;;) {
        const auto decoded = spool.read({cursor, 3});
        const auto encoded = spool.read_encoded({cursor, 3});
        ASSERT_TRUE(decoded);
        ASSERT_TRUE(encoded);
        EXPECT_EQ(encoded->next_cursor, decoded->next_cursor);
        EXPECT_EQ(encoded->eof, decoded->eof);
        ASSERT_EQ(encoded->records.size(), decoded->records.size());
        for (std::size_t i = 0; i < decoded->records.size(); ++i) {
            // Each undecoded record is the body alone, without its length prefix, and byte for
            // byte what encoding the decoded record gives.
            EXPECT_EQ(encoded->records[i], cbor::encode(protocol::to_cbor(decoded->records[i])));
            // i restarts with each batch; adding seen turns it into the record's number in the
            // whole spool.
            EXPECT_EQ(decoded->records[i], record(static_cast<int>(seen + i)));
        }
        seen += decoded->records.size();
        if (decoded->eof) break;
        cursor = decoded->next_cursor;
    }
    EXPECT_EQ(seen, 7U);
    expect_error(spool.read_encoded({1, {}}), model::ErrorCode::InvalidRequest, "invalid commit-log output cursor 1");
}

TEST(CommitLogSpool, ReadingALongSpoolOneRecordAtATimeStaysLinear) {
    // With a cursor check that walked every earlier frame, these reads would cost hundreds of
    // millions of length reads; they must finish in a moment.
    constexpr int count = 20000;
    const OutputSpool spool = sealed_spool(count);
    std::uint64_t cursor = 0;
    int read = 0;
    for (;;) {
        const auto batch = spool.read({cursor, 1});
        ASSERT_TRUE(batch);
        if (batch->eof) {
            break;
        }
        ASSERT_EQ(batch->records.size(), 1U);
        cursor = batch->next_cursor;
        ++read;
    }
    EXPECT_EQ(read, count);
}

// ---- registry ----------------------------------------------------------------------------------

TEST(CommitLogRegistry, IdentifiersCountFromOneUnpadded) {
    // The count belongs to the registry object, so each test that makes its own starts again at
    // commitlog_1.
    CommitLogOutputRegistry registry;
    const auto first = registry.create();
    const auto second = registry.create();
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    EXPECT_EQ(first->log_id, "commitlog_1");
    EXPECT_EQ(second->log_id, "commitlog_2");
    registry.release(first->log_id);
    const auto third = registry.create();
    ASSERT_TRUE(third);
    EXPECT_EQ(third->log_id, "commitlog_3");  // never reused, also after a release
}

TEST(CommitLogRegistry, CreatesFromManyThreadsGetDistinctIdentifiers) {
    CommitLogOutputRegistry registry;
    std::mutex mutex;
    std::set<std::string> ids;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10; ++i) {
                // Called outside the lock on purpose: the mutex protects only the set, so the
                // creates really do run against each other.
                auto created = registry.create();
                ASSERT_TRUE(created);
                const std::lock_guard lock(mutex);
                ids.insert(created->log_id);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // 8 threads with 10 creates each. A set drops duplicates, so one repeated identifier would
    // bring the size below 80.
    EXPECT_EQ(ids.size(), 80U);
    EXPECT_TRUE(ids.contains("commitlog_1"));
    EXPECT_TRUE(ids.contains("commitlog_80"));
}

TEST(CommitLogRegistry, ReadReleaseAndUnknownIdentifiers) {
    CommitLogOutputRegistry registry;
    auto created = registry.create();
    ASSERT_TRUE(created);
    // Appends go through the handle that create returned, and the registry's read below sees them
    // because both refer to the same spool.
    ASSERT_TRUE(created->spool->append(record(0)));

    // The identifier is checked first, then the seal.
    expect_error(registry.read("commitlog_9", {{}, 0}), model::ErrorCode::InvalidRequest,
                 "unknown commit-log output log 'commitlog_9'");
    expect_error(registry.read(created->log_id, {{}, 0}), model::ErrorCode::InternalError,
                 "commit-log output spool is not sealed");
    ASSERT_TRUE(created->spool->seal());
    const auto batch = registry.read(created->log_id, {});
    ASSERT_TRUE(batch);
    EXPECT_EQ(batch->records, std::vector<LogOutputRecord>{record(0)});

    // Releasing twice, or releasing a name that was never made, does nothing.
    registry.release(created->log_id);
    registry.release(created->log_id);
    registry.release("never-made");
    expect_error(registry.read(created->log_id, {}), model::ErrorCode::InvalidRequest,
                 "unknown commit-log output log '" + created->log_id + "'");
    // A holder of the spool (a read in progress) still reads it after the release.
    const auto held = created->spool->read({});
    ASSERT_TRUE(held);
    EXPECT_EQ(held->records.size(), 1U);
}

TEST(CommitLogRegistry, AFileThatCannotBeMadeIsAnIoErrorAndUsesNoIdentifier) {
    const char* old = std::getenv("TMPDIR");
    // Copied before setenv, which may invalidate the text that getenv pointed to. Afterwards old
    // is only compared with null.
    const std::string saved = old != nullptr ? old : "";
    ::setenv("TMPDIR", "/nonexistent-qvt-spool-dir", 1);
    CommitLogOutputRegistry registry;
    const auto failed = registry.create();
    // Restored before the first ASSERT, because a failing ASSERT returns at once and would leave
    // later tests with a directory that does not exist.
    if (old != nullptr) {
        ::setenv("TMPDIR", saved.c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code(), model::ErrorCode::IoError);
    EXPECT_EQ(failed.error().message(), "No such file or directory");
    const auto created = registry.create();
    ASSERT_TRUE(created);
    // The failed create used up no number, so the first one that succeeds is still commitlog_1.
    EXPECT_EQ(created->log_id, "commitlog_1");
}

}  // namespace
}  // namespace qvt::commit_log
