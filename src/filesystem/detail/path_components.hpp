/*
 * Splits path text in one left-to-right pass without touching the disk, so links are not resolved
 * and ".." cancels nothing: "/a//./../b/" gives Root, "a", "..", "b".
 */
#pragma once

// The platform's decomposition of a path into components: repeated separators and inner "."
// are dropped, a trailing separator is ignored, a leading "." and ".." are kept.

#include <string>
#include <string_view>
#include <vector>

namespace qvt::filesystem::detail {

enum class ComponentKind { Root, CurDir, ParentDir, Normal };

struct PathComponent {
    ComponentKind kind;
    // Points into the text given to `decompose`, which must outlive the component.
    std::string_view text;
};

[[nodiscard]] inline std::vector<PathComponent> decompose(std::string_view path) {
    std::vector<PathComponent> out;
    std::size_t i = 0;
    if (!path.empty() && path.front() == '/') {
        out.push_back({ComponentKind::Root, path.substr(0, 1)});
        while (i < path.size() && path[i] == '/') {
            ++i;
        }
    }
    // False after a root, so "/./a" loses its "." while "./a" keeps it.
    bool first = out.empty();
    while (i < path.size()) {
        std::size_t end = path.find('/', i);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        const std::string_view part = path.substr(i, end - i);
        if (part == ".") {
            if (first) {
                out.push_back({ComponentKind::CurDir, part});
            }
        } else if (part == "..") {
            out.push_back({ComponentKind::ParentDir, part});
        } else if (!part.empty()) {
            out.push_back({ComponentKind::Normal, part});
        }
        if (!part.empty()) {
            first = false;
        }
        // After the last part this is one past the size, which ends the loop.
        i = end + 1;
    }
    return out;
}

}  // namespace qvt::filesystem::detail
