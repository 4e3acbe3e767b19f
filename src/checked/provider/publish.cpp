/*
 * Moves one file or directory to its published name after checking both ends of the move.
 * publish_verified_no_replace holds the source open from the first check to the rename, compares
 * its identity and content with what the caller described, then lets check_destination judge the
 * target directory. The variant held in the source and in the destination selects which checks
 * run. An error before the rename leaves both directories as they were.
 */
#include "checked/provider/publish.hpp"

#include <algorithm>

#include "checked/publication.hpp"

namespace qvt::checked::provider {

namespace {

CheckedFsError publication_refusal(std::string_view label, std::string_view detail) {
    return CheckedFsError::ambiguous(std::string(label), std::string(detail));
}

// A destination inside the catalog is observed afresh here, so the decision does not rest on the
// caller's earlier reading.
CheckedFsResult<void> check_destination(const filesystem::FsDirectory& destination_dir,
                                        const PublicationDestination& destination, std::string_view label) {
    constexpr std::string_view changed = "publication destination interior changed inside the acquisition window";
    // A plain destination gets no interior check; only the rename's refusal to replace guards the
    // name.
    if (std::holds_alternative<PublicationDestination::Plain>(destination.value)) return {};
    const RawCatalogInteriorObservationV1 observed = QVT_TRY(observe_catalog_interior(destination_dir));
    if (const auto* pre = std::get_if<PublicationDestination::PreRetirementCatalog>(&destination.value)) {
        // Before retirement the catalog must match the record and its retired slot must still be
        // empty. A completed catalog, handled below, needs the opposite: a retired record that
        // equals the same record.
        if (!completed_record(pre->catalog_identity, observed, pre->record) ||
            observed.has(InfrastructureSlotV1::CatalogBootstrapRetired)) {
            return std::unexpected(publication_refusal(label, changed));
        }
        return {};
    }
    const auto& row = std::get<PublicationDestination::CompletedCatalogRow>(destination.value);
    if (const auto* action = std::get_if<Digest32>(&row.row)) {
        // The limit counts the row about to be added: 63 existing rows pass and become 64, while
        // 64 are refused. This comes before the duplicate test, so a full catalog reports the
        // bound even for a row it already holds.
        if (observed.action_rows.size() > 63) {
            return std::unexpected(publication_refusal(label, "publication would exceed the frozen active-action bound"));
        }
        if (std::find(observed.action_rows.begin(), observed.action_rows.end(), *action) != observed.action_rows.end()) {
            return std::unexpected(publication_refusal(label, changed));
        }
    } else if (observed.has(std::get<InfrastructureSlotV1>(row.row))) {
        return std::unexpected(publication_refusal(label, changed));
    }
    const RetiredRecordObservation retired = retired_record(observed);
    // The kind is tested before retired.record is dereferenced, because only the Record kind is
    // taken to carry one.
    if (!completed_record(row.catalog_identity, observed, row.record) ||
        retired.kind != RetiredRecordObservation::Kind::Record || *retired.record != row.record) {
        return std::unexpected(publication_refusal(label, changed));
    }
    return {};
}

}  // namespace

CheckedFsResult<void> publish_verified_no_replace(const filesystem::FsDirectory& source_dir,
                                                  std::string_view source_name,
                                                  const filesystem::FsDirectory& destination_dir,
                                                  std::string_view destination_name, const PublicationSource& source,
                                                  const PublicationDestination& destination, std::string_view label) {
    // The acquired handle stays open until the rename, which acts on this handle and not on a
    // fresh lookup of source_name.
    auto acquired = open_rename_source(source_dir, source_name, model::ErrorCode::IoError, label);
    if (!acquired) return std::unexpected(publication_refusal(label, acquired.error().message()));
    const Bytes identity = QVT_TRY(file_identity_bytes(acquired->file));
    // Works for every alternative because each has an identity member. The explicit return type
    // keeps this a reference into source and not a copy.
    const Bytes& expected_identity = std::visit([](const auto& s) -> const Bytes& { return s.identity; }, source.value);
    if (identity != expected_identity) return std::unexpected(publication_refusal(label, "publication source identity changed"));
    if (const auto* file = std::get_if<PublicationSource::File>(&source.value)) {
        Bytes read;
        // One byte more than expected exposes a file that has grown: for 10 expected bytes the
        // buffer holds 11, so a longer file fills it and fails the comparison. An empty file still
        // gets a one-byte probe.
        read.resize(file->bytes.size() + 1);
        std::size_t total = 0;
        // A read may return fewer bytes than asked for, so it repeats until the buffer is full or
        // a zero count marks the end of the file.
        while (total < read.size()) {
            auto count = acquired->file.fs()->read_at(acquired->file, total, std::span(read).subspan(total));
            if (!count) return std::unexpected(CheckedFsError::io("read publication source", count.error()));
            if (*count == 0) break;
            total += *count;
        }
        // Trimmed to what was read, so a shorter file differs in length and not by padding zeros.
        read.resize(total);
        if (read != file->bytes) return std::unexpected(publication_refusal(label, "publication source bytes changed"));
    } else {
        // The interior is read through a second handle opened by name. Its identity is compared
        // again because the name could lead to a different directory than the acquired one.
        auto reopened = source_dir.fs()->open_directory_at(source_dir, source_name);
        if (!reopened) return std::unexpected(CheckedFsError::io("reopen publication source directory", reopened.error()));
        const Bytes reopened_identity = QVT_TRY(directory_identity_bytes(*reopened));
        if (reopened_identity != expected_identity) {
            return std::unexpected(publication_refusal(label, "publication source identity changed"));
        }
        bool exact = false;
        if (const auto* staging = std::get_if<PublicationSource::CatalogStaging>(&source.value)) {
            const RawCatalogInteriorObservationV1 interior = QVT_TRY(observe_catalog_interior(*reopened));
            exact = staging_plan(staging->staging_identity, interior, staging->record).kind == StagingPlan::Kind::Complete;
        } else if (const auto* action = std::get_if<PublicationSource::ActionDirectory>(&source.value)) {
            exact = QVT_TRY(observe_action_interior(*reopened, action->reservation)).is_exact(action->reservation);
        } else {
            const auto& component = std::get<PublicationSource::ManagedComponent>(source.value);
            const ManagedComponentInterior interior = QVT_TRY(observe_managed_component_interior(*reopened, component.marker));
            // Both halves are needed: a matching marker beside any other entry is refused.
            exact = interior.other_entries == 0 && interior.marker == ExpectedSlotState::Identical;
        }
        if (!exact) {
            return std::unexpected(
                publication_refusal(label, "publication source interior changed inside the acquisition window"));
        }
    }
    // Runs after the source checks, which may read a whole file, to keep the gap between this
    // check and the rename short.
    QVT_TRY(check_destination(destination_dir, destination, label));
    auto renamed = rename_open_source(*acquired, destination_dir, destination_name, model::ErrorCode::IoError, label);
    // A failed acquisition or rename is reported as ambiguous with the underlying message, whereas
    // failed reads and reopens above are I/O errors.
    if (!renamed) return std::unexpected(publication_refusal(label, renamed.error().message()));
    return {};
}

}  // namespace qvt::checked::provider
