#pragma once

// Texts that a YAML 1.2 core-schema reader or a YAML 1.1 reader could take for something other
// than the text itself (numbers, booleans, null, timestamps, merge and value keys), or that
// only a quoted or block scalar can hold (indicators, comments, blanks at the ends, line breaks,
// control characters, non-ASCII).

#include <array>
#include <string_view>

namespace qvt::test {

inline constexpr auto ambiguous_yaml_texts = std::to_array<std::string_view>({
    "", "0", "-0", "+1", "123", "-17", "0x1F", "0o17", "0b101", "0777", "1_000", "1:20", "190:20:30",
    "1.5", ".5", "1.", "-1.5e3", "12e03", "1e", ".nan", ".NaN", ".inf", "-.inf", "+.inf",
    "true", "True", "FALSE", "yes", "No", "on", "OFF", "y", "n", "Y",
    "null", "Null", "NULL", "~", "2001-12-14", "2001-12-14t21:59:43.10-05:00", "2002-12-14 21:59:43",
    "<<", "=", "-", "--- x", "---", "...", "a: b", "a:b", ":a", "key:", "#x", "a #b", "a#b", "- x", "? x",
    "[x]", "{x: y}", "x, y", "'q'", "\"dq\"", "!tag", "&anchor", "*alias", "|", ">", "%x", "@root", "`x",
    " leading", "trailing ", "line\nbreak", "two\n\n", "trail\n", "\n", "  indented\nnext", "tab\there",
    "cr\rlf", "crlf\r\n", "back\\slash", "ctrl\x01x", "\xc3\xbcn\xc3\xaf", "\xe6\x97\xa5\xe6\x9c\xac",
    "emoji \xf0\x9f\x98\x80", "\xc2\xa0nbsp", "ls\xe2\x80\xa8ps\xe2\x80\xa9", "nel\xc2\x85x", "bom\xef\xbb\xbfx",
});

}  // namespace qvt::test
