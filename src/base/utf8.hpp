#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qvt::base {

// None for valid UTF-8; otherwise "invalid utf-8 sequence of {} bytes from index {}" (the
// length of the bad sequence and where it starts) or "incomplete utf-8 byte sequence from
// index {}" when the input ends inside a sequence.
[[nodiscard]] std::optional<std::string> utf8_error(std::string_view bytes);

// The bytes with every maximal ill-formed subsequence replaced by one U+FFFD, as Python's
// `errors="replace"` and Rust's `from_utf8_lossy` do; valid input comes back unchanged.
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);

}  // namespace qvt::base
