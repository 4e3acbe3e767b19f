#include "base/utf8.hpp"

#include <cstdint>

namespace qvt::base {

std::optional<std::string> utf8_error(std::string_view bytes) {
    const std::size_t size = bytes.size();
    std::size_t i = 0;
    auto byte = [&](std::size_t at) { return static_cast<std::uint8_t>(bytes[at]); };
    auto invalid = [](std::size_t length, std::size_t start) {
        return "invalid utf-8 sequence of " + std::to_string(length) + " bytes from index " + std::to_string(start);
    };
    auto incomplete = [](std::size_t start) {
        return "incomplete utf-8 byte sequence from index " + std::to_string(start);
    };
    while (i < size) {
        const std::uint8_t first = byte(i);
        if (first < 0x80) {
            ++i;
            continue;
        }
        std::size_t width = 0;
        if (first >= 0xC2 && first <= 0xDF) {
            width = 2;
        } else if (first >= 0xE0 && first <= 0xEF) {
            width = 3;
        } else if (first >= 0xF0 && first <= 0xF4) {
            width = 4;
        } else {
            return invalid(1, i);
        }
        if (i + 1 >= size) {
            return incomplete(i);
        }
        const std::uint8_t second = byte(i + 1);
        bool second_ok = (second & 0xC0) == 0x80;
        if (width == 3) {
            second_ok = (first == 0xE0 && second >= 0xA0 && second <= 0xBF) ||
                        (first >= 0xE1 && first <= 0xEC && second >= 0x80 && second <= 0xBF) ||
                        (first == 0xED && second >= 0x80 && second <= 0x9F) ||
                        (first >= 0xEE && first <= 0xEF && second >= 0x80 && second <= 0xBF);
        } else if (width == 4) {
            second_ok = (first == 0xF0 && second >= 0x90 && second <= 0xBF) ||
                        (first >= 0xF1 && first <= 0xF3 && second >= 0x80 && second <= 0xBF) ||
                        (first == 0xF4 && second >= 0x80 && second <= 0x8F);
        }
        if (!second_ok) {
            return invalid(1, i);
        }
        for (std::size_t k = 2; k < width; ++k) {
            if (i + k >= size) {
                return incomplete(i);
            }
            if ((byte(i + k) & 0xC0) != 0x80) {
                return invalid(k, i);
            }
        }
        i += width;
    }
    return std::nullopt;
}

}  // namespace qvt::base
