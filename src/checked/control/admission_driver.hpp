#pragma once

// Drives the catalog's one-at-a-time admission until the action's directory holds exactly its
// reservation, one step per pass, each decided from a fresh observation. A crash at any step
// leaves a state from which the next call continues; a state no step produces is refused.

#include <cstdint>
#include <variant>

#include "checked/catalog/admission.hpp"
#include "checked/catalog/slots.hpp"
#include "filesystem/checked_fs_error.hpp"

namespace qvt::checked::control {

using catalog::ActionCapacityReservationV1;
using catalog::ActionDirectoryAdmissionV1;
using catalog::AdmittedActionV1;
using catalog::ObservedActionDirectoryV1;
using filesystem::CheckedFsError;
using filesystem::CheckedFsResult;

inline constexpr std::size_t admission_pass_bound = 24;
inline constexpr std::uint64_t action_occupancy_bound = 64;

// What one admission slot holds: nothing, something that is not a canonical record, or a record.
struct AdmissionRecordState {
    struct Absent {};
    struct NotCanonical {};
    std::variant<Absent, NotCanonical, ActionDirectoryAdmissionV1> value;
};

struct AdmissionObservation {
    AdmissionRecordState active;
    AdmissionRecordState scratch;
    ObservedActionDirectoryV1 staging;
    ObservedActionDirectoryV1 action;
    catalog::CatalogRootRowCensusV1 census;
    std::uint64_t retired_actions = 0;
};

enum class AdmissionStep : std::uint8_t {
    WriteScratch = 0,
    RetireActive = 1,
    PublishActive = 2,
    CreateStaging = 3,
    WriteReservation = 4,
    PublishActionDirectory = 5,
};

// The catalog side of an admission: the lease-bound provider with its retained completed catalog.
class AdmissionCatalog {
public:
    virtual ~AdmissionCatalog() = default;
    // The lease root binding, then the retained completed catalog.
    [[nodiscard]] virtual CheckedFsResult<void> revalidate() = 0;
    [[nodiscard]] virtual CheckedFsResult<AdmissionObservation> observe(const ActionCapacityReservationV1& reservation) = 0;
    // `record` is the record a scratch write carries; the other steps ignore it.
    [[nodiscard]] virtual CheckedFsResult<void> execute(AdmissionStep step, const ActionDirectoryAdmissionV1& record,
                                                        const ActionCapacityReservationV1& reservation) = 0;
};

enum class SlotState : std::uint8_t { Absent = 0, Idle = 1, PreparingThis = 2, Other = 3 };

[[nodiscard]] SlotState slot_state(const AdmissionRecordState& observed, const ActionCapacityReservationV1& reservation);

// The refusal of an ambiguous hand-off between staging and the final action directory.
[[nodiscard]] CheckedFsError stop();

[[nodiscard]] CheckedFsResult<AdmittedActionV1> resume_or_admit(AdmissionCatalog& catalog,
                                                                const ActionCapacityReservationV1& reservation);

}  // namespace qvt::checked::control
