#include "checked/catalog/admission.hpp"

#include <algorithm>

#include "base/hex.hpp"

namespace qvt::checked::catalog {
namespace {

using cbor::Cbor;

Cbor text_bytes(std::string_view text) { return Cbor::bytes(Bytes(text.begin(), text.end())); }

}  // namespace

std::string action_row_name(const Digest32& action_digest) {
    return "action-" + base::hex_lower(action_digest) + "-v1";
}

ActionCapacityReservationV1 ActionCapacityReservationV1::make(const Digest32& action_digest,
                                                              const Digest32& owner_digest, ActionScheduleV1 schedule) {
    ActionCapacityReservationV1 out{std::move(schedule), action_digest, owner_digest, {}};
    out.digest = sha256_of(cbor::encode(out.to_cbor_with_digest({})));
    return out;
}

Cbor ActionCapacityReservationV1::to_cbor_with_digest(std::span<const std::uint8_t> digest_value) const {
    return Cbor::map({{1, digest_bytes(action_digest)},
                      {2, digest_bytes(owner_digest)},
                      {3, schedule.to_cbor_with_digest(schedule.schedule_digest)},
                      {4, Cbor::bytes(Bytes(digest_value.begin(), digest_value.end()))}});
}

Bytes ActionCapacityReservationV1::encode_canonical() const { return cbor::encode(to_cbor_with_digest(digest)); }

ActionDirectoryAdmissionV1 ActionDirectoryAdmissionV1::from_state(ActionDirectoryAdmissionStateV1 state) {
    ActionDirectoryAdmissionV1 out{std::move(state), {}};
    out.digest = sha256_of(cbor::encode(out.to_cbor_with_digest({})));
    return out;
}

ActionDirectoryAdmissionV1 ActionDirectoryAdmissionV1::preparing(const ActionCapacityReservationV1& reservation) {
    return from_state(AdmissionPreparingV1{std::string(admission_staging_name), action_row_name(reservation.action_digest),
                                           reservation.action_digest, reservation.owner_digest,
                                           reservation.schedule.schedule_digest, reservation.digest});
}

Cbor ActionDirectoryAdmissionV1::to_cbor_with_digest(std::span<const std::uint8_t> digest_value) const {
    Cbor::Map map;
    map.emplace_back(1, Cbor::integer(state ? 1 : 0));
    if (state) {
        map.emplace_back(2, digest_bytes(state->action_digest));
        map.emplace_back(3, digest_bytes(state->owner_digest));
        map.emplace_back(4, digest_bytes(state->schedule_digest));
        map.emplace_back(5, text_bytes(state->staging_name));
        map.emplace_back(6, text_bytes(state->row_name));
        map.emplace_back(7, digest_bytes(state->reservation_digest));
    } else {
        for (std::int64_t key = 2; key <= 7; ++key) map.emplace_back(key, Cbor::null());
    }
    map.emplace_back(8, Cbor::bytes(Bytes(digest_value.begin(), digest_value.end())));
    return Cbor::map(std::move(map));
}

Bytes ActionDirectoryAdmissionV1::encode_canonical() const { return cbor::encode(to_cbor_with_digest(digest)); }

CodecResult<std::string> decode_ascii_name(std::span<const std::uint8_t> bytes) {
    if (bytes.empty() || bytes.size() > 255 ||
        std::any_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b >= 0x80; })) {
        return std::unexpected(ProtocolCodecErrorV1::invalid("invalid protocol name"));
    }
    return std::string(bytes.begin(), bytes.end());
}

CodecResult<ActionDirectoryAdmissionV1> ActionDirectoryAdmissionV1::decode_record(std::span<const std::uint8_t> bytes) {
    const auto decoded = cbor::decode(bytes);
    if (!decoded) return std::unexpected(ProtocolCodecErrorV1::invalid("invalid admission plov encoding"));
    const auto shape_error = [] { return std::unexpected(ProtocolCodecErrorV1::invalid("invalid admission record shape")); };
    const Cbor::Map* map = decoded->as_map();
    if (map == nullptr) return shape_error();
    std::array<const Cbor*, 9> keys{};
    for (std::size_t key = 1; key <= 8; ++key) {
        keys[key] = map_find(*map, static_cast<std::int64_t>(key));
        if (keys[key] == nullptr) return shape_error();
    }
    const std::int64_t* state_value = keys[1]->as_int();
    if (state_value == nullptr || (*state_value != 0 && *state_value != 1)) return shape_error();
    for (std::size_t key = 2; key <= 8; ++key) {
        if (!keys[key]->is_null() && keys[key]->as_bytes() == nullptr) return shape_error();
    }
    if (keys[8]->is_null()) return shape_error();
    auto stored_digest = checked_array(*keys[8]->as_bytes());
    if (!stored_digest) return std::unexpected(stored_digest.error());

    ActionDirectoryAdmissionStateV1 state;
    if (*state_value == 0) {
        for (std::size_t key = 2; key <= 7; ++key) {
            if (!keys[key]->is_null()) {
                return std::unexpected(ProtocolCodecErrorV1::invalid("idle admission has preparing fields"));
            }
        }
    } else {
        AdmissionPreparingV1 preparing;
        Digest32* digests[] = {&preparing.action_digest, &preparing.owner_digest, &preparing.schedule_digest};
        for (std::size_t key = 2; key <= 7; ++key) {
            if (keys[key]->is_null()) {
                return std::unexpected(ProtocolCodecErrorV1::invalid("preparing admission is missing a required field"));
            }
            const Bytes& value = *keys[key]->as_bytes();
            if (key == 5 || key == 6) {
                auto name = decode_ascii_name(value);
                if (!name) return std::unexpected(name.error());
                (key == 5 ? preparing.staging_name : preparing.row_name) = std::move(*name);
                continue;
            }
            auto digest = checked_array(value);
            if (!digest) return std::unexpected(digest.error());
            *(key == 7 ? &preparing.reservation_digest : digests[key - 2]) = *digest;
        }
        state = std::move(preparing);
    }
    ActionDirectoryAdmissionV1 rebuilt = from_state(std::move(state));
    if (rebuilt.digest != *stored_digest || !same_bytes(rebuilt.encode_canonical(), bytes)) {
        return std::unexpected(ProtocolCodecErrorV1::invalid("noncanonical admission record"));
    }
    return rebuilt;
}

CodecResult<ActionDirectoryAdmissionV1> read_admission_record(const BoundedReader& reader) {
    return read_canonical_record<ActionDirectoryAdmissionV1>(reader, record_bound);
}

bool ObservedActionDirectoryV1::has_exact(const ActionCapacityReservationV1& reservation) const {
    const auto* present = std::get_if<Present>(&value);
    return present != nullptr && present->other_entries == 0 &&
           present->reservation_slot == ExpectedSlotState::Identical && present->reservation &&
           *present->reservation == reservation;
}

std::uint8_t classify_handoff(const ActionDirectoryAdmissionV1& record, const ActionCapacityReservationV1& reservation,
                              const ObservedActionDirectoryV1& staging, const ObservedActionDirectoryV1& row) {
    const ActionDirectoryAdmissionV1 expected = ActionDirectoryAdmissionV1::preparing(reservation);
    if (record.state != expected.state || record.digest != expected.digest) return 4;
    if (staging.is_missing() && row.is_missing()) return 0;
    if (staging.is_missing()) return row.has_exact(reservation) ? 3 : 4;
    if (!row.is_missing()) return 4;
    if (const auto* present = std::get_if<ObservedActionDirectoryV1::Present>(&staging.value)) {
        if (present->other_entries == 0 && (present->reservation_slot == ExpectedSlotState::Absent ||
                                            present->reservation_slot == ExpectedSlotState::Prefix)) {
            return 1;
        }
    }
    return staging.has_exact(reservation) ? 2 : 4;
}

std::optional<AdmittedActionV1> admit(const ActionDirectoryAdmissionV1& record,
                                      const ActionCapacityReservationV1& reservation,
                                      const ObservedActionDirectoryV1& staging, const ObservedActionDirectoryV1& row) {
    if (record.state.has_value() || !staging.is_missing() || !row.has_exact(reservation)) return std::nullopt;
    const auto& present = std::get<ObservedActionDirectoryV1::Present>(row.value);
    return AdmittedActionV1{reservation.schedule, reservation.action_digest, reservation.owner_digest,
                            reservation.digest, present.directory_identity};
}

}  // namespace qvt::checked::catalog
