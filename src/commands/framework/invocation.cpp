/*
 * Turns the paths and Git sources of a request into absolute, folded paths, and finds the
 * workspace root they belong to. Two kinds of normalising run side by side: a purely textual one,
 * and one that asks the system to resolve links first and falls back to the text when that fails.
 * A request is resolved base directory first, then root, because a missing or relative root is
 * worked out from that base. Nothing is cached, so each call sees the file system as it is then.
 */
#include "commands/framework/invocation.hpp"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <vector>

#include "base/utf8.hpp"
#include "git/url/url.hpp"
#include "records/member_path.hpp"
#include "records/root_discovery.hpp"

namespace qvt::commands::framework {

using model::ErrorCode;
namespace fs = std::filesystem;

namespace {

// Passing null makes realpath allocate the buffer, which the unique_ptr releases with free. An
// empty result covers any failure, such as a missing component, a denied directory or a link loop,
// so it does not prove that the path is absent.
std::optional<fs::path> resolve_links(const fs::path& path) {
    if (path.empty()) {
        return std::nullopt;
    }
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) {
        return std::nullopt;
    }
    return fs::path(resolved.get());
}

bool is_regular_file_followed(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// With the file /w/a.txt as base, operand b gives /w/b; with the directory /w it gives /w/b too.
// Callers handle absolute operands themselves.
fs::path join_to_base(const fs::path& base, const fs::path& operand) {
    if (is_regular_file_followed(base)) {
        return base.parent_path() / operand;
    }
    return base / operand;
}

}  // namespace

// Works on text alone: /a/./b/../c becomes /a/c even if b is a link leading elsewhere. A trailing
// slash disappears, because it yields an empty component.
fs::path lexical_normalize(const fs::path& path) {
    std::vector<std::string> parts;
    bool absolute = false;
    for (const fs::path& component : path) {
        const std::string text = component.string();
        if (text == "/") {
            absolute = true;
        } else if (text.empty() || text == ".") {
            continue;
        } else if (text == "..") {
            // The root is kept in a flag, not in the list, so surplus ".." parts find it empty and
            // vanish: /../x gives /x and ../x gives x.
            if (!parts.empty()) {
                parts.pop_back();
            }
        } else {
            parts.push_back(text);
        }
    }
    fs::path result = absolute ? fs::path("/") : fs::path();
    for (const std::string& part : parts) {
        result /= part;
    }
    return result;
}

// A path that cannot be resolved keeps its links as written, so the spelling of one path can
// change once it exists. A relative path that resolves comes back absolute, taken from the
// process's working directory.
fs::path normalize_path(const fs::path& path) {
    if (auto resolved = resolve_links(path)) {
        return lexical_normalize(*resolved);
    }
    return lexical_normalize(path);
}

std::optional<fs::path> canonical_existing_path(const fs::path& path) {
    if (auto resolved = resolve_links(path)) {
        return lexical_normalize(*resolved);
    }
    return std::nullopt;
}

std::optional<fs::path> physical_spelling(const fs::path& path) {
    const fs::path lexical = lexical_normalize(path);
    if (lexical.is_relative()) {
        return lexical;
    }
    // Climbs one name at a time until a prefix resolves, then puts the names back in reverse
    // order. If /link leads to /data and x is missing, /link/x/y collects y, then x, and returns
    // /data/x/y.
    fs::path current = lexical;
    std::vector<fs::path> tail;
    while (true) {
        if (auto existing = canonical_existing_path(current)) {
            for (auto it = tail.rbegin(); it != tail.rend(); ++it) {
                *existing /= *it;
            }
            return *existing;
        }
        struct stat info {};
        // The name exists as a link but did not resolve. Climbing past it would append the link's
        // own name and hide that it points elsewhere.
        if (::lstat(current.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
            return std::nullopt;
        }
        // Ends the loop at the top, where the parent of "/" is "/" itself.
        if (!current.has_filename() || current.parent_path() == current) {
            return lexical;
        }
        tail.push_back(current.filename());
        current = current.parent_path();
    }
}

std::pair<fs::path, fs::path> normalize_routing_bases(const fs::path& root, const fs::path& caller) {
    return {normalize_path(root), normalize_path(caller)};
}

model::Result<fs::path> normalize_absolute_path(const fs::path& path, std::string_view label) {
    if (!path.is_absolute()) {
        return model::fail(ErrorCode::InvalidRequest, std::string(label) + " must be an absolute path");
    }
    return lexical_normalize(path);
}

// Looks at each component, the last included, and stops at the first match.
model::Result<void> reject_git_directory_component(const fs::path& path, std::string_view label) {
    for (const fs::path& component : path) {
        if (records::is_git_directory_name(component.native())) {
            return model::fail(ErrorCode::PathReserved, std::string(label) + " " + path.string() +
                                                            " has a '" + component.string() +
                                                            "' component; Git keeps its own data there");
        }
    }
    return {};
}

model::Result<fs::path> invocation_start(const fs::path& fallback, const protocol::RequestMeta& meta) {
    const fs::path candidate = meta.invocation ? fs::path(meta.invocation->caller_cwd) : fallback;
    // A relative root is refused here only when the request carries an invocation; without one it
    // is later read against the base directory.
    if (meta.invocation && meta.workspace && meta.workspace->root && !fs::path(*meta.workspace->root).is_absolute()) {
        return model::fail(ErrorCode::InvalidRequest, "workspace root must be an absolute path");
    }
    return normalize_absolute_path(candidate, "invocation caller_cwd");
}

model::Result<fs::path> resolve_workspace_root_from_caller(const fs::path& base,
                                                           const std::optional<protocol::WorkspaceRef>& workspace,
                                                           bool has_invocation) {
    // An absolute root is taken as given, without looking for a manifest there; only an absent
    // root starts a search from the base.
    auto resolve = [&]() -> model::Result<fs::path> {
        if (!workspace || !workspace->root) {
            return records::discover_workspace_root(base);
        }
        const fs::path root(*workspace->root);
        if (root.is_absolute()) {
            return lexical_normalize(root);
        }
        // Repeats the rule of invocation_start for callers that pass their own base and flag.
        if (has_invocation) {
            return model::fail(ErrorCode::InvalidRequest, "workspace root must be an absolute path");
        }
        return resolve_invocation_path(base, root);
    };
    // Every command that works in a workspace comes through here, so this is where a workspace
    // whose own directories lead elsewhere is refused, before anything is read from them.
    fs::path root = QVT_TRY(resolve());
    QVT_TRY(records::refuse_linked_workspace_directories(root));
    return root;
}

model::Result<fs::path> resolve_request_workspace_root(const fs::path& fallback, const protocol::RequestMeta& meta) {
    const fs::path base = QVT_TRY(invocation_start(fallback, meta));
    return resolve_workspace_root_from_caller(base, meta.workspace, meta.invocation.has_value());
}

model::Result<fs::path> resolve_invocation_path(const fs::path& base, const fs::path& operand) {
    // The base is checked even when the operand is absolute and will not use it, so a relative
    // base fails either way.
    const fs::path absolute_base = QVT_TRY(normalize_absolute_path(base, "invocation caller_cwd"));
    const fs::path joined = operand.is_absolute() ? operand : join_to_base(absolute_base, operand);
    return normalize_absolute_path(joined, "resolved path");
}

fs::path resolve_input_path(const fs::path& base, const fs::path& operand) {
    if (operand.is_absolute()) {
        return normalize_path(operand);
    }
    return normalize_path(join_to_base(base, operand));
}

model::Result<std::string> resolve_invocation_git_source(const fs::path& base, std::string_view source) {
    if (source.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos) {
        return model::fail(ErrorCode::InvalidRequest, "Git source must not be empty");
    }
    // This test has to come before any path work: folding would join the text to the base and
    // shrink "://" to ":/". A plain sub/repo with base /w goes on to become /w/sub/repo.
    if (source.find("://") != std::string_view::npos || git::url_scheme::git_host(source)) {
        return std::string(source);
    }
    const fs::path local = QVT_TRY(resolve_invocation_path(base, fs::path(std::string(source))));
    return base::lossy_utf8_by_sequence(local.string());
}

}  // namespace qvt::commands::framework
