#pragma once

// The reserved paths of one catalog root kind, their version digest, and the check that refuses
// a workspace whose Git index tracks a path overlapping them, allowing for a root or private
// parent that compares names without regard to ASCII case.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "checked/catalog/codec.hpp"
#include "checked/catalog_names.hpp"
#include "filesystem/checked_fs_error.hpp"

namespace qvt::checked::catalog {

// Lookup modes: 0 exact, 1 ASCII case-insensitive; 2 for the parent means none is retained.
inline constexpr std::uint8_t lookup_exact = 0;
inline constexpr std::uint8_t lookup_ascii_fold = 1;
inline constexpr std::uint8_t lookup_no_parent = 2;

struct PrivateControlDomain {
    std::array<std::string, 5> fixed_paths;  // in the order of `CatalogPrivateNameV1`
    std::string scratch_family;

    [[nodiscard]] static PrivateControlDomain for_root(CatalogPrivateLocationV1 kind);
    [[nodiscard]] Digest32 version_digest() const;
};

[[nodiscard]] bool paths_collide(std::string_view index_path, std::string_view reserved, std::uint8_t root_mode,
                                 std::uint8_t parent_mode);
[[nodiscard]] bool scratch_family_collides(std::string_view index_path, std::string_view family,
                                           std::uint8_t root_mode, std::uint8_t parent_mode);
// Printable ASCII as itself, every other byte as \xNN.
[[nodiscard]] std::string render_bytes(std::string_view bytes);

// The first index path (in list order) that overlaps the domain: Ambiguous
// "private namespace collision".
[[nodiscard]] filesystem::CheckedFsResult<void> reject_private_collisions(std::span<const std::string> index_paths,
                                                                        const PrivateControlDomain& domain,
                                                                        std::uint8_t root_mode,
                                                                        std::uint8_t parent_mode);

}  // namespace qvt::checked::catalog
