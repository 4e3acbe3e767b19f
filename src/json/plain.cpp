// A strict JSON reader (RFC 8259) that only judges a text: `read_value` reads JSON with the YAML
// reader, which also takes comments, unquoted keys and repeated keys, and reads numbers into
// machine values; a rewrite is safe only when the text was plain JSON whose numbers the writer
// gives back as they were written.

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <set>
#include <string>
#include <system_error>

#include "json/json.hpp"

namespace qvt::json {

namespace {

// The YAML reader already bounds depth; this bound only keeps the recursion below finite.
constexpr std::size_t max_depth = 512;

// A single-use recursive-descent judge. `position_` moves over the text, `result_` collects the
// number literals, and a non-empty `error_` is both the failure flag and the message. The methods
// that read a value set `error_` before they return false, so a caller passes the false upward
// without a message of its own.
class PlainJsonReader {
public:
    explicit PlainJsonReader(std::string_view text) : text_(text) {}

    std::expected<PlainJson, std::string> read() {
        if (!value(0)) {
            return std::unexpected(std::move(error_));
        }
        skip_space();
        if (!error_.empty()) {
            return std::unexpected(std::move(error_));
        }
        if (position_ != text_.size()) {
            return std::unexpected(fail_here("unexpected " + describe_next() + " after the value"));
        }
        return std::move(result_);
    }

private:
    // Recounts from the start of the text, which is paid only once a failure is reported. Bytes of
    // the form 10xxxxxx continue a UTF-8 character and do not count, so columns are characters and
    // not bytes: in `{"é" 1}` the digit is at byte offset 6 but in column 6, because é takes two
    // bytes.
    [[nodiscard]] std::string location(std::size_t at) const {
        std::size_t line = 1;
        std::size_t column = 1;
        for (std::size_t i = 0; i < at && i < text_.size(); ++i) {
            const auto byte = static_cast<unsigned char>(text_[i]);
            if (byte == '\n') {
                ++line;
                column = 1;
            } else if ((byte & 0xC0U) != 0x80U) {
                ++column;
            }
        }
        return "line " + std::to_string(line) + ", column " + std::to_string(column);
    }

    // Keeps the first failure: a later call changes nothing and returns the stored message, so the
    // place reported is where the reading first went wrong.
    std::string fail_at(std::size_t at, const std::string& what) {
        if (error_.empty()) {
            error_ = "not plain JSON: " + what + " at " + location(at);
        }
        return error_;
    }
    std::string fail_here(const std::string& what) { return fail_at(position_, what); }

    [[nodiscard]] std::string describe_next() const {
        if (position_ >= text_.size()) {
            return "end of input";
        }
        const char c = text_[position_];
        if (c == '/' || c == '#') {
            return "comment";
        }
        // Control bytes and bytes from 0x7F up are not quoted, so a message never carries a raw
        // control byte or one lone byte of a multi-byte character.
        if (static_cast<unsigned char>(c) < 0x20U || static_cast<unsigned char>(c) >= 0x7FU) {
            return "character";
        }
        return "character '" + std::string(1, c) + "'";
    }

    [[nodiscard]] bool at_end() const { return position_ >= text_.size(); }
    // Has no bounds check: the end of the text must have been ruled out first, by `at_end` or
    // `expect_value_start`.
    [[nodiscard]] char peek() const { return text_[position_]; }

    // JSON's whitespace only; a comment is reported where it starts.
    void skip_space() {
        // Returns nothing, so a caller learns of a comment only by testing `error_` afterwards;
        // `position_` then still stands on the comment's first character.
        while (!at_end()) {
            const char c = peek();
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
                ++position_;
                continue;
            }
            if (c == '/' || c == '#') {
                fail_here("a comment");
            }
            return;
        }
    }

    // After true, `peek` may be called: whitespace is behind, no comment starts here and at least
    // one byte is left. Keys and closing brackets are approached through it too, not just values.
    bool expect_value_start() {
        skip_space();
        if (!error_.empty()) {
            return false;
        }
        if (at_end()) {
            fail_here("unexpected end of input");
            return false;
        }
        return true;
    }

    // Reads one value of any type and leaves `position_` just past it. `depth` is 0 for the
    // outermost value and grows by one with each enclosing container; it is checked before
    // anything is read, so the recursion through `object` and `array` ends even on a long run of
    // opening brackets.
    bool value(std::size_t depth) {
        if (depth > max_depth) {
            fail_here("nesting deeper than " + std::to_string(max_depth) + " levels");
            return false;
        }
        if (!expect_value_start()) {
            return false;
        }
        const char c = peek();
        if (c == '{') {
            return object(depth);
        }
        if (c == '[') {
            return array(depth);
        }
        if (c == '"') {
            // Only the syntax of a string value counts here; the decoded text matters for keys
            // alone.
            std::string ignored;
            return string(ignored);
        }
        if (c == '-' || (c >= '0' && c <= '9')) {
            return number();
        }
        // Matches just the prefix: `trueish` passes as `true`, and the caller then refuses the
        // `i`, which is neither a separator, a closing bracket nor the end of the text.
        for (const std::string_view word : {std::string_view("true"), std::string_view("false"), std::string_view("null")}) {
            if (text_.substr(position_, word.size()) == word) {
                position_ += word.size();
                return true;
            }
        }
        fail_here("unexpected " + describe_next());
        return false;
    }

    // The outcome of a step between entries, shared by `opening` and `separator_or`; with Failed,
    // `error_` is already set.
    enum class Next { More, Closed, Failed };

    // Past a container's opening bracket: Closed when it is empty, More when an entry follows.
    Next opening(char close) {
        ++position_;
        if (!expect_value_start()) {
            return Next::Failed;
        }
        // The one place where a closing bracket may stand without an entry before it, which lets
        // the loops below treat a bracket in an entry's place as a trailing comma.
        if (peek() == close) {
            ++position_;
            return Next::Closed;
        }
        return Next::More;
    }

    bool object(std::size_t depth) {
        std::set<std::string> keys;
        switch (opening('}')) {
            case Next::Closed:
                return true;
            case Next::Failed:
                return false;
            case Next::More:
                break;
        }
        while (true) {
            if (!expect_value_start()) {
                return false;
            }
            if (peek() != '"') {
                // An empty object was already taken by `opening`, so a `}` here can only follow a
                // comma, as in `{"a":1,}`.
                fail_here(peek() == '}' ? "a trailing comma" : "a key that is not a double-quoted string");
                return false;
            }
            // Remembered because `string` moves past the key, while a duplicate is to be reported
            // at its opening quote.
            const std::size_t key_start = position_;
            std::string key;
            if (!string(key)) {
                return false;
            }
            // Readers disagree on which of two equal keys wins, so neither can be amended safely.
            if (!keys.insert(key).second) {
                std::string shown;
                append_string(key, shown);
                fail_at(key_start, "duplicate key " + shown);
                return false;
            }
            skip_space();
            if (!error_.empty()) {
                return false;
            }
            if (at_end() || peek() != ':') {
                fail_here("expected ':' but found " + describe_next());
                return false;
            }
            ++position_;
            if (!value(depth + 1)) {
                return false;
            }
            switch (separator_or('}')) {
                case Next::More:
                    continue;
                case Next::Closed:
                    return true;
                case Next::Failed:
                    return false;
            }
        }
    }

    // After a member or an element: ',' asks for another, `close` ends the container, anything
    // else is refused.
    Next separator_or(char close) {
        skip_space();
        if (!error_.empty()) {
            return Next::Failed;
        }
        if (!at_end() && peek() == ',') {
            ++position_;
            return Next::More;
        }
        if (!at_end() && peek() == close) {
            ++position_;
            return Next::Closed;
        }
        fail_here(std::string("expected ',' or '") + close + "' but found " + describe_next());
        return Next::Failed;
    }

    bool array(std::size_t depth) {
        switch (opening(']')) {
            case Next::Closed:
                return true;
            case Next::Failed:
                return false;
            case Next::More:
                break;
        }
        while (true) {
            if (!expect_value_start()) {
                return false;
            }
            // `value` would refuse the bracket as well, but only as an unexpected character; this
            // check names the actual mistake.
            if (peek() == ']') {
                fail_here("a trailing comma");
                return false;
            }
            if (!value(depth + 1)) {
                return false;
            }
            switch (separator_or(']')) {
                case Next::More:
                    continue;
                case Next::Closed:
                    return true;
                case Next::Failed:
                    return false;
            }
        }
    }

    // Encodes one code point in one to four bytes, the top bits first. U+00E9 takes the two-byte
    // branch: 0xC0 | 3 is C3 and 0x80 | 0x29 is A9.
    static void append_utf8(std::uint32_t code, std::string& out) {
        if (code < 0x80U) {
            out += static_cast<char>(code);
        } else if (code < 0x800U) {
            out += static_cast<char>(0xC0U | (code >> 6U));
            out += static_cast<char>(0x80U | (code & 0x3FU));
        } else if (code < 0x10000U) {
            out += static_cast<char>(0xE0U | (code >> 12U));
            out += static_cast<char>(0x80U | ((code >> 6U) & 0x3FU));
            out += static_cast<char>(0x80U | (code & 0x3FU));
        } else {
            out += static_cast<char>(0xF0U | (code >> 18U));
            out += static_cast<char>(0x80U | ((code >> 12U) & 0x3FU));
            out += static_cast<char>(0x80U | ((code >> 6U) & 0x3FU));
            out += static_cast<char>(0x80U | (code & 0x3FU));
        }
    }

    bool hex4(std::uint32_t& code) {
        // Must come before the parse, which is handed a range of exactly four bytes.
        if (position_ + 4 > text_.size()) {
            fail_here("a truncated \\u escape");
            return false;
        }
        const char* begin = text_.data() + position_;
        const auto [end, error] = std::from_chars(begin, begin + 4, code, 16);
        // `from_chars` stops quietly at the first character that is not a hexadecimal digit: for
        // `12G4` it succeeds with 0x12 after two characters. Comparing `end` is what demands all
        // four.
        if (error != std::errc{} || end != begin + 4 || *begin == '+' || *begin == '-') {
            fail_here("a \\u escape without four hexadecimal digits");
            return false;
        }
        position_ += 4;
        return true;
    }

    // The decoded text, so that keys spelled with different escapes compare equal.
    bool string(std::string& decoded) {
        // Entered with `position_` on the opening quote and left just past the closing one. The
        // start is kept so that an unterminated string is reported where it opens and not at the
        // end of the text.
        const std::size_t start = position_;
        ++position_;  // '"'
        while (!at_end()) {
            const char c = peek();
            if (c == '"') {
                ++position_;
                return true;
            }
            // Without the cast, bytes of 0x80 and above would be negative where char is signed,
            // and UTF-8 text would be taken for control characters.
            if (static_cast<unsigned char>(c) < 0x20U) {
                fail_here("a control character inside a string");
                return false;
            }
            if (c != '\\') {
                decoded += c;
                ++position_;
                continue;
            }
            ++position_;
            // A backslash as the last byte leaves the loop, not a switch, and ends as an
            // unterminated string.
            if (at_end()) {
                break;
            }
            const char escape = peek();
            ++position_;
            switch (escape) {
                case '"': decoded += '"'; break;
                case '\\': decoded += '\\'; break;
                case '/': decoded += '/'; break;
                case 'b': decoded += '\b'; break;
                case 'f': decoded += '\f'; break;
                case 'n': decoded += '\n'; break;
                case 'r': decoded += '\r'; break;
                case 't': decoded += '\t'; break;
                case 'u': {
                    std::uint32_t code = 0;
                    if (!hex4(code)) {
                        return false;
                    }
                    if (code >= 0xD800U && code < 0xDC00U && text_.substr(position_, 2) == "\\u") {
                        const std::size_t save = position_;
                        position_ += 2;
                        std::uint32_t low = 0;
                        if (!hex4(low)) {
                            return false;
                        }
                        if (low >= 0xDC00U && low < 0xE000U) {
                            code = 0x10000U + ((code - 0xD800U) << 10U) + (low - 0xDC00U);
                        } else {
                            // The second escape was no low surrogate, so it is handed back and the
                            // next turn of the loop decodes it on its own; otherwise its character
                            // would be missing from the key.
                            position_ = save;
                        }
                    }
                    append_utf8(code, decoded);
                    break;
                }
                default:
                    // `position_` is already past the backslash and the letter, so two back is the
                    // backslash.
                    fail_at(position_ - 2, "an escape that JSON does not know");
                    return false;
            }
        }
        fail_at(start, "an unterminated string");
        return false;
    }

    // Tells whether at least one digit was passed. It sets no error, because only the caller knows
    // which part of the number lacks digits.
    bool digits() {
        const std::size_t start = position_;
        while (!at_end() && peek() >= '0' && peek() <= '9') {
            ++position_;
        }
        return position_ > start;
    }

    // Follows the JSON grammar: optional minus, integer part, optional fraction, optional
    // exponent. Whatever comes after, such as the `x` of `1x`, is left for the caller to refuse.
    bool number() {
        const std::size_t start = position_;
        if (peek() == '-') {
            ++position_;
        }
        if (at_end() || peek() < '0' || peek() > '9') {
            fail_here("a number without digits");
            return false;
        }
        // A zero must be the whole integer part: `0`, `-0` and `0.5` pass, `012` does not.
        if (peek() == '0') {
            ++position_;
            if (!at_end() && peek() >= '0' && peek() <= '9') {
                fail_at(start, "a number with a leading zero");
                return false;
            }
        } else {
            // The result can be dropped, since the check above has already seen a digit from 1 to
            // 9.
            digits();
        }
        if (!at_end() && peek() == '.') {
            ++position_;
            if (!digits()) {
                fail_here("a number without digits after its point");
                return false;
            }
        }
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            ++position_;
            if (!at_end() && (peek() == '+' || peek() == '-')) {
                ++position_;
            }
            if (!digits()) {
                fail_here("a number without digits in its exponent");
                return false;
            }
        }
        // Stored as spelled, so `1.50e+2` stays `1.50e+2`. Literals are added as they are passed,
        // which gives document order.
        result_.numbers.emplace_back(text_.substr(start, position_ - start));
        return true;
    }

    // A view: the text must outlive the reader. The number literals in `result_` are copies and do
    // not depend on it.
    std::string_view text_;
    std::size_t position_ = 0;
    std::string error_;
    PlainJson result_;
};

}  // namespace

std::expected<PlainJson, std::string> read_plain(std::string_view text) { return PlainJsonReader(text).read(); }

// Expects a literal already in JSON number form, such as an entry of `PlainJson::numbers`. The
// sign has no bearing on the range and is dropped. `1e400` gives true; `1e300`, which fits, and
// `1e-400`, which is too small, give false.
bool number_overflows(std::string_view literal) {
    std::string_view magnitude = literal;
    if (magnitude.starts_with('-')) {
        magnitude.remove_prefix(1);
    }
    double value = 0.0;
    const auto [end, error] = std::from_chars(magnitude.data(), magnitude.data() + magnitude.size(), value);
    if (error != std::errc::result_out_of_range) {
        return false;
    }
    // Out of range is an overflow or an underflow: the position of the first significant digit
    // against the decimal point, shifted by the exponent, tells them apart.
    const std::size_t exponent_at = magnitude.find_first_of("eE");
    const std::string_view mantissa = magnitude.substr(0, exponent_at);
    long long exponent = 0;
    if (exponent_at != std::string_view::npos) {
        std::string_view exponent_text = magnitude.substr(exponent_at + 1);
        const bool negative = exponent_text.starts_with('-');
        if (exponent_text.starts_with('+') || negative) {
            exponent_text.remove_prefix(1);
        }
        // An exponent too long for the counter is far beyond either limit anyway.
        if (std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent).ec !=
            std::errc{}) {
            return !negative;
        }
        exponent = negative ? -exponent : exponent;
    }
    // Without a point the integer part runs to the end of the mantissa, which `min` supplies in
    // place of `npos`.
    const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
    const std::size_t first = mantissa.find_first_of("123456789");
    // A mantissa of zeros alone has no magnitude that could overflow.
    if (first == std::string_view::npos) {
        return false;
    }
    // The power of ten of the first significant digit: 2 for `123.4` (point 3, digit 0) and -3 for
    // `0.001` (point 1, digit 4). The literal is known to be out of range, so the sign of the sum
    // decides: `0.001e400` gives 397, an overflow, and `1e-400` gives -400, an underflow.
    const long long scale = first < point ? static_cast<long long>(point - first) - 1
                                          : -static_cast<long long>(first - point);
    return scale + exponent >= 0;
}

}  // namespace qvt::json
