/*
 * Takes one snapshot of the reserved entries in a catalog parent for later steps to work from.
 * observe_roles lists the parent through its held handle, lets the scanner charge and classify
 * each name, then records what each recognised entry holds: a file's identity and bounded bytes, a
 * directory's identity and interior, or a fingerprint for the rest. The first failure discards the
 * whole snapshot, so a returned one covers the complete listing.
 */
#include "checked/provider/roles.hpp"

#include <algorithm>

namespace qvt::checked::provider {

using catalog::HostPlatform;
using filesystem::FsKind;
using filesystem::IoErrorKind;

// Null covers two cases: the entry is not a file, or it is a file whose record was above the read
// bound. Callers may therefore dereference record after a non-null result.
const RawCatalogEntryFactV1::File* RawCatalogRoleRowV1::bounded_file() const {
    const auto* file = std::get_if<RawCatalogEntryFactV1::File>(&fact.value);
    return (file != nullptr && file->record) ? file : nullptr;
}

const RawCatalogRoleRowV1* RawCatalogRoleObservationV1::row(CatalogRoleV1 role) const {
    for (const auto& entry : rows) {
        if (entry.role.role == role) return &entry;
    }
    return nullptr;
}

// Root kind 0 gives .qvt/catalog-final for the name catalog-final; other kinds give
// qvt/catalog-final.
std::string role_relative_bytes(std::uint8_t root_kind, std::string_view name) {
    std::string out(root_kind == 0 ? ".qvt" : "qvt");
    out.append("/").append(name);
    return out;
}

CheckedFsResult<RawCatalogRoleObservationV1> observe_roles(const std::optional<RetainedDirectory>& parent,
                                                           std::uint8_t root_kind) {
    RawCatalogRoleObservationV1 out;
    if (!parent) return out;
    const filesystem::FsDirectory& dir = parent->directory;
    CatalogParentScannerV1 scanner(parent->lookup_mode != 0);
    auto names = dir.fs()->directory_names(dir);
    if (!names) return std::unexpected(CheckedFsError::io("enumerate catalog parent", names.error()));
    while (auto entry = (*names)->next()) {
        if (!*entry) return std::unexpected(CheckedFsError::io("read catalog parent", entry->error()));
        const std::string& name = **entry;
        auto recognised = scanner.observe_os_str(name);
        if (!recognised) return std::unexpected(recognised.error());
        if (!*recognised) continue;
        RawCatalogRoleRowV1 row{std::move(**recognised), {}, RawCatalogEntryFactV1{RawCatalogEntryFactV1::Other{}}};
        // name() can return a view into the row's own scratch name; role_relative_bytes copies it,
        // so moving the row later leaves the path intact.
        row.relative_path = role_relative_bytes(root_kind, row.role.name());
        auto metadata = dir.entry_metadata(std::filesystem::path(name));
        if (!metadata) {
            // The listing has just returned this name, so a missing entry means the directory
            // changed during the scan; the caller gets an ambiguity, not an observation with a
            // gap.
            if (metadata.error().kind() == IoErrorKind::NotFound) {
                return std::unexpected(
                    CheckedFsError::ambiguous("catalog parent", "reserved entry disappeared during aggregate observation"));
            }
            return std::unexpected(CheckedFsError::io("observe catalog role", metadata.error()));
        }
        if (metadata->kind == FsKind::File) {
            auto file = dir.open_file(name, filesystem::FsOpenMode::Read);
            if (!file) return std::unexpected(CheckedFsError::io("open catalog record no-follow", file.error()));
            // Identity and bytes are read from one handle, so they describe the same object.
            auto identity = HostPlatform::file_identity(*file);
            if (!identity) return std::unexpected(identity.error());
            auto record = read_bounded_with(*file, catalog::record_bound, "read catalog record");
            if (!record) return std::unexpected(record.error());
            row.fact.value = RawCatalogEntryFactV1::File{encode_identity(*identity), std::move(*record)};
        } else if (metadata->kind == FsKind::Directory) {
            auto opened = dir.fs()->open_directory_at(dir, name);
            if (!opened) return std::unexpected(CheckedFsError::io("open catalog directory no-follow", opened.error()));
            auto identity = HostPlatform::dir_identity(*opened);
            if (!identity) return std::unexpected(identity.error());
            auto interior = observe_catalog_interior(*opened);
            if (!interior) return std::unexpected(interior.error());
            row.fact.value = RawCatalogEntryFactV1::Directory{encode_identity(*identity), std::move(*interior),
                                                              identity->identity};
        } else {
            // Links and other kinds are not opened; the metadata already at hand gives the
            // fingerprint.
            row.fact.value = RawCatalogEntryFactV1::Other{fingerprint_of(metadata->kind == FsKind::Symlink, *metadata)};
        }
        out.rows.push_back(std::move(row));
    }
    // Listing order depends on the filesystem, and equality compares rows in order, so without the
    // sort two equal directories could compare as different.
    std::sort(out.rows.begin(), out.rows.end(),
              [](const auto& a, const auto& b) { return a.relative_path < b.relative_path; });
    out.budget = scanner.budget();
    const auto& counts = scanner.role_counts();
    out.role_count = counts[0] + counts[1] + counts[2] + counts[3];
    out.scratch_count = counts[0];
    return out;
}

}  // namespace qvt::checked::provider
