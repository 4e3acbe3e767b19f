#pragma once

// What an admitted action reserves, the catalog's admission record (idle, or preparing one
// action), and the two pure decisions of the admission driver: how far a preparing admission's
// hand-off got, and whether an action is already admitted.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "checked/catalog/codec.hpp"
#include "checked/catalog/durable_identity.hpp"
#include "checked/catalog/schedule.hpp"

namespace qvt::checked::catalog {

inline constexpr std::string_view admission_staging_name = "action-admission-staging-v1";

// "action-" + 64 lowercase hex + "-v1": the catalog row of an admitted action.
[[nodiscard]] std::string action_row_name(const Digest32& action_digest);

struct ActionCapacityReservationV1 {
    ActionScheduleV1 schedule;
    Digest32 action_digest{};
    Digest32 owner_digest{};
    Digest32 digest{};  // SHA-256 of the canonical bytes with this field empty

    [[nodiscard]] static ActionCapacityReservationV1 make(const Digest32& action_digest, const Digest32& owner_digest,
                                                          ActionScheduleV1 schedule);
    [[nodiscard]] cbor::Cbor to_cbor_with_digest(std::span<const std::uint8_t> digest_bytes) const;
    [[nodiscard]] Bytes encode_canonical() const;
    friend bool operator==(const ActionCapacityReservationV1&, const ActionCapacityReservationV1&) = default;
};

struct AdmissionPreparingV1 {
    std::string staging_name;
    std::string row_name;
    Digest32 action_digest{};
    Digest32 owner_digest{};
    Digest32 schedule_digest{};
    Digest32 reservation_digest{};
    friend bool operator==(const AdmissionPreparingV1&, const AdmissionPreparingV1&) = default;
};

// None: idle.
using ActionDirectoryAdmissionStateV1 = std::optional<AdmissionPreparingV1>;

struct ActionDirectoryAdmissionV1 {
    ActionDirectoryAdmissionStateV1 state;
    Digest32 digest{};

    [[nodiscard]] static ActionDirectoryAdmissionV1 from_state(ActionDirectoryAdmissionStateV1 state);
    [[nodiscard]] static ActionDirectoryAdmissionV1 idle() { return from_state(std::nullopt); }
    [[nodiscard]] static ActionDirectoryAdmissionV1 preparing(const ActionCapacityReservationV1& reservation);
    [[nodiscard]] cbor::Cbor to_cbor_with_digest(std::span<const std::uint8_t> digest_bytes) const;
    [[nodiscard]] Bytes encode_canonical() const;
    // Only the canonical bytes of a valid record decode; each refusal is Invalid with its text.
    [[nodiscard]] static CodecResult<ActionDirectoryAdmissionV1> decode_record(std::span<const std::uint8_t> bytes);
    friend bool operator==(const ActionDirectoryAdmissionV1&, const ActionDirectoryAdmissionV1&) = default;
};

// The bounded read (16384 bytes), the decode and the canonical comparison of an admission record.
[[nodiscard]] CodecResult<ActionDirectoryAdmissionV1> read_admission_record(const BoundedReader& reader);

// 1 to 255 bytes below 0x80, or Invalid "invalid protocol name".
[[nodiscard]] CodecResult<std::string> decode_ascii_name(std::span<const std::uint8_t> bytes);

// What one expected file of a directory holds.
enum class ExpectedSlotState : std::uint8_t { Absent, Prefix, Identical, Other };

// What one name of the catalog directory holds, as the action-directory observation reports it.
struct ObservedActionDirectoryV1 {
    struct Missing {};
    struct NotDirectory {};
    struct Present {
        DurableObjectIdentityV1 directory_identity;
        ExpectedSlotState reservation_slot = ExpectedSlotState::Absent;
        std::optional<ActionCapacityReservationV1> reservation;  // with `Identical` only
        std::uint64_t other_entries = 0;
    };
    std::variant<Missing, NotDirectory, Present> value;

    [[nodiscard]] bool is_missing() const { return std::holds_alternative<Missing>(value); }
    [[nodiscard]] bool has_exact(const ActionCapacityReservationV1& reservation) const;
};

struct AdmittedActionV1 {
    ActionScheduleV1 schedule;
    Digest32 action_digest{};
    Digest32 owner_digest{};
    Digest32 reservation_digest{};
    DurableObjectIdentityV1 directory_identity;
};

// 0 create staging, 1 write the reservation, 2 publish the action directory, 3 write the idle
// record next, 4 refuse.
[[nodiscard]] std::uint8_t classify_handoff(const ActionDirectoryAdmissionV1& record,
                                            const ActionCapacityReservationV1& reservation,
                                            const ObservedActionDirectoryV1& staging,
                                            const ObservedActionDirectoryV1& row);
[[nodiscard]] std::optional<AdmittedActionV1> admit(const ActionDirectoryAdmissionV1& record,
                                                    const ActionCapacityReservationV1& reservation,
                                                    const ObservedActionDirectoryV1& staging,
                                                    const ObservedActionDirectoryV1& row);

}  // namespace qvt::checked::catalog
