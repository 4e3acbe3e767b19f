/*
 * Classifies and cleans byte strings without consulting the locale. Validation and lossy
 * conversion both step through the text by the length one shared decoder reports, so they agree on
 * which bytes are UTF-8.
 */
#include "git/detail/text.hpp"

namespace qvt::git::detail {

namespace {

// Length of the valid UTF-8 sequence at `position`, or 0 when the bytes there are not one.
std::size_t sequence_length(std::string_view text, std::size_t position) {
    const auto lead = static_cast<unsigned char>(text[position]);
    if (lead < 0x80) {
        return 1;
    }
    std::size_t length = 0;
    char32_t value = 0;
    if ((lead & 0xe0) == 0xc0) {
        length = 2;
        value = lead & 0x1fU;
    } else if ((lead & 0xf0) == 0xe0) {
        length = 3;
        value = lead & 0x0fU;
    } else if ((lead & 0xf8) == 0xf0) {
        length = 4;
        value = lead & 0x07U;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is refused here, before the loop below would read
    // past it.
    if (position + length > text.size()) {
        return 0;
    }
    for (std::size_t offset = 1; offset < length; ++offset) {
        const auto next = static_cast<unsigned char>(text[position + offset]);
        if ((next & 0xc0) != 0x80) {
            return 0;
        }
        value = (value << 6) | (next & 0x3fU);
    }
    // Each length has a smallest value it may encode, which rejects overlong forms: C0 AF decodes
    // to 0x2f, below 0x80. ED A0 80 passes the minimum but decodes to 0xd800, a surrogate, and is
    // refused too.
    const char32_t minimum = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
    if (value < minimum || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) {
        return 0;
    }
    return length;
}

}  // namespace

bool valid_utf8(std::string_view text) {
    for (std::size_t position = 0; position < text.size();) {
        const std::size_t length = sequence_length(text, position);
        if (length == 0) {
            return false;
        }
        position += length;
    }
    return true;
}

std::string lossy_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t position = 0; position < text.size();) {
        const std::size_t length = sequence_length(text, position);
        if (length == 0) {
            // U+FFFD stands in for one bad byte, and the scan resumes at the very next one. A
            // cut-off E2 82 therefore gives two replacement characters, and the result can outgrow
            // the reserved size.
            out += "\xef\xbf\xbd";
            ++position;
        } else {
            out.append(text.substr(position, length));
            position += length;
        }
    }
    return out;
}

// The result is a view into the caller's bytes, so it must not outlive them; text of blanks alone
// gives an empty view.
std::string_view trim(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && blank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

}  // namespace qvt::git::detail
