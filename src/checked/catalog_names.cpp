/*
 * Builds the names and relative paths of the private catalog entries, and formats and parses the
 * bootstrap scratch name. The path functions join a location's parent component with an entry
 * name. The scratch functions start from the BootstrapScratch entry name and add three digests in
 * hexadecimal; parse checks the fixed positions, decodes the parts, then calls make to confirm
 * that the text is reproduced exactly.
 */
#include "checked/catalog_names.hpp"

#include <algorithm>

#include "base/hex.hpp"
#include "model/error.hpp"

namespace qvt::checked {

std::string_view entry_name(CatalogPrivateNameV1 name) {
    switch (name) {
        case CatalogPrivateNameV1::CatalogFinal: return "catalog-final";
        case CatalogPrivateNameV1::CheckedArtifacts: return "checked-artifacts";
        case CatalogPrivateNameV1::BootstrapScratch: return "checked-artifacts-catalog-bootstrap-v1.scratch";
        case CatalogPrivateNameV1::BootstrapActive: return "checked-artifacts-catalog-bootstrap-v1.active";
        case CatalogPrivateNameV1::BootstrapStaging: return "checked-artifacts-catalog-bootstrap-v1.staging";
    }
    // Reached for a value outside the enumerators, which gives an empty view.
    return {};
}

std::string_view parent_component(CatalogPrivateLocationV1 location) {
    return location == CatalogPrivateLocationV1::Workspace ? ".qvt" : "qvt";
}

std::filesystem::path relative_path(CatalogPrivateNameV1 name, CatalogPrivateLocationV1 location) {
    return std::filesystem::path(parent_component(location)) / std::filesystem::path(entry_name(name));
}

std::string relative_bytes(CatalogPrivateNameV1 name, CatalogPrivateLocationV1 location) {
    const std::string_view parent = parent_component(location);
    const std::string_view entry = entry_name(name);
    std::string out;
    out.reserve(parent.size() + 1 + entry.size());
    // The separator is a literal slash on all platforms, unlike the native form of a filesystem
    // path: the workspace's final catalog is ".qvt/catalog-final".
    out.append(parent).append("/").append(entry);
    return out;
}

CatalogScratchNameV1 CatalogScratchNameV1::make(const Digest32& target_digest, const Digest32& collision_digest,
                                                const Digest32& owner_token) {
    CatalogScratchNameV1 out{target_digest, collision_digest, owner_token,
                             std::string(entry_name(CatalogPrivateNameV1::BootstrapScratch))};
    // The 46-byte stem gains three groups of a dot and 64 digits, 46 + 3 * 65 = 241 bytes, which
    // is catalog_scratch_name_length.
    out.text.append(".").append(base::hex_lower(target_digest)).append(".");
    out.text.append(base::hex_lower(collision_digest)).append(".");
    out.text.append(base::hex_lower(owner_token));
    return out;
}

// One error serves the refusals of both decode_hex and parse, so the caller is not told which part
// of the name failed.
filesystem::CheckedFsError invalid_name() {
    return filesystem::CheckedFsError::ambiguous("catalog scratch name",
                                                 "scratch name is not the exact lowercase v1 grammar");
}

filesystem::CheckedFsResult<Digest32> decode_hex(std::string_view digits) {
    if (digits.size() != 64 || !base::is_lower_hex(digits)) {
        return std::unexpected(invalid_name());
    }
    const auto decoded = base::hex_decode(digits);
    // The size must be confirmed before the copy below, which does not check the bounds of `out`.
    if (!decoded || decoded->size() != Digest32{}.size()) {
        return std::unexpected(invalid_name());
    }
    Digest32 out{};
    std::ranges::copy(*decoded, out.begin());
    return out;
}

filesystem::CheckedFsResult<CatalogScratchNameV1> CatalogScratchNameV1::parse(std::string_view bytes) {
    const std::string_view stem = entry_name(CatalogPrivateNameV1::BootstrapScratch);
    // The length is tested first, which keeps the fixed offsets used below within the text.
    if (bytes.size() != catalog_scratch_name_length || !bytes.starts_with(stem) || bytes[stem.size()] != '.') {
        return std::unexpected(invalid_name());
    }
    // Offsets follow from the 46-byte stem: dots at 46, 111 and 176, digests at 47, 112 and 177.
    // Changing the stem's length means changing them all.
    const Digest32 target = QVT_TRY(decode_hex(bytes.substr(47, 64)));
    if (bytes[111] != '.') {
        return std::unexpected(invalid_name());
    }
    const Digest32 collision = QVT_TRY(decode_hex(bytes.substr(112, 64)));
    if (bytes[176] != '.') {
        return std::unexpected(invalid_name());
    }
    const Digest32 owner = QVT_TRY(decode_hex(bytes.substr(177, 64)));
    // make accepts an all-zero owner token, so this refusal has to be made here.
    if (std::ranges::all_of(owner, [](std::uint8_t byte) { return byte == 0; })) {
        return std::unexpected(invalid_name());
    }
    CatalogScratchNameV1 out = make(target, collision, owner);
    // Rebuilding the name ties parse to make: a change to one format without the other is refused
    // here instead of yielding a differing `text`.
    if (out.text != bytes) {
        return std::unexpected(invalid_name());
    }
    return out;
}

}  // namespace qvt::checked
