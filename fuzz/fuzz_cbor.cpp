// The plov reader. The reader is strict about heads (shortest arguments, definite lengths, no
// tags) but accepts map keys in any order, floats wider than needed and any NaN payload, so the
// exact-bytes round trip is checked where those freedoms are absent: an input that decodes, has
// ascending keys in every map and holds no float encodes back to exactly its own bytes. Every
// input that decodes must encode to bytes that decode to the same value and encode identically.

#include "check.hpp"

#include "cbor/cbor.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <span>

namespace {

using qvt::cbor::Cbor;

// Structural equality where a NaN equals a NaN and floats compare bit for bit, so that a lost
// sign of zero is seen.
bool same(const Cbor& a, const Cbor& b) {
    if (a.kind() != b.kind()) {
        return false;
    }
    switch (a.kind()) {
        case Cbor::Kind::Float: {
            const double x = *a.as_float();
            const double y = *b.as_float();
            if (std::isnan(x) || std::isnan(y)) {
                return std::isnan(x) && std::isnan(y);
            }
            return std::bit_cast<std::uint64_t>(x) == std::bit_cast<std::uint64_t>(y);
        }
        case Cbor::Kind::Array: {
            const auto& xs = *a.as_array();
            const auto& ys = *b.as_array();
            if (xs.size() != ys.size()) {
                return false;
            }
            for (std::size_t i = 0; i < xs.size(); ++i) {
                if (!same(xs[i], ys[i])) {
                    return false;
                }
            }
            return true;
        }
        case Cbor::Kind::Map: {
            // The writer sorts, so the re-read map holds the same pairs, possibly reordered.
            const auto& xs = *a.as_map();
            const auto& ys = *b.as_map();
            if (xs.size() != ys.size()) {
                return false;
            }
            for (const auto& [key, value] : xs) {
                bool found = false;
                for (const auto& [other_key, other_value] : ys) {
                    if (other_key == key) {
                        found = same(value, other_value);
                        break;
                    }
                }
                if (!found) {
                    return false;
                }
            }
            return true;
        }
        default:
            return a == b;
    }
}

// Whether the value, as read, used none of the reader's freedoms.
bool exact_form(const Cbor& value) {
    switch (value.kind()) {
        case Cbor::Kind::Float:
            return false;
        case Cbor::Kind::Array:
            for (const Cbor& element : *value.as_array()) {
                if (!exact_form(element)) {
                    return false;
                }
            }
            return true;
        case Cbor::Kind::Map: {
            const auto& pairs = *value.as_map();
            for (std::size_t i = 0; i < pairs.size(); ++i) {
                if ((i > 0 && pairs[i - 1].first >= pairs[i].first) || !exact_form(pairs[i].second)) {
                    return false;
                }
            }
            return true;
        }
        default:
            return true;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    const auto decoded = qvt::cbor::dec(input, 0);
    if (!decoded) {
        return 0;
    }
    QVT_FUZZ_CHECK(decoded->next > 0 && decoded->next <= size);
    if (decoded->next != size) {
        // Trailing bytes: the whole-input decoder must refuse what the item reader left over.
        const auto whole = qvt::cbor::decode(input);
        QVT_FUZZ_CHECK(!whole && whole.error().kind() == qvt::cbor::DecodeError::Kind::TrailingBytes);
        return 0;
    }
    const Cbor& value = decoded->value;
    const qvt::cbor::Bytes encoded = qvt::cbor::encode(value);
    if (exact_form(value)) {
        QVT_FUZZ_CHECK(encoded.size() == size && std::equal(encoded.begin(), encoded.end(), data));
    }
    QVT_FUZZ_CHECK(encoded.size() <= size);
    const auto again = qvt::cbor::dec(encoded, 0);
    QVT_FUZZ_CHECK(again.has_value());
    QVT_FUZZ_CHECK(again->next == encoded.size());
    QVT_FUZZ_CHECK(same(value, again->value));
    QVT_FUZZ_CHECK(qvt::cbor::encode(again->value) == encoded);
    return 0;
}
