#pragma once

#include <cstdint>
#include <expected>
#include <span>

namespace qvt::base {

// Fills `bytes` from the kernel's random source: getrandom, repeated when a signal interrupts it
// or it returns short, and the random device where the call is missing. The error is an errno
// value.
[[nodiscard]] std::expected<void, int> fill_random(std::span<std::uint8_t> bytes);

}  // namespace qvt::base
