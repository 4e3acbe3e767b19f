#include "base/uuid.hpp"

#include <system_error>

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

std::expected<std::string, std::string> mint_uuid_v7(std::int64_t unix_ms, const RandomFill& fill) {
    if (unix_ms < 0) {
        return std::unexpected(std::string("system clock before Unix epoch: the clock reads before 1970-01-01T00:00:00Z"));
    }
    const auto millis = static_cast<std::uint64_t>(unix_ms);
    if (millis >= (std::uint64_t{1} << 48U)) {
        return std::unexpected(std::string("current time exceeds UUIDv7 timestamp range"));
    }
    std::array<std::uint8_t, 16> random{};
    if (auto filled = fill(random); !filled) {
        return std::unexpected("failed to generate commit marker UUID randomness: " +
                               std::generic_category().message(filled.error()));
    }
    return uuid_v7_text(millis, random);
}

}  // namespace qvt::base
