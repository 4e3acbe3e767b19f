/*
 * Lists a directory and reports how it compares with the single file expected in it: a reservation
 * in an action directory, a marker in a managed component. Both observers encode the expected
 * record, walk the names under a name budget and an entry bound, pass the matching name to
 * classify_expected_file and merely count the others. observe_action_directory first resolves the
 * directory by name and then runs the reservation observer on the opened handle. Unexpected
 * content is a result, while a failed read or an exceeded bound is an error that discards the
 * partial observation.
 */
#include "checked/provider/action_interior.hpp"

#include "checked/catalog/slots.hpp"

namespace qvt::checked::provider {

using catalog::HostPlatform;
using filesystem::FsKind;

namespace {

// The operation texts of one expected file's metadata and open failures.
struct ExpectedFileTexts {
    // Prefixes the error when the entry's metadata cannot be read.
    std::string_view observe;
    std::string_view open;
};

// Absent is never returned: the entry was listed. A read failure is reported as the bounded
// read reports it; the file is closed before returning.
CheckedFsResult<ExpectedSlotState> classify_expected_file(const filesystem::FsDirectory& directory,
                                                          const std::string& name,
                                                          std::span<const std::uint8_t> expected,
                                                          std::size_t read_bound, const ExpectedFileTexts& texts) {
    // An entry that vanished after being listed fails here as an I/O error, and the observation
    // ends with it.
    auto metadata = directory.entry_metadata(std::filesystem::path(name));
    if (!metadata) return std::unexpected(CheckedFsError::io(std::string(texts.observe), metadata.error()));
    // Decided from metadata, so an entry that is not a regular file is never opened.
    if (metadata->kind != FsKind::File) return ExpectedSlotState::Other;
    auto file = directory.open_file(name, filesystem::FsOpenMode::Read);
    if (!file) return std::unexpected(CheckedFsError::io(std::string(texts.open), file.error()));
    auto content = read_bounded_with(*file, read_bound);
    if (!content) return std::unexpected(content.error());
    // The bounded read can succeed without yielding content; that counts as a foreign file, not as
    // a failure.
    if (!*content) return ExpectedSlotState::Other;
    const auto cls = catalog::classify_expected_prefix(**content, expected);
    // Converts by number, not by name, so the classifier's enumerators and ExpectedSlotState must
    // keep matching values. Reordering either one would silently change the reported state.
    return static_cast<ExpectedSlotState>(static_cast<std::uint8_t>(cls));
}

}  // namespace

// Ignores other entries: a directory holding the right reservation and two strangers passes here
// but fails is_exact.
bool ActionInteriorObservationV1::is_reservation_exact(const ActionCapacityReservationV1& expected) const {
    return reservation_slot == ExpectedSlotState::Identical && reservation && *reservation == expected;
}

bool ActionInteriorObservationV1::is_exact(const ActionCapacityReservationV1& expected) const {
    return is_reservation_exact(expected) && other_entries == 0;
}

CheckedFsResult<ActionInteriorObservationV1> observe_action_interior(const filesystem::FsDirectory& directory,
                                                                     const ActionCapacityReservationV1& reservation) {
    // The name depends on the action digest, so a reservation file of another action counts as an
    // other entry and is not read.
    const std::string expected_name =
        catalog::action_slot_name(catalog::FixedActionSlotV1::Reservation, reservation.action_digest);
    // A reservation always has a canonical encoding: the record is built from typed fields only.
    const Bytes expected = reservation.encode_canonical();
    ActionInteriorObservationV1 out;
    CatalogNameBudgetV1 budget;
    std::size_t seen = 0;
    auto names = directory.fs()->directory_names(directory);
    if (!names) return std::unexpected(CheckedFsError::io("enumerate action directory", names.error()));
    // The loop ends when next() yields nothing. A listing failure arrives as an entry holding an
    // error, so it cannot pass for the end of a short directory.
    while (auto entry = (*names)->next()) {
        if (!*entry) return std::unexpected(CheckedFsError::io("read action directory", entry->error()));
        const std::string& name = **entry;
        // Every name is charged, foreign ones included, before it is counted or compared.
        if (auto charged = budget.charge(name.size(), name.size()); !charged) return std::unexpected(charged.error());
        // Tested before the increment, so a directory with exactly the bound's number of entries
        // is accepted and one more entry fails.
        if (seen >= action_directory_entry_bound) {
            return std::unexpected(CheckedFsError::unsupported(
                filesystem::PlatformCapability::PrivateNamespaceCollisionScan,
                "action directory exceeds the frozen action-slot bound"));
        }
        ++seen;
        if (name != expected_name) {
            ++out.other_entries;
            continue;
        }
        auto state = classify_expected_file(directory, name, expected, action_reservation_read_bound,
                                            {"observe resident reservation", "open resident reservation"});
        if (!state) return std::unexpected(state.error());
        out.reservation_slot = *state;
        // The caller's record can be handed back without decoding the file, because the content
        // matched its encoding. In any other state the field stays unset, which
        // is_reservation_exact relies on.
        if (*state == ExpectedSlotState::Identical) out.reservation = reservation;
    }
    return out;
}

// Separates three outcomes: nothing at the name, something that is not a directory, and a
// directory with its identity and interior.
CheckedFsResult<ObservedActionDirectoryV1> observe_action_directory(const filesystem::FsDirectory& parent,
                                                                    std::string_view name,
                                                                    const ActionCapacityReservationV1& reservation) {
    auto metadata = parent.entry_metadata(std::filesystem::path(name));
    if (!metadata) {
        // Only this lookup can yield Missing. A directory removed before the open below is
        // reported as an error.
        if (metadata.error().kind() == filesystem::IoErrorKind::NotFound) {
            return ObservedActionDirectoryV1{ObservedActionDirectoryV1::Missing{}};
        }
        return std::unexpected(CheckedFsError::io("observe action directory", metadata.error()));
    }
    if (metadata->kind != FsKind::Directory) return ObservedActionDirectoryV1{ObservedActionDirectoryV1::NotDirectory{}};
    auto opened = parent.fs()->open_directory_at(parent, name);
    if (!opened) return std::unexpected(CheckedFsError::io("open action directory", opened.error()));
    // Identity and interior are both taken through the one opened handle, so they describe the
    // same directory even if the name is pointed elsewhere meanwhile.
    auto identity = HostPlatform::dir_identity(*opened);
    if (!identity) return std::unexpected(identity.error());
    auto interior = observe_action_interior(*opened, reservation);
    if (!interior) return std::unexpected(interior.error());
    return ObservedActionDirectoryV1{ObservedActionDirectoryV1::Present{
        identity->identity, interior->reservation_slot, std::move(interior->reservation), interior->other_entries}};
}

// Follows the same steps as observe_action_interior with its own bounds, but returns only the
// marker's state and the count of other entries, not the record.
CheckedFsResult<ManagedComponentInterior> observe_managed_component_interior(const filesystem::FsDirectory& directory,
                                                                             const OwnershipMarkerV1& marker) {
    const std::string expected_name(catalog::ownership_marker_name);
    const Bytes expected = marker.encode_canonical();
    ManagedComponentInterior out;
    CatalogNameBudgetV1 budget;
    std::size_t seen = 0;
    auto names = directory.fs()->directory_names(directory);
    if (!names) return std::unexpected(CheckedFsError::io("enumerate managed component", names.error()));
    while (auto entry = (*names)->next()) {
        if (!*entry) return std::unexpected(CheckedFsError::io("read managed component", entry->error()));
        const std::string& name = **entry;
        if (auto charged = budget.charge(name.size(), name.size()); !charged) return std::unexpected(charged.error());
        // The count covers the marker as well as foreign entries, so the marker uses up one place
        // of the bound.
        if (seen >= managed_component_entry_bound) {
            return std::unexpected(CheckedFsError::unsupported(
                filesystem::PlatformCapability::PrivateNamespaceCollisionScan,
                "managed component exceeds its frozen interior bound"));
        }
        ++seen;
        // Foreign entries are neither opened nor classified, so an unreadable stranger cannot make
        // the observation fail.
        if (name != expected_name) {
            ++out.other_entries;
            continue;
        }
        auto state = classify_expected_file(directory, name, expected, ownership_marker_read_bound,
                                            {"observe ownership marker", "open ownership marker"});
        // A marker that cannot be read ends the observation with an error, so it is not mistaken
        // for one with different content.
        if (!state) return std::unexpected(state.error());
        out.marker = *state;
    }
    return out;
}

}  // namespace qvt::checked::provider
