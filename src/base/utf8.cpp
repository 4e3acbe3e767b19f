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

std::string utf8_lossy(std::string_view bytes) {
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto first = static_cast<std::uint8_t>(bytes[i]);
        if (first < 0x80) {
            out.push_back(bytes[i++]);
            continue;
        }
        std::size_t trailing = 0;
        std::uint8_t low = 0x80;   // the bounds of the second byte, narrower after some leads
        std::uint8_t high = 0xBF;
        if (first >= 0xC2 && first <= 0xDF) {
            trailing = 1;
        } else if (first >= 0xE0 && first <= 0xEF) {
            trailing = 2;
            low = first == 0xE0 ? 0xA0 : 0x80;
            high = first == 0xED ? 0x9F : 0xBF;
        } else if (first >= 0xF0 && first <= 0xF4) {
            trailing = 3;
            low = first == 0xF0 ? 0x90 : 0x80;
            high = first == 0xF4 ? 0x8F : 0xBF;
        } else {
            out += replacement;
            ++i;
            continue;
        }
        std::size_t next = i + 1;
        for (std::size_t k = 0; k < trailing && next < bytes.size(); ++k, ++next) {
            const auto byte = static_cast<std::uint8_t>(bytes[next]);
            if (byte < (k == 0 ? low : 0x80) || byte > (k == 0 ? high : 0xBF)) {
                break;
            }
        }
        if (next - i == trailing + 1) {
            out += bytes.substr(i, next - i);
        } else {
            out += replacement;
        }
        i = next;
    }
    return out;
}

}  // namespace qvt::base
