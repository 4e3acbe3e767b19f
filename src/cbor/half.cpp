#include "cbor/detail/half.hpp"

#include "cbor/cbor.hpp"

#include <bit>
#include <cmath>

namespace qvt::cbor {

double f16_bits_to_f64(std::uint16_t bits) {
    const bool negative = (bits & 0x8000U) != 0;
    const int exponent = (bits >> 10) & 0x1f;
    const int mantissa = bits & 0x3ff;
    double magnitude = 0.0;
    if (exponent == 0) {
        magnitude = std::ldexp(static_cast<double>(mantissa), -24);
    } else if (exponent == 31) {
        if (mantissa != 0) {
            return std::bit_cast<double>(std::uint64_t{0x7ff8000000000000});
        }
        magnitude = HUGE_VAL;
    } else {
        magnitude = std::ldexp(static_cast<double>(1024 + mantissa), exponent - 25);
    }
    return negative ? -magnitude : magnitude;
}

namespace detail {
namespace {

// Drops the low `shift` bits of `value` (1 <= shift <= 63), rounding to nearest, ties to even.
std::uint64_t round_shift(std::uint64_t value, unsigned shift) {
    const std::uint64_t kept = value >> shift;
    const std::uint64_t rest = value & ((std::uint64_t{1} << shift) - 1);
    const std::uint64_t half = std::uint64_t{1} << (shift - 1);
    if (rest > half || (rest == half && (kept & 1U) != 0)) {
        return kept + 1;
    }
    return kept;
}

}  // namespace

std::optional<std::uint16_t> f64_to_f16_bits(double value) {
    const auto bits = std::bit_cast<std::uint64_t>(value);
    const auto sign = static_cast<std::uint16_t>((bits >> 48) & 0x8000U);
    const auto biased = static_cast<int>((bits >> 52) & 0x7ffU);
    const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);

    if (biased == 0x7ff) {
        return static_cast<std::uint16_t>(sign | (fraction == 0 ? 0x7c00U : 0x7e00U));
    }
    // Double subnormals lie far below half of the smallest half subnormal: they round to zero.
    if (biased == 0) {
        return sign;
    }
    const int exponent = biased - 1023;
    if (exponent > 15) {
        return std::nullopt;
    }
    const std::uint64_t significand = fraction | (std::uint64_t{1} << 52);
    if (exponent >= -14) {
        std::uint64_t mantissa = round_shift(significand, 42);  // 11 bits incl. the implicit one
        int half_exponent = exponent + 15;
        if (mantissa == 2048) {
            mantissa = 1024;
            ++half_exponent;
        }
        if (half_exponent > 30) {
            return std::nullopt;
        }
        return static_cast<std::uint16_t>(sign | (static_cast<unsigned>(half_exponent) << 10) |
                                          (mantissa & 0x3ffU));
    }
    // Subnormal half: count units of 2^-24. value = significand * 2^(exponent - 52).
    const auto shift = static_cast<unsigned>(28 - exponent);
    if (shift >= 54) {
        return sign;  // below half a unit
    }
    // A carry into 1024 units gives exactly the pattern of the smallest normal half.
    const std::uint64_t units = round_shift(significand, shift);
    return static_cast<std::uint16_t>(sign | units);
}

}  // namespace detail
}  // namespace qvt::cbor
