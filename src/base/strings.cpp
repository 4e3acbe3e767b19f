/*
 * Trims, joins, splits and compares text, and turns arbitrary bytes into forms fit to store or
 * show. Path quoting works byte by byte through git_quotes and c_quoted, and stored_path and
 * path_from_stored form a round trip on top of it. shown_name decodes UTF-8 first and quotes only
 * when a character demands it; escaped_operand bounds a text and then hands it to shown_name.
 * escaped_invalid_utf8 and terminal_safe_text share escaped_bytes, which adds no quotes and leaves
 * backslashes alone, so their output cannot be read back reliably.
 */
#include "base/strings.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "base/utf8.hpp"

namespace qvt::base {

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string text;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) {
            text += separator;
        }
        text += parts[i];
    }
    return text;
}

std::string_view trim(std::string_view text) {
    constexpr std::string_view white = " \t\n\r\f\v";
    const std::size_t first = text.find_first_not_of(white);
    if (first == std::string_view::npos) {
        return {};
    }
    // A non-white character exists here, so the second search succeeds too: " ab " has first 1 and
    // last 2, giving substr(1, 2).
    return text.substr(first, text.find_last_not_of(white) - first + 1);
}

bool is_portable_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        c = ascii_lower(c);
    }
    return out;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) {
            return false;
        }
    }
    return true;
}

namespace {

// The operand's first bytes an error text shows, none cut when it is within the bound. Whole
// sequences only (a broken one is kept or dropped whole), so the shown part never ends in half a
// character that the reader's decoder would turn into a replacement mark.
std::string_view bounded_head(std::string_view text) {
    if (text.size() <= quoted_operand_bytes) {
        return text;
    }
    std::size_t cut = 0;
    while (cut < text.size()) {
        const std::size_t next = cut + decode_utf8(text, cut).length;
        // Tested before cut moves: with 199 bytes kept, a two-byte character would reach 201, so
        // it is left out whole.
        if (next > quoted_operand_bytes) {
            break;
        }
        cut = next;
    }
    return text.substr(0, cut);
}

// What follows a head that was cut: "… (4194304 bytes)".
std::string cut_mark(std::string_view text, std::string_view head) {
    // The head is a prefix of the text, so equal sizes mean nothing was cut.
    return head.size() == text.size() ? std::string() : "… (" + std::to_string(text.size()) + " bytes)";
}

}  // namespace

// Only shortens: control characters and broken UTF-8 within the head pass through unchanged,
// unlike in escaped_operand.
std::string bounded_operand(std::string_view text) {
    const std::string_view head = bounded_head(text);
    return std::string(head) + cut_mark(text, head);
}

// The span points into the text's own storage and is valid only as long as that storage is.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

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

namespace {

// Control characters, bytes that are not UTF-8, '"' and '\\' escaped.
void append_escaped(std::string& out, std::string_view bytes) {
    std::size_t position = 0;
    while (position < bytes.size()) {
        const Utf8Sequence sequence = decode_utf8(bytes, position);
        if (sequence.status != Utf8Sequence::Status::Valid) {
            // Only one byte is consumed, so decoding is tried again at the next: the bytes ff 41
            // become \xff followed by A.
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
}

}  // namespace

std::string debug_quoted(std::string_view bytes) {
    std::string out = "\"";
    append_escaped(out, bytes);
    out += '"';
    return out;
}

// The bound applies before escaping, so the result can exceed it: 200 bytes of value 1 become 802,
// four for each plus two quotes. The cut mark follows the closing quote and gives the unescaped
// length.
std::string escaped_operand(std::string_view text) {
    const std::string_view head = bounded_head(text);
    return shown_name(head) + cut_mark(text, head);
}

namespace {

// Three digits are written even for small values, so a digit that follows in the text is not read
// as part of the escape: 0x1b is 0, 3, 3, giving \033.
void append_octal_escape(std::string& out, unsigned char c) {
    out += '\\';
    out += static_cast<char>('0' + ((c >> 6U) & 7U));
    out += static_cast<char>('0' + ((c >> 3U) & 7U));
    out += static_cast<char>('0' + (c & 7U));
}

// Bytes from 0x7f up count even within valid UTF-8, so git_quoted_path quotes a path that holds
// "é".
bool git_quotes(unsigned char c) { return c < 0x20 || c == '"' || c == '\\' || c >= 0x7f; }

}  // namespace

namespace {

// The path between double quotes with Git's C escapes; with `backquote`, a backquote escaped too.
std::string c_quoted(std::string_view path, bool backquote) {
    std::string out = "\"";
    for (const char character : path) {
        const auto c = static_cast<unsigned char>(character);
        switch (c) {
            case '\a': out += "\\a"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\v': out += "\\v"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            default:
                // Bytes with a letter escape were handled above; the rest take octal. A backquote
                // is 0x60, written \140, which git_unquoted_path can read back.
                if (git_quotes(c) || (backquote && c == '`')) {
                    append_octal_escape(out, c);
                } else {
                    out += character;
                }
        }
    }
    out += '"';
    return out;
}

}  // namespace

std::string git_quoted_path(std::string_view path) {
    if (std::none_of(path.begin(), path.end(), [](char c) { return git_quotes(static_cast<unsigned char>(c)); })) {
        return std::string(path);
    }
    return c_quoted(path, false);
}

std::optional<std::string> git_unquoted_path(std::string_view text) {
    // The length is checked because a lone '"' is both front and back. Two quotes with nothing
    // between them give an empty path, not none.
    if (text.size() < 2 || text.front() != '"' || text.back() != '"') {
        return std::nullopt;
    }
    const std::string_view body = text.substr(1, text.size() - 2);
    std::string out;
    out.reserve(body.size());
    for (std::size_t i = 0; i < body.size(); ++i) {
        const char c = body[i];
        if (c == '"') {
            return std::nullopt;  // a quote Git would have escaped: not one quoted whole
        }
        if (c != '\\') {
            out += c;
            continue;
        }
        // The body ends in a backslash when the last quote was itself escaped, as in "a\", so the
        // text was never closed.
        if (++i == body.size()) {
            return std::nullopt;
        }
        switch (body[i]) {
            case 'a': out += '\a'; break;
            case 'b': out += '\b'; break;
            case 't': out += '\t'; break;
            case 'n': out += '\n'; break;
            case 'v': out += '\v'; break;
            case 'f': out += '\f'; break;
            case 'r': out += '\r'; break;
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            default: {
                // Three octal digits, the first at most 3: one byte.
                const auto octal = [&](std::size_t at) { return at < body.size() && body[at] >= '0' && body[at] <= '7'; };
                // The checks run left to right and octal tests the bound first, so body[i] is a
                // digit before it is compared with '3' and a truncated escape is refused without
                // reading past the end.
                if (!octal(i) || body[i] > '3' || !octal(i + 1) || !octal(i + 2)) {
                    return std::nullopt;
                }
                const unsigned value = (static_cast<unsigned>(body[i] - '0') << 6U) |
                                       (static_cast<unsigned>(body[i + 1] - '0') << 3U) |
                                       static_cast<unsigned>(body[i + 2] - '0');
                // For \303 this is 3 << 6 | 0 << 3 | 3 = 195, the first byte of "é".
                out += static_cast<char>(value);
                // Moves to the third digit; the loop's own step then passes it.
                i += 2;
            }
        }
    }
    return out;
}

std::string stored_path(std::string_view path) {
    // A leading '"' forces quoting even in valid UTF-8: stored as it stands, the path "a" with its
    // quotes would come back from path_from_stored without them. Control characters alone do not
    // force it.
    if (valid_utf8(path) && !path.starts_with('"')) {
        return std::string(path);
    }
    return c_quoted(path, false);
}

std::string path_from_stored(std::string_view text) {
    if (auto path = git_unquoted_path(text)) {
        return std::move(*path);
    }
    // Text that opens with a quote but is not properly quoted also ends here, unchanged, so
    // reading never fails.
    return std::string(text);
}

// One offending character quotes the whole name, so "é" stays readable in a plain name but becomes
// \303\251 beside a newline. A '"' or backslash alone does not cause quoting, so the result is for
// showing and not for reading back.
std::string shown_name(std::string_view name) {
    for (std::size_t position = 0; position < name.size();) {
        const Utf8Sequence sequence = decode_utf8(name, position);
        if (sequence.status != Utf8Sequence::Status::Valid || is_control_character(sequence.code_point) ||
            sequence.code_point == U'`') {
            return c_quoted(name, true);
        }
        position += sequence.length;
    }
    return std::string(name);
}

namespace {

// A character a terminal acts on: a C0 control but tab and newline, DEL, or a C1 control.
bool acts_on_a_terminal(char32_t c) { return is_control_character(c) && c != '\t' && c != '\n'; }

// The text with each byte that is not part of valid UTF-8, and with `controls` each byte of a
// character a terminal acts on, written as its octal escape.
std::string escaped_bytes(std::string_view text, bool controls) {
    std::string out;
    out.reserve(text.size() + 8);
    for (std::size_t position = 0; position < text.size();) {
        const Utf8Sequence sequence = decode_utf8(text, position);
        if (sequence.status != Utf8Sequence::Status::Valid) {
            // Each byte of a broken sequence on its own; decoding resumes right after it.
            append_octal_escape(out, static_cast<unsigned char>(text[position]));
            ++position;
            continue;
        }
        // All bytes of the character are escaped, since escaping just one would leave broken
        // UTF-8: U+0085 becomes \302\205.
        if (controls && acts_on_a_terminal(sequence.code_point)) {
            for (std::size_t i = 0; i < sequence.length; ++i) {
                append_octal_escape(out, static_cast<unsigned char>(text[position + i]));
            }
        } else {
            out.append(text.substr(position, sequence.length));
        }
        position += sequence.length;
    }
    return out;
}

}  // namespace

std::string escaped_invalid_utf8(std::string_view text) {
    return valid_utf8(text) ? std::string(text) : escaped_bytes(text, false);
}

std::string terminal_safe_text(std::string_view text) {
    // A cheap byte scan that lets plain ASCII skip decoding. A byte from 0x7f up only sends the
    // text to escaped_bytes, which still returns "é" unchanged.
    const bool plain = std::none_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return (byte < 0x20 && c != '\t' && c != '\n') || byte >= 0x7f;
    });
    return plain ? std::string(text) : escaped_bytes(text, true);
}

// The views point into the text, which has to outlive them. "a\n\nb\n" gives "a", "" and "b",
// empty text gives no lines, and a carriage return stays on its line.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        lines.push_back(text.substr(start, end - start));
        // Without a final line feed, end is the text's size, so start passes it and the loop
        // stops.
        start = end + 1;
    }
    return lines;
}

std::string without_trailing_slashes(std::string path) {
    // Keeping one character turns "///" into "/" rather than an empty path; an empty path stays
    // empty.
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    return path;
}

}  // namespace qvt::base
