/*
 * Decides what type the text of a YAML scalar stands for. In parse_scalar a core tag selects the
 * type and can fail when the text does not fit, while other plain text is tried as null, boolean,
 * integer and float in turn and ends as a string. The single parsers return none for text that is
 * not theirs, which leads to the next attempt. The order carries meaning, because text such as 5
 * fits both the integer and the float parser.
 */
#include "yaml/scalar.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include "base/hex.hpp"

namespace qvt::yaml {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The radix narrows the hexadecimal digits, so 9 is refused for radix 8; -1 marks a character that
// is no digit here.
int digit_value(char c, int radix) {
    const auto value = base::hex_digit_value(c);
    return value && *value < radix ? *value : -1;
}

// Digits of one radix into an unsigned 64-bit magnitude; none on an empty body, a foreign
// character or an overflow.
std::optional<std::uint64_t> read_magnitude(std::string_view body, int radix) {
    if (body.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    const auto base = static_cast<std::uint64_t>(radix);
    for (char c : body) {
        const int digit = digit_value(c, radix);
        if (digit < 0) {
            return std::nullopt;
        }
        const auto d = static_cast<std::uint64_t>(digit);
        // Tests for overflow before multiplying. At the value 1844674407370955161 in radix 10, the
        // digit 5 gives exactly the largest 64-bit number and passes, while for 6 the limit drops
        // to 1844674407370955160 and the text is refused.
        if (value > (std::numeric_limits<std::uint64_t>::max() - d) / base) {
            return std::nullopt;
        }
        value = value * base + d;
    }
    return value;
}

// Checks the shape by hand because std::from_chars would also accept the words inf and nan. Digits
// are needed on at least one side of the point and after an exponent mark: .5 and 2e+3 pass, while
// e5 and 1e do not.
bool is_decimal_float_text(std::string_view text) {
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        ++i;
    }
    std::size_t int_digits = 0;
    while (i < text.size() && is_digit(text[i])) {
        ++i;
        ++int_digits;
    }
    std::size_t frac_digits = 0;
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && is_digit(text[i])) {
            ++i;
            ++frac_digits;
        }
    }
    if (int_digits == 0 && frac_digits == 0) {
        return false;
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
            ++i;
        }
        std::size_t exp_digits = 0;
        while (i < text.size() && is_digit(text[i])) {
            ++i;
            ++exp_digits;
        }
        if (exp_digits == 0) {
            return false;
        }
    }
    return i == text.size();
}

}  // namespace

std::optional<bool> parse_bool(std::string_view text) {
    if (text == "true" || text == "True" || text == "TRUE") {
        return true;
    }
    if (text == "false" || text == "False" || text == "FALSE") {
        return false;
    }
    return std::nullopt;
}

std::optional<Value> parse_integer(std::string_view text) {
    bool negative = false;
    std::string_view body = text;
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    std::optional<std::uint64_t> magnitude;
    if (body.starts_with("0x")) {
        magnitude = read_magnitude(body.substr(2), 16);
    } else if (body.starts_with("0o")) {
        magnitude = read_magnitude(body.substr(2), 8);
    } else if (body.starts_with("0b")) {
        magnitude = read_magnitude(body.substr(2), 2);
    } else {
        // Leading zeros are refused, so 007 is no integer but a single 0 is. An upper-case prefix
        // such as 0X1F also ends here.
        if (body.size() >= 2 && body.front() == '0') {
            return std::nullopt;
        }
        magnitude = read_magnitude(body, 10);
    }
    if (!magnitude) {
        return std::nullopt;
    }
    // Negative zero becomes unsigned 0, so the signed values made below are always less than zero,
    // and -0 and 0 are the same value.
    if (!negative || *magnitude == 0) {
        return Value::of_unsigned(*magnitude);
    }
    constexpr std::uint64_t min_magnitude = std::uint64_t{1} << 63;
    if (*magnitude > min_magnitude) {
        return std::nullopt;
    }
    // The magnitude 2^63 does not fit std::int64_t, so it cannot be cast and negated like the
    // smaller ones and is mapped to the minimum directly.
    if (*magnitude == min_magnitude) {
        return Value::of_signed(std::numeric_limits<std::int64_t>::min());
    }
    return Value::of_signed(-static_cast<std::int64_t>(*magnitude));
}

std::optional<double> parse_float(std::string_view text) {
    std::string_view rest = text;
    // The plus sign is dropped for the special names, so +.inf and +.nan are accepted; -.inf has
    // its own test and -.nan is refused.
    if (rest.starts_with('+')) {
        rest.remove_prefix(1);
    }
    if (rest == ".inf" || rest == ".Inf" || rest == ".INF") {
        return std::numeric_limits<double>::infinity();
    }
    if (rest == ".nan" || rest == ".NaN" || rest == ".NAN") {
        return std::numeric_limits<double>::quiet_NaN();
    }
    if (text == "-.inf" || text == "-.Inf" || text == "-.INF") {
        return -std::numeric_limits<double>::infinity();
    }
    if (!is_decimal_float_text(text)) {
        return std::nullopt;
    }
    std::string_view number = text;
    bool negative = false;
    // std::from_chars does not accept a leading plus, so the sign is taken off here and applied at
    // the end. The shape check has ruled out empty text, which makes front() valid.
    if (number.front() == '+' || number.front() == '-') {
        negative = number.front() == '-';
        number.remove_prefix(1);
    }
    double value = 0.0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (end != number.data() + number.size()) {
        return std::nullopt;
    }
    if (error == std::errc::result_out_of_range) {
        // Only an underflow reads as a (zero) float; an overflow to infinity is no float.
        const auto e = number.find_first_of("eE");
        // std::from_chars gives one error code for both too large and too small, so the sign of
        // the exponent tells them apart: 1e-400 becomes 0.0 and 1e400 returns none.
        if (e == std::string_view::npos || number.substr(e + 1).find('-') == std::string_view::npos) {
            return std::nullopt;
        }
        value = 0.0;
    } else if (error != std::errc{} || !std::isfinite(value)) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

// True for two or more digits that start with 0, after an optional sign: 007 and -00, but not 0,
// 10 or 01.5. Ask this before parse_float, which would read 007 as 7.
bool digits_but_not_number(std::string_view text) {
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        text.remove_prefix(1);
    }
    if (text.size() < 2 || text.front() != '0') {
        return false;
    }
    for (char c : text) {
        if (!is_digit(c)) {
            return false;
        }
    }
    return true;
}

Value tagged_value(Value value, std::optional<std::string_view> tag) {
    if (!tag) {
        return value;
    }
    return Value::tagged(std::string(*tag), std::move(value));
}

std::expected<ResolvedScalar, std::string> parse_scalar(std::string_view text, ScalarStyle style,
                                                        std::optional<std::string_view> tag) {
    // A core tag overrides the style, so a quoted 5 tagged int is the integer 5. The tag itself is
    // not kept in the result.
    if (tag && tag->starts_with(core_tag_handle)) {
        const std::string_view suffix = tag->substr(core_tag_handle.size());
        if (suffix == "int") {
            auto value = parse_integer(text);
            if (!value) {
                return std::unexpected(std::string("invalid explicitly tagged integer"));
            }
            return ResolvedScalar{std::move(*value), false};
        }
        if (suffix == "float") {
            auto value = parse_float(text);
            if (!value) {
                return std::unexpected(std::string("invalid explicitly tagged float"));
            }
            return ResolvedScalar{Value::of_float(*value), false};
        }
        if (suffix == "bool") {
            auto value = parse_bool(text);
            if (!value) {
                return std::unexpected(std::string("invalid explicitly tagged boolean"));
            }
            return ResolvedScalar{Value::of_bool(*value), false};
        }
        if (suffix == "null") {
            // Empty text is refused under this tag, though untagged plain empty text resolves to
            // null further down.
            if (text == "~" || text == "null" || text == "Null" || text == "NULL") {
                return ResolvedScalar{Value::null(), false};
            }
            return std::unexpected(std::string("invalid explicitly tagged null"));
        }
        return ResolvedScalar{Value::of_string(std::string(text)), suffix == "merge"};
    }
    const bool merge_key = !tag && style == ScalarStyle::Plain && text == "<<";
    // An integer beyond the 64-bit range fails parse_integer and goes on to parse_float, so
    // 18446744073709551616 becomes a float. A tag outside the core handle does not change this
    // choice; it is wrapped around the resolved value at the end.
    Value value;
    if (style != ScalarStyle::Plain) {
        value = Value::of_string(std::string(text));
    } else if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") {
        value = Value::null();
    } else if (auto boolean = parse_bool(text)) {
        value = Value::of_bool(*boolean);
    } else if (auto integer = parse_integer(text)) {
        value = std::move(*integer);
    } else if (digits_but_not_number(text)) {
        value = Value::of_string(std::string(text));
    } else if (auto number = parse_float(text)) {
        value = Value::of_float(*number);
    } else {
        value = Value::of_string(std::string(text));
    }
    return ResolvedScalar{tagged_value(std::move(value), tag), merge_key};
}

}  // namespace qvt::yaml
