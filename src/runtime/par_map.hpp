#pragma once

// Member work in parallel under two bounds: at most `per_host_limit` items of one Git host at
// once, and at most `total_limit` items over all hosts at once; or, for local work, under one
// bound alone. Threads are started per call and all joined before it returns; results come back
// in input order.

#include "model/error.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace qvt::runtime {

inline constexpr std::size_t default_total_limit = 50;
inline constexpr std::size_t default_per_host_limit = 8;

// A request's limit when it is at least 1, otherwise the default.
[[nodiscard]] std::size_t limit_or_default(std::optional<std::int64_t> requested, std::size_t fallback);

// The hardware threads this process may run on (its CPU affinity, so a process pinned to two
// cores counts two); at least 1.
[[nodiscard]] std::size_t hardware_threads();

class Semaphore {
public:
    // 0 permits is raised to 1.
    explicit Semaphore(std::size_t permits) : free_(permits == 0 ? 1 : permits) {}
    void acquire();
    void release();

private:
    std::mutex mutex_;
    std::condition_variable available_;
    std::size_t free_;
};

namespace detail {

class Permit {
public:
    explicit Permit(Semaphore& semaphore) : semaphore_(semaphore) { semaphore_.acquire(); }
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { semaphore_.release(); }

private:
    Semaphore& semaphore_;
};

// What `call` threw, kept as the text its item fails with; nothing when it returned.
template <typename Call>
[[nodiscard]] std::optional<std::string> failure_of(Call&& call) {
    try {
        std::forward<Call>(call)();
    } catch (const std::exception& error) {
        return std::string(error.what());
    } catch (...) {
        return std::string("unknown exception");
    }
    return std::nullopt;
}

[[nodiscard]] model::ModelError par_map_start_failure(const std::string& what);
[[nodiscard]] model::ModelError par_map_worker_failure(const std::string& what);

}  // namespace detail

// `key_of(const Item&)` names the host of an item (nothing for an item without one) and runs on
// the calling thread in input order; `work(Item)` runs on worker threads. A failure of the work
// belongs in its result. A worker thread that cannot start, or a work function that throws,
// fails the whole call with the error of the first such item in input order. A single item is
// worked on the calling thread, under the same rules.
template <typename Item, typename KeyFn, typename WorkFn>
[[nodiscard]] model::Result<std::vector<std::invoke_result_t<WorkFn&, Item>>> par_map_per_host(
    std::vector<Item> items, std::size_t total_limit, std::size_t per_host_limit, KeyFn&& key_of, WorkFn&& work) {
    using R = std::invoke_result_t<WorkFn&, Item>;
    const std::size_t count = items.size();
    std::vector<R> results;
    if (count == 0) {
        return results;
    }
    if (count == 1) {
        // One item is worked on the calling thread: a worker would only be waited for.
        if (auto failure = detail::failure_of([&] { results.push_back(work(std::move(items.front()))); })) {
            return std::unexpected(detail::par_map_worker_failure(*failure));
        }
        return results;
    }

    std::map<std::optional<std::string>, std::vector<std::size_t>> groups;
    for (std::size_t i = 0; i < count; ++i) {
        groups[std::optional<std::string>(key_of(std::as_const(items[i])))].push_back(i);
    }

    struct Slot {
        std::mutex mutex;
        std::optional<Item> item;
        std::optional<R> result;
        std::optional<std::string> failure;
    };
    auto slots = std::make_unique<Slot[]>(count);
    for (std::size_t i = 0; i < count; ++i) {
        slots[i].item.emplace(std::move(items[i]));
    }
    Semaphore semaphore(total_limit);

    auto run_group = [&](const std::vector<std::size_t>& positions, std::atomic<std::size_t>& cursor) {
        while (true) {
            const std::size_t next = cursor.fetch_add(1);
            if (next >= positions.size()) {
                return;
            }
            Slot& slot = slots[positions[next]];
            std::optional<Item> item;
            {
                std::lock_guard held(slot.mutex);
                item.swap(slot.item);
            }
            std::optional<R> result;
            std::optional<std::string> failure = detail::failure_of([&] {
                detail::Permit permit(semaphore);
                result.emplace(work(std::move(*item)));
            });
            std::lock_guard held(slot.mutex);
            slot.result = std::move(result);
            slot.failure = std::move(failure);
        }
    };

    std::optional<std::string> start_failure;
    {
        const std::size_t group_count = groups.size();
        auto cursors = std::make_unique<std::atomic<std::size_t>[]>(group_count);
        std::vector<std::thread> workers;
        std::size_t group_index = 0;
        for (const auto& [host, positions] : groups) {
            std::atomic<std::size_t>& cursor = cursors[group_index++];
            cursor.store(0);
            std::size_t limit = host ? per_host_limit : total_limit;
            if (limit == 0) {
                limit = 1;
            }
            const std::size_t threads = std::min(limit, positions.size());
            for (std::size_t t = 0; t < threads && !start_failure; ++t) {
                try {
                    workers.emplace_back(run_group, std::cref(positions), std::ref(cursor));
                } catch (const std::exception& error) {
                    start_failure = error.what();
                }
            }
            if (start_failure) {
                break;
            }
        }
        for (std::thread& worker : workers) {
            worker.join();
        }
    }
    if (start_failure) {
        return std::unexpected(detail::par_map_start_failure(*start_failure));
    }

    results.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        if (slots[i].failure) {
            return std::unexpected(detail::par_map_worker_failure(*slots[i].failure));
        }
        results.push_back(std::move(*slots[i].result));
    }
    return results;
}

// Local work (the disk, no host) on at most `limit` threads, never more threads than items; the
// same ordering and failure rules as `par_map_per_host`.
template <typename Item, typename WorkFn>
[[nodiscard]] model::Result<std::vector<std::invoke_result_t<WorkFn&, Item>>> par_map_bounded(std::vector<Item> items,
                                                                                              std::size_t limit,
                                                                                              WorkFn&& work) {
    return par_map_per_host(
        std::move(items), limit, limit, [](const Item&) { return std::optional<std::string>{}; },
        std::forward<WorkFn>(work));
}

// Each element of `items` read in place, side by side on the process's hardware threads; the
// same ordering and failure rules as `par_map_per_host`.
template <typename Item, typename WorkFn>
[[nodiscard]] auto par_map_in_place(const std::vector<Item>& items, WorkFn&& work) {
    std::vector<const Item*> elements;
    elements.reserve(items.size());
    for (const Item& item : items) {
        elements.push_back(&item);
    }
    return par_map_bounded(std::move(elements), hardware_threads(), [&work](const Item* item) { return work(*item); });
}

// Calls `work(i)` for every `i` below `count`, taken in runs of `batch`, on up to `most_threads`
// threads (this one among them) and no more than one for each `per_thread` items; on this thread
// alone where that comes to one, or where no other thread can be started. For many small reads
// of the disk (stat calls over a work tree), which the kernel answers side by side. `work` must
// not throw; it decides itself whether to do anything once another call found what it looked for.
template <typename Work>
void for_each_index(std::size_t count, std::size_t most_threads, std::size_t per_thread, std::size_t batch,
                    Work&& work) {
    const std::size_t threads = std::min({hardware_threads(), most_threads, count / std::max<std::size_t>(per_thread, 1)});
    if (threads < 2) {
        for (std::size_t i = 0; i < count; ++i) {
            work(i);
        }
        return;
    }
    std::atomic<std::size_t> next{0};
    const auto run = [&] {
        for (std::size_t start = next.fetch_add(batch); start < count; start = next.fetch_add(batch)) {
            for (std::size_t i = start; i < std::min(start + batch, count); ++i) {
                work(i);
            }
        }
    };
    std::vector<std::thread> helpers;
    helpers.reserve(threads - 1);
    for (std::size_t i = 1; i < threads; ++i) {
        try {
            helpers.emplace_back(run);
        } catch (const std::system_error&) {
            break;  // fewer helpers; this thread takes the rest
        }
    }
    run();
    for (std::thread& helper : helpers) {
        helper.join();
    }
}

}  // namespace qvt::runtime
