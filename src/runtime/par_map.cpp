/*
 * Holds the non-template parts of the parallel map: choosing a limit, counting the usable CPUs, a
 * counting semaphore that blocks at zero permits, and the wording of its two errors.
 */
#include "runtime/par_map.hpp"

#include <sched.h>

namespace qvt::runtime {

std::size_t limit_or_default(std::optional<std::int64_t> requested, std::size_t fallback) {
    if (requested && *requested >= 1) {
        return static_cast<std::size_t>(*requested);
    }
    return fallback;
}

std::size_t hardware_threads() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    // A fixed cpu_set_t holds 1024 CPUs; where the kernel's mask is larger the call fails, and the
    // count comes from hardware_concurrency, whose 0 means unknown.
    if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0) {
        if (const int count = CPU_COUNT(&allowed); count > 0) {
            return static_cast<std::size_t>(count);
        }
    }
    const unsigned reported = std::thread::hardware_concurrency();
    return reported == 0 ? 1 : reported;
}

void Semaphore::acquire() {
    std::unique_lock held(mutex_);
    available_.wait(held, [this] { return free_ > 0; });
    --free_;
}

void Semaphore::release() {
    {
        std::lock_guard held(mutex_);
        ++free_;
    }
    // The mutex is already free here, so the woken thread can take it at once.
    available_.notify_one();
}

namespace detail {

model::ModelError par_map_start_failure(const std::string& what) {
    return model::ModelError(model::ErrorCode::InternalError, "par_map could not start a worker thread: " + what);
}

model::ModelError par_map_worker_failure(const std::string& what) {
    return model::ModelError(model::ErrorCode::InternalError, "par_map worker failed: " + what);
}

}  // namespace detail

}  // namespace qvt::runtime
