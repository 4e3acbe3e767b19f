#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qvt::base {

// None for valid UTF-8; otherwise "invalid utf-8 sequence of {} bytes from index {}" (the
// length of the bad sequence and where it starts) or "incomplete utf-8 byte sequence from
// index {}" when the input ends inside a sequence.
[[nodiscard]] std::optional<std::string> utf8_error(std::string_view bytes);

}  // namespace qvt::base
