/*
 * Decides whether a path lands inside a root directory, first by its text and then by the links on
 * disk. Paths are split into component lists, compared or edited as lists and joined again.
 * resolve_within builds and normalises the candidate, and resolve_normalised walks it below the
 * root one name at a time. On a symbolic link it puts the link's target in place of the link and
 * starts over from the root with one more link counted.
 */
#include "repo_inspect/paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>

#include "repo_inspect/detail/text.hpp"

namespace qvt::repo_inspect::paths {

namespace fs = std::filesystem;

namespace {

// Inverse of components. A "/" part resets the text and no second slash is added after it, so "/",
// "a", "b" gives "/a/b". An empty list gives "." rather than an empty path.
fs::path from_components(const std::vector<std::string>& parts) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (parts[i] == "/") {
            out = "/";
            continue;
        }
        if (!out.empty() && out.back() != '/') {
            out += '/';
        }
        out += parts[i];
    }
    return out.empty() ? fs::path(".") : fs::path(out);
}

std::optional<fs::path> canonical_or_none(const fs::path& path) {
    // Given a null buffer, realpath allocates its result with malloc, so the holder must release
    // it with free.
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) {
        return std::nullopt;
    }
    return fs::path(resolved.get());
}

// The longest leading part that can be made canonical, followed by the names that could not.
fs::path effective_target(const fs::path& joined) {
    // Tries shorter and shorter prefixes. If only /r exists, /r/a/b and then /r/a fail and
    // `dropped` holds b, a; reading it backwards puts the names after /r in their first order.
    std::vector<std::string> parts = components(joined);
    std::vector<std::string> dropped;
    while (!parts.empty()) {
        if (std::optional<fs::path> canonical = canonical_or_none(from_components(parts))) {
            std::vector<std::string> result = components(*canonical);
            result.insert(result.end(), dropped.rbegin(), dropped.rend());
            return from_components(result);
        }
        if (parts.size() == 1 && parts.front() == "/") {
            break;
        }
        dropped.push_back(parts.back());
        parts.pop_back();
    }
    return joined;
}

}  // namespace

std::vector<std::string> components(const fs::path& path) {
    const std::string& text = path.native();
    std::vector<std::string> parts;
    std::size_t position = 0;
    if (!text.empty() && text.front() == '/') {
        parts.emplace_back("/");
        position = 1;
    }
    bool first = true;
    while (position <= text.size()) {
        const std::size_t end = std::min(text.find('/', position), text.size());
        const std::string part = text.substr(position, end - position);
        // A "." survives only as the very first component of a relative path: "./a/./b" gives ".",
        // "a", "b", while "/./a" gives "/", "a".
        if (!part.empty() && (part != "." || (first && parts.empty()))) {
            parts.push_back(part);
        }
        if (!part.empty()) {
            first = false;
        }
        position = end + 1;
    }
    return parts;
}

bool same_path(const fs::path& a, const fs::path& b) {
    return components(a) == components(b);
}

bool contains(const fs::path& root, const fs::path& path) {
    const std::vector<std::string> root_parts = components(root);
    const std::vector<std::string> path_parts = components(path);
    if (path_parts.size() < root_parts.size()) {
        return false;
    }
    // Whole names are compared, so /r contains /r/a but not /rx. A ".." counts as an ordinary name
    // here, so callers must normalise the paths first.
    for (std::size_t i = 0; i < root_parts.size(); ++i) {
        if (root_parts[i] != path_parts[i]) {
            return false;
        }
    }
    return true;
}

fs::path normalise(const fs::path& path) {
    std::vector<std::string> result;
    for (const std::string& part : components(path)) {
        if (part == ".") {
            continue;
        }
        // Purely textual: /a/b/../c loses b and becomes /a/c, whether or not b exists.
        if (part == "..") {
            if (!result.empty() && result.back() != "/") {
                result.pop_back();
            } else {
                result.push_back(part);
            }
            continue;
        }
        result.push_back(part);
    }
    return from_components(result);
}

Resolution resolve_within(const fs::path& root, const fs::path& base, const std::string& value) {
    const fs::path candidate = !value.empty() && value.front() == '/' ? fs::path(value) : base / value;
    return resolve_normalised(root, normalise(candidate), 0);
}

Resolution resolve_normalised(const fs::path& root, const fs::path& path, unsigned depth) {
    // Ends link cycles. For a link that points to itself realpath fails, effective_target hands
    // back the same path, and each pass adds one to `depth` until the pass with depth 33 stops
    // here.
    if (depth > max_links) {
        return {Resolution::Unresolvable{detail::path_display(path) + " passes through more than " +
                                         std::to_string(max_links) + " symlinks"}};
    }
    if (!contains(root, path)) {
        return {Resolution::Outside{}};
    }
    const std::vector<std::string> root_parts = components(root);
    const std::vector<std::string> path_parts = components(path);
    // The walk starts with the root's own components already in place; they are not looked up,
    // because the root is required to be canonical.
    std::vector<std::string> current = root_parts;
    for (std::size_t i = root_parts.size(); i < path_parts.size(); ++i) {
        current.push_back(path_parts[i]);
        const fs::path current_path = from_components(current);
        struct stat status {};
        if (::lstat(current_path.c_str(), &status) != 0) {
            if (errno == ENOENT) {
                // Nothing below a missing entry can be a link.
                return {Resolution::Within{}};
            }
            return {Resolution::Unresolvable{detail::path_error(current_path, errno)}};
        }
        if (!S_ISLNK(status.st_mode)) {
            continue;
        }
        std::string target(PATH_MAX, '\0');
        const ssize_t length = ::readlink(current_path.c_str(), target.data(), target.size());
        if (length < 0) {
            return {Resolution::Unresolvable{detail::path_error(current_path, errno)}};
        }
        target.resize(static_cast<std::size_t>(length));
        std::vector<std::string> parent(current.begin(), current.end() - 1);
        const fs::path parent_path = parent.empty() ? root : from_components(parent);
        const fs::path joined = normalise(!target.empty() && target.front() == '/' ? fs::path(target)
                                                                                   : parent_path / target);
        // Containment is judged on the canonical location, so a target that itself runs through
        // other links counts by where it ends.
        const fs::path effective = effective_target(joined);
        if (!contains(root, effective)) {
            return {Resolution::Escapes{current_path, effective}};
        }
        // The names after the link are appended to its target: for /r/l/x with l pointing to /r/d,
        // the next pass walks /r/d/x. It begins at the root again because a tail that could not be
        // made canonical may still hold links.
        std::vector<std::string> rest = components(effective);
        rest.insert(rest.end(), path_parts.begin() + static_cast<std::ptrdiff_t>(i) + 1, path_parts.end());
        return resolve_normalised(root, normalise(from_components(rest)), depth + 1);
    }
    return {Resolution::Within{}};
}

}  // namespace qvt::repo_inspect::paths
