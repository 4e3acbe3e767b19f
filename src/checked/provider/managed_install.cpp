/*
 * Takes a managed component from a staging directory to its final name, and later moves its
 * ownership marker out into a retired slot of an action namespace. Installation runs in the order
 * stage, retain the source, install; retirement retains the marker and then moves it. Each move is
 * preceded by flushing what is moved and followed by flushing the directories whose entries
 * changed, and its result is read back from disk. The managed intent scratch rows share the same
 * file writing helpers.
 */
#include "checked/provider/managed_mutation.hpp"

#include "checked/catalog/ownership_marker.hpp"

namespace qvt::checked::provider::managed_mutation {

using catalog::HostPlatform;
using filesystem::FsKind;
using filesystem::FsOpenMode;
using filesystem::IoErrorKind;

namespace {

// Inclusive, in bytes: a record of 16384 is written, one of 16385 is refused.
constexpr std::size_t intent_scratch_bound = 16384;

// Makes the names in `dir` durable, which syncing a file alone does not promise. `operation`
// becomes the error text, so it should name the step that needed the flush.
CheckedFsResult<void> managed_flush(const filesystem::FsDirectory& dir, std::string_view operation) {
    if (auto synced = dir.fs()->sync_directory_at(dir); !synced) {
        return std::unexpected(CheckedFsError::io(std::string(operation), synced.error()));
    }
    return {};
}

// Asks the open handle and not a path, so the answer belongs to the directory the caller is
// already working in.
CheckedFsResult<DurableObjectIdentityV1> component_identity(const filesystem::FsDirectory& dir) {
    auto identity = dir.fs()->persistent_directory_identity(dir);
    if (!identity) return std::unexpected(catalog::map_fact_error(identity.error()));
    return QVT_TRY(catalog::map_identity(*identity)).identity;
}

// Exact: the marker file and nothing else, holding exactly the marker's canonical bytes.
CheckedFsResult<bool> interior_is_exact(const filesystem::FsDirectory& dir, const OwnershipMarkerV1& marker) {
    // A wrong interior is the answer false, while an error means that it could not be observed. A
    // directory with the right marker and one more entry has `other_entries` 1 and gives false.
    const ManagedComponentInterior interior = QVT_TRY(observe_managed_component_interior(dir, marker));
    return interior.other_entries == 0 && interior.marker == ExpectedSlotState::Identical;
}

// Create mode for an absent name, rewrite mode for a regular file; anything else is refused.
enum class WriteMode : std::uint8_t { Create, Rewrite };
// The answer is a snapshot taken before the file is opened. `not_regular` and `observe_failed` are
// the texts for the two ways to fail.
CheckedFsResult<WriteMode> write_mode_of(const filesystem::FsDirectory& dir, std::string_view name,
                                         std::string_view not_regular, std::string_view observe_failed) {
    auto metadata = dir.entry_metadata(std::filesystem::path(name));
    if (!metadata) {
        // Absence is the one lookup error that is an answer; any other error says nothing about
        // the name and must not lead to a create.
        if (metadata.error().kind() == IoErrorKind::NotFound) return WriteMode::Create;
        return std::unexpected(CheckedFsError::io(std::string(observe_failed), metadata.error()));
    }
    if (metadata->kind != FsKind::File) return std::unexpected(support::managed_error(not_regular));
    return WriteMode::Rewrite;
}

// Error texts for the steps of `write_whole_file`. Callers fill them by position, so the order of
// the fields matters. `truncate` is used in rewrite mode alone.
struct WriteTexts {
    std::string_view open;
    std::string_view truncate;
    std::string_view write;
    std::string_view flush;
};

// Replaces the whole content in place and syncs the file, but not the directory: the caller must
// flush that to make a new entry durable. A failure midway can leave an empty or partial file
// under the name, which a later attempt meets as a regular file and rewrites.
CheckedFsResult<void> write_whole_file(const filesystem::FsDirectory& dir, std::string_view name, WriteMode mode,
                                       std::span<const std::uint8_t> bytes, const WriteTexts& texts) {
    const filesystem::FileSystem& fs = *dir.fs();
    // In create mode, a name that appeared after the mode was chosen makes the open fail instead
    // of being overwritten.
    auto file = dir.open_file(name, mode == WriteMode::Create ? FsOpenMode::CreateNew : FsOpenMode::WriteExisting);
    if (!file) return std::unexpected(CheckedFsError::io(std::string(texts.open), file.error()));
    if (mode == WriteMode::Rewrite) {
        // Without this, a shorter record would keep the old tail: 200 bytes written over 300 would
        // leave the last 100 in place.
        if (auto truncated = fs.set_len(*file, 0); !truncated) {
            return std::unexpected(CheckedFsError::io(std::string(texts.truncate), truncated.error()));
        }
    }
    if (auto written = fs.write_all(*file, bytes); !written) {
        return std::unexpected(CheckedFsError::io(std::string(texts.write), written.error()));
    }
    if (auto synced = fs.sync_file(*file); !synced) {
        return std::unexpected(CheckedFsError::io(std::string(texts.flush), synced.error()));
    }
    return {};
}

// A publication's source is made durable before it moves: its file, then its directory.
CheckedFsResult<void> sync_marker_and_directory(const filesystem::FsDirectory& dir, std::string_view file_operation,
                                                std::string_view directory_operation) {
    {
        // Opened for reading, as the content is already in place and just has to reach storage.
        // The block closes the file before the directory is flushed.
        auto file = dir.open_file(catalog::ownership_marker_name, FsOpenMode::Read);
        if (!file) return std::unexpected(CheckedFsError::io(std::string(file_operation), file.error()));
        if (auto synced = dir.fs()->sync_file(*file); !synced) {
            return std::unexpected(CheckedFsError::io(std::string(file_operation), synced.error()));
        }
    }
    return managed_flush(dir, directory_operation);
}

}  // namespace

namespace observe {

// Supplies the read texts common to managed objects, so callers here choose just the name, the
// fact and the record class.
CheckedFsResult<ObservedManagedObjectV1> observe_regular_file(const filesystem::FsDirectory& directory,
                                                              std::string_view name, std::string_view fact,
                                                              std::uint8_t record_class) {
    return namespace_mutation::support::observe_bounded_regular_file(directory, name, fact, record_class,
                                                                     namespace_mutation::support::managed_read_texts);
}

CheckedFsResult<ObservedManagedObjectV1> observe_marker(const filesystem::FsDirectory& directory, std::string_view fact) {
    return observe_regular_file(directory, catalog::ownership_marker_name, fact, namespace_mutation::marker_record_class);
}

}  // namespace observe

namespace intent {

// Hands back the content without the row's identity, so a caller cannot tell from it whether the
// row was replaced by another file with equal bytes.
CheckedFsResult<Bytes> read_managed_intent_row(const RetainedActionNamespaceV1& action, const AsciiComponent& name,
                                               std::string_view fact) {
    return QVT_TRY(observe::observe_regular_file(action.directory(), name.text(), fact,
                                                 namespace_mutation::intent_record_class))
        .bytes;
}

// Writes the record under `name`, creating the row or replacing what an earlier attempt left
// there, then reads it back and compares. `purpose` affects just the text of the read back, not
// what is written.
CheckedFsResult<void> write_managed_intent_scratch(const RetainedActionNamespaceV1& action, const AsciiComponent& name,
                                                   std::span<const std::uint8_t> record, IntentWritePurpose purpose) {
    const filesystem::FsDirectory& dir = action.directory();
    const WriteMode mode = QVT_TRY(write_mode_of(dir, name.text(), "managed intent scratch row is not a canonical regular file",
                                                 "observe managed intent scratch"));
    // Checked before the file is opened, so a record that is too large leaves a resident row as it
    // was.
    if (record.size() > intent_scratch_bound) {
        return std::unexpected(support::managed_error("managed intent record exceeds its frozen record bound"));
    }
    QVT_TRY(write_whole_file(dir, name.text(), mode, record,
                             {"open managed intent scratch", "truncate managed intent scratch",
                              "write managed intent scratch", "flush managed intent scratch"}));
    // The file was synced by the write; this makes its entry durable, and it must succeed before
    // the row is reported as written.
    QVT_TRY(managed_flush(dir, "flush managed intent scratch row"));
    const std::string_view fact = purpose == IntentWritePurpose::Initial     ? "write initial managed intent scratch"
                                  : purpose == IntentWritePurpose::Successor ? "write managed intent successor scratch"
                                                                             : "write managed intent retirement scratch";
    const ObservedManagedObjectV1 back =
        QVT_TRY(observe::observe_regular_file(dir, name.text(), fact, namespace_mutation::intent_record_class));
    // The form with both ends compares lengths too, so a row that holds just the beginning of the
    // record, or the record with extra bytes after it, is refused.
    if (!std::equal(back.bytes.begin(), back.bytes.end(), record.begin(), record.end())) {
        return std::unexpected(support::managed_error("managed intent scratch is not the record just written"));
    }
    return {};
}

}  // namespace intent

namespace marker {

// Flushes the marker and then the directory that holds it, but not the entry of `staging` in its
// parent. Nothing is read back here; `stage_component` checks the interior afterwards.
CheckedFsResult<void> write_or_rewrite_marker(const filesystem::FsDirectory& staging, const OwnershipMarkerV1& marker) {
    const WriteMode mode = QVT_TRY(write_mode_of(staging, catalog::ownership_marker_name,
                                                 "staged ownership marker is not a canonical regular file",
                                                 "observe managed ownership marker"));
    QVT_TRY(write_whole_file(staging, catalog::ownership_marker_name, mode, marker.encode_canonical(),
                             {"open managed ownership marker", "truncate managed ownership marker",
                              "write managed ownership marker", "flush managed ownership marker"}));
    return managed_flush(staging, "flush managed staging interior");
}

}  // namespace marker

// Can be repeated after an interruption. An absent directory is created, one that is already exact
// is accepted unchanged, and one with a missing or partial marker gets the marker written again.
// Nothing is removed: with a stray file beside the marker, the marker is rewritten, the second
// check still counts one other entry, and the call fails.
CheckedFsResult<void> RetainedManagedParentV1::stage_component(const AsciiComponent& staging_name,
                                                               const OwnershipMarkerV1& marker) const {
    const filesystem::FileSystem& fs = *directory_.fs();
    bool created = false;
    if (auto metadata = directory_.entry_metadata(std::filesystem::path(staging_name.text())); !metadata) {
        if (metadata.error().kind() != IoErrorKind::NotFound) {
            return std::unexpected(CheckedFsError::io("observe managed staging row", metadata.error()));
        }
        if (auto made = fs.create_directory_at(directory_, staging_name.text()); !made) {
            return std::unexpected(CheckedFsError::io("create managed staging no-replace", made.error()));
        }
        // Remembered so that the parent is flushed just when this call added an entry to it.
        created = true;
    } else if (metadata->kind != FsKind::Directory) {
        return std::unexpected(support::managed_error("resident managed staging row is not a canonical directory"));
    }
    if (created) {
        // The new entry is made durable before anything is written inside it.
        QVT_TRY(managed_flush(directory_, "flush managed staging creation"));
    }
    auto staging = fs.open_directory_at(directory_, staging_name.text());
    if (!staging) return std::unexpected(CheckedFsError::io("open managed staging no-follow", staging.error()));
    // This early return flushes nothing, so success does not mean the staging directory is
    // durable; `install_component` flushes it before the move.
    if (QVT_TRY(interior_is_exact(*staging, marker))) return {};
    QVT_TRY(marker::write_or_rewrite_marker(*staging, marker));
    // Checks the directory as a whole and not just the file written, which is how leftover entries
    // are found.
    if (!QVT_TRY(interior_is_exact(*staging, marker))) {
        return std::unexpected(support::managed_error("managed staging interior is not the exact ownership marker"));
    }
    return {};
}

// Captures which directory is to be installed. `install_component` passes the identity on to the
// publication, so this has to run after staging and before the install. The identity and the
// interior are both read through one open handle.
CheckedFsResult<ObservedManagedObjectV1> RetainedManagedParentV1::retain_staging_source(
    const AsciiComponent& staging_name, const OwnershipMarkerV1& marker) const {
    auto metadata = directory_.entry_metadata(std::filesystem::path(staging_name.text()));
    if (!metadata) return std::unexpected(CheckedFsError::io("observe staged component", metadata.error()));
    if (metadata->kind != FsKind::Directory) {
        return std::unexpected(support::managed_error("staged managed component is not a canonical directory"));
    }
    auto staging = directory_.fs()->open_directory_at(directory_, staging_name.text());
    if (!staging) return std::unexpected(CheckedFsError::io("open staged component no-follow", staging.error()));
    auto identity = staging->fs()->persistent_directory_identity(*staging);
    if (!identity) return std::unexpected(catalog::map_fact_error(identity.error()));
    ObjectIdentityFact fact = QVT_TRY(catalog::map_identity(*identity));
    if (!QVT_TRY(interior_is_exact(*staging, marker))) {
        return std::unexpected(support::managed_error("staged managed component interior is not the exact ownership marker"));
    }
    // Braced initialisers run left to right, so the fact is encoded while still whole, and its
    // identity is moved out last. The empty middle value is the content, which a directory does
    // not have.
    return ObservedManagedObjectV1{encode_identity(fact), {}, std::move(fact.identity)};
}

// Refuses a final name that is already taken, makes the staged content and its entry durable,
// moves the directory, then flushes and observes the result. Of `staging_source`, the identity
// fact alone is used, together with `marker`, to say what the publication must move.
CheckedFsResult<InstalledComponentObservationV1> RetainedManagedParentV1::install_component(
    const AsciiComponent& staging_name, const AsciiComponent& final_name, const ObservedManagedObjectV1& staging_source,
    const OwnershipMarkerV1& marker) const {
    QVT_TRY(support::require_absent_in(directory_, final_name.text(), "install managed component"));
    {
        // A resumed staging directory may be exact without its marker or entry ever being flushed.
        auto staging = directory_.fs()->open_directory_at(directory_, staging_name.text());
        if (!staging) return std::unexpected(CheckedFsError::io("open staged component no-follow", staging.error()));
        QVT_TRY(sync_marker_and_directory(*staging, "flush staged ownership marker", "flush managed staging interior"));
    }
    // Flushes from the inside out: marker, staging directory, then the parent's entry for it, so
    // that the move does not start before its source is on storage.
    QVT_TRY(managed_flush(directory_, "flush managed staging creation"));
    QVT_TRY(publish_verified_no_replace(
        directory_, staging_name.text(), directory_, final_name.text(),
        PublicationSource{PublicationSource::ManagedComponent{staging_source.identity_fact, marker}},
        PublicationDestination{PublicationDestination::Plain{}}, "install managed component"));
    // Both names are in the same parent, so a single flush covers the new entry and the removal of
    // the old one.
    QVT_TRY(managed_flush(directory_, "flush managed component install"));
    return observe_installed(final_name, marker);
}

// The kind is looked at before the open so that something other than a directory gets its own
// error. An absent component is an error here, not an empty result.
CheckedFsResult<filesystem::FsDirectory> RetainedManagedParentV1::open_installed(const AsciiComponent& component) const {
    auto metadata = directory_.entry_metadata(std::filesystem::path(component.text()));
    if (!metadata) return std::unexpected(CheckedFsError::io("observe installed component", metadata.error()));
    if (metadata->kind != FsKind::Directory) {
        return std::unexpected(support::managed_error("installed managed component is not a canonical directory"));
    }
    auto opened = directory_.fs()->open_directory_at(directory_, component.text());
    if (!opened) return std::unexpected(CheckedFsError::io("open installed component no-follow", opened.error()));
    return std::move(*opened);
}

// Extends this parent's path by one component, bound to the parent's lookup mode, identity and
// rename domain: a path of three components gives one of four. The component itself is not opened,
// so callers that need it to exist open it first.
CheckedFsResult<CanonicalPathIdentityV1> RetainedManagedParentV1::installed_path(std::string_view component) const {
    // Identity and rename domain are read from the live handle, so the new component is bound to
    // the parent as it is now.
    auto identity = directory_.fs()->persistent_directory_identity(directory_);
    if (!identity) return std::unexpected(catalog::map_fact_error(identity.error()));
    ObjectIdentityFact parent = QVT_TRY(catalog::map_identity(*identity));
    Bytes domain = QVT_TRY(HostPlatform::rename_domain(directory_));
    AsciiComponent name = QVT_TRY(AsciiComponent::parse(component));
    CanonicalComponent bound = QVT_TRY(CanonicalComponent::try_bound(std::move(name), mode_, std::move(parent.identity),
                                                                     std::move(parent.fact), std::move(domain)));
    std::vector<CanonicalComponent> components = path_.components();
    components.push_back(std::move(bound));
    return CanonicalPathIdentityV1::make(std::move(components));
}

// Does not look at the interior, so unlike `observe_installed` it also works for a component whose
// marker has been retired.
CheckedFsResult<InstalledComponentFactsV1> RetainedManagedParentV1::installed_facts(const AsciiComponent& component) const {
    const filesystem::FsDirectory opened = QVT_TRY(open_installed(component));
    DurableObjectIdentityV1 identity = QVT_TRY(component_identity(opened));
    return InstalledComponentFactsV1{std::move(identity), QVT_TRY(installed_path(component.text()))};
}

// The full check of an installed component, which ends `install_component` but also stands alone.
// Success means that the directory holds exactly `marker`; the marker's own identity is returned
// beside that of the directory.
CheckedFsResult<InstalledComponentObservationV1> RetainedManagedParentV1::observe_installed(
    const AsciiComponent& component, const OwnershipMarkerV1& marker) const {
    const filesystem::FsDirectory opened = QVT_TRY(open_installed(component));
    DurableObjectIdentityV1 identity = QVT_TRY(component_identity(opened));
    if (!QVT_TRY(interior_is_exact(opened, marker))) {
        return std::unexpected(support::managed_error("installed managed component interior is not the exact ownership marker"));
    }
    ObservedManagedObjectV1 observed = QVT_TRY(observe::observe_marker(opened, "observe installed ownership marker"));
    return InstalledComponentObservationV1{QVT_TRY(installed_path(component.text())), std::move(observed.identity),
                                           std::move(identity), mode_};
}

// Takes the snapshot that `retire_marker` later compares with the live marker, so it must be kept
// unchanged until then.
CheckedFsResult<ObservedManagedObjectV1> RetainedManagedParentV1::retain_marker_source(const AsciiComponent& component) const {
    const filesystem::FsDirectory opened = QVT_TRY(open_installed(component));
    return observe::observe_marker(opened, "retain managed ownership marker");
}

// Moves the marker file itself out of the component into `retired_slot`, so the component stays
// installed without it. The slot must be absent, and the marker must still be the one in
// `marker_source`.
CheckedFsResult<RetiredMarkerObservationV1> RetainedManagedParentV1::retire_marker(
    const RetainedActionNamespaceV1& action, const AsciiComponent& component, const AsciiComponent& retired_slot,
    const ObservedManagedObjectV1& marker_source) const {
    constexpr std::string_view label = "retire managed ownership marker";
    const filesystem::FsDirectory opened = QVT_TRY(open_installed(component));
    QVT_TRY(support::require_absent_in(action.directory(), retired_slot.text(), label));
    const ObservedManagedObjectV1 now = QVT_TRY(observe::observe_marker(opened, label));
    // Identity and content catch different changes: a new file with equal bytes differs in
    // identity, while an edit in place keeps the identity but changes the bytes.
    if (now.identity != marker_source.identity || now.identity_fact != marker_source.identity_fact ||
        now.bytes != marker_source.bytes) {
        return std::unexpected(CheckedFsError::ambiguous(std::string(label), "retained ownership marker changed before the edge"));
    }
    QVT_TRY(sync_marker_and_directory(opened, "flush retiring ownership marker", "flush retiring managed component"));
    // The source is given by its retained identity and bytes, so the publication is tied to the
    // file compared above and not merely to its name.
    QVT_TRY(publish_verified_no_replace(
        opened, catalog::ownership_marker_name, action.directory(), retired_slot.text(),
        PublicationSource{PublicationSource::File{marker_source.identity_fact, marker_source.bytes}},
        PublicationDestination{PublicationDestination::Plain{}}, label));
    // The marker's new entry is made durable before its old one is known to be gone.
    QVT_TRY(managed_flush(action.directory(), "flush managed marker retirement row"));
    // The move spans two directories, so each needs a flush of its own, unlike the install, which
    // stays within one parent.
    QVT_TRY(managed_flush(opened, "flush managed marker retirement"));
    return observe_retired_marker(action, component, retired_slot);
}

// Reads the outcome from disk alone, so it does not depend on `retire_marker` having run in the
// same call. Both the retired row and the component must exist. The bytes are returned as read,
// without being compared with an expected marker.
CheckedFsResult<RetiredMarkerObservationV1> RetainedManagedParentV1::observe_retired_marker(
    const RetainedActionNamespaceV1& action, const AsciiComponent& component, const AsciiComponent& retired_slot) const {
    ObservedManagedObjectV1 retired = QVT_TRY(observe::observe_regular_file(
        action.directory(), retired_slot.text(), "observe retired ownership marker", namespace_mutation::marker_record_class));
    const filesystem::FsDirectory opened = QVT_TRY(open_installed(component));
    DurableObjectIdentityV1 identity = QVT_TRY(component_identity(opened));
    return RetiredMarkerObservationV1{std::move(retired.bytes), std::move(retired.identity),
                                      QVT_TRY(installed_path(component.text())), std::move(identity), mode_};
}

}  // namespace qvt::checked::provider::managed_mutation
