#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace qvt::base {

using Sha256Digest = std::array<std::uint8_t, 32>;

// The SHA-256 digest of the bytes. None only when OpenSSL cannot compute it (it could not
// allocate); callers report that as their own error value.
[[nodiscard]] std::optional<Sha256Digest> sha256(std::span<const std::uint8_t> bytes);

}  // namespace qvt::base
