#pragma once

// How a step's cost grows with its input, as processor time rather than a clock bound: a loaded or
// sanitized run slows both sizes alike, so the ratio says whether the step is linear wherever the
// suite runs.

#include <time.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <limits>

namespace qvt::test {

// The processor time of this process (every thread) `run(size)` takes, the least of `tries` runs.
inline double least_processor_seconds(const std::function<void(std::size_t)>& run, std::size_t size, int tries) {
    double least = std::numeric_limits<double>::infinity();
    for (int attempt = 0; attempt < tries; ++attempt) {
        timespec before{};
        timespec after{};
        ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &before);
        run(size);
        ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &after);
        least = std::min(least, static_cast<double>(after.tv_sec - before.tv_sec) +
                                    static_cast<double>(after.tv_nsec - before.tv_nsec) / 1e9);
    }
    return least;
}

// How many times longer `run` takes at `factor` times `size`: about `factor` for a linear step,
// `factor` squared for a quadratic one.
inline double cost_growth(const std::function<void(std::size_t)>& run, std::size_t size, std::size_t factor,
                          int tries = 3) {
    const double small = least_processor_seconds(run, size, tries);
    const double large = least_processor_seconds(run, size * factor, tries);
    return large / std::max(small, 1e-6);
}

}  // namespace qvt::test
