/*
 * Places a typed operand under the workspace root by comparing path spellings, then checks on disk
 * that its parent directories stay inside; the resulting relative path can be routed to the
 * deepest member that contains it. strip_prefix underlies both steps, so containment goes by whole
 * components and not by leading text: "lib" does not contain "libs/x".
 */
#include "commands/framework/pathspec_routing.hpp"

#include <cstdint>

#include "base/strings.hpp"
#include "base/utf8.hpp"
#include "commands/framework/invocation.hpp"

namespace qvt::commands::framework {

using model::ErrorCode;
namespace fs = std::filesystem;

namespace {

// Whole components only: "", "." and the empty name a trailing separator yields do not count.
std::vector<std::string> components(const fs::path& path) {
    // An absolute path keeps its root as a component of its own: "/a/b/" gives "/", "a", "b".
    std::vector<std::string> out;
    for (const fs::path& part : path) {
        std::string text = part.string();
        if (!text.empty() && text != ".") {
            out.push_back(std::move(text));
        }
    }
    return out;
}

}  // namespace

std::optional<fs::path> strip_prefix(const fs::path& prefix, const fs::path& path) {
    const std::vector<std::string> head = components(prefix);
    const std::vector<std::string> whole = components(path);
    // The absolute test matters for an empty prefix, which has no components and would otherwise
    // match absolute paths too. ".." is compared like a plain name, so callers normalize first:
    // "a" against "a/../b" leaves "../b".
    if (prefix.is_absolute() != path.is_absolute() || head.size() > whole.size()) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < head.size(); ++i) {
        if (head[i] != whole[i]) {
            return std::nullopt;
        }
    }
    fs::path rest;
    for (std::size_t i = head.size(); i < whole.size(); ++i) {
        rest /= whole[i];
    }
    return rest;
}

namespace {

bool same_components(const fs::path& a, const fs::path& b) {
    const auto rest = strip_prefix(a, b);
    return rest && rest->empty();
}

// The ancestor of `target` whose resolved form is the physical root, searched from "/" down.
std::optional<fs::path> anchor_in_root(const fs::path& target, const fs::path& physical_root) {
    // Say /home/link leads to /data and the root is /data/ws. For /home/link/ws/a the search
    // resolves "/", "/home" and "/home/link" without a match, then finds that "/home/link/ws" is
    // the root, leaving "a" as the rest. Going downwards gives the shortest such ancestor, and the
    // search ends at the first one that does not resolve. The target itself is tried last.
    fs::path ancestor = target.root_path();
    const std::vector<std::string> names = components(target.relative_path());
    for (std::size_t i = 0;; ++i) {
        const std::optional<fs::path> resolved = canonical_existing_path(ancestor);
        if (!resolved) {
            return std::nullopt;
        }
        if (same_components(*resolved, physical_root)) {
            return ancestor;
        }
        if (i == names.size()) {
            return std::nullopt;
        }
        ancestor /= names[i];
    }
}

std::string text_of(const fs::path& path) { return base::lossy_utf8_by_sequence(path.string()); }

}  // namespace

model::Result<fs::path> workspace_relative_operand(const fs::path& root, const fs::path& caller,
                                                   const fs::path& operand) {
    const fs::path lexical_root = lexical_normalize(root);
    const fs::path physical_root = physical_spelling(lexical_root).value_or(lexical_root);
    const fs::path lexical_caller = lexical_normalize(caller);
    // Relative operands start from the caller's physical directory, so ".." climbs the real tree:
    // from a link to /ws/sub, "../a" means /ws/a and not a sibling of the link.
    const fs::path base = physical_spelling(lexical_caller).value_or(lexical_caller);
    const fs::path target = lexical_normalize(operand.is_absolute() ? operand : base / operand);

    const std::string root_text = same_components(lexical_root, physical_root)
                                      ? text_of(lexical_root)
                                      : text_of(lexical_root) + " (physically " + text_of(physical_root) + ")";
    const std::string located = "pathspec " + quoted_operand(text_of(operand)) + " resolved to " + text_of(target) +
                                " from caller directory " + text_of(base);

    // The physical root comes first because relative operands are built on a physical base. The
    // root as given serves absolute operands typed with that spelling, and only what fits neither
    // needs the search through resolved ancestors.
    std::optional<fs::path> relative = strip_prefix(physical_root, target);
    if (!relative) {
        relative = strip_prefix(lexical_root, target);
    }
    if (!relative) {
        if (const std::optional<fs::path> anchor = anchor_in_root(target, physical_root)) {
            relative = strip_prefix(*anchor, target);
        }
    }
    if (!relative) {
        return model::fail(ErrorCode::PathEscape, located + ", outside the allowed workspace root " + root_text +
                                                      ". --root selects the workspace; it does not change the base "
                                                      "of relative operands.");
    }
    // The parents must stay inside physically; the final component is the operand itself, which
    // Git treats as a path in the index, link or not.
    if (const fs::path parent = relative->parent_path(); !parent.empty()) {
        // The parent is rebuilt on the physical root, whichever spelling matched above, so that
        // only links below the root can change the outcome.
        const std::optional<fs::path> spelled = physical_spelling(physical_root / parent);
        if (!spelled || !strip_prefix(physical_root, *spelled)) {
            return model::fail(ErrorCode::PathEscape, located + ", but a symbolic link inside the allowed workspace "
                                                                "root " +
                                                          root_text + " leads outside it or does not resolve.");
        }
    }
    // The path keeps the names as typed: a link that stays within the root is not replaced by its
    // destination.
    return *relative;
}

std::optional<std::string> owning_member(const std::vector<std::string>& member_paths, const fs::path& path) {
    std::optional<std::string> owner;
    std::size_t depth = 0;
    for (const std::string& member : member_paths) {
        const fs::path member_path(member);
        if (!strip_prefix(member_path, path)) {
            continue;
        }
        // Depth decides and not list order: for "lib/core/x", the member "lib" has one component
        // and "lib/core" two, so "lib/core" owns it.
        const std::size_t size = components(member_path).size();
        if (size == 0) {
            continue;  // an empty member path would own the whole root
        }
        if (!owner || size >= depth) {
            owner = member;
            depth = size;
        }
    }
    return owner;
}

RoutedPath route_workspace_path(const std::vector<std::string>& member_paths, const fs::path& path) {
    std::optional<std::string> owner = owning_member(member_paths, path);
    if (!owner) {
        return RoutedPath{pathspec_str(path), std::nullopt};
    }
    // With the member "lib/core", the path "lib/core/x" becomes "x" for that member and "lib/core"
    // itself becomes ".", while "README" stays with the root unchanged.
    const fs::path inside = strip_prefix(fs::path(*owner), path).value_or(fs::path());
    return RoutedPath{pathspec_str(inside), std::move(owner)};
}

std::string pathspec_str(const fs::path& path) {
    // Git refuses an empty pathspec, so a repository's own directory needs a visible spelling.
    if (path.empty()) {
        return ".";
    }
    std::string text = base::lossy_utf8_by_sequence(path.string());
    for (char& c : text) {
        if (c == '\\') {
            c = '/';
        }
    }
    return text;
}

std::string quoted_operand(std::string_view text) { return base::debug_quoted(text); }

}  // namespace qvt::commands::framework
