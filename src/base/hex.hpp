#pragma once

#include <cstdint>
#include <span>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvt::base {

// Two lowercase hexadecimal digits per byte, no separator: {0xa1, 0x0f} is "a10f".
[[nodiscard]] std::string hex_lower(std::span<const std::uint8_t> bytes);
// The bytes of two hexadecimal digits (either case) each; none for an odd length or another
// character.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text);

// 0-15 for '0'-'9', 'a'-'f' and 'A'-'F'; none for anything else.
[[nodiscard]] std::optional<std::uint8_t> hex_digit_value(char c);
// Whether every character is a hexadecimal digit: of either case, or lowercase only.
[[nodiscard]] bool is_hex(std::string_view text);
[[nodiscard]] bool is_lower_hex(std::string_view text);

}  // namespace qvt::base
