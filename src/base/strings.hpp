#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qvt::base {

// The parts with the separator between each two: {"a", "", "b"} joined by ", " is "a, , b".
[[nodiscard]] std::string join(const std::vector<std::string>& parts, std::string_view separator);
// The text without the ASCII white space (" \t\n\r\f\v") at either end.
[[nodiscard]] std::string_view trim(std::string_view text);
// 'A'-'Z' lowered; every other byte, UTF-8 included, left as it is.
[[nodiscard]] char ascii_lower(char c);
[[nodiscard]] std::string ascii_lowered(std::string_view text);
// Equal once ASCII letters are lowered; other bytes compare as they are.
[[nodiscard]] bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);
// The portable file-name characters: ASCII letters and digits, '.', '_' and '-'.
[[nodiscard]] bool is_portable_char(char c);
// The path without the slashes at its end; "/" stays "/".
[[nodiscard]] std::string without_trailing_slashes(std::string path);
// The lines of a text, each without its line feed; a final line without one is a line too.
[[nodiscard]] std::vector<std::string_view> split_lines(std::string_view text);
// A text as a program shows it to people in a message: double-quoted, with \" \\ \t \r \n escaped,
// other control characters as \u{hex} and bytes that are not UTF-8 as \xNN.
[[nodiscard]] std::string debug_quoted(std::string_view bytes);
// A control character: C0, DEL or C1, which a terminal may act on.
[[nodiscard]] constexpr bool is_control_character(char32_t c) { return c < 0x20 || (c >= 0x7f && c < 0xa0); }

// A path as Git prints it by default: as it stands, or double-quoted with C escapes (octal for
// other control bytes and every byte from 0x7F up) when it holds such a byte, '"' or '\\'.
[[nodiscard]] std::string git_quoted_path(std::string_view path);
// The bytes of a path Git printed quoted (`git_quoted_path`): the text between its double quotes with
// each of Git's C escapes (\a \b \t \n \v \f \r \" \\ and three octal digits) read back; none for a
// text that is not one double-quoted whole with only those escapes.
[[nodiscard]] std::optional<std::string> git_unquoted_path(std::string_view text);
// A path (its bytes, as Git gives them) as a stored document holds it: as it stands when it is valid
// UTF-8 and does not begin with '"', else as Git prints it quoted, so the document stays valid UTF-8
// and `path_from_stored` gives back the same bytes whatever they are.
[[nodiscard]] std::string stored_path(std::string_view path);
// The path a stored text holds: a double-quoted text with Git's escapes is read back to its bytes;
// any other text (a path written before such names were stored) is the path as it stands.
[[nodiscard]] std::string path_from_stored(std::string_view text);
// A name (a file's path, a ref, a path of the workspace, an id a caller sent, as its bytes) as every
// text shows it: as it stands when it is valid UTF-8 without a control character (C0, DEL, C1) or a
// backquote, else as Git prints a path (`git_quoted_path`), a backquote escaped too ("\140"), so
// that a text holding it stays valid UTF-8 on one line, no terminal acts on it and no part of it
// reads as one of the commands a text quotes between backquotes, whatever the name's bytes are.
[[nodiscard]] std::string shown_name(std::string_view name);
// The text with each byte that is not part of valid UTF-8 written as its octal escape ("\377"),
// as Git escapes such a byte; valid UTF-8 comes back unchanged. The last net where a text leaves
// the core: a name put in a text goes through `shown_name` first.
[[nodiscard]] std::string escaped_invalid_utf8(std::string_view text);
// The same, and each byte of a character a terminal acts on (a control character other than tab and
// newline, DEL, a C1 control) written so too ("\033"): what every error text is made of, so that an
// operand a caller sent, a path or a name it echoes can neither break the text's UTF-8 nor drive the
// terminal that shows it.
[[nodiscard]] std::string terminal_safe_text(std::string_view text);
// How much of an operand the caller sent (a revision, a name, an id, a path) an error text quotes:
// enough to recognise it, never so much that an answer grows with the request.
inline constexpr std::size_t quoted_operand_bytes = 200;
// The operand as an error text shows it: whole up to `quoted_operand_bytes`; a longer one as its
// first bytes, cut where a UTF-8 sequence ends, then "…" and its whole length:
// "aaa… (4194304 bytes)". Every error text that echoes a request's operand goes through this.
[[nodiscard]] std::string bounded_operand(std::string_view text);
// The bounded operand shown as a name is (`shown_name`): every error text that echoes a caller's
// operand between its own quotes (a merge id, a root) goes through this.
[[nodiscard]] std::string escaped_operand(std::string_view text);
// The bytes of a text, without a copy.
[[nodiscard]] std::span<const std::uint8_t> bytes_of(std::string_view text);

}  // namespace qvt::base
