// The per-host parallel map, observed with counters and barriers rather than timings.

#include "runtime/par_map.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <barrier>
#include <latch>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace qvt::runtime {
namespace {

// Counts work functions running at the same moment and remembers the most seen.
class Concurrency {
public:
    // Counts the work function as running for as long as the object lives, so it is also taken off
    // the count when the function leaves by an exception.
    class Scope {
    public:
        explicit Scope(Concurrency& owner) : owner_(owner) {
            // The increment returns this thread's own new count, a number that really occurred.
            // Reading the counter separately could miss a peak.
            const int now = ++owner_.active_;
            int seen = owner_.max_.load();
            // A failed exchange reloads the maximum into "seen". With now at 3 and seen at 2,
            // another thread storing 4 makes the exchange fail, seen becomes 4 and the loop ends
            // without lowering the maximum.
            while (now > seen && !owner_.max_.compare_exchange_weak(seen, now)) {
            }
        }
        // A copy would lower the count a second time for a single increment.
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;
        ~Scope() { --owner_.active_; }

    private:
        Concurrency& owner_;
    };

    [[nodiscard]] int max() const { return max_.load(); }

private:
    std::atomic<int> active_{0};
    std::atomic<int> max_{0};
};

// Each value equals its position, so a work function can tell from the item where it stood in the
// input. Zero or a negative n gives an empty vector.
std::vector<int> iota(int n) {
    std::vector<int> out;
    for (int i = 0; i < n; ++i) {
        out.push_back(i);
    }
    return out;
}

TEST(ParMap, EmptyInputRunsNothing) {
    // Neither function should run, so plain counters are enough. Even asking for a host key would
    // count as a failure.
    int keyed = 0;
    int worked = 0;
    auto results = par_map_per_host(
        std::vector<int>{}, 50, 8,
        [&](const int&) {
            ++keyed;
            return std::optional<std::string>();
        },
        [&](int) {
            ++worked;
            return 0;
        });
    ASSERT_TRUE(results);
    EXPECT_TRUE(results->empty());
    EXPECT_EQ(keyed + worked, 0);
}

TEST(ParMap, OneHostNeverExceedsThePerHostLimit) {
    Concurrency concurrency;
    // Eight work functions must be inside at once for this to open. If fewer were allowed, the
    // test would hang rather than fail.
    std::barrier first_wave(8);
    std::mutex ids_mutex;
    std::set<std::thread::id> workers;
    auto results = par_map_per_host(
        iota(20), 50, 8, [](const int&) { return std::optional<std::string>("github.com"); },
        [&](int item) {
            const Concurrency::Scope running(concurrency);
            {
                std::lock_guard held(ids_mutex);
                workers.insert(std::this_thread::get_id());
            }
            // Items are handed out in input order, so the first eight are in flight together.
            if (item < 8) {
                first_wave.arrive_and_wait();
            }
            return item * 10;
        });
    ASSERT_TRUE(results);
    // The barrier forces the peak to at least 8 and the per-host limit keeps it from going higher,
    // although the total limit of 50 would leave room for all 20 items.
    EXPECT_EQ(concurrency.max(), 8);
    // Twenty items were served by eight threads, so workers take further items instead of a thread
    // being started for each.
    EXPECT_EQ(workers.size(), 8u);
    std::vector<int> expected;
    for (int i = 0; i < 20; ++i) {
        expected.push_back(i * 10);
    }
    EXPECT_EQ(*results, expected);
}

TEST(ParMap, TheTotalLimitHoldsAcrossHosts) {
    Concurrency concurrency;
    std::atomic<int> arrivals{0};
    std::latch pair(2);
    // Ten items for each of three hosts, with 8 allowed per host, so the total limit of 2 is the
    // one that binds.
    const std::vector<std::string> hosts = {"a.example", "b.example", "c.example"};
    auto results = par_map_per_host(
        iota(30), 2, 8, [&](const int& item) { return std::optional<std::string>(hosts[static_cast<std::size_t>(item % 3)]); },
        [&](int item) {
            const Concurrency::Scope running(concurrency);
            // The first two to get a permit wait for each other: two do run at once.
            if (arrivals++ < 2) {
                pair.arrive_and_wait();
            }
            return std::to_string(item);
        });
    ASSERT_TRUE(results);
    EXPECT_EQ(concurrency.max(), 2);
    for (int i = 0; i < 30; ++i) {
        EXPECT_EQ((*results)[static_cast<std::size_t>(i)], std::to_string(i));
    }
}

TEST(ParMap, ItemsWithoutAHostShareTheTotalLimit) {
    Concurrency concurrency;
    // The per-host limit is 1 here. If items without a host were counted as one common host, the
    // second could not start while the first waits, and this barrier would never open.
    std::barrier first_wave(3);
    auto results = par_map_per_host(
        iota(9), 3, 1, [](const int&) { return std::optional<std::string>(); },
        [&](int item) {
            const Concurrency::Scope running(concurrency);
            if (item < 3) {
                first_wave.arrive_and_wait();
            }
            return item;
        });
    ASSERT_TRUE(results);
    EXPECT_EQ(concurrency.max(), 3);
    EXPECT_EQ(*results, iota(9));
}

TEST(ParMap, ZeroLimitsCountAsOne) {
    Concurrency concurrency;
    // Both limits are zero and the items alternate between two hosts. Taken as one, the total
    // limit lets a single item run at a time. Taken literally, no item could ever start.
    auto results = par_map_per_host(
        iota(6), 0, 0, [](const int& item) { return std::optional<std::string>(item % 2 ? "x" : "y"); },
        [&](int item) {
            const Concurrency::Scope running(concurrency);
            return item;
        });
    ASSERT_TRUE(results);
    EXPECT_EQ(concurrency.max(), 1);
    EXPECT_EQ(*results, iota(6));
}

TEST(ParMap, FailedItemsKeepTheirPlaceAndLeaveOthersIntact) {
    auto results = par_map_per_host(
        iota(10), 4, 2, [](const int& item) { return std::optional<std::string>(item < 5 ? "a" : "b"); },
        [](int item) -> model::Result<int> {
            // One failure on each host: item 3 belongs to "a" and item 7 to "b".
            if (item == 3 || item == 7) {
                return model::fail(model::ErrorCode::RemoteRejected, "item " + std::to_string(item));
            }
            return item;
        });
    // An error returned by the work function stays in that item's slot and the call as a whole
    // succeeds. Only an exception fails the whole call.
    ASSERT_TRUE(results);
    for (int i = 0; i < 10; ++i) {
        const auto& result = (*results)[static_cast<std::size_t>(i)];
        if (i == 3 || i == 7) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().message(), "item " + std::to_string(i));
        } else {
            ASSERT_TRUE(result);
            EXPECT_EQ(*result, i);
        }
    }
}

TEST(ParMap, AThrowingWorkerFailsTheCallWithTheFirstFailureInInputOrder) {
    std::atomic<int> completed{0};
    // Item 6 has a host to itself and may well throw before item 2 does. The reported failure must
    // follow input order, not time.
    auto results = par_map_per_host(
        iota(8), 8, 8, [](const int& item) { return std::optional<std::string>(item == 6 ? "late" : "early"); },
        [&](int item) -> int {
            if (item == 2 || item == 6) {
                throw std::runtime_error("item " + std::to_string(item));
            }
            ++completed;
            return item;
        });
    ASSERT_FALSE(results);
    EXPECT_EQ(results.error().code(), model::ErrorCode::InternalError);
    EXPECT_EQ(results.error().message(), "par_map worker failed: item 2");
    // The other items still ran.
    EXPECT_EQ(completed.load(), 6);
}

TEST(ParMap, MoveOnlyItemsAreHandedOverOnce) {
    std::vector<std::unique_ptr<int>> items;
    for (int i = 0; i < 5; ++i) {
        items.push_back(std::make_unique<int>(i));
    }
    // The host function reads the item through a reference while the work function takes it by
    // value, so an item's key has to be computed before the item is moved out.
    auto results = par_map_per_host(
        std::move(items), 2, 2, [](const std::unique_ptr<int>& item) { return std::optional<std::string>(std::to_string(*item % 2)); },
        [](std::unique_ptr<int> item) { return *item + 100; });
    ASSERT_TRUE(results);
    EXPECT_EQ(*results, (std::vector<int>{100, 101, 102, 103, 104}));
}

TEST(ParMapBounded, RunsUpToTheLimitAtOnceAndNoMore) {
    // The barrier completes only when three work functions run at the same moment.
    std::barrier together(3);
    Concurrency concurrency;
    auto results = par_map_bounded(iota(9), 3, [&](int item) {
        Concurrency::Scope scope(concurrency);
        // The barrier is used in rounds: nine items pass in three waves of three. The item count
        // must stay a multiple of three, or the last wave would wait for ever.
        together.arrive_and_wait();
        return item * 2;
    });
    ASSERT_TRUE(results);
    EXPECT_EQ(*results, (std::vector<int>{0, 2, 4, 6, 8, 10, 12, 14, 16}));
    EXPECT_EQ(concurrency.max(), 3);
}

TEST(ParMapBounded, StartsNoMoreThreadsThanItems) {
    std::mutex mutex;
    std::set<std::thread::id> threads;
    // Each item waits until three are in progress, so no thread can finish one and take another.
    // That makes the thread count exactly 3 despite a limit of 64.
    std::latch all_started(3);
    auto results = par_map_bounded(iota(3), 64, [&](int item) {
        {
            std::lock_guard held(mutex);
            threads.insert(std::this_thread::get_id());
        }
        all_started.arrive_and_wait();
        return item;
    });
    ASSERT_TRUE(results);
    EXPECT_EQ(*results, iota(3));
    EXPECT_EQ(threads.size(), 3u);
    // The calling thread only waits here and works on no item itself.
    EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
}

TEST(ParMapBounded, ASingleItemIsWorkedOnTheCallingThreadUnderTheSameRules) {
    // Written without a lock, which holds only because the single item is worked on by the calling
    // thread.
    std::thread::id worked_on;
    auto one = par_map_bounded(std::vector<int>{7}, 8, [&](int item) {
        worked_on = std::this_thread::get_id();
        return item * 3;
    });
    ASSERT_TRUE(one);
    EXPECT_EQ(*one, std::vector<int>{21});
    EXPECT_EQ(worked_on, std::this_thread::get_id());

    // With no worker thread in between, the exception must still be caught and turned into the
    // same error instead of reaching the caller.
    auto thrown = par_map_bounded(std::vector<int>{7}, 8, [](int) -> int { throw std::runtime_error("disk on fire"); });
    ASSERT_FALSE(thrown);
    EXPECT_EQ(thrown.error().code(), model::ErrorCode::InternalError);
    EXPECT_EQ(thrown.error().message(), "par_map worker failed: disk on fire");
}

TEST(ParMapBounded, AThrowingItemFailsTheCallAfterTheOthersRan) {
    std::atomic<int> completed{0};
    auto results = par_map_bounded(iota(6), 2, [&](int item) -> int {
        if (item == 4) {
            throw std::runtime_error("disk on fire");
        }
        ++completed;
        return item;
    });
    ASSERT_FALSE(results);
    EXPECT_EQ(results.error().code(), model::ErrorCode::InternalError);
    EXPECT_EQ(results.error().message(), "par_map worker failed: disk on fire");
    // Item 5 comes after the throwing item 4 and is still worked on, so five of the six complete.
    EXPECT_EQ(completed.load(), 5);
}

TEST(ParMapInPlace, EachElementIsReadWhereItStandsAndAnsweredInInputOrder) {
    // Move-only elements: a copy or a move of one would not compile, and the addresses show that
    // every read saw the vector's own element.
    std::vector<std::unique_ptr<int>> items;
    for (int i = 0; i < 9; ++i) {
        items.push_back(std::make_unique<int>(i * 10));
    }
    // Returning the element's address along with a value lets the checks below compare it with the
    // vector's own elements.
    auto read = par_map_in_place(items, [&](const std::unique_ptr<int>& item) {
        return std::make_pair(&item, *item + 1);
    });
    ASSERT_TRUE(read);
    ASSERT_EQ(read->size(), items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        EXPECT_EQ((*read)[i].first, &items[i]);
        EXPECT_EQ((*read)[i].second, static_cast<int>(i) * 10 + 1);
    }
    ASSERT_NE(items.front(), nullptr);  // nothing was taken out of the input
}

TEST(ParMapLimits, HardwareThreadsCountOnlyTheCoresThisProcessMayUse) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    // Picks the first core the process is already allowed to use, since pinning to one outside
    // that set could be refused.
    for (std::size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) {
            CPU_SET(cpu, &one);
            break;
        }
    }
    // On a thread of its own, so the test process keeps its affinity.
    std::size_t pinned = 0;
    std::thread([&] {
        // A failed assertion only leaves this lambda. "pinned" would then stay 0 and the check
        // after the join would fail as well.
        ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
        pinned = hardware_threads();
    }).join();
    EXPECT_EQ(pinned, 1u);
    EXPECT_GE(hardware_threads(), 1u);
}

TEST(ParMapLimits, RequestValuesBelowOneLeaveTheDefault) {
    EXPECT_EQ(limit_or_default(std::nullopt, default_per_host_limit), 8u);
    EXPECT_EQ(limit_or_default(0, default_per_host_limit), 8u);
    // The sign has to be looked at before any conversion to an unsigned type, where -3 would turn
    // into a huge limit.
    EXPECT_EQ(limit_or_default(-3, default_total_limit), 50u);
    EXPECT_EQ(limit_or_default(4, default_per_host_limit), 4u);
    // The defaults are not upper bounds: 120 passes through although the default total is 50.
    EXPECT_EQ(limit_or_default(120, default_total_limit), 120u);
}

}  // namespace
}  // namespace qvt::runtime
