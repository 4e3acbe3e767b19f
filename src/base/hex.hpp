#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace qvt::base {

// Two lowercase hexadecimal digits per byte, no separator: {0xa1, 0x0f} is "a10f".
[[nodiscard]] std::string hex_lower(std::span<const std::uint8_t> bytes);

}  // namespace qvt::base
