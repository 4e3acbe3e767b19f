/*
 * Turns bytes into lowercase hexadecimal text and back, and tests whether text is hexadecimal.
 * hex_decode and is_hex both rely on hex_digit_value, so they accept the same characters, while
 * is_lower_hex has a narrower test of its own. Neither test looks at the length, so text that
 * passes is_hex can still be refused by hex_decode.
 */
#include "base/hex.hpp"

namespace qvt::base {

std::string hex_lower(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const std::uint8_t byte : bytes) {
        text += digits[byte >> 4U];
        text += digits[byte & 0x0FU];
    }
    return text;
}

std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text) {
    if (text.size() % 2 != 0) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes;
    bytes.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const auto high = hex_digit_value(text[i]);
        const auto low = hex_digit_value(text[i + 1]);
        if (!high || !low) {
            return std::nullopt;
        }
        // The first digit is the high half: "a1" gives 10 and 1, so 10 << 4 | 1 = 161.
        bytes.push_back(static_cast<std::uint8_t>((*high << 4U) | *low));
    }
    return bytes;
}

std::optional<std::uint8_t> hex_digit_value(char c) {
    if (c >= '0' && c <= '9') {
        return static_cast<std::uint8_t>(c - '0');
    }
    if (c >= 'a' && c <= 'f') {
        return static_cast<std::uint8_t>(c - 'a' + 10);
    }
    if (c >= 'A' && c <= 'F') {
        return static_cast<std::uint8_t>(c - 'A' + 10);
    }
    return std::nullopt;
}

// Empty text passes, as the loop finds nothing to refuse.
bool is_hex(std::string_view text) {
    for (const char c : text) {
        if (!hex_digit_value(c)) {
            return false;
        }
    }
    return true;
}

bool is_lower_hex(std::string_view text) {
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

}  // namespace qvt::base
