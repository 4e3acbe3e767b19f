/*
 * Carries out single filesystem steps that admit an action into a completed catalog, and reads the
 * state from which the next step can be picked. `observe` combines one listing of the catalog with
 * a look at the staging and action directories, and `execute` hands each step to one helper. An
 * admission record travels from the scratch name to the active name, which `retire_active` must
 * first have cleared; a reservation is written inside the staging directory, which is then
 * published whole under the action's row name. Nothing is remembered between calls, so each helper
 * reopens and rechecks what it acts on. Each step that succeeds ends with a directory flush, so
 * its change to the names is durable before the caller moves on.
 */
#include "checked/provider/admission_mutation.hpp"

namespace qvt::checked::provider::admission_mutation {

using catalog::HostPlatform;
using filesystem::FsKind;
using filesystem::FsOpenMode;
using filesystem::IoErrorKind;
using filesystem::PlatformCapability;
using Fact = RawCatalogInteriorFactV1;

namespace {

// A refusal means the disk answered but holds something the step does not accept. Failed
// filesystem calls are reported as `io` errors instead, so the two stay distinguishable.
CheckedFsError admission_refusal(std::string_view fact, std::string_view detail) {
    return CheckedFsError::ambiguous(std::string(fact), std::string(detail));
}

// Flushing a file does not by itself make its name durable, so creations, removals and
// publications are followed by this flush of the directory that holds the entry.
CheckedFsResult<void> flush_admission_directory(const filesystem::FsDirectory& dir, std::string_view operation) {
    if (auto synced = dir.fs()->sync_directory_at(dir); !synced) {
        return std::unexpected(CheckedFsError::io(std::string(operation), synced.error()));
    }
    return {};
}

// A row that exists but cannot be used is reported as `NotCanonical`, not as `Absent`, because its
// name is still occupied. This covers a row that is not a file, a file whose content the listing
// did not keep, and bytes that fail to decode.
AdmissionRecordStateV1 record_state(const RawCatalogInteriorObservationV1& interior, InfrastructureSlotV1 slot) {
    const RawCatalogInteriorRowV1* row = interior.row(slot);
    if (row == nullptr) return {AdmissionRecordStateV1::Absent{}};
    const auto* file = std::get_if<Fact::File>(&row->fact.value);
    if (file == nullptr || !file->content) return {AdmissionRecordStateV1::NotCanonical{}};
    auto decoded = catalog::read_admission_record(catalog::memory_reader(*file->content));
    if (!decoded) return {AdmissionRecordStateV1::NotCanonical{}};
    return {std::move(*decoded)};
}

// Up to `limit` + 1 bytes from the start of an open file.
CheckedFsResult<Bytes> read_prefix(const filesystem::FsFile& file, std::size_t limit, std::string_view operation) {
    Bytes read;
    try {
        // The extra byte tells a file of exactly `limit` bytes from a longer one. With a limit of
        // 4, a 4-byte file yields 4 bytes and a 10-byte file yields 5, so callers detect excess
        // without reading the rest.
        read.resize(limit + 1);
    } catch (const std::bad_alloc&) {
        return std::unexpected(
            CheckedFsError::unsupported(PlatformCapability::PrivateNamespaceCollisionScan, "admission record read allocation failed"));
    }
    std::size_t total = 0;
    // One read may return fewer bytes than asked for, so the loop continues at offset `total`
    // until the buffer is full or a read of 0 bytes marks the end of the file.
    while (total < read.size()) {
        auto count = file.fs()->read_at(file, total, std::span(read).subspan(total));
        if (!count) return std::unexpected(CheckedFsError::io(std::string(operation), count.error()));
        if (*count == 0) break;
        total += *count;
    }
    // Cuts off the unread tail, so that the size of the result is the number of bytes really read.
    read.resize(total);
    return read;
}

// The bytes of a regular record file of `catalog-final`, refused beyond the frozen bound.
struct ReadRecord {
    Bytes identity;
    Bytes bytes;
};
// The kind is checked by name first, so an entry that is not a regular file is refused without
// being opened. Identity and bytes then come from the same handle and describe one object. A
// missing entry is an `io` error here, not an empty record.
CheckedFsResult<ReadRecord> read_record_file(const filesystem::FsDirectory& final, std::string_view name,
                                             std::string_view fact, std::string_view not_regular) {
    auto metadata = final.entry_metadata(std::filesystem::path(name));
    if (!metadata) return std::unexpected(CheckedFsError::io("observe admission record", metadata.error()));
    if (metadata->kind != FsKind::File) return std::unexpected(admission_refusal(fact, not_regular));
    auto file = final.open_file(name, FsOpenMode::Read);
    if (!file) return std::unexpected(CheckedFsError::io("open admission record", file.error()));
    Bytes identity = QVT_TRY(file_identity_bytes(*file));
    Bytes bytes = QVT_TRY(read_prefix(*file, catalog::record_bound, "read admission record"));
    // Only `record_bound` + 1 bytes can arrive here, which is enough to prove that the file is too
    // long.
    if (bytes.size() > catalog::record_bound) {
        return std::unexpected(admission_refusal(fact, "admission record exceeds its frozen record bound"));
    }
    return ReadRecord{std::move(identity), std::move(bytes)};
}

// Flushes whatever the file holds without looking at its content, so the caller has to compare the
// bytes itself.
CheckedFsResult<void> sync_named_file(const filesystem::FsDirectory& dir, std::string_view name,
                                      std::string_view open_operation, std::string_view flush_operation) {
    auto file = dir.open_file(name, FsOpenMode::Read);
    if (!file) return std::unexpected(CheckedFsError::io(std::string(open_operation), file.error()));
    if (auto synced = dir.fs()->sync_file(*file); !synced) {
        return std::unexpected(CheckedFsError::io(std::string(flush_operation), synced.error()));
    }
    return {};
}

// Frees the active name, which `publish_active` needs because it publishes without replacing. The
// active record must exist: if it is missing, the read fails and the step returns an error instead
// of counting as done.
CheckedFsResult<void> retire_active(const filesystem::FsDirectory& final, const ActionCapacityReservationV1& reservation) {
    // Only the two records an admission of this action supersedes may go; anything else may be
    // another admission's only evidence.
    constexpr std::string_view foreign = "active admission record is neither the idle record nor this action's preparing record";
    const ReadRecord active = QVT_TRY(read_record_file(final, admission_active_name, "admission record", foreign));
    // Whole encodings are compared, so a record that differs in a single byte, such as a preparing
    // record for another reservation, is kept and the step is refused.
    if (active.bytes != ActionDirectoryAdmissionV1::idle().encode_canonical() &&
        active.bytes != ActionDirectoryAdmissionV1::preparing(reservation).encode_canonical()) {
        return std::unexpected(admission_refusal("admission record", foreign));
    }
    if (auto removed = final.fs()->remove_file_at(final, admission_active_name); !removed) {
        return std::unexpected(CheckedFsError::io("retire the superseded admission record", removed.error()));
    }
    // Until this flush, a crash could bring the removed name back.
    return flush_admission_directory(final, "flush admission record retirement");
}

// Moves the scratch record to the active name. The identity and bytes read from the scratch at the
// start serve twice: as the source the publication must find, and as the object that must
// afterwards stand under the active name.
CheckedFsResult<void> publish_active(const filesystem::FsDirectory& final, const DurableObjectIdentityV1& catalog_identity,
                                     const CatalogBootstrapRecordV1& record, const ActionDirectoryAdmissionV1& admission) {
    const ReadRecord scratch = QVT_TRY(read_record_file(final, admission_scratch_name, "admission scratch",
                                                        "admission record is not a canonical regular file"));
    // Compared before anything is flushed or published, so an unexpected scratch stays under its
    // own name.
    if (scratch.bytes != admission.encode_canonical()) {
        return std::unexpected(admission_refusal("admission scratch", "admission scratch is not the expected admission record"));
    }
    // The scratch may come from a run that stopped before flushing it or its entry.
    QVT_TRY(sync_named_file(final, admission_scratch_name, "open admission record", "flush admission scratch"));
    // The file's bytes were flushed first and its entry follows, both ahead of the publication.
    // Otherwise a crash could leave a durable active name whose content never reached the disk.
    QVT_TRY(flush_admission_directory(final, "flush admission scratch row"));
    const PublicationDestination destination{PublicationDestination::CompletedCatalogRow{
        InfrastructureSlotV1::ActionAdmissionActive, catalog_identity, record}};
    QVT_TRY(publish_verified_no_replace(final, admission_scratch_name, final, admission_active_name,
                                        PublicationSource{PublicationSource::File{scratch.identity, scratch.bytes}},
                                        destination, "publish admission record"));
    // Checks identity as well as bytes, so a different file with equal content under the active
    // name does not pass.
    QVT_TRY(verify_named_file(final, admission_active_name, {scratch.identity, scratch.bytes},
                              "published admission record", directory_verifier_texts));
    return flush_admission_directory(final, "flush admission record publication");
}

CheckedFsResult<void> create_staging(const filesystem::FsDirectory& final) {
    const filesystem::FileSystem& fs = *final.fs();
    if (auto created = fs.create_directory_at(final, catalog::admission_staging_name); !created) {
        return std::unexpected(CheckedFsError::io("create admission staging no-replace", created.error()));
    }
    {
        // The identity itself is discarded; only success counts. It shows that the new entry opens
        // as a directory and that the platform can identify it, which `publish_action_directory`
        // relies on later. The block closes the handle before the parent is flushed.
        auto opened = fs.open_directory_at(final, catalog::admission_staging_name);
        if (!opened) return std::unexpected(CheckedFsError::io("reopen admission staging", opened.error()));
        QVT_TRY(HostPlatform::dir_identity(*opened));
    }
    return flush_admission_directory(final, "flush admission staging creation");
}

// Opens the staging directory but does not create it, so `CreateStaging` has to come first. The
// slot name is derived from the action digest, and `publish_action_directory` derives it the same
// way to find this file again. Rerunning after a torn write is fine, because
// `write_durable_record` completes a partial file.
CheckedFsResult<void> write_reservation(const filesystem::FsDirectory& final,
                                        const ActionCapacityReservationV1& reservation) {
    auto staging = final.fs()->open_directory_at(final, catalog::admission_staging_name);
    if (!staging) return std::unexpected(CheckedFsError::io("open admission staging", staging.error()));
    const std::string slot = catalog::action_slot_name(catalog::FixedActionSlotV1::Reservation, reservation.action_digest);
    return write_durable_record(*staging, slot, reservation.encode_canonical(), AdmissionRecordKind::ResidentReservation);
}

// Publishes the staging directory as a whole, so the action row appears with its reservation
// already inside and not as an empty directory to be filled later.
CheckedFsResult<void> publish_action_directory(const filesystem::FsDirectory& final,
                                               const DurableObjectIdentityV1& catalog_identity,
                                               const CatalogBootstrapRecordV1& record,
                                               const ActionCapacityReservationV1& reservation) {
    const std::string name = catalog::action_row_name(reservation.action_digest);
    Bytes staging_identity;
    {
        // Only the identity bytes outlive this block; the handles on the staging directory and the
        // reservation are closed before the publication starts.
        auto staging = final.fs()->open_directory_at(final, catalog::admission_staging_name);
        if (!staging) return std::unexpected(CheckedFsError::io("open admission staging", staging.error()));
        staging_identity = QVT_TRY(directory_identity_bytes(*staging));
        // The reservation may come from a run that stopped before flushing it; a missing slot is
        // left for the publication's interior check to refuse.
        const std::string slot = catalog::action_slot_name(catalog::FixedActionSlotV1::Reservation, reservation.action_digest);
        auto file = staging->open_file(slot, FsOpenMode::Read);
        // Three outcomes are possible: an opened slot is flushed, a missing one is passed over,
        // and any other open error ends the step before anything is published.
        if (file) {
            if (auto synced = final.fs()->sync_file(*file); !synced) {
                return std::unexpected(CheckedFsError::io("flush exact admission reservation", synced.error()));
            }
        } else if (file.error().kind() != IoErrorKind::NotFound) {
            return std::unexpected(CheckedFsError::io("open exact admission reservation", file.error()));
        }
        // Makes the reservation's name inside staging durable while the directory still has its
        // staging name.
        QVT_TRY(flush_admission_directory(*staging, "flush exact admission staging"));
    }
    QVT_TRY(publish_verified_no_replace(
        final, catalog::admission_staging_name, final, name,
        PublicationSource{PublicationSource::ActionDirectory{staging_identity, reservation}},
        PublicationDestination{PublicationDestination::CompletedCatalogRow{reservation.action_digest, catalog_identity, record}},
        "publish admission action directory"));
    {
        // Reopens the directory under its new name and compares it with the identity taken before
        // the publication, which proves that the row is the same object and not another directory
        // of that name. A mismatch is reported but not undone, so the row stays for the next
        // observation to see.
        auto published = final.fs()->open_directory_at(final, name);
        if (!published) return std::unexpected(CheckedFsError::io("reopen published action directory", published.error()));
        if (QVT_TRY(directory_identity_bytes(*published)) != staging_identity) {
            return std::unexpected(admission_refusal("published action directory",
                                                     "opened directory identity does not match the published staging object"));
        }
    }
    return flush_admission_directory(final, "flush admission action publication");
}

}  // namespace

// The listing and the two directory observations run one after another, so the result is a
// sequence of readings and not one atomic snapshot. Missing records or directories are ordinary
// answers, while an unusable retired-action root fails the whole observation.
CheckedFsResult<ActionAdmissionObservationV1> observe(const filesystem::FsDirectory& final,
                                                      const ActionCapacityReservationV1& reservation) {
    const RawCatalogInteriorObservationV1 interior = QVT_TRY(observe_catalog_interior(final));
    ActionAdmissionObservationV1 out{record_state(interior, InfrastructureSlotV1::ActionAdmissionActive),
                                     record_state(interior, InfrastructureSlotV1::ActionAdmissionScratch),
                                     QVT_TRY(observe_action_directory(final, catalog::admission_staging_name, reservation)),
                                     QVT_TRY(observe_action_directory(final, catalog::action_row_name(reservation.action_digest),
                                                                      reservation)),
                                     interior.census,
                                     0};
    const RawCatalogInteriorRowV1* retired = interior.row(InfrastructureSlotV1::RetiredActions);
    const auto* root = retired != nullptr ? std::get_if<Fact::RetiredRoot>(&retired->fact.value) : nullptr;
    // A populated root with 3 retired actions and no other entries gives a count of 3. With 1
    // other entry it fails this test and, not being an `EmptyRetiredRoot`, is refused below. An
    // empty root passes both branches and keeps the count of 0 set above; a missing root is
    // refused.
    if (root != nullptr && root->other_entries == 0 && root->retired_actions <= retired_root_bound) {
        out.retired_action_count = root->retired_actions;
    } else if (retired == nullptr || !std::holds_alternative<Fact::EmptyRetiredRoot>(retired->fact.value)) {
        return std::unexpected(
            admission_refusal("action admission", "the catalog's retired-action root is not a bounded retired root"));
    }
    return out;
}

CheckedFsResult<void> write_durable_record(const filesystem::FsDirectory& directory, std::string_view name,
                                           std::span<const std::uint8_t> bytes, AdmissionRecordKind kind) {
    // `kind` only selects the wording of refusals; both kinds are written and verified in the same
    // way.
    const std::string_view fact =
        kind == AdmissionRecordKind::AdmissionScratch ? "admission scratch" : "resident reservation";
    const filesystem::FileSystem& fs = *directory.fs();
    std::optional<ExpectedObject> written;
    {
        // Opening for writing never follows a link and takes regular files only.
        auto file = directory.open_file(name, FsOpenMode::OpenOrCreate);
        if (!file) return std::unexpected(CheckedFsError::io("open admission record", file.error()));
        // Reads one byte more than the record has. For a 100-byte record, a resident file that
        // begins with those 100 bytes and goes on yields 101 bytes and so cannot be taken for
        // identical.
        const Bytes resident = QVT_TRY(read_prefix(*file, bytes.size(), "read admission record"));
        const auto cls = catalog::classify_expected_prefix(resident, bytes);
        if (cls == catalog::ExpectedPrefixClass::Other) {
            return std::unexpected(
                admission_refusal(fact, "resident record file is not a prefix of the record being written"));
        }
        // A partial file is started over, not appended to: with 40 of 100 bytes present, it is cut
        // to 0 and all 100 are written. A crash right after the cut leaves an empty file, which is
        // still a prefix, so the next run can finish.
        if (cls != catalog::ExpectedPrefixClass::Identical) {
            if (auto truncated = fs.set_len(*file, 0); !truncated) {
                return std::unexpected(CheckedFsError::io("truncate admission record", truncated.error()));
            }
            if (auto stored = fs.write_all(*file, bytes); !stored) {
                return std::unexpected(CheckedFsError::io("write admission record", stored.error()));
            }
        }
        // Runs even when the bytes were already identical, since the run that wrote them may have
        // stopped before its own flush.
        if (auto synced = fs.sync_file(*file); !synced) {
            return std::unexpected(CheckedFsError::io("flush admission record", synced.error()));
        }
        written = ExpectedObject{QVT_TRY(file_identity_bytes(*file)), Bytes(bytes.begin(), bytes.end())};
        QVT_TRY(verify_open_file(*file, *written, fact, directory_verifier_texts));
    }
    // The check by handle proved what was written; this one proves that the name still leads to
    // that same object once the handle is closed.
    QVT_TRY(verify_named_file(directory, name, *written, fact, directory_verifier_texts));
    return flush_admission_directory(directory, "flush admission record write");
}

// Does not check whether `step` suits the current state; each helper refuses or fails when its own
// starting conditions are not met. `admission` matters only to `WriteScratch` and `PublishActive`,
// and both must be given the same record, or the publication refuses the scratch.
CheckedFsResult<void> execute(const filesystem::FsDirectory& final, const DurableObjectIdentityV1& catalog_identity,
                              const CatalogBootstrapRecordV1& record, AdmissionMutationStep step,
                              const ActionDirectoryAdmissionV1& admission,
                              const ActionCapacityReservationV1& reservation) {
    switch (step) {
        case AdmissionMutationStep::WriteScratch:
            return write_durable_record(final, admission_scratch_name, admission.encode_canonical(),
                                        AdmissionRecordKind::AdmissionScratch);
        case AdmissionMutationStep::RetireActive: return retire_active(final, reservation);
        case AdmissionMutationStep::PublishActive: return publish_active(final, catalog_identity, record, admission);
        case AdmissionMutationStep::CreateStaging: return create_staging(final);
        case AdmissionMutationStep::WriteReservation: return write_reservation(final, reservation);
        case AdmissionMutationStep::PublishActionDirectory:
            return publish_action_directory(final, catalog_identity, record, reservation);
    }
    // Reached only with a value outside the six enumerators, such as one cast from an integer,
    // because each case above returns.
    return std::unexpected(admission_refusal("action admission", "unknown admission step"));
}

}  // namespace qvt::checked::provider::admission_mutation
