#pragma once

// Whether a path that a repository names stays inside the tree about to be copied or removed:
// component-wise containment, lexical normalisation, and a resolver that follows every symbolic
// link below a root. Reads link status, link targets and canonical paths; never writes.

#include <filesystem>
#include <string>
#include <variant>
#include <vector>

namespace qvt::repo_inspect::paths {

// The most links one resolution follows.
inline constexpr unsigned max_links = 32;

// Components of a path: "/" for a leading root, then the names; empty and "." components are
// dropped except a leading "." of a relative path.
[[nodiscard]] std::vector<std::string> components(const std::filesystem::path& path);
// Equal component by component.
[[nodiscard]] bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// True when `path` is `root` or lies below it, compared component by component.
[[nodiscard]] bool contains(const std::filesystem::path& root, const std::filesystem::path& path);

// Lexical: "." dropped, ".." removes the last component that is not the root; "." when empty.
[[nodiscard]] std::filesystem::path normalise(const std::filesystem::path& path);

struct Resolution {
    struct Within {
        friend bool operator==(const Within&, const Within&) = default;
    };
    struct Outside {
        friend bool operator==(const Outside&, const Outside&) = default;
    };
    struct Escapes {
        std::filesystem::path link;
        std::filesystem::path target;
        friend bool operator==(const Escapes&, const Escapes&) = default;
    };
    struct Unresolvable {
        std::string detail;
        friend bool operator==(const Unresolvable&, const Unresolvable&) = default;
    };
    std::variant<Within, Outside, Escapes, Unresolvable> value;
    friend bool operator==(const Resolution&, const Resolution&) = default;
};

// `root` is a canonical absolute directory; a relative `value` is taken against `base`.
[[nodiscard]] Resolution resolve_within(const std::filesystem::path& root, const std::filesystem::path& base,
                                        const std::string& value);
// `path` must be normalised; `depth` counts the links followed so far.
[[nodiscard]] Resolution resolve_normalised(const std::filesystem::path& root, const std::filesystem::path& path,
                                            unsigned depth);

}  // namespace qvt::repo_inspect::paths
