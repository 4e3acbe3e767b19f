#pragma once

// The two directories every workspace command decides first: the base directory against which
// the caller's relative operands are read, and the workspace root. Pure path work plus a few
// read-only queries of the operating system; nothing is written.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "model/error.hpp"
#include "protocol/request_meta.hpp"

namespace qvt::commands::framework {

// "." and ".." folded textually; ".." above the root or at the front of a relative path is
// dropped; "." and empty input give the empty path.
[[nodiscard]] std::filesystem::path lexical_normalize(const std::filesystem::path& path);
// Links resolved when the path exists, then lexical.
[[nodiscard]] std::filesystem::path normalize_path(const std::filesystem::path& path);
[[nodiscard]] std::optional<std::filesystem::path> canonical_existing_path(const std::filesystem::path& path);
// The deepest existing ancestor resolved and the rest appended; none when a dangling link is met.
[[nodiscard]] std::optional<std::filesystem::path> physical_spelling(const std::filesystem::path& path);

// The routing pair: the root and the caller's directory, each with its links resolved when it exists.
[[nodiscard]] std::pair<std::filesystem::path, std::filesystem::path> normalize_routing_bases(
    const std::filesystem::path& root, const std::filesystem::path& caller);

// The request's base directory: the invocation's `caller_cwd`, else the fallback; absolute.
[[nodiscard]] model::Result<std::filesystem::path> invocation_start(const std::filesystem::path& fallback,
                                                                    const protocol::RequestMeta& meta);
[[nodiscard]] model::Result<std::filesystem::path> resolve_workspace_root_from_caller(
    const std::filesystem::path& base, const std::optional<protocol::WorkspaceRef>& workspace, bool has_invocation);
[[nodiscard]] model::Result<std::filesystem::path> resolve_request_workspace_root(
    const std::filesystem::path& fallback, const protocol::RequestMeta& meta);
// "{label} must be an absolute path" for a relative path.
[[nodiscard]] model::Result<std::filesystem::path> normalize_absolute_path(const std::filesystem::path& path,
                                                                           std::string_view label);
// The operand against the base (the base's directory when it is a file), lexical only.
[[nodiscard]] model::Result<std::filesystem::path> resolve_invocation_path(const std::filesystem::path& base,
                                                                           const std::filesystem::path& operand);
// The same, normalised with links resolved; never fails.
[[nodiscard]] std::filesystem::path resolve_input_path(const std::filesystem::path& base,
                                                       const std::filesystem::path& operand);

// A Git source as the caller typed it: a URL or a host form (scp-like SSH) stays as it is; anything
// else is a local path, made absolute against the base. InvalidRequest for an empty or blank source.
[[nodiscard]] model::Result<std::string> resolve_invocation_git_source(const std::filesystem::path& base,
                                                                       std::string_view source);

}  // namespace qvt::commands::framework
