#include "repo_inspect/detail/text.hpp"

#include <cstdio>
#include <cstring>

#include "base/utf8.hpp"

namespace qvt::repo_inspect::detail {

namespace {

void append_hex_escape(std::string& out, std::string_view prefix, unsigned value, bool braces) {
    char digits[16];
    std::snprintf(digits, sizeof digits, braces ? "%x" : "%02x", value);
    out += prefix;
    if (braces) {
        out += '{';
    }
    out += digits;
    if (braces) {
        out += '}';
    }
}

}  // namespace

std::string debug_quote(std::string_view bytes) {
    std::string out = "\"";
    std::size_t position = 0;
    while (position < bytes.size()) {
        const base::Utf8Sequence sequence = base::decode_utf8(bytes, position);
        if (sequence.status != base::Utf8Sequence::Status::Valid) {
            append_hex_escape(out, "\\x", static_cast<unsigned char>(bytes[position]), false);
            ++position;
            continue;
        }
        const char32_t c = sequence.code_point;
        switch (c) {
            case U'"': out += "\\\""; break;
            case U'\\': out += "\\\\"; break;
            case U'\t': out += "\\t"; break;
            case U'\r': out += "\\r"; break;
            case U'\n': out += "\\n"; break;
            default:
                if (c < 0x20 || (c >= 0x7f && c < 0xa0)) {
                    append_hex_escape(out, "\\u", static_cast<unsigned>(c), true);
                } else {
                    out.append(bytes.substr(position, sequence.length));
                }
        }
        position += sequence.length;
    }
    out += '"';
    return out;
}

std::string path_display(const std::filesystem::path& path) {
    return base::lossy_utf8(path.native());
}

std::string os_error_text(int error_number) {
    // GNU strerror_r: thread-safe, answers a pointer that may or may not be the buffer.
    char buffer[256];
    const char* description = strerror_r(error_number, buffer, sizeof buffer);
    return std::string(description) + " (os error " + std::to_string(error_number) + ")";
}

std::string path_error(const std::filesystem::path& path, int error_number) {
    return path_display(path) + ": " + os_error_text(error_number);
}

}  // namespace qvt::repo_inspect::detail
