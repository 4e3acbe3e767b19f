#pragma once

// Drives the catalog's one-at-a-time admission until the action's directory holds exactly its
// reservation, one step per pass, each decided from a fresh observation. A crash at any step
// leaves a state from which the next call continues; a state no step produces is refused.

#include <cstdint>
#include <variant>

#include "checked/catalog/admission.hpp"
#include "checked/catalog/slots.hpp"
#include "checked/provider/admission_mutation.hpp"
#include "filesystem/checked_fs_error.hpp"

namespace qvt::checked::control {

using catalog::ActionCapacityReservationV1;
using catalog::ActionDirectoryAdmissionV1;
using catalog::AdmittedActionV1;
using catalog::ObservedActionDirectoryV1;
using filesystem::CheckedFsError;
using filesystem::CheckedFsResult;

inline constexpr std::size_t admission_pass_bound = 24;

using provider::admission_mutation::ActionAdmissionObservationV1;
using provider::admission_mutation::AdmissionMutationStep;
using provider::admission_mutation::AdmissionRecordStateV1;

// The catalog side of an admission: the lease-bound provider with its retained completed catalog.
class AdmissionCatalog {
public:
    virtual ~AdmissionCatalog() = default;
    // The lease root binding, then the retained completed catalog.
    [[nodiscard]] virtual CheckedFsResult<void> revalidate() = 0;
    [[nodiscard]] virtual CheckedFsResult<ActionAdmissionObservationV1> observe(const ActionCapacityReservationV1& reservation) = 0;
    // `record` is the record a scratch write carries; the other steps ignore it.
    [[nodiscard]] virtual CheckedFsResult<void> execute(AdmissionMutationStep step, const ActionDirectoryAdmissionV1& record,
                                                        const ActionCapacityReservationV1& reservation) = 0;
};

enum class SlotState : std::uint8_t { Absent = 0, Idle = 1, PreparingThis = 2, Other = 3 };

[[nodiscard]] SlotState slot_state(const AdmissionRecordStateV1& observed, const ActionCapacityReservationV1& reservation);

// The refusal of an ambiguous hand-off between staging and the final action directory.
[[nodiscard]] CheckedFsError stop();

[[nodiscard]] CheckedFsResult<AdmittedActionV1> resume_or_admit(AdmissionCatalog& catalog,
                                                                const ActionCapacityReservationV1& reservation);

}  // namespace qvt::checked::control
