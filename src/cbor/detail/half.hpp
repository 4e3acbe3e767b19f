#pragma once

#include <cstdint>
#include <optional>

namespace qvt::cbor::detail {

// Nearest half-precision pattern (ties to even, subnormal halves included) of a non-NaN double;
// nothing when a finite value lies beyond the half range. Infinities convert.
[[nodiscard]] std::optional<std::uint16_t> f64_to_f16_bits(double value);

}  // namespace qvt::cbor::detail
