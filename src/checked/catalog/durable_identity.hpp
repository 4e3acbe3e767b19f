#pragma once

// A restart-stable name of one file or directory: the volume it lives on and the filesystem's own
// persistent handle of the object. Its canonical bytes are stored in records, digested and used as
// a sort key, so they are fixed byte for byte; every platform form is decoded on every host.

#include <array>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "cbor/cbor.hpp"
#include "filesystem/checked_fs_error.hpp"

namespace qvt::checked::catalog {

using Bytes = std::vector<std::uint8_t>;
using Uuid16 = std::array<std::uint8_t, 16>;

enum class DurableIdentityKind : std::uint8_t { LinuxExt4 = 0, Mac = 1, WindowsNtfs = 2 };

class DurableObjectIdentityV1 {
public:
    struct LinuxExt4 {
        Uuid16 filesystem_uuid{};
        std::int32_t handle_type = 0;
        Bytes handle;
        friend bool operator==(const LinuxExt4&, const LinuxExt4&) = default;
    };
    struct Mac {
        Uuid16 volume_id{};
        std::uint64_t object_id = 0;
        friend bool operator==(const Mac&, const Mac&) = default;
    };
    struct WindowsNtfs {
        std::vector<std::uint16_t> volume_guid;
        Uuid16 file_id{};
        friend bool operator==(const WindowsNtfs&, const WindowsNtfs&) = default;
    };

    // The only ways to build a value; each refuses with `Unsupported` `DurableObjectIdentity`.
    [[nodiscard]] static filesystem::CheckedFsResult<DurableObjectIdentityV1> linux_ext4(const Uuid16& filesystem_uuid,
                                                                                         std::int32_t handle_type,
                                                                                         Bytes handle);
    [[nodiscard]] static filesystem::CheckedFsResult<DurableObjectIdentityV1> mac(const Uuid16& volume_id,
                                                                                  std::uint64_t object_id);
    [[nodiscard]] static filesystem::CheckedFsResult<DurableObjectIdentityV1> windows_ntfs(
        std::vector<std::uint16_t> volume_guid, const Uuid16& file_id);

    [[nodiscard]] DurableIdentityKind kind() const { return static_cast<DurableIdentityKind>(form_.index()); }
    [[nodiscard]] const std::variant<LinuxExt4, Mac, WindowsNtfs>& form() const { return form_; }

    // The eight-key map, every key present, the other forms' keys null.
    [[nodiscard]] cbor::Cbor to_cbor() const;
    [[nodiscard]] Bytes encode_canonical() const;
    // Accepts exactly the bytes `encode_canonical` gives for a valid identity: Ambiguous
    // "durable identity" / "invalid plov record", or a constructor's own refusal.
    [[nodiscard]] static filesystem::CheckedFsResult<DurableObjectIdentityV1> decode_canonical(
        std::span<const std::uint8_t> bytes);

    friend bool operator==(const DurableObjectIdentityV1&, const DurableObjectIdentityV1&) = default;

private:
    explicit DurableObjectIdentityV1(std::variant<LinuxExt4, Mac, WindowsNtfs> form) : form_(std::move(form)) {}
    std::variant<LinuxExt4, Mac, WindowsNtfs> form_;
};

}  // namespace qvt::checked::catalog
