#pragma once

// Admitting an action into a completed catalog, one crash-safe step at a time. The admission
// driver observes the catalog's admission rows, picks the single next step and asks for it here;
// between two steps it observes again, so a crash inside or between steps resumes from what the
// disk shows. Every step acts only on the objects it expects: a record file is rewritten only
// while it holds a prefix of the record being written, the active record is removed only while
// it is the idle record or this action's preparing record, and the scratch is published only
// while it holds exactly the expected record.

#include <cstdint>
#include <string_view>
#include <variant>

#include "checked/catalog/admission.hpp"
#include "checked/provider/writers.hpp"

namespace qvt::checked::provider::admission_mutation {

using catalog::ActionDirectoryAdmissionV1;

// What one admission record row of `catalog-final` holds.
struct AdmissionRecordStateV1 {
    struct Absent {
        friend bool operator==(const Absent&, const Absent&) = default;
    };
    // Not a bounded regular file, or bytes that are not a record's canonical encoding.
    struct NotCanonical {
        friend bool operator==(const NotCanonical&, const NotCanonical&) = default;
    };
    std::variant<Absent, NotCanonical, ActionDirectoryAdmissionV1> value;

    [[nodiscard]] bool is_absent() const { return std::holds_alternative<Absent>(value); }
    [[nodiscard]] bool is_not_canonical() const { return std::holds_alternative<NotCanonical>(value); }
    [[nodiscard]] const ActionDirectoryAdmissionV1* record() const {
        return std::get_if<ActionDirectoryAdmissionV1>(&value);
    }
    friend bool operator==(const AdmissionRecordStateV1&, const AdmissionRecordStateV1&) = default;
};

struct ActionAdmissionObservationV1 {
    AdmissionRecordStateV1 active;
    AdmissionRecordStateV1 scratch;
    ObservedActionDirectoryV1 staging;  // "action-admission-staging-v1"
    ObservedActionDirectoryV1 action;  // the reservation's action row
    catalog::CatalogRootRowCensusV1 census;
    std::uint64_t retired_action_count = 0;  // 0 to 64
};

enum class AdmissionMutationStep : std::uint8_t {
    WriteScratch = 0,
    RetireActive = 1,
    PublishActive = 2,
    CreateStaging = 3,
    WriteReservation = 4,
    PublishActionDirectory = 5,
};

enum class AdmissionRecordKind : std::uint8_t { AdmissionScratch, ResidentReservation };

inline constexpr std::string_view admission_active_name = "action-admission-active-v1";
inline constexpr std::string_view admission_scratch_name = "action-admission-scratch-v1";

// `final` is the open `catalog-final` of a completed catalog.
[[nodiscard]] CheckedFsResult<ActionAdmissionObservationV1> observe(const filesystem::FsDirectory& final,
                                                                    const ActionCapacityReservationV1& reservation);

// One step. `admission` is the record a scratch write writes and a publication expects to find;
// `catalog_identity` and `record` are the completed catalog's, for the publication checks.
[[nodiscard]] CheckedFsResult<void> execute(const filesystem::FsDirectory& final,
                                           const DurableObjectIdentityV1& catalog_identity,
                                           const CatalogBootstrapRecordV1& record, AdmissionMutationStep step,
                                           const ActionDirectoryAdmissionV1& admission,
                                           const ActionCapacityReservationV1& reservation);

// Creates the file or finishes a torn write of the same bytes, flushes it and its directory,
// and proves by handle and by name that the file holds exactly `bytes`. A resident file that is
// not a regular file holding a prefix of `bytes` is refused and left as it is.
[[nodiscard]] CheckedFsResult<void> write_durable_record(const filesystem::FsDirectory& directory, std::string_view name,
                                                        std::span<const std::uint8_t> bytes, AdmissionRecordKind kind);

}  // namespace qvt::checked::provider::admission_mutation
