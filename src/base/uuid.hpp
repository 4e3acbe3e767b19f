#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>

namespace qvt::base {

// The canonical lowercase text of the UUID version 7 with this millisecond time (below 2^48) in
// its first 48 bits and `random` in the rest, version and variant bits set.
[[nodiscard]] std::string uuid_v7_text(std::uint64_t unix_ms, std::array<std::uint8_t, 16> random);

// Fills all of the bytes it is given or fails with an errno value.
using RandomFill = std::function<std::expected<void, int>(std::span<std::uint8_t>)>;

// A new UUID version 7 at `unix_ms` (a caller's clock) with random bits drawn from `fill`, or the
// message saying why there is none: "system clock before Unix epoch: ...", "current time exceeds
// UUIDv7 timestamp range" (2^48 ms or later), or "failed to generate commit marker UUID
// randomness: {the system error}". The time is checked before any bytes are drawn.
[[nodiscard]] std::expected<std::string, std::string> mint_uuid_v7(std::int64_t unix_ms, const RandomFill& fill);

}  // namespace qvt::base
