#include "base/process.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include "support/ended_process.hpp"

namespace qvt::base {
namespace {

// A process named by its id and start time has ended once no process has the id, or the one that
// has it now started at another time (the id was handed out again); named by its id alone, only
// the id is asked, as a name written before it carried the start time is read.
TEST(Process, EndedMeansNoProcessWithThatIdAndStartTime) {
    const std::optional<unsigned long long> own = process_start_time(::getpid());
    ASSERT_TRUE(own.has_value());
    EXPECT_EQ(own_start_time(), own);
    const pid_t parent = ::getppid();
    const std::optional<unsigned long long> parents = process_start_time(parent);
    ASSERT_TRUE(parents.has_value());
    // The parent ran before this process did.
    EXPECT_LE(*parents, *own);
    const pid_t ended = test::ended_process();
    ASSERT_GT(ended, 0);
    EXPECT_FALSE(process_start_time(ended).has_value());

    const struct {
        const char* name;
        long pid;
        std::optional<unsigned long long> start;
        bool gone;
    } cases[] = {
        {"this process", ::getpid(), *own, false},
        {"its id, another start", ::getpid(), *own + 1, true},
        {"its id alone", ::getpid(), std::nullopt, false},
        {"a live id, another start", parent, *parents + 7, true},
        {"a live id, its start", parent, *parents, false},
        {"an ended id", ended, std::nullopt, true},
        {"an ended id with a start", ended, *own, true},
        {"no id", 0, std::nullopt, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(process_ended(c.pid, c.start), c.gone) << c.name;
    }
}

}  // namespace
}  // namespace qvt::base
