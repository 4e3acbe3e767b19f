#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace qvt::base {

using Sha1Digest = std::array<std::uint8_t, 20>;

// The SHA-1 digest of the bytes, for the checksums of Git's own file formats (never as a
// security digest). None only when OpenSSL cannot compute it.
[[nodiscard]] std::optional<Sha1Digest> sha1(std::span<const std::uint8_t> bytes);

}  // namespace qvt::base
