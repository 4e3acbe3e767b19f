#pragma once

// File operands of stage, diff and log as the caller typed them (relative to the caller's
// directory or absolute, possibly spelled through symbolic links) turned into paths relative to
// the workspace root, and routed to the member repository that owns them. An operand that leaves
// the root, directly or through a link inside it, is refused: Git would otherwise be handed a
// path outside every repository the workspace manages.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/error.hpp"

namespace qvt::commands::framework {

// The operand relative to the root (empty for the root itself). PathEscape when it lies outside
// the root, or when a link in one of its parent directories leads outside or does not resolve;
// the operand's own final component is never resolved.
[[nodiscard]] model::Result<std::filesystem::path> workspace_relative_operand(const std::filesystem::path& root,
                                                                              const std::filesystem::path& caller,
                                                                              const std::filesystem::path& operand);

// The rest of `path` below `prefix` (empty when they are the same), comparing whole components and
// ignoring "." and empty ones; none when it is not below or only one of them is absolute.
[[nodiscard]] std::optional<std::filesystem::path> strip_prefix(const std::filesystem::path& prefix,
                                                                const std::filesystem::path& path);

// The member path (as given) that equals or contains the path with the most components; the
// later one among equals. None for the root's own paths.
[[nodiscard]] std::optional<std::string> owning_member(const std::vector<std::string>& member_paths,
                                                       const std::filesystem::path& path);

struct RoutedPath {
    std::string pathspec;
    std::optional<std::string> member_path;  // none: the workspace root
    friend bool operator==(const RoutedPath&, const RoutedPath&) = default;
};

// The owner and the path inside it ("." for the owner's own directory).
[[nodiscard]] RoutedPath route_workspace_path(const std::vector<std::string>& member_paths,
                                              const std::filesystem::path& path);

// "/"-separated text; "." for the empty path; bytes that are not UTF-8 replaced.
[[nodiscard]] std::string pathspec_str(const std::filesystem::path& path);

// An operand in messages: double-quoted, with quotes, backslashes and control characters escaped.
[[nodiscard]] std::string quoted_operand(std::string_view text);

}  // namespace qvt::commands::framework
