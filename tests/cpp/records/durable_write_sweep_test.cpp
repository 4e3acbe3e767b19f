// The durable staged write under an I/O error or a crash at each of its mutating calls: the
// target holds the old bytes until the rename and the new ones after it, never a mix; an error
// leaves no temporary; a crash leaves at most the dead process's own temporary, which the next
// write passes over and leaves alone (it cannot know whether its writer is gone).

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>

#include "records/durable_write.hpp"
#include "support/fault_sweep.hpp"
#include "support/temp_dir.hpp"

namespace qvt::records {
namespace {

using test::FaultKind;
using test::FaultPoint;
using test::read_file;
using test::write_file;

// Everything in `dir` but `except`, each with its bytes; nothing when `dir` does not exist.
std::map<std::string, std::string> others(const std::filesystem::path& dir, const std::string& except) {
    std::map<std::string, std::string> found;
    if (!std::filesystem::is_directory(dir)) {
        return found;
    }
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name != except) {
            found[name] = entry.is_regular_file() ? read_file(entry.path()) : std::string("<not a file>");
        }
    }
    return found;
}

bool is_temporary_of(const std::string& name, const std::string& target_name, pid_t pid) {
    return name.starts_with(target_name + "." + std::to_string(pid) + ".") && name.ends_with(".tmp");
}

struct Case {
    const char* label;
    const char* target;  // below the test's directory
    std::optional<std::string> old_bytes;  // nothing: no file before the write
    std::string new_bytes;
    std::optional<std::size_t> write_cap;  // short writes: several write_at calls
};

const Case durable_write_cases[] = {
    {"replaces a longer file with a shorter one", "doc.yaml", "old contents, longer than the new ones\n", "new\n",
     std::nullopt},
    {"replaces a file in short writes", "doc.yaml", "old\n", "new contents written seven bytes at a time\n", 7},
    {"creates the file", "doc.yaml", std::nullopt, "first\n", std::nullopt},
    {"creates the file and its parents", "a/b/doc.yaml", std::nullopt, "nested\n", std::nullopt},
    {"empties a file", "doc.yaml", "old\n", "", std::nullopt},
};

TEST(DurableWriteSweep, EveryFaultLeavesOldOrNewBytesAndTheNextWriteRecovers) {
    for (const Case& c : durable_write_cases) {
        SCOPED_TRACE(c.label);
        test::TempDir dir;
        const std::filesystem::path target = dir / c.target;
        const std::string name = target.filename().string();
        const std::filesystem::path parent = target.parent_path();
        // What the fault left beside the target, to compare with what the re-run leaves.
        std::map<std::string, std::string> left_by_fault;

        const test::SweepScenario scenario{
            .prepare =
                [&] {
                    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
                        std::filesystem::remove_all(entry.path());
                    }
                    if (c.old_bytes) {
                        write_file(target, *c.old_bytes);
                    }
                },
            .configure = [&](test::FaultFileSystem& fs) { fs.cap_writes(c.write_cap); },
            .run =
                [&](const filesystem::FileSystem& fs) {
                    return write_atomic_in(fs, target, c.new_bytes).has_value();
                },
        };
        const test::SweepChecks checks{
            .after_fault =
                [&](const FaultPoint& p) {
                    ASSERT_TRUE(p.first("rename"));
                    // Every fault is reported, the flush after the rename included.
                    EXPECT_FALSE(p.succeeded);
                    const bool published = p.done_before_fault(p.first("rename"));
                    if (published) {
                        EXPECT_EQ(read_file(target), c.new_bytes);
                    } else if (c.old_bytes) {
                        EXPECT_EQ(read_file(target), *c.old_bytes);
                    } else {
                        EXPECT_FALSE(std::filesystem::exists(target));
                    }

                    left_by_fault = others(parent, name);
                    const bool staged = p.done_before_fault(p.first("create_file_at")) && !published;
                    if (p.kind == FaultKind::IoError || !staged) {
                        // A failed write removes its temporary.
                        EXPECT_EQ(left_by_fault, (std::map<std::string, std::string>{}));
                        return;
                    }
                    // The dead process's temporary, holding a prefix of the new bytes (all of
                    // them once the last write was made).
                    ASSERT_EQ(left_by_fault.size(), 1u);
                    const auto& [temp, bytes] = *left_by_fault.begin();
                    EXPECT_TRUE(is_temporary_of(temp, name, p.pid)) << temp;
                    EXPECT_TRUE(c.new_bytes.starts_with(bytes)) << bytes;
                    if (p.done_before_fault(p.last("write_at"))) {
                        EXPECT_EQ(bytes, c.new_bytes);
                    }
                },
            .after_rerun =
                [&](const FaultPoint&) {
                    EXPECT_EQ(read_file(target), c.new_bytes);
                    // The re-run's own temporary is gone; another process's is left as it was.
                    EXPECT_EQ(others(parent, name), left_by_fault);
                },
        };
        const std::size_t total = test::sweep(scenario, checks);
        // Stage (create, at least one write unless empty, flush), publish, flush the directory.
        EXPECT_GE(total, c.new_bytes.empty() ? 4u : 5u);
    }
}

}  // namespace
}  // namespace qvt::records
