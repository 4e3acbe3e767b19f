/*
 * Takes open handles on the fixed objects of a completed catalog and later proves that their names
 * still lead to those same objects. `retain_completed_catalog` lists the interior once and uses
 * that listing to open and check five files and the retired-action directory, keeping each handle
 * with its identity. `revalidate` then works from both sides: it asks the held handles for their
 * identities again, and it lists the catalog afresh to compare the named rows with what was
 * retained. Either side alone would miss a change, since a handle can outlive its name and a name
 * can be given to another object.
 */
#include "checked/provider/completed.hpp"

namespace qvt::checked::provider {

using catalog::HostPlatform;
using Fact = RawCatalogInteriorFactV1;

namespace {

CheckedFsError completed_refusal(std::string_view detail) {
    return CheckedFsError::ambiguous("completed catalog", std::string(detail));
}

// An empty and a populated root are both accepted, so retiring a first action does not invalidate
// the directory. The pointer leads into `interior` and is valid only as long as that observation;
// null means the row is missing or of another kind.
const Bytes* retired_root_identity(const RawCatalogInteriorObservationV1& interior) {
    const auto* row = interior.row(InfrastructureSlotV1::RetiredActions);
    if (row == nullptr) return nullptr;
    if (const auto* empty = std::get_if<Fact::EmptyRetiredRoot>(&row->fact.value)) return &empty->identity;
    if (const auto* root = std::get_if<Fact::RetiredRoot>(&row->fact.value)) return &root->identity;
    return nullptr;
}

// Compares identity alone, not entries, because the content of the retired-action root may change
// while the directory remains the same object.
CheckedFsResult<void> require_named_directory_identity(const RawCatalogInteriorObservationV1& interior,
                                                       const Bytes& encoded) {
    const Bytes* identity = retired_root_identity(interior);
    if (identity == nullptr) {
        return std::unexpected(completed_refusal("retained catalog directory is no longer present at its named slot"));
    }
    if (*identity != encoded) {
        return std::unexpected(completed_refusal("retained catalog directory is no longer the named slot object"));
    }
    return {};
}

}  // namespace

// The listing supplies the expected identity and bytes, and the file is then opened by name and
// measured against them. A row that is no file, or whose content was not kept by the listing, is
// refused before anything is opened.
CheckedFsResult<RetainedCatalogFileV1> retain_file(const filesystem::FsDirectory& final_directory,
                                                   const RawCatalogInteriorObservationV1& interior,
                                                   InfrastructureSlotV1 slot) {
    const auto* row = interior.row(slot);
    const auto* file = row != nullptr ? std::get_if<Fact::File>(&row->fact.value) : nullptr;
    if (file == nullptr || !file->content) {
        return std::unexpected(completed_refusal("required retained catalog file is missing or invalid"));
    }
    const std::string_view name = catalog::infrastructure_name(slot);
    // One handle is both verified and kept, so the retained object is the one whose bytes were read.
    auto opened = final_directory.open_file(name, filesystem::FsOpenMode::Read);
    if (!opened) {
        return std::unexpected(CheckedFsError::io(std::string(directory_verifier_texts.reopen_failed), opened.error()));
    }
    // Catches a file that was replaced or altered between the listing and this open.
    QVT_TRY(verify_open_file(*opened, ExpectedObject{file->identity, *file->content}, "completed catalog",
                             directory_verifier_texts));
    ObjectIdentityFact identity = QVT_TRY(HostPlatform::file_identity(*opened));
    // Both forms are kept because `revalidate` needs both: the plain identity is compared with
    // what the handle reports, the encoded one with the rows of a fresh listing.
    Bytes encoded = encode_identity(identity);
    return RetainedCatalogFileV1{std::move(identity), std::move(*opened), std::move(encoded)};
}

CheckedFsResult<RetainedCatalogDirectoryV1> retain_directory(const filesystem::FsDirectory& final_directory,
                                                             const RawCatalogInteriorObservationV1& interior) {
    const Bytes* expected = retired_root_identity(interior);
    if (expected == nullptr) {
        return std::unexpected(completed_refusal("required retained catalog directory is missing or invalid"));
    }
    auto opened = final_directory.fs()->open_directory_at(
        final_directory, catalog::infrastructure_name(InfrastructureSlotV1::RetiredActions));
    if (!opened) return std::unexpected(CheckedFsError::io("retain completed catalog directory", opened.error()));
    ObjectIdentityFact identity = QVT_TRY(HostPlatform::dir_identity(*opened));
    Bytes encoded = encode_identity(identity);
    // The listing and the open are separate steps, so this refuses a directory that was exchanged
    // in between.
    if (encoded != *expected) {
        return std::unexpected(completed_refusal("retained catalog directory identity changed"));
    }
    return RetainedCatalogDirectoryV1{std::move(identity), std::move(*opened), std::move(encoded)};
}

// Takes ownership of `final_directory`, but moves it only into the result, after the helpers have
// used it to open their objects. On any earlier error the handles gathered so far are released on
// return.
CheckedFsResult<RetainedCompletedCatalogV1> retain_completed_catalog(filesystem::FsDirectory final_directory,
                                                                     const CatalogBootstrapRecordV1& record) {
    ObjectIdentityFact final_identity = QVT_TRY(HostPlatform::dir_identity(final_directory));
    const RawCatalogInteriorObservationV1 interior = QVT_TRY(observe_catalog_interior(final_directory));
    std::vector<RetainedCatalogFileV1> files;
    // `revalidate` pairs `files[i]` with `retained_catalog_slots[i]`, so the order of these pushes
    // has to match that array. The directory retained between the two loops takes no index:
    // `files[2]` is `RoamingAnchorHome` and `files[3]` is `RetiredActionsDescriptor`.
    for (const InfrastructureSlotV1 slot : {InfrastructureSlotV1::CatalogFormat, InfrastructureSlotV1::CatalogAnchorA,
                                            InfrastructureSlotV1::RoamingAnchorHome}) {
        files.push_back(QVT_TRY(retain_file(final_directory, interior, slot)));
    }
    RetainedCatalogDirectoryV1 retired = QVT_TRY(retain_directory(final_directory, interior));
    for (const InfrastructureSlotV1 slot :
         {InfrastructureSlotV1::RetiredActionsDescriptor, InfrastructureSlotV1::CatalogBootstrapRetired}) {
        files.push_back(QVT_TRY(retain_file(final_directory, interior, slot)));
    }
    // Only spares later revalidations work: each still compares the bytes and identities it finds.
    std::optional<DecodedCatalogRecordV1> decoded = decoded_retired_record(interior);
    // An empty result is stored and not refused here; `revalidate` then passes a null pointer and
    // still requires a fresh issue. This has to run before `final_identity` is moved below.
    std::optional<IssuedInfrastructureV1> issued = completed_issue(final_identity.identity, interior, record);
    return RetainedCompletedCatalogV1{std::move(final_identity), std::move(final_directory), std::move(files),
                                      std::move(retired),        record,                     std::move(decoded),
                                      std::move(issued)};
}

CheckedFsResult<void> RetainedCompletedCatalogV1::revalidate(const RetainedPlatformRoot& root) const {
    if (!root.catalog_parent) return std::unexpected(completed_refusal("retained private parent is missing"));
    const filesystem::FsDirectory& parent = root.catalog_parent->directory;
    // Goes through the parent by name, since the held handle alone cannot show that
    // `catalog-final` still refers to the same directory.
    auto reopened = parent.fs()->open_directory_at(parent, "catalog-final");
    if (!reopened) return std::unexpected(CheckedFsError::io("reopen named completed catalog", reopened.error()));
    const ObjectIdentityFact named = QVT_TRY(HostPlatform::dir_identity(*reopened));
    const ObjectIdentityFact held = QVT_TRY(HostPlatform::dir_identity(final_directory));
    // `named` differs when another directory now has the name; `held` differs when the retained
    // handle no longer reports the identity recorded at the start.
    if (named != final_identity || held != final_identity) {
        return std::unexpected(completed_refusal("retained final directory is no longer the named catalog"));
    }
    // Uses the held handles only; whether the names still lead to these files is settled by the
    // listing below.
    for (const auto& file : files) {
        const ObjectIdentityFact fresh = QVT_TRY(HostPlatform::file_identity(file.file));
        if (fresh != file.identity) return std::unexpected(completed_refusal("retained catalog file identity changed"));
    }
    const ObjectIdentityFact retired_fresh = QVT_TRY(HostPlatform::dir_identity(retired_actions.directory));
    if (retired_fresh != retired_actions.identity) {
        return std::unexpected(completed_refusal("retained retired-action directory identity changed"));
    }
    // Listing through the held handle is enough, because it was just shown to be the directory
    // found under the name.
    const RawCatalogInteriorObservationV1 interior = QVT_TRY(observe_catalog_interior(final_directory));
    for (std::size_t i = 0; i < retained_catalog_slots.size(); ++i) {
        const auto* row = interior.row(retained_catalog_slots[i]);
        if (row == nullptr) {
            return std::unexpected(completed_refusal("retained catalog file is no longer present at its named slot"));
        }
        const auto* file = std::get_if<Fact::File>(&row->fact.value);
        if (file == nullptr || file->identity != files[i].encoded_identity) {
            return std::unexpected(completed_refusal("retained catalog file is no longer the named slot object"));
        }
    }
    QVT_TRY(require_named_directory_identity(interior, retired_actions.encoded_identity));
    // The cached values are passed as pointers, null when nothing was stored, while the verdict
    // rests on the fresh `interior`.
    const RetiredRecordObservation retired = retired_record(interior, retired_bytes ? &*retired_bytes : nullptr);
    // The kind is tested before `retired.record` is dereferenced, so the order of these conditions
    // matters. The retired record must also equal the `record` given at retention, not merely
    // decode.
    if (!completed_issue(final_identity.identity, interior, record, issued ? &*issued : nullptr) ||
        retired.kind != RetiredRecordObservation::Kind::Record || *retired.record != record) {
        return std::unexpected(completed_refusal("fresh retained-catalog observation is not exact"));
    }
    return {};
}

}  // namespace qvt::checked::provider
