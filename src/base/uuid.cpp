#include "base/uuid.hpp"

#include "base/hex.hpp"

namespace qvt::base {

std::string uuid_v7_text(std::uint64_t unix_ms, std::array<std::uint8_t, 16> random) {
    for (std::size_t i = 0; i < 6; ++i) {
        random[i] = static_cast<std::uint8_t>((unix_ms >> (8U * (5U - i))) & 0xFFU);
    }
    random[6] = static_cast<std::uint8_t>(0x70U | (random[6] & 0x0FU));
    random[8] = static_cast<std::uint8_t>(0x80U | (random[8] & 0x3FU));
    const std::string hex = hex_lower(random);
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20);
}

}  // namespace qvt::base
