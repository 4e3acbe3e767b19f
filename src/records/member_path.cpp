#include "records/member_path.hpp"

#include <algorithm>
#include <vector>

#include "base/strings.hpp"
#include "records/validation.hpp"

namespace qvt::records {

using model::ErrorCode;
using model::fail;

bool is_git_directory_name(std::string_view component) {
    return base::equal_ignoring_ascii_case(component, ".git");
}

model::Result<MemberPath> MemberPath::parse(std::string_view text) { return parse_with(text, true); }

model::Result<MemberPath> MemberPath::parse_new(std::string_view text) { return parse_with(text, false); }

model::Result<MemberPath> MemberPath::parse_with(std::string_view text, bool tab_kept) {
    if (validation::is_blank(text) || text.starts_with('/')) {
        return fail(ErrorCode::PathEscape, "member path must be relative");
    }
    // A line break or a terminal's control in a path would split the exclude file's rules and every
    // line that names the member; refused before anything is made at such a path. A tab splits no
    // line (the exclude rule escapes a trailing one, every text shows it escaped and every command
    // a text quotes spells it without the byte), so the paths with one that the records hold
    // already stay usable; no new member gets one.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const bool c1 = byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(text[i + 1]) < 0xA0;
        if ((byte < 0x20 && !(byte == '\t' && tab_kept)) || byte == 0x7F || c1) {
            return fail(ErrorCode::InvalidRequest,
                        "member path '" + base::shown_name(text) + "' holds a control character");
        }
    }
    std::vector<std::string_view> components;
    std::size_t start = 0;
    bool first_piece = true;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find('/', start), text.size());
        const std::string_view piece = text.substr(start, end - start);
        if (piece == "." && first_piece) {
            components.push_back(piece);
        } else if (!piece.empty() && piece != ".") {
            components.push_back(piece);
        }
        first_piece = false;
        start = end + 1;
    }
    for (std::string_view component : components) {
        if (component == ".") {
            return fail(ErrorCode::PathEscape, "member path must not contain '.' components");
        }
        if (component == "..") {
            return fail(ErrorCode::PathEscape, "member path escapes the workspace");
        }
    }
    if (!components.empty() && (components.front() == ".qvt" || components.front() == "qvt.conf")) {
        return fail(ErrorCode::PathReserved, "member path uses a reserved QVT prefix");
    }
    // A checkout inside a Git directory could plant hooks or configuration that Git then runs; on
    // a case-folding filesystem ".GIT" is that directory too.
    if (std::any_of(components.begin(), components.end(), is_git_directory_name)) {
        return fail(ErrorCode::PathReserved, "member path uses the reserved component '.git'");
    }
    std::string joined;
    for (std::string_view component : components) {
        if (!joined.empty()) {
            joined += '/';
        }
        joined += component;
    }
    return MemberPath(std::move(joined));
}

model::Result<void> validate_member_path_set(std::span<const MemberPath> paths) {
    auto under = [](std::string_view outer, std::string_view inner) {
        return inner.size() > outer.size() && inner.starts_with(outer) && inner[outer.size()] == '/';
    };
    auto collide = [&](std::string_view a, std::string_view b) { return a == b || under(a, b) || under(b, a); };
    // A sorted copy answers for each path whether another equals it, lies above it or below it,
    // without comparing every pair. The first path in the caller's order that collides with any
    // other is the first of the pair named, and its partner the first colliding one after it.
    std::vector<std::string_view> sorted;
    sorted.reserve(paths.size());
    for (const MemberPath& path : paths) {
        sorted.emplace_back(path.as_str());
    }
    std::ranges::sort(sorted);
    const auto has = [&](std::string_view text) { return std::ranges::binary_search(sorted, text); };
    const auto collides = [&](std::string_view text) {
        const auto [first, last] = std::ranges::equal_range(sorted, text);
        if (last - first > 1) {
            return true;
        }
        for (std::size_t slash = text.find('/'); slash != std::string_view::npos; slash = text.find('/', slash + 1)) {
            if (has(text.substr(0, slash))) {
                return true;
            }
        }
        const std::string below = std::string(text) + '/';
        const auto next = std::ranges::lower_bound(sorted, std::string_view(below));
        return next != sorted.end() && next->starts_with(below);
    };
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const std::string& a = paths[i].as_str();
        if (!collides(a)) {
            continue;
        }
        for (std::size_t j = i + 1; j < paths.size(); ++j) {
            const std::string& b = paths[j].as_str();
            if (collide(a, b)) {
                return fail(ErrorCode::PathCollision, "member paths '" + a + "' and '" + b + "' collide");
            }
        }
    }
    return {};
}

}  // namespace qvt::records
