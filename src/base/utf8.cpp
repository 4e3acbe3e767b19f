#include "base/utf8.hpp"

#include <cstdint>

namespace qvt::base {

Utf8Sequence decode_utf8(std::string_view bytes, std::size_t position) {
    using Status = Utf8Sequence::Status;
    auto byte = [&](std::size_t offset) { return static_cast<std::uint8_t>(bytes[position + offset]); };
    const std::size_t left = bytes.size() - position;
    const std::uint8_t first = byte(0);
    if (first < 0x80) {
        return {Status::Valid, 1, first};
    }
    std::size_t width = 0;
    char32_t value = 0;
    // Bounds of the second byte; they exclude the overlong forms, the surrogates and what
    // lies above U+10FFFF, so that every sequence that completes is valid.
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
    if (first >= 0xC2 && first <= 0xDF) {
        width = 2;
        value = first & 0x1FU;
    } else if (first >= 0xE0 && first <= 0xEF) {
        width = 3;
        value = first & 0x0FU;
        low = first == 0xE0 ? 0xA0 : 0x80;
        high = first == 0xED ? 0x9F : 0xBF;
    } else if (first >= 0xF0 && first <= 0xF4) {
        width = 4;
        value = first & 0x07U;
        low = first == 0xF0 ? 0x90 : 0x80;
        high = first == 0xF4 ? 0x8F : 0xBF;
    } else {
        return {Status::Invalid, 1, 0};
    }
    for (std::size_t k = 1; k < width; ++k) {
        if (k >= left) {
            return {Status::Incomplete, left, 0};
        }
        const std::uint8_t next = byte(k);
        const bool fits = k == 1 ? next >= low && next <= high : (next & 0xC0U) == 0x80U;
        if (!fits) {
            return {Status::Invalid, k, 0};
        }
        value = (value << 6) | (next & 0x3FU);
    }
    return {Status::Valid, width, value};
}

std::optional<std::string> utf8_error(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        const Utf8Sequence sequence = decode_utf8(bytes, i);
        switch (sequence.status) {
            case Utf8Sequence::Status::Valid: i += sequence.length; break;
            case Utf8Sequence::Status::Invalid:
                return "invalid utf-8 sequence of " + std::to_string(sequence.length) + " bytes from index " +
                       std::to_string(i);
            case Utf8Sequence::Status::Incomplete:
                return "incomplete utf-8 byte sequence from index " + std::to_string(i);
        }
    }
    return std::nullopt;
}

bool valid_utf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        const Utf8Sequence sequence = decode_utf8(bytes, i);
        if (sequence.status != Utf8Sequence::Status::Valid) {
            return false;
        }
        i += sequence.length;
    }
    return true;
}

namespace {

// Valid sequences copied, each invalid stretch replaced by U+FFFD: one per byte, or one per
// maximal ill-formed subsequence.
std::string replace_invalid(std::string_view bytes, bool per_byte) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const Utf8Sequence sequence = decode_utf8(bytes, i);
        if (sequence.status == Utf8Sequence::Status::Valid) {
            out.append(bytes.substr(i, sequence.length));
            i += sequence.length;
        } else {
            out += "\xef\xbf\xbd";
            i += per_byte ? 1 : sequence.length;
        }
    }
    return out;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) { return replace_invalid(bytes, true); }

std::string lossy_utf8_by_sequence(std::string_view bytes) { return replace_invalid(bytes, false); }

bool is_unicode_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

bool is_blank(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const Utf8Sequence sequence = decode_utf8(text, i);
        if (sequence.status != Utf8Sequence::Status::Valid || !is_unicode_white_space(sequence.code_point)) {
            return false;
        }
        i += sequence.length;
    }
    return true;
}

}  // namespace qvt::base
