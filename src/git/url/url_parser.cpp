/*
 * Parses absolute URLs along the lines of the WHATWG URL Standard and writes hosts and paths in a
 * normalised form. parse splits off the scheme, then the authority, then the path, and hands the
 * pieces to parse_host and parse_path. parse_host sends bracketed text to the IPv6 parser and, for
 * special schemes, decodes the name, maps it to ASCII and tries IPv4 if its last label is numeric.
 * A malformed part makes the whole parse return nothing. file_url_from_path goes the other way,
 * from a directory to a URL.
 */
#include "git/url/url_parser.hpp"

#include <idn2.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <vector>

#include "base/utf8.hpp"
#include "base/strings.hpp"
#include "base/hex.hpp"

namespace qvt::git::url {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return base::hex_digit_value(c).has_value(); }
// Dereferences the optional unchecked, so callers must have tested the character with is_hex
// first.
int hex_value(char c) { return *base::hex_digit_value(c); }

bool is_special(std::string_view scheme) {
    // The comparison is case-sensitive; parse lowercases the scheme before asking. The answer
    // decides whether a backslash counts as a slash and whether the host is treated as a domain
    // name.
    return scheme == "ftp" || scheme == "file" || scheme == "http" || scheme == "https" || scheme == "ws" ||
           scheme == "wss";
}

// C0 controls, space and the characters that would end or confuse a path, as the Standard's
// path percent-encode set lists them.
bool in_path_encode_set(unsigned char c) {
    // '%' is left out of the set on purpose of the path rules: an escape already present, such as
    // "%20", passes through and is not encoded a second time.
    return c < 0x20 || c > 0x7E || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' ||
           c == '`' || c == '{' || c == '}';
}
bool in_c0_encode_set(unsigned char c) { return c < 0x20 || c > 0x7E; }

// Works byte by byte, so a multi-byte UTF-8 character becomes several escapes: "é" turns into
// "%C3%A9" with either encode set. The cast to unsigned char keeps the shift and the digit index
// from going negative.
template <typename Pred>
std::string percent_encode(std::string_view text, Pred in_set) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (in_set(c)) {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 0x0F];
        } else {
            out += ch;
        }
    }
    return out;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // An escape needs two hex digits after the '%'. Anything less, such as "%4" at the end or
        // "%zz", is copied as it stands and is not an error.
        if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

bool forbidden_host_code_point(char c) {
    switch (c) {
        case '\0': case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
        case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
            return true;
        default:
            return false;
    }
}

bool forbidden_domain_code_point(char c) {
    const auto u = static_cast<unsigned char>(c);
    // '%' is forbidden here because the name has already been decoded once; one that remains is a
    // stray or doubly encoded escape.
    return forbidden_host_code_point(c) || u < 0x20 || c == '%' || u == 0x7F;
}

// The result holds at least one part, even for empty text, so callers may use back() unchecked.
// "1.2." gives "1", "2" and an empty part.
std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const auto at = text.find(sep, start);
        if (at == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, at - start));
        start = at + 1;
    }
}

// One IPv4 number: decimal, "0x" hexadecimal or leading-zero octal. Nothing when invalid.
std::optional<std::uint64_t> ipv4_number(std::string_view text) {
    if (text.empty()) {
        return std::nullopt;
    }
    int radix = 10;
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        radix = 16;
        text.remove_prefix(2);
    } else if (text.size() >= 2 && text[0] == '0') {
        radix = 8;
        text.remove_prefix(1);
    }
    if (text.empty()) {
        // A bare "0x" counts as zero. A lone "0" does not get here, since it is too short for
        // either prefix and is read as decimal.
        return 0;
    }
    std::uint64_t value = 0;
    // Examples: "0x7f" gives 127, "017" gives 15, and "08" gives nothing because 8 is not an octal
    // digit.
    for (char c : text) {
        int digit = 0;
        if (radix == 16 && is_hex(c)) {
            digit = hex_value(c);
        } else if (radix == 10 && is_digit(c)) {
            digit = c - '0';
        } else if (radix == 8 && c >= '0' && c <= '7') {
            digit = c - '0';
        } else {
            return std::nullopt;
        }
        value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
        // The cap also keeps the multiplication on the next round well inside 64 bits, however
        // long the text is.
        if (value > 0xFFFFFFFFFFull) {
            value = 0xFFFFFFFFFFull;  // saturate: anything this large fails the range check anyway
        }
    }
    return value;
}

bool ends_in_a_number(std::string_view domain) {
    auto parts = split(domain, '.');
    // One trailing dot is allowed, so "1.2.3.4." is still judged by its "4".
    if (parts.back().empty()) {
        if (parts.size() == 1) {
            return false;
        }
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    if (!last.empty()) {
        bool digits = true;
        for (char c : last) {
            digits = digits && is_digit(c);
        }
        // A label made only of digits counts even if ipv4_number would reject it. "a.09" is
        // therefore sent to parse_ipv4 and fails there, and is not accepted as a name.
        if (digits) {
            return true;
        }
    }
    return ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view domain) {
    auto parts = split(domain, '.');
    if (parts.back().empty() && parts.size() > 1) {
        parts.pop_back();
    }
    if (parts.size() > 4) {
        return std::nullopt;
    }
    std::vector<std::uint64_t> numbers;
    for (const auto part : parts) {
        auto number = ipv4_number(part);
        if (!number) {
            return std::nullopt;
        }
        numbers.push_back(*number);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) {
            return std::nullopt;
        }
    }
    // The last number may take 5 minus count bytes: with two numbers the limit is 2^24, with four
    // it is 256. The count is between 1 and 4 here, so the shift is between 8 and 32 bits.
    const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) {
        return std::nullopt;
    }
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        address += numbers[i] << (8 * (3 - i));
    }
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += std::to_string((address >> shift) & 0xFF);
        if (shift > 0) {
            out += '.';
        }
    }
    return out;
}

// Takes the text between the brackets and returns the canonical form with brackets put back. The
// first half fills eight 16-bit pieces, the second half prints them, so different spellings of one
// address give the same string.
std::optional<std::string> parse_ipv6(std::string_view input) {
    std::array<std::uint16_t, 8> address{};
    std::size_t piece = 0;
    std::optional<std::size_t> compress;
    std::size_t i = 0;
    // Reading past the end yields a NUL, which matches no digit, colon or dot, so the look-ahead
    // below needs no bounds checks.
    const auto at = [&](std::size_t k) -> char { return k < input.size() ? input[k] : '\0'; };
    if (at(i) == ':') {
        if (at(i + 1) != ':') {
            return std::nullopt;
        }
        i += 2;
        // compress records the piece index just after the "::", and the marker itself uses up one
        // zero piece. In "::1" both piece and compress become 1.
        compress = ++piece;
    }
    while (i < input.size()) {
        if (piece == 8) {
            return std::nullopt;
        }
        if (at(i) == ':') {
            // A second "::" would leave the number of zeros in each gap undecided, so it is
            // refused.
            if (compress) {
                return std::nullopt;
            }
            ++i;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        // Stops after four digits. A fifth is then neither a colon nor the end, and is refused
        // below.
        while (length < 4 && i < input.size() && is_hex(at(i))) {
            value = value * 16 + static_cast<unsigned>(hex_value(at(i)));
            ++i;
            ++length;
        }
        if (at(i) == '.') {
            if (length == 0) {
                return std::nullopt;
            }
            // The digits just read were taken as hex but belong to a decimal IPv4 part, so they
            // are read again from the start.
            i -= length;
            // The embedded IPv4 address fills two pieces, so at most six may come before it.
            if (piece > 6) {
                return std::nullopt;
            }
            std::size_t seen = 0;
            while (i < input.size()) {
                std::optional<unsigned> ipv4_piece;
                if (seen > 0) {
                    if (at(i) == '.' && seen < 4) {
                        ++i;
                    } else {
                        return std::nullopt;
                    }
                }
                if (!is_digit(at(i))) {
                    return std::nullopt;
                }
                while (is_digit(at(i))) {
                    const auto digit = static_cast<unsigned>(at(i) - '0');
                    if (!ipv4_piece) {
                        ipv4_piece = digit;
                    } else if (*ipv4_piece == 0) {
                        // A second digit after a leading zero is refused, so "0" is fine but "01"
                        // is not.
                        return std::nullopt;
                    } else {
                        *ipv4_piece = *ipv4_piece * 10 + digit;
                    }
                    if (*ipv4_piece > 255) {
                        return std::nullopt;
                    }
                    ++i;
                }
                // Two decimal numbers share one piece: "1.2" is stored as 1 * 0x100 + 2, that is
                // 0x0102. That is why piece only advances after the second and fourth number.
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
                ++seen;
                if (seen == 2 || seen == 4) {
                    ++piece;
                }
            }
            if (seen != 4) {
                return std::nullopt;
            }
            break;
        }
        if (at(i) == ':') {
            ++i;
            // A single colon at the very end, as in "1:", has no piece after it.
            if (i >= input.size()) {
                return std::nullopt;
            }
        } else if (i < input.size()) {
            return std::nullopt;
        }
        address[piece] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    // Moves the pieces read after "::" to the end, leaving zeros in the gap. For "::1", piece is 2
    // and compress is 1, so one swap exchanges address[1] with address[7] and the 1 lands last.
    if (compress) {
        std::size_t swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return std::nullopt;
    }
    // Serialise: the first longest run of two or more zero pieces is compressed.
    std::optional<std::size_t> run_start;
    // Starting at 1 means a lone zero piece is not compressed, and the strict comparison below
    // keeps the first of two equally long runs.
    std::size_t run_length = 1;
    for (std::size_t k = 0; k < 8;) {
        if (address[k] != 0) {
            ++k;
            continue;
        }
        std::size_t end = k;
        while (end < 8 && address[end] == 0) {
            ++end;
        }
        if (end - k > run_length) {
            run_start = k;
            run_length = end - k;
        }
        k = end;
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string out = "[";
    bool ignore_zero = false;
    for (std::size_t k = 0; k < 8; ++k) {
        if (ignore_zero && address[k] == 0) {
            continue;
        }
        ignore_zero = false;
        if (run_start && *run_start == k) {
            // Away from the start, the piece before has already written its own ':', so one more
            // completes the "::". At index 0 nothing was written yet, so both are needed.
            out += (k == 0) ? "::" : ":";
            ignore_zero = true;
            continue;
        }
        bool leading = true;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const unsigned digit = (static_cast<unsigned>(address[k]) >> shift) & 0xFu;
            // Leading zeros are skipped, but the last digit is printed regardless, so a zero piece
            // comes out as "0".
            if (digit == 0 && leading && shift > 0) {
                continue;
            }
            leading = false;
            out += digits[digit];
        }
        if (k != 7) {
            out += ':';
        }
    }
    out += ']';
    return out;
}

std::optional<std::string> domain_to_ascii(const std::string& domain) {
    bool ascii = true;
    for (char c : domain) {
        ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    }
    const std::string low = base::ascii_lowered(domain);
    // Plain ASCII needs no IDN processing beyond lowercasing. A name containing "xn--" still goes
    // to libidn2, which checks the encoded label.
    if (ascii && low.find("xn--") == std::string::npos) {
        return low;
    }
    if (!base::valid_utf8(domain)) {
        return std::nullopt;
    }
    char* out = nullptr;
    // Non-transitional UTS #46 processing with NFC input, STD3 rules off: the Standard's options.
    const int rc = idn2_to_ascii_8z(domain.c_str(), &out, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
    // Takes ownership before the result code is looked at, so the buffer libidn2 allocated is
    // released on each return path.
    const std::unique_ptr<char, decltype(&idn2_free)> owned(out, &idn2_free);
    if (rc != IDN2_OK || out == nullptr) {
        return std::nullopt;
    }
    return base::ascii_lowered(out);
}

std::optional<std::string> parse_host(std::string_view input, bool special) {
    if (!input.empty() && input.front() == '[') {
        // A lone "[" fails the first test because its last character is not ']', so the substr
        // below is only reached with both brackets present.
        if (input.back() != ']' || input.size() < 2) {
            return std::nullopt;
        }
        return parse_ipv6(input.substr(1, input.size() - 2));
    }
    // Hosts of other schemes, ssh among them, are kept as opaque text: not decoded, not lowercased
    // and not tried as IPv4. Only control and non-ASCII bytes are encoded.
    if (!special) {
        for (char c : input) {
            if (forbidden_host_code_point(c)) {
                return std::nullopt;
            }
        }
        return percent_encode(input, in_c0_encode_set);
    }
    // Decoding comes before mapping, so "ex%61mple.com" and "example.com" give the same host.
    auto ascii = domain_to_ascii(percent_decode(input));
    if (!ascii || ascii->empty()) {
        return std::nullopt;
    }
    // The check runs on the decoded and mapped name, because escapes can bring in delimiters:
    // "a%2Fb" only shows its '/' at this point.
    for (char c : *ascii) {
        if (forbidden_domain_code_point(c)) {
            return std::nullopt;
        }
    }
    if (ends_in_a_number(*ascii)) {
        return parse_ipv4(*ascii);
    }
    return ascii;
}

// Escaped dots count as dots, so "%2e" cannot keep a dot segment in the path.
bool is_single_dot(std::string_view s) { return s == "." || base::ascii_lowered(s) == "%2e"; }
bool is_double_dot(std::string_view s) {
    const std::string l = base::ascii_lowered(s);
    return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}
bool is_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

// The path state of the Standard for a URL with an authority: dot segments resolved, each
// segment percent-encoded.
std::string parse_path(std::string_view input, bool special, bool file) {
    std::vector<std::string> segments;
    const auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };
    std::size_t i = 0;
    if (!input.empty() && is_slash(input[0])) {
        // The first slash only opens the path and does not produce an empty segment. An empty
        // input stays empty for non-special schemes, while special ones go through the loop and
        // come out as "/".
        i = 1;
    } else if (input.empty() && !special) {
        return {};
    }
    std::string buffer;
    while (true) {
        // The loop runs one step past the last character so that the final segment is handled by
        // the same branch as those ended by a slash.
        const bool at_end = i >= input.size();
        if (at_end || is_slash(input[i])) {
            if (is_double_dot(buffer)) {
                // ".." at the root has nothing to remove and is ignored, and a file URL does not
                // climb above its drive letter.
                if (!segments.empty() &&
                    !(file && segments.size() == 1 && is_windows_drive_letter(segments[0]))) {
                    segments.pop_back();
                }
                if (at_end) {
                    // The empty segment keeps the trailing slash: "/a/b/.." drops "b" and ends as
                    // "/a/", whereas "/a/b/../c" gives "/a/c".
                    segments.emplace_back();
                }
            } else if (is_single_dot(buffer)) {
                if (at_end) {
                    segments.emplace_back();
                }
            } else {
                segments.push_back(percent_encode(buffer, in_path_encode_set));
            }
            buffer.clear();
            if (at_end) {
                break;
            }
        } else {
            buffer += input[i];
        }
        ++i;
    }
    std::string out;
    for (const auto& segment : segments) {
        out += '/';
        out += segment;
    }
    return out;
}

}  // namespace

// Schemes without an entry, such as ssh, have no default, so parse reports an explicit port for
// them even when it is the usual one.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") {
        return 80;
    }
    if (scheme == "https" || scheme == "wss") {
        return 443;
    }
    if (scheme == "ftp") {
        return 21;
    }
    return std::nullopt;
}

std::optional<ParsedUrl> parse(std::string_view raw) {
    // Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere.
    while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) {
        raw.remove_prefix(1);
    }
    while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) {
        raw.remove_suffix(1);
    }
    std::string input;
    for (char c : raw) {
        if (c != '\t' && c != '\n' && c != '\r') {
            input += c;
        }
    }
    if (input.empty() || !is_alpha(input[0])) {
        return std::nullopt;
    }
    std::size_t i = 1;
    while (i < input.size() && (is_alpha(input[i]) || is_digit(input[i]) || input[i] == '+' ||
                                input[i] == '-' || input[i] == '.')) {
        ++i;
    }
    // The scheme must be followed directly by a colon, so there are no relative URLs; "org/repo"
    // gives nothing.
    if (i >= input.size() || input[i] != ':') {
        return std::nullopt;
    }
    ParsedUrl url;
    url.scheme = base::ascii_lowered(std::string_view(input).substr(0, i));
    const bool special = is_special(url.scheme);
    const bool file = url.scheme == "file";
    std::string_view rest = std::string_view(input).substr(i + 1);
    const auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };

    // Query and fragment end the URL as far as this parser cares.
    const auto cut_query = [](std::string_view text) {
        const auto end = text.find_first_of("?#");
        return end == std::string_view::npos ? text : text.substr(0, end);
    };

    // In this branch host stays unset, which callers can tell apart from a host that is present
    // but empty.
    if (!special && !(rest.size() >= 2 && rest[0] == '/' && rest[1] == '/')) {
        // An opaque or host-less path: no authority at all.
        if (!rest.empty() && rest[0] == '/') {
            url.path = parse_path(cut_query(rest), false, false);
        } else {
            url.path = percent_encode(cut_query(rest), in_c0_encode_set);
        }
        return url;
    }
    if (file) {
        if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
            rest.remove_prefix(2);
            std::size_t end = 0;
            while (end < rest.size() && !is_slash(rest[end]) && rest[end] != '?' && rest[end] != '#') {
                ++end;
            }
            const std::string_view host_text = rest.substr(0, end);
            if (is_windows_drive_letter(host_text)) {
                url.host = std::string();
            } else {
                rest.remove_prefix(end);
                if (host_text.empty()) {
                    url.host = std::string();
                } else {
                    auto host = parse_host(host_text, true);
                    if (!host) {
                        return std::nullopt;
                    }
                    url.host = (*host == "localhost") ? std::string() : *host;
                }
            }
        } else {
            url.host = std::string();
        }
        url.path = parse_path(cut_query(rest), true, true);
        if (url.path.empty()) {
            url.path.push_back('/');
        }
        return url;
    }
    // Special schemes skip any run of slashes; others need exactly the two already seen.
    if (special) {
        while (!rest.empty() && is_slash(rest[0])) {
            rest.remove_prefix(1);
        }
    } else {
        rest.remove_prefix(2);
    }
    std::size_t end = 0;
    while (end < rest.size() && !is_slash(rest[end]) && rest[end] != '?' && rest[end] != '#') {
        ++end;
    }
    std::string_view authority = rest.substr(0, end);
    rest.remove_prefix(end);
    // The last '@' ends the user info, so an earlier one belongs to the user name or password:
    // "a@b@host" has the user name "a@b".
    const auto at = authority.rfind('@');
    if (at != std::string_view::npos) {
        const std::string_view userinfo = authority.substr(0, at);
        const auto colon = userinfo.find(':');
        url.username = std::string(userinfo.substr(0, colon));
        if (colon != std::string_view::npos) {
            url.password = std::string(userinfo.substr(colon + 1));
        }
        authority.remove_prefix(at + 1);
        if (authority.empty()) {
            return std::nullopt;
        }
    }
    // Colons inside brackets belong to an IPv6 address; for "[::1]:8080" only the one after ']'
    // starts the port.
    std::size_t colon = std::string_view::npos;
    bool in_brackets = false;
    for (std::size_t k = 0; k < authority.size(); ++k) {
        if (authority[k] == '[') {
            in_brackets = true;
        } else if (authority[k] == ']') {
            in_brackets = false;
        } else if (authority[k] == ':' && !in_brackets) {
            colon = k;
            break;
        }
    }
    const std::string_view host_text = authority.substr(0, colon);
    if (host_text.empty()) {
        if (special || colon != std::string_view::npos || at != std::string_view::npos) {
            return std::nullopt;
        }
        url.host = std::string();
    } else {
        auto host = parse_host(host_text, special);
        if (!host) {
            return std::nullopt;
        }
        url.host = std::move(*host);
    }
    if (colon != std::string_view::npos) {
        const std::string_view port_text = authority.substr(colon + 1);
        if (!port_text.empty()) {
            std::uint32_t port = 0;
            for (char c : port_text) {
                if (!is_digit(c)) {
                    return std::nullopt;
                }
                port = port * 10 + static_cast<std::uint32_t>(c - '0');
                // Testing after each digit keeps the sum far from overflowing, however many digits
                // follow; leading zeros are harmless.
                if (port > 65535) {
                    return std::nullopt;
                }
            }
            if (default_port(url.scheme) != static_cast<std::uint16_t>(port)) {
                url.port = static_cast<std::uint16_t>(port);
            }
        }
    }
    url.path = parse_path(cut_query(rest), special, false);
    return url;
}

std::optional<std::string> file_url_from_path(std::string_view absolute_path) {
    if (absolute_path.empty() || absolute_path.front() != '/') {
        return std::nullopt;
    }
    // Each component is encoded as the path state would; "%" is encoded too, so the URL
    // names exactly this directory.
    const auto in_set = [](unsigned char c) { return in_path_encode_set(c) || c == '%'; };
    return "file://" + percent_encode(absolute_path, in_set);
}

}  // namespace qvt::git::url
