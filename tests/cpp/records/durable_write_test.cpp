/*
 * Checks the write that replaces a file whole: the bytes go to a temporary beside the target, are
 * flushed, are renamed over it, and the directory is flushed last. The fault file system both
 * records and breaks these steps: mutations() gives the calls in order and fail() makes a named
 * one return an error, while the results are read from the real directory. The temporaries' names
 * carry the process id, the start time where it fits, and a counter; the cleanup tests read those
 * names back to decide whether a writer still runs. The counter belongs to the whole process, so
 * tests compare numbers with each other and never expect a fixed value.
 */
#include <gtest/gtest.h>

#include "support/ended_process.hpp"

#include <cerrno>
#include <climits>
#include <cstring>
#include <unistd.h>

#include <string>

#include "base/process.hpp"
#include "records/durable_write.hpp"
#include "support/fs_fault.hpp"
#include "support/temp_dir.hpp"

namespace qvt::records {
namespace {

using filesystem::IoError;
using model::ErrorCode;
using test::read_file;
using test::write_file;

// Counts directories as well as files, one level deep. A count of 1 after a write therefore means
// the target is alone and no temporary is left.
std::size_t entries(const std::filesystem::path& dir) {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

// Takes the number before the ending, whether or not a start time precedes it. For
// "qvt.yml.41.7.tmp" end is 12; searching back from 11 finds the dot at 10, so the text between
// them is "7". The name must have this form, or the positions mean nothing.
std::uint64_t seq_of(const std::filesystem::path& temp) {
    const std::string name = temp.filename().string();
    const auto end = name.rfind(".tmp");
    const auto start = name.rfind('.', end - 1);
    return std::stoull(name.substr(start + 1, end - start - 1));
}

TEST(ArtifactDurableWrite, TempNamesUseProcessIdAndOneCounter) {
    const auto first = durable_write::temp_path("/x/qvt.yml");
    const auto second = durable_write::temp_path("/y/other.yaml");
    ASSERT_TRUE(first && second);
    const std::string pid = std::to_string(::getpid());
    EXPECT_EQ(first->parent_path(), "/x");
    // The dot after the id matters: without it, process 41 would also match a name made by process
    // 412. What follows is left open, as a start time may stand there.
    EXPECT_TRUE(first->filename().string().starts_with("qvt.yml." + pid + "."));
    EXPECT_TRUE(first->filename().string().ends_with(".tmp"));
    // The targets differ in directory and name, yet their numbers are adjacent. This relies on
    // nothing else in the process taking a name between the two calls.
    EXPECT_EQ(seq_of(*second), seq_of(*first) + 1);
    // The first and last have no file name at all; ".." is a file name to std::filesystem but
    // cannot be a target, so it is refused as well.
    for (const char* bad : {"/", "a/..", ""}) {
        const auto result = durable_write::temp_path(bad);
        ASSERT_FALSE(result) << bad;
        EXPECT_EQ(result.error().code(), ErrorCode::InvalidRequest);
        EXPECT_EQ(result.error().message(), "atomic write target must have a file name");
    }
}

TEST(ArtifactDurableWrite, WritesCreatesParentsAndFlushesThem) {
    test::TempDir dir;
    const auto fs = test::FaultFileSystem::create();
    const auto target = dir / "a/b/file.yaml";
    ASSERT_TRUE(write_atomic_in(*fs, target, "hello\n"));
    EXPECT_EQ(read_file(target), "hello\n");
    EXPECT_EQ(entries(dir / "a/b"), 1u);
    // Each new directory's entry is flushed in its parent, and the target's directory last.
    const std::vector<std::string> log = fs->mutations();
    const auto flushes = std::count_if(log.begin(), log.end(), [](const std::string& s) {
        return s.starts_with("sync_directory");
    });
    // Two directories are new: "a" is flushed through the temporary directory and "b" through "a".
    // The third flush is of "a/b", after the rename.
    EXPECT_EQ(flushes, 3);
    EXPECT_EQ(log.back(), "sync_directory " + (dir / "a/b").string());
    // Stage, flush, publish, flush the directory: in that order.
    std::vector<std::string> steps;
    for (const std::string& step : log) {
        // A log entry is the operation, a space, then its path, so the text up to the first space
        // is the operation.
        const std::string operation = step.substr(0, step.find(' '));
        if (operation != "create_directory_at" && operation != "sync_directory") {
            steps.push_back(operation);
        }
    }
    EXPECT_EQ(steps, (std::vector<std::string>{"create_file_at", "write_at", "sync_file", "rename"}));
    // The rename must come directly before the last flush, since a flush made earlier would not
    // cover the new entry.
    EXPECT_TRUE(log[log.size() - 2].starts_with("rename file.yaml." + std::to_string(::getpid()) + "."));
    // Empty contents are a valid write, and must replace the earlier "hello\n" instead of leaving
    // it.
    ASSERT_TRUE(write_atomic_in(*fs, target, ""));
    EXPECT_EQ(read_file(target), "");
}

TEST(ArtifactDurableWrite, FailuresLeaveOldBytesAndNoTemporary) {
    for (const char* operation : {"write_at", "sync_file", "rename", "create_file_at"}) {
        test::TempDir dir;
        const auto target = dir / "doc.yaml";
        write_file(target, "old");
        const auto fs = test::FaultFileSystem::create();
        fs->fail(operation, IoError::from_os(EIO));
        const auto result = write_atomic_in(*fs, target, "new");
        ASSERT_FALSE(result) << operation;
        EXPECT_EQ(result.error().code(), ErrorCode::IoError) << operation;
        EXPECT_EQ(read_file(target), "old") << operation;
        // When create_file_at fails there is no temporary to clean up; for the other three there
        // is one, and the failed write has to remove it.
        EXPECT_EQ(entries(dir.path()), 1u) << operation;
    }
}

// The flush fails after the rename, so the new bytes are already visible. The error says that the
// rename may not survive a power loss; a caller must not read it as proof that the old bytes
// stand.
TEST(ArtifactDurableWrite, FailedDirectoryFlushIsReported) {
    test::TempDir dir;
    const auto target = dir / "doc.yaml";
    const auto fs = test::FaultFileSystem::create();
    fs->fail("sync_directory", IoError::from_os(EIO));
    const auto result = write_atomic_in(*fs, target, "new");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), ErrorCode::IoError);
    EXPECT_EQ(read_file(target), "new");
}

// A write the disk refuses names the file it was for, beside what the disk said, wherever it is
// refused; the old bytes stay.
TEST(ArtifactDurableWrite, ARefusedWriteNamesItsFile) {
    struct Case {
        const char* operation;
        int error;
    };
    for (const Case& c : {Case{"create_file_at", ENOSPC}, Case{"write_at", ENOSPC}, Case{"sync_file", EIO},
                          Case{"rename", EROFS}, Case{"sync_directory", ENOSPC}}) {
        test::TempDir dir;
        const auto target = dir / "conf" / "doc.yaml";
        // With the parent in place, the first directory flush is the one after the rename, so the
        // sync_directory fault strikes there and not while directories are being made.
        std::filesystem::create_directories(target.parent_path());
        test::write_file(target, "old");
        const auto fs = test::FaultFileSystem::create();
        fs->fail(c.operation, IoError::from_os(c.error));
        const auto result = write_atomic_in(*fs, target, "new");
        ASSERT_FALSE(result) << c.operation;
        EXPECT_EQ(result.error().code(), ErrorCode::IoError) << c.operation;
        // The message must name the target the caller asked for, not the temporary that the
        // failing call may have been working on.
        EXPECT_NE(result.error().message().find("could not write '" + target.string() + "': "), std::string::npos)
            << c.operation << ": " << result.error().message();
        EXPECT_NE(result.error().message().find(std::strerror(c.error)), std::string::npos)
            << c.operation << ": " << result.error().message();
        // By the time the directory is flushed the rename is done, so the old bytes are gone in
        // that one case.
        if (std::string_view(c.operation) != "sync_directory") {
            EXPECT_EQ(read_file(target), "old") << c.operation;
        }
    }
}

// A directory made by a write that then fails is flushed into its parent all the same: the next
// write finds it in place and would never flush its entry.
TEST(ArtifactDurableWrite, DirectoriesMadeBeforeAFailureAreFlushed) {
    struct Case {
        const char* operation;
        // How many calls of the operation succeed before one fails: with 1, "a" is made and the
        // call for "a/b" fails.
        std::size_t after;
        std::vector<std::string> flushed;  // relative to the temporary directory
    };
    const std::vector<Case> cases = {
        {"create_directory_at", 1, {""}},             // "a" made, "a/b" fails
        {"create_directory_at", 2, {"", "a"}},        // "a" and "a/b" made, "a/b/c" fails
        {"sync_directory", 0, {"", "a", "a/b"}},      // the first flush fails, the others still run
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.operation) + " after " + std::to_string(c.after));
        test::TempDir dir;
        const auto fs = test::FaultFileSystem::create();
        fs->fail(c.operation, IoError::from_os(EIO), c.after);
        const auto result = write_atomic_in(*fs, dir / "a/b/c/file.yaml", "x");
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().code(), ErrorCode::IoError);
        std::vector<std::string> flushed;
        // The log holds failed calls too, which is why the third case expects the flush that was
        // made to fail. "a/b/c" is never expected, as its own flush comes only after a rename that
        // these writes do not reach.
        for (const std::string& step : fs->mutations()) {
            if (step.starts_with("sync_directory ")) {
                flushed.push_back(step.substr(std::string("sync_directory ").size()));
            }
        }
        std::vector<std::string> expected;
        for (const std::string& relative : c.flushed) {
            // The temporary directory is taken as it is, because joining an empty path can add a
            // trailing separator and the comparison is by text.
            expected.push_back((relative.empty() ? dir.path() : dir / relative).string());
        }
        EXPECT_EQ(flushed, expected);
    }
}

TEST(ArtifactDurableWrite, PlantedTemporaryIsSkippedAndKept) {
    test::TempDir dir;
    const auto target = dir / "doc.yaml";
    // The next name this process will use, planted before the write.
    const auto probe = durable_write::temp_path(target).value();
    const std::string probed = probe.filename().string();
    // Cuts after the dot before the counter: "doc.yaml.41.9001.7.tmp" gives "doc.yaml.41.9001.",
    // to which 8 and the ending are added. Any start time is kept, so the planted name is exactly
    // the one tried next.
    const std::string stem = probed.substr(0, probed.rfind('.', probed.rfind(".tmp") - 1) + 1);
    const auto planted = dir / (stem + std::to_string(seq_of(probe) + 1) + ".tmp");
    write_file(planted, "someone else's");
    const auto fs = test::FaultFileSystem::create();
    ASSERT_TRUE(write_atomic_in(*fs, target, "mine"));
    EXPECT_EQ(read_file(target), "mine");
    EXPECT_EQ(read_file(planted), "someone else's");
    // The write's own temporary disappears through the rename, so a successful write has no reason
    // to remove any file, and a removal could only have hit a file it does not own.
    for (const std::string& step : fs->mutations()) {
        EXPECT_FALSE(step.starts_with("remove_file_at")) << step;
    }
}

// A killed write's temporary goes once its writer no longer runs: no process has its id, or the one
// that has it started at another time than the name records (ids are handed out again within
// seconds). One of a running process (this one, or another), a name without the start time whose
// id runs, and a file only named alike stay.
TEST(ArtifactDurableWrite, StaleTemporariesOfEndedWritersAreRemoved) {
    test::TempDir dir;
    const std::string ended = std::to_string(test::ended_process());
    const std::string running = std::to_string(::getpid());
    const std::string started = std::to_string(base::own_start_time().value());
    const std::string parent = std::to_string(::getppid());
    const std::string parent_started = std::to_string(base::process_start_time(::getppid()).value());
    // One past this process's own start matches neither this process nor its parent, which started
    // earlier. The names using it therefore carry a running id with a start that is not its
    // owner's.
    const std::string later = std::to_string(base::own_start_time().value() + 1);
    // An ended id is enough by itself, even beside a start time that some running process has.
    // With a running id, only a start time that differs makes the file stale.
    const std::vector<std::string> gone{"doc.yaml." + ended + ".3.tmp", "other.yaml." + ended + ".0.tmp",
                                        "doc.yaml." + ended + "." + started + ".4.tmp",
                                        "doc.yaml." + running + "." + later + ".5.tmp",
                                        "doc.yaml." + parent + "." + later + ".6.tmp"};
    // Id 1 is always in use, though an ordinary user may not signal it; it must still count as
    // running. The names with a letter for a number or with too few numbers give no writer, and a
    // file without a known writer stays.
    const std::vector<std::string> kept{"doc.yaml." + running + ".3.tmp",
                                        "doc.yaml." + running + "." + started + ".7.tmp",
                                        "doc.yaml." + parent + "." + parent_started + ".8.tmp",
                                        "doc.yaml.1.2.tmp",
                                        "doc.yaml.x.3.tmp",
                                        "doc.yaml." + parent + ".x.3.tmp",
                                        "doc.yaml." + ended + ".tmp",
                                        "doc.yaml"};
    for (const auto& names : {gone, kept}) {
        for (const std::string& name : names) write_file(dir / name, "bytes");
    }
    const auto fs = test::FaultFileSystem::create();
    const auto writer_of = [](std::string_view entry) {
        // Finds the target's name inside the entry: in "doc.yaml.41.3.tmp" the match is at 3, and
        // 3 + 5 keeps "doc.yaml". A plain "doc.yaml" has no dot after its extension, so it yields
        // no writer.
        const std::size_t yaml = entry.find(".yaml.");
        // The decltype only names the return type, to build an empty result of it; the call inside
        // is not evaluated.
        return yaml == std::string_view::npos ? decltype(durable_write::temp_writer(entry, entry)){}
                                              : durable_write::temp_writer(entry, entry.substr(0, yaml + 5));
    };
    ASSERT_TRUE(durable_write::remove_stale_temporaries(*fs, dir.path(), writer_of));
    for (const std::string& name : gone) EXPECT_FALSE(std::filesystem::exists(dir / name)) << name;
    for (const std::string& name : kept) EXPECT_TRUE(std::filesystem::exists(dir / name)) << name;
    // A directory that does not exist has nothing to remove, and that counts as success.
    EXPECT_TRUE(durable_write::remove_stale_temporaries(*fs, dir / "missing", writer_of));
}

// The temporaries of the workspace's own records in `.qvt`, in both namings, name their writer.
TEST(ArtifactDurableWrite, ARecordTemporaryNamesItsWriterAndItsStart) {
    // With two numbers they are the id and the counter; with three the start time stands between
    // them. A single number is not enough to name a writer.
    const struct {
        std::string entry;
        std::optional<long> pid;
        std::optional<unsigned long long> start;
    } cases[] = {
        {"commit-in-progress.yml.41.7.tmp", 41, std::nullopt},
        {"commit-in-progress.yml.41.9001.7.tmp", 41, 9001},
        {"url-scheme.yaml.41.9001.0.tmp", 41, 9001},
        {"commit-in-progress.yml.tmp", std::nullopt, std::nullopt},
        {"commit-in-progress.yml.41.tmp", std::nullopt, std::nullopt},
        {"notes.txt.41.9001.7.tmp", std::nullopt, std::nullopt},
        {"commit-in-progress.yml.41.x.7.tmp", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto writer = durable_write::record_temp_writer(c.entry);
        // Stops the test when only one side has a value, so the id expected below can be read
        // without a further check.
        ASSERT_EQ(writer.has_value(), c.pid.has_value()) << c.entry;
        if (writer) {
            EXPECT_EQ(writer->pid, *c.pid) << c.entry;
            EXPECT_EQ(writer->start, c.start) << c.entry;
        }
    }
    // A temporary this process names now carries its start time, where the name still fits a file
    // name with it; one near the limit keeps the form without it.
    for (const std::size_t length : {std::size_t{18}, std::size_t{200}, std::size_t{240}}) {
        // The four bytes taken off are the extension's, so the whole name has the given length.
        // With a NAME_MAX of 255, a 240-byte name leaves 15 bytes: 6 go to the dots and "tmp", and
        // 9 remain for the id and the counter, too few for a usual start time as well.
        const std::string name = std::string(length - 4, 'r') + ".yml";
        const auto temp = durable_write::temp_path("/x/" + name);
        ASSERT_TRUE(temp);
        const std::string entry = temp->filename().string();
        EXPECT_LE(entry.size(), std::size_t{NAME_MAX}) << length;
        const auto writer = durable_write::record_temp_writer(entry);
        ASSERT_TRUE(writer) << entry;
        EXPECT_EQ(writer->pid, ::getpid());
        EXPECT_EQ(writer->start, length < 240 ? base::own_start_time() : std::nullopt) << entry;
    }
}

// Staging and publishing can be called apart, which lets a caller act between them. Until the
// second call the target must not exist, and afterwards the staged path must be gone, as it was
// moved and not copied.
TEST(ArtifactDurableWrite, StagedHalves) {
    test::TempDir dir;
    const auto target = dir / "doc.yaml";
    const auto fs = test::FaultFileSystem::create();
    const std::string bytes = "abc";
    const auto staged = durable_write::stage_durably(
        *fs, target, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    ASSERT_TRUE(staged);
    EXPECT_EQ(read_file(*staged), "abc");
    EXPECT_FALSE(std::filesystem::exists(target));
    ASSERT_TRUE(durable_write::publish_staged(*fs, *staged, target));
    EXPECT_FALSE(std::filesystem::exists(*staged));
    EXPECT_EQ(read_file(target), "abc");
}

}  // namespace
}  // namespace qvt::records
