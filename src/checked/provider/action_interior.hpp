#pragma once

// The two kinds of directory the checked layer publishes holding exactly one known file: an
// action directory (its reservation slot) and a staged managed component (its ownership marker).
// Each is listed through an open handle within its frozen bound and reports how that one file
// compares with its expected canonical bytes and how many other entries sit beside it.

#include <cstdint>
#include <optional>
#include <string_view>

#include "checked/catalog/admission.hpp"
#include "checked/catalog/ownership_marker.hpp"
#include "checked/provider/interior.hpp"

namespace qvt::checked::provider {

using catalog::ActionCapacityReservationV1;
using catalog::ObservedActionDirectoryV1;
using catalog::OwnershipMarkerV1;

// The 262nd entry of an action directory is refused.
inline constexpr std::size_t action_directory_entry_bound = 261;
inline constexpr std::size_t action_reservation_read_bound = 16384;
// The third entry of a managed component is refused.
inline constexpr std::size_t managed_component_entry_bound = 2;
inline constexpr std::size_t ownership_marker_read_bound = 4096;

struct ActionInteriorObservationV1 {
    ExpectedSlotState reservation_slot = ExpectedSlotState::Absent;
    std::optional<ActionCapacityReservationV1> reservation;  // with `Identical` only
    std::uint64_t other_entries = 0;

    // Foreign entries beside the reservation do not matter here.
    [[nodiscard]] bool is_reservation_exact(const ActionCapacityReservationV1& expected) const;
    [[nodiscard]] bool is_exact(const ActionCapacityReservationV1& expected) const;
    friend bool operator==(const ActionInteriorObservationV1&, const ActionInteriorObservationV1&) = default;
};

struct ManagedComponentInterior {
    std::uint64_t other_entries = 0;
    ExpectedSlotState marker = ExpectedSlotState::Absent;
    friend bool operator==(const ManagedComponentInterior&, const ManagedComponentInterior&) = default;
};

// `parent` is the open `catalog-final`; `name` the native name of the directory to observe. A
// missing entry and an entry of another kind are answers; only a directory is opened.
[[nodiscard]] CheckedFsResult<ObservedActionDirectoryV1> observe_action_directory(
    const filesystem::FsDirectory& parent, std::string_view name, const ActionCapacityReservationV1& reservation);
[[nodiscard]] CheckedFsResult<ActionInteriorObservationV1> observe_action_interior(
    const filesystem::FsDirectory& directory, const ActionCapacityReservationV1& reservation);
// Callers call the component exact when `other_entries` is 0 and `marker` is `Identical`.
[[nodiscard]] CheckedFsResult<ManagedComponentInterior> observe_managed_component_interior(
    const filesystem::FsDirectory& directory, const OwnershipMarkerV1& marker);

}  // namespace qvt::checked::provider
