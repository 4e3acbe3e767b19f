#pragma once

#include <cstdint>
#include <limits>

namespace qvt::base {

// Sums and products of sizes and counts that stop at the largest value instead of wrapping: a
// bound compared against them then refuses rather than passes.
[[nodiscard]] constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    return a > max - b ? max : a + b;
}

[[nodiscard]] constexpr std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    return b != 0 && a > max / b ? max : a * b;
}

}  // namespace qvt::base
