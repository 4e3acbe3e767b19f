#pragma once

#include <string>
#include <string_view>

namespace qvt::git::detail {

[[nodiscard]] bool valid_utf8(std::string_view text);
// Invalid UTF-8 replaced by U+FFFD, one per offending byte.
[[nodiscard]] std::string lossy_utf8(std::string_view text);
// ASCII white space removed at both ends.
[[nodiscard]] std::string_view trim(std::string_view text);

}  // namespace qvt::git::detail
