#include "cbor/cbor.hpp"

#include "cbor/detail/half.hpp"
#include "base/strings.hpp"
#include "base/utf8.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <set>
#include <string_view>

namespace qvt::cbor {
namespace {

constexpr std::uint64_t max_int64 = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

void put_be(Bytes& out, std::uint64_t value, unsigned width) {
    for (unsigned i = width; i > 0; --i) {
        out.push_back(static_cast<std::uint8_t>(value >> (8 * (i - 1))));
    }
}

void enc_float(double x, Bytes& out) {
    if (std::isnan(x)) {
        out.insert(out.end(), {0xf9, 0x7e, 0x00});
        return;
    }
    const auto bits = std::bit_cast<std::uint64_t>(x);
    if (const auto half = detail::f64_to_f16_bits(x);
        half && std::bit_cast<std::uint64_t>(f16_bits_to_f64(*half)) == bits) {
        out.push_back(0xf9);
        put_be(out, *half, 2);
        return;
    }
    // Converting a finite double beyond the single range is undefined, so only narrow what fits.
    if (std::isinf(x) || std::fabs(x) <= static_cast<double>(std::numeric_limits<float>::max())) {
        const auto single = static_cast<float>(x);
        if (std::bit_cast<std::uint64_t>(static_cast<double>(single)) == bits) {
            out.push_back(0xfa);
            put_be(out, std::bit_cast<std::uint32_t>(single), 4);
            return;
        }
    }
    out.push_back(0xfb);
    put_be(out, bits, 8);
}

class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    std::expected<Cbor, DecodeError> item(std::size_t& pos, std::size_t depth) {
        if (pos >= bytes_.size()) {
            return std::unexpected(DecodeError::truncated());
        }
        const std::uint8_t initial = bytes_[pos++];
        const auto major = static_cast<std::uint8_t>(initial >> 5);
        const auto info = static_cast<std::uint8_t>(initial & 0x1f);
        if (major == 6) {
            return std::unexpected(DecodeError::unsupported_major(6));
        }
        if (major == 7) {
            return simple(info, pos);
        }
        const auto argument = read_argument(info, pos);
        if (!argument) {
            return std::unexpected(argument.error());
        }
        const std::uint64_t arg = *argument;
        switch (major) {
            case 0:
                if (arg > max_int64) {
                    return std::unexpected(DecodeError::int_overflow());
                }
                return Cbor::integer(static_cast<std::int64_t>(arg));
            case 1:
                if (arg > max_int64) {
                    return std::unexpected(DecodeError::int_overflow());
                }
                return Cbor::integer(-1 - static_cast<std::int64_t>(arg));
            case 2:
            case 3: {
                // Bounds are settled before any memory is taken for the content.
                if (arg > bytes_.size() - pos) {
                    return std::unexpected(DecodeError::truncated());
                }
                const auto content = bytes_.subspan(pos, static_cast<std::size_t>(arg));
                pos += content.size();
                if (major == 2) {
                    return Cbor::bytes(Bytes(content.begin(), content.end()));
                }
                const std::string_view chars(reinterpret_cast<const char*>(content.data()), content.size());
                if (!base::valid_utf8(chars)) {
                    return std::unexpected(DecodeError::invalid_utf8());
                }
                return Cbor::text(std::string(content.begin(), content.end()));
            }
            case 4:
                return array(arg, pos, depth);
            default:
                return map(arg, pos, depth);
        }
    }

private:
    std::expected<std::uint64_t, DecodeError> read_be(std::size_t width, std::size_t& pos) {
        if (width > bytes_.size() - pos) {
            return std::unexpected(DecodeError::truncated());
        }
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < width; ++i) {
            value = (value << 8) | bytes_[pos + i];
        }
        pos += width;
        return value;
    }

    std::expected<std::uint64_t, DecodeError> read_argument(std::uint8_t info, std::size_t& pos) {
        if (info < 24) {
            return info;
        }
        if (info > 27) {
            return std::unexpected(DecodeError::unsupported_info(info));
        }
        static constexpr std::size_t widths[] = {1, 2, 4, 8};
        static constexpr std::uint64_t minimums[] = {24, 256, 65536, 4294967296};
        const auto index = static_cast<std::size_t>(info - 24);
        const auto value = read_be(widths[index], pos);
        if (value && *value < minimums[index]) {
            return std::unexpected(DecodeError::non_canonical_int(*value));
        }
        return value;
    }

    std::expected<Cbor, DecodeError> simple(std::uint8_t info, std::size_t& pos) {
        switch (info) {
            case 20:
                return Cbor::boolean(false);
            case 21:
                return Cbor::boolean(true);
            case 22:
                return Cbor::null();
            case 25: {
                const auto bits = read_be(2, pos);
                if (!bits) {
                    return std::unexpected(bits.error());
                }
                return Cbor::floating(f16_bits_to_f64(static_cast<std::uint16_t>(*bits)));
            }
            case 26: {
                const auto bits = read_be(4, pos);
                if (!bits) {
                    return std::unexpected(bits.error());
                }
                return Cbor::floating(static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(*bits))));
            }
            case 27: {
                const auto bits = read_be(8, pos);
                if (!bits) {
                    return std::unexpected(bits.error());
                }
                return Cbor::floating(std::bit_cast<double>(*bits));
            }
            default:
                return std::unexpected(DecodeError::unsupported_info(info));
        }
    }

    // Nothing is reserved from the announced count: a huge count runs out of input instead.
    std::expected<Cbor, DecodeError> array(std::uint64_t count, std::size_t& pos, std::size_t depth) {
        if (depth >= max_nesting_depth) {
            return std::unexpected(DecodeError::nesting_too_deep());
        }
        Cbor::Array elements;
        for (std::uint64_t i = 0; i < count; ++i) {
            auto element = item(pos, depth + 1);
            if (!element) {
                return std::unexpected(element.error());
            }
            elements.push_back(std::move(*element));
        }
        return Cbor::array(std::move(elements));
    }

    std::expected<Cbor, DecodeError> map(std::uint64_t count, std::size_t& pos, std::size_t depth) {
        if (depth >= max_nesting_depth) {
            return std::unexpected(DecodeError::nesting_too_deep());
        }
        Cbor::Map pairs;
        // While the keys ascend, as the writer puts them, a new key above the last one cannot
        // repeat an earlier one. From the first key out of order on, every key is looked up in a
        // set of those seen, so that a map costs time near-linear in its size in any order.
        std::set<std::int64_t> seen;
        bool ascending = true;
        for (std::uint64_t i = 0; i < count; ++i) {
            auto key = item(pos, depth + 1);
            if (!key) {
                return std::unexpected(key.error());
            }
            auto value = item(pos, depth + 1);
            if (!value) {
                return std::unexpected(value.error());
            }
            const std::int64_t* k = key->as_int();
            if (k == nullptr) {
                return std::unexpected(DecodeError::non_integer_map_key());
            }
            if (*k < 0) {
                return std::unexpected(DecodeError::negative_map_key(*k));
            }
            if (ascending && (pairs.empty() || *k > pairs.back().first)) {
                pairs.emplace_back(*k, std::move(*value));
                continue;
            }
            if (ascending) {
                ascending = false;
                for (const auto& pair : pairs) {
                    seen.insert(pair.first);
                }
            }
            if (!seen.insert(*k).second) {
                return std::unexpected(DecodeError::duplicate_map_key(*k));
            }
            pairs.emplace_back(*k, std::move(*value));
        }
        return Cbor::map(std::move(pairs));
    }

    std::span<const std::uint8_t> bytes_;
};

}  // namespace

Cbor::Cbor() : value_(Null{}) {}
Cbor::Cbor(Value v) : value_(std::move(v)) {}
Cbor::Cbor(const Cbor& other) = default;
Cbor::Cbor(Cbor&& other) noexcept = default;
Cbor& Cbor::operator=(const Cbor& other) = default;
Cbor& Cbor::operator=(Cbor&& other) noexcept = default;
Cbor::~Cbor() = default;

Cbor Cbor::integer(std::int64_t v) { return Cbor(Value(std::in_place_index<0>, v)); }
Cbor Cbor::floating(double v) { return Cbor(Value(std::in_place_index<1>, v)); }
Cbor Cbor::bytes(Bytes v) { return Cbor(Value(std::in_place_index<2>, std::move(v))); }
Cbor Cbor::text(std::string v) {
    // A text string is UTF-8 on the wire whatever a caller put in it: a byte that is not UTF-8 (a
    // file's name, as its bytes) goes out escaped, never as an invalid text string.
    if (!base::valid_utf8(v)) v = base::escaped_invalid_utf8(v);
    return Cbor(Value(std::in_place_index<3>, std::move(v)));
}
Cbor Cbor::array(Array v) { return Cbor(Value(std::in_place_index<4>, std::move(v))); }
Cbor Cbor::map(Map v) { return Cbor(Value(std::in_place_index<5>, std::move(v))); }
Cbor Cbor::boolean(bool v) { return Cbor(Value(std::in_place_index<6>, v)); }
Cbor Cbor::null() { return Cbor(); }

bool operator==(const Cbor& a, const Cbor& b) { return a.value_ == b.value_; }

std::expected<Bytes, DecodeError> Cbor::try_bytes() const {
    if (const Bytes* b = as_bytes()) {
        return *b;
    }
    return std::unexpected(DecodeError::wrong_type("bytes"));
}

void head(Bytes& out, std::uint8_t major, std::uint64_t argument) {
    const auto initial = static_cast<std::uint8_t>(major << 5);
    if (argument < 24) {
        out.push_back(static_cast<std::uint8_t>(initial | argument));
    } else if (argument <= 0xff) {
        out.push_back(static_cast<std::uint8_t>(initial | 24));
        put_be(out, argument, 1);
    } else if (argument <= 0xffff) {
        out.push_back(static_cast<std::uint8_t>(initial | 25));
        put_be(out, argument, 2);
    } else if (argument <= 0xffffffff) {
        out.push_back(static_cast<std::uint8_t>(initial | 26));
        put_be(out, argument, 4);
    } else {
        out.push_back(static_cast<std::uint8_t>(initial | 27));
        put_be(out, argument, 8);
    }
}

void enc(const Cbor& value, Bytes& out) {
    switch (value.kind()) {
        case Cbor::Kind::Int: {
            const std::int64_t v = *value.as_int();
            if (v >= 0) {
                head(out, 0, static_cast<std::uint64_t>(v));
            } else {
                head(out, 1, static_cast<std::uint64_t>(-1 - v));
            }
            return;
        }
        case Cbor::Kind::Float:
            enc_float(*value.as_float(), out);
            return;
        case Cbor::Kind::Bytes: {
            const Bytes& b = *value.as_bytes();
            head(out, 2, b.size());
            out.insert(out.end(), b.begin(), b.end());
            return;
        }
        case Cbor::Kind::Text: {
            const std::string& t = *value.as_text();
            head(out, 3, t.size());
            out.insert(out.end(), t.begin(), t.end());
            return;
        }
        case Cbor::Kind::Array: {
            const Cbor::Array& elements = *value.as_array();
            head(out, 4, elements.size());
            for (const Cbor& element : elements) {
                enc(element, out);
            }
            return;
        }
        case Cbor::Kind::Map: {
            const Cbor::Map& pairs = *value.as_map();
            std::vector<const Cbor::Map::value_type*> sorted;
            sorted.reserve(pairs.size());
            for (const auto& pair : pairs) {
                sorted.push_back(&pair);
            }
            std::ranges::stable_sort(sorted, std::less<>{}, [](const auto* p) { return p->first; });
            head(out, 5, pairs.size());
            for (const auto* pair : sorted) {
                head(out, 0, static_cast<std::uint64_t>(pair->first));
                enc(pair->second, out);
            }
            return;
        }
        case Cbor::Kind::Bool:
            out.push_back(*value.as_bool() ? 0xf5 : 0xf4);
            return;
        case Cbor::Kind::Null:
            out.push_back(0xf6);
            return;
    }
}

Bytes encode(const Cbor& value) {
    Bytes out;
    enc(value, out);
    return out;
}

std::expected<Decoded, DecodeError> dec(std::span<const std::uint8_t> bytes, std::size_t pos) {
    Reader reader(bytes);
    auto value = reader.item(pos, 0);
    if (!value) {
        return std::unexpected(value.error());
    }
    return Decoded{std::move(*value), pos};
}

std::expected<Cbor, DecodeError> decode(std::span<const std::uint8_t> bytes) {
    auto decoded = dec(bytes, 0);
    if (!decoded) {
        return std::unexpected(std::move(decoded).error());
    }
    if (decoded->next != bytes.size()) {
        return std::unexpected(DecodeError::trailing_bytes());
    }
    return std::move(decoded->value);
}

}  // namespace qvt::cbor
