#pragma once

// Texts shared by the inspection messages: path display and system errors (quoted forms are
// base::debug_quoted).

#include <filesystem>
#include <string>
#include <string_view>

namespace qvt::repo_inspect::detail {

// One visitor out of several lambdas.
template <typename... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
// Spelled out: clang 16 (the fuzz build's compiler) deduces no template arguments for an
// aggregate without it.
template <typename... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// A path for people: its bytes with invalid UTF-8 replaced by U+FFFD.
[[nodiscard]] std::string path_display(const std::filesystem::path& path);
// The system's description of an error number followed by " (os error N)".
[[nodiscard]] std::string os_error_text(int error_number);
// "{}: {}" of a path and an error number.
[[nodiscard]] std::string path_error(const std::filesystem::path& path, int error_number);

}  // namespace qvt::repo_inspect::detail
