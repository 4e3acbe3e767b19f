#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace qvt::base {

// The canonical lowercase text of the UUID version 7 with this millisecond time (below 2^48) in
// its first 48 bits and `random` in the rest, version and variant bits set.
[[nodiscard]] std::string uuid_v7_text(std::uint64_t unix_ms, std::array<std::uint8_t, 16> random);

}  // namespace qvt::base
