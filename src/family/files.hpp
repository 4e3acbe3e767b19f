#pragma once

// The byte formats of the three family files: the family index (`.qvt/local-family.yml`), the
// family pointer (`.qvt/family-root`) and the allocation marker (`.qvt/local-clone-allocation`).
// Pure text in, values out; failures are the user-facing message.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "family/model.hpp"

namespace qvt::family {

inline constexpr std::string_view index_schema_v1 = "qvt.local-family/v1";
inline constexpr std::string_view index_schema_v2 = "qvt.local-family/v2";
inline constexpr std::string_view pointer_schema = "qvt.family-root/v1";
inline constexpr std::string_view marker_schema = "qvt.local-clone-allocation/v1";

struct PointerFile {
    std::string schema;
    std::string family_id;
    std::string root_path;
};

struct MarkerFile {
    std::string schema;
    std::string family_id;
    std::string allocation_id;
};

[[nodiscard]] std::expected<std::string, std::string> encode_index(const FamilyView& view);
// Versions 1 and 2 read alike; the view keeps nothing of the version, so a v1 family is
// written back as v2. Cross-row rules are the store's (`validate_view`).
[[nodiscard]] std::expected<FamilyView, std::string> decode_index(std::string_view text);
[[nodiscard]] std::expected<std::string, std::string> encode_pointer(const FamilyId& family_id,
                                                                     std::string_view root_path);
[[nodiscard]] std::expected<PointerFile, std::string> decode_pointer(std::string_view text);
[[nodiscard]] std::expected<std::string, std::string> encode_marker(const FamilyId& family_id,
                                                                    const AllocationId& allocation_id);
[[nodiscard]] std::expected<MarkerFile, std::string> decode_marker(std::string_view text);
[[nodiscard]] std::string wrong_schema_any(std::string_view found, const std::vector<std::string_view>& accepted);

}  // namespace qvt::family
