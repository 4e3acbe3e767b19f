#pragma once

// Hexadecimal forms of byte strings, for golden-byte tests.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/hex.hpp"

namespace qvt::test {

// "a1 01 f6" with separator " ", "a101f6" with the empty separator.
inline std::string to_hex(const std::vector<std::uint8_t>& bytes, std::string_view separator = " ") {
    std::string out;
    for (const std::uint8_t& b : bytes) {
        if (!out.empty()) {
            out += separator;
        }
        out += base::hex_lower(std::span<const std::uint8_t>(&b, 1));
    }
    return out;
}

// The bytes of a hexadecimal text; blanks between digits are ignored.
inline std::vector<std::uint8_t> from_hex(std::string_view text) {
    std::string digits;
    for (const char c : text) {
        if (c != ' ') {
            digits += c;
        }
    }
    return base::hex_decode(digits).value();
}

}  // namespace qvt::test
