/*
 * Builds, encodes and decodes a restart-stable object identity in one of three platform forms. The
 * three factories check their arguments and are the route to a value, also for decoding. Encoding
 * turns the form into a fixed eight-key map, and decoding checks that map, rebuilds the form
 * through the matching factory and encodes the result again to compare it with the input. A change
 * to the key layout or byte order must therefore be made in both directions at once.
 */
#include "checked/catalog/durable_identity.hpp"

#include <algorithm>
#include <limits>
#include <optional>

namespace qvt::checked::catalog {
namespace {

using filesystem::CheckedFsError;
using filesystem::PlatformCapability;

// Applies to decoded handles too, since decoding goes through linux_ext4: 128 bytes pass, 129 are
// refused.
constexpr std::size_t max_handle_bytes = 128;

bool all_zero(std::span<const std::uint8_t> bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// One error for every structural failure of a record. Refusals by the factories keep their own
// Unsupported error instead.
CheckedFsError invalid_record() { return CheckedFsError::ambiguous("durable identity", "invalid plov record"); }

// The value of `key` in a map, or none when it is missing.
const cbor::Cbor* find(const cbor::Cbor::Map& map, std::int64_t key) {
    // A linear scan in which the first match wins. The returned pointer aims into the map, so it
    // is good only while the decoded value lives.
    for (const auto& [k, v] : map) {
        if (k == key) return &v;
    }
    return nullptr;
}

// A present byte-string field of exactly `size` bytes.
std::optional<Uuid16> fixed16(const cbor::Cbor* value) {
    // The key loop in decode_canonical lets null through, so this is where a required 16-byte
    // field that is null gets refused.
    if (value == nullptr || value->as_bytes() == nullptr || value->as_bytes()->size() != 16) return std::nullopt;
    Uuid16 out{};
    std::copy(value->as_bytes()->begin(), value->as_bytes()->end(), out.begin());
    return out;
}

}  // namespace

filesystem::CheckedFsResult<DurableObjectIdentityV1> DurableObjectIdentityV1::linux_ext4(const Uuid16& filesystem_uuid,
                                                                                        std::int32_t handle_type,
                                                                                        Bytes handle) {
    // A 64-bit or wider handle type must already be narrowed by the caller. An all-zero UUID is
    // refused because it would not tell one volume from another.
    if (all_zero(filesystem_uuid) || handle_type <= 0 || handle.empty() || handle.size() > max_handle_bytes) {
        return std::unexpected(CheckedFsError::unsupported(
            PlatformCapability::DurableObjectIdentity,
            "ext4 identity needs a nonzero external UUID, positive handle type, and 1..=128 handle bytes"));
    }
    return DurableObjectIdentityV1(LinuxExt4{filesystem_uuid, handle_type, std::move(handle)});
}

filesystem::CheckedFsResult<DurableObjectIdentityV1> DurableObjectIdentityV1::mac(const Uuid16& volume_id,
                                                                                 std::uint64_t object_id) {
    if (all_zero(volume_id) || object_id == 0) {
        return std::unexpected(CheckedFsError::unsupported(
            PlatformCapability::DurableObjectIdentity, "macOS identity needs nonzero volume and persistent object identifiers"));
    }
    return DurableObjectIdentityV1(Mac{volume_id, object_id});
}

filesystem::CheckedFsResult<DurableObjectIdentityV1> DurableObjectIdentityV1::windows_ntfs(
    std::vector<std::uint16_t> volume_guid, const Uuid16& file_id) {
    if (volume_guid.empty() || all_zero(file_id)) {
        return std::unexpected(CheckedFsError::unsupported(
            PlatformCapability::DurableObjectIdentity, "Windows identity needs a volume GUID and nonzero 128-bit file ID"));
    }
    return DurableObjectIdentityV1(WindowsNtfs{std::move(volume_guid), file_id});
}

cbor::Cbor DurableObjectIdentityV1::to_cbor() const {
    using cbor::Cbor;
    // All form keys start as null and just the active form overwrites its own, which keeps the map
    // at eight keys for every platform.
    Cbor k2 = Cbor::null(), k3 = Cbor::null(), k4 = Cbor::null(), k5 = Cbor::null(), k6 = Cbor::null(),
         k7 = Cbor::null(), k8 = Cbor::null();
    if (const auto* linux = std::get_if<LinuxExt4>(&form_)) {
        k2 = Cbor::bytes(Bytes(linux->filesystem_uuid.begin(), linux->filesystem_uuid.end()));
        k3 = Cbor::integer(linux->handle_type);
        k4 = Cbor::bytes(linux->handle);
    } else if (const auto* mac = std::get_if<Mac>(&form_)) {
        k5 = Cbor::bytes(Bytes(mac->volume_id.begin(), mac->volume_id.end()));
        Bytes object(8);
        // Least significant byte first and always eight bytes, whatever the host order: 0x0102
        // becomes 02 01 followed by six zero bytes.
        for (std::size_t i = 0; i < 8; ++i) object[i] = static_cast<std::uint8_t>(mac->object_id >> (8 * i));
        k6 = Cbor::bytes(std::move(object));
    } else {
        const auto& windows = std::get<WindowsNtfs>(form_);
        Bytes units;
        units.reserve(windows.volume_guid.size() * 2);
        // Each 16-bit unit becomes two bytes, low byte first, so 0x1234 is written as 34 12.
        for (const std::uint16_t unit : windows.volume_guid) {
            units.push_back(static_cast<std::uint8_t>(unit & 0xff));
            units.push_back(static_cast<std::uint8_t>(unit >> 8));
        }
        k7 = Cbor::bytes(std::move(units));
        k8 = Cbor::bytes(Bytes(windows.file_id.begin(), windows.file_id.end()));
    }
    // Key 1 is the variant index, so the order of the alternatives in form_ is part of the stored
    // format. Reordering them would change the meaning of existing records.
    return Cbor::map({{1, Cbor::integer(static_cast<std::int64_t>(form_.index()))},
                      {2, std::move(k2)},
                      {3, std::move(k3)},
                      {4, std::move(k4)},
                      {5, std::move(k5)},
                      {6, std::move(k6)},
                      {7, std::move(k7)},
                      {8, std::move(k8)}});
}

Bytes DurableObjectIdentityV1::encode_canonical() const { return cbor::encode(to_cbor()); }

filesystem::CheckedFsResult<DurableObjectIdentityV1> DurableObjectIdentityV1::decode_canonical(
    std::span<const std::uint8_t> bytes) {
    auto decoded = cbor::decode(bytes);
    if (!decoded) return std::unexpected(invalid_record());
    const cbor::Cbor::Map* map = decoded->as_map();
    if (map == nullptr) return std::unexpected(invalid_record());
    const cbor::Cbor* kind = find(*map, 1);
    // Limiting the kind to 0..2 here is what lets the default branch of the switch below stand for
    // the NTFS form alone.
    if (kind == nullptr || kind->as_int() == nullptr || *kind->as_int() < 0 || *kind->as_int() > 2) {
        return std::unexpected(invalid_record());
    }
    // Every key is present and of its type, or null.
    for (std::int64_t key = 2; key <= 8; ++key) {
        const cbor::Cbor* value = find(*map, key);
        if (value == nullptr) return std::unexpected(invalid_record());
        if (value->is_null()) continue;
        // Key 3 is the one integer field. Once this loop ends, find cannot return a null pointer
        // for keys 2 to 8, and the cases below rely on that when they dereference.
        if (key == 3 ? value->as_int() == nullptr : value->as_bytes() == nullptr) return std::unexpected(invalid_record());
    }

    // The type has no default constructor, so the result starts as an error and each case replaces
    // it.
    filesystem::CheckedFsResult<DurableObjectIdentityV1> built = std::unexpected(invalid_record());
    switch (*kind->as_int()) {
        case 0: {
            const auto uuid = fixed16(find(*map, 2));
            const cbor::Cbor* type = find(*map, 3);
            const cbor::Cbor* handle = find(*map, 4);
            // The range is tested on the 64-bit value before the cast; otherwise 4294967297 would
            // be cut down to 1 and accepted. Zero and negative types pass here and are refused by
            // linux_ext4.
            if (!uuid || type->as_int() == nullptr || *type->as_int() < std::numeric_limits<std::int32_t>::min() ||
                *type->as_int() > std::numeric_limits<std::int32_t>::max() || handle->as_bytes() == nullptr) {
                return std::unexpected(invalid_record());
            }
            built = linux_ext4(*uuid, static_cast<std::int32_t>(*type->as_int()), *handle->as_bytes());
            break;
        }
        case 1: {
            const auto volume = fixed16(find(*map, 5));
            const cbor::Cbor* object = find(*map, 6);
            if (!volume || object->as_bytes() == nullptr || object->as_bytes()->size() != 8) {
                return std::unexpected(invalid_record());
            }
            std::uint64_t id = 0;
            // Reverses the byte split in to_cbor. Each byte is widened to 64 bits before the
            // shift, since shifts reach 56: 02 01 and six zeros give 258.
            for (std::size_t i = 0; i < 8; ++i) id |= std::uint64_t{(*object->as_bytes())[i]} << (8 * i);
            built = mac(*volume, id);
            break;
        }
        default: {
            const cbor::Cbor* guid = find(*map, 7);
            const auto file_id = fixed16(find(*map, 8));
            // An even length keeps raw[i + 1] in range below. An empty string is even as well, and
            // windows_ntfs refuses it.
            if (guid->as_bytes() == nullptr || guid->as_bytes()->size() % 2 != 0 || !file_id) {
                return std::unexpected(invalid_record());
            }
            std::vector<std::uint16_t> units;
            const Bytes& raw = *guid->as_bytes();
            for (std::size_t i = 0; i < raw.size(); i += 2) {
                units.push_back(static_cast<std::uint16_t>(raw[i] | (raw[i + 1] << 8)));
            }
            built = windows_ntfs(std::move(units), *file_id);
            break;
        }
    }
    if (!built) return built;
    // What the form does not read (extra keys, another form's keys, unsorted keys) shows here.
    const Bytes again = built->encode_canonical();
    // For example, a kind 1 record with bytes under key 2 gets through the switch, but encodes
    // again with null there and fails. The four-iterator form also compares lengths.
    if (!std::equal(again.begin(), again.end(), bytes.begin(), bytes.end())) return std::unexpected(invalid_record());
    return built;
}

}  // namespace qvt::checked::catalog
