#pragma once

// The reserved entries in which the checked layer keeps its private state, the two places they
// can lie, and the bootstrap scratch name whose text binds a half-written catalog bootstrap record
// to the attempt that wrote it.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "filesystem/checked_fs_error.hpp"

namespace qvt::checked {

enum class CatalogPrivateNameV1 : std::uint8_t {
    CatalogFinal = 0,
    CheckedArtifacts = 1,
    BootstrapScratch = 2,
    BootstrapActive = 3,
    BootstrapStaging = 4,
};

inline constexpr std::array<CatalogPrivateNameV1, 5> catalog_private_names = {
    CatalogPrivateNameV1::CatalogFinal, CatalogPrivateNameV1::CheckedArtifacts, CatalogPrivateNameV1::BootstrapScratch,
    CatalogPrivateNameV1::BootstrapActive, CatalogPrivateNameV1::BootstrapStaging};

enum class CatalogPrivateLocationV1 : std::uint8_t {
    Workspace = 0,  // ".qvt" at the workspace root: where everything lives in use
    GitDirectory = 1,  // "qvt" inside the workspace's Git directory
};

[[nodiscard]] std::string_view entry_name(CatalogPrivateNameV1 name);
[[nodiscard]] std::string_view parent_component(CatalogPrivateLocationV1 location);
// The location's parent component, then the entry name: two components.
[[nodiscard]] std::filesystem::path relative_path(CatalogPrivateNameV1 name, CatalogPrivateLocationV1 location);
// The same as one byte string "{parent}/{entry}", for comparison with Git index paths.
[[nodiscard]] std::string relative_bytes(CatalogPrivateNameV1 name, CatalogPrivateLocationV1 location);

using Digest32 = std::array<std::uint8_t, 32>;

// "checked-artifacts-catalog-bootstrap-v1.scratch.{target}.{collision}.{owner}", each part 64
// lowercase hexadecimal digits: 241 ASCII bytes.
struct CatalogScratchNameV1 {
    Digest32 target_digest{};
    Digest32 collision_digest{};
    Digest32 owner_token{};  // never all zero in a name that parses
    std::string text;

    // Formats the name; the token is not checked (callers never pass a zero token).
    [[nodiscard]] static CatalogScratchNameV1 make(const Digest32& target_digest, const Digest32& collision_digest,
                                                   const Digest32& owner_token);
    [[nodiscard]] static filesystem::CheckedFsResult<CatalogScratchNameV1> parse(std::string_view bytes);
    friend bool operator==(const CatalogScratchNameV1&, const CatalogScratchNameV1&) = default;
};

inline constexpr std::size_t catalog_scratch_name_length = 241;

// 64 lowercase hexadecimal digits as 32 bytes, or the scratch-name refusal.
[[nodiscard]] filesystem::CheckedFsResult<Digest32> decode_hex(std::string_view digits);
// Ambiguous "catalog scratch name": "scratch name is not the exact lowercase v1 grammar".
[[nodiscard]] filesystem::CheckedFsError invalid_name();

}  // namespace qvt::checked
