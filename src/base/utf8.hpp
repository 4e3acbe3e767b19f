#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qvt::base {

// The UTF-8 sequence starting at one position (RFC 3629: no overlong forms, no surrogates,
// nothing above U+10FFFF).
struct Utf8Sequence {
    enum class Status { Valid, Invalid, Incomplete };
    Status status;
    // Valid: the bytes the sequence takes. Invalid: the bytes up to and without the first one
    // that cannot continue it (at least 1). Incomplete: the bytes left, all of which fit.
    std::size_t length;
    char32_t code_point;  // only when valid
};

// The sequence at `position` (which must be inside `bytes`). Every UTF-8 reader here walks
// text through this one decoder.
[[nodiscard]] Utf8Sequence decode_utf8(std::string_view bytes, std::size_t position);

// None for valid UTF-8; otherwise "invalid utf-8 sequence of {} bytes from index {}" (the
// length of the bad sequence and where it starts) or "incomplete utf-8 byte sequence from
// index {}" when the input ends inside a sequence.
[[nodiscard]] std::optional<std::string> utf8_error(std::string_view bytes);
[[nodiscard]] bool valid_utf8(std::string_view bytes);
// Invalid UTF-8 replaced by U+FFFD, one per offending byte (as Git's own messages are read).
[[nodiscard]] std::string lossy_utf8(std::string_view bytes);

// The bytes with every maximal ill-formed subsequence replaced by one U+FFFD, as Python's
// `errors="replace"` and Rust's `from_utf8_lossy` do; valid input comes back unchanged.
[[nodiscard]] std::string lossy_utf8_by_sequence(std::string_view bytes);

// Unicode's White_Space property (the 25 code points of PropList.txt).
[[nodiscard]] bool is_unicode_white_space(char32_t c);
// True when every character is Unicode white space (the empty text included); an invalid UTF-8
// byte never counts as white space.
[[nodiscard]] bool is_blank(std::string_view text);

}  // namespace qvt::base
