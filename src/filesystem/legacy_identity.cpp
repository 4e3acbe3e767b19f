// Byte form of the legacy durable identity records (all integers little-endian).

#include "filesystem/filesystem.hpp"

#include <algorithm>

#include "base/sha256.hpp"

namespace qvt::filesystem {

namespace {

// The tag is the first byte of a record and selects the layout in decode. Changing a value makes
// existing records unreadable or read as another platform's.
constexpr std::uint8_t tag_linux = 1;
constexpr std::uint8_t tag_macos = 2;
constexpr std::uint8_t tag_windows = 3;

// Keeps only the low 16 bits, low byte first: 0x1234 is written as 34 12. Lengths must go through
// put_length, which refuses larger values instead of cutting them.
void put_u16(FsBytes& out, std::size_t value) {
    out.push_back(static_cast<std::uint8_t>(value & 0xFF));
    out.push_back(static_cast<std::uint8_t>((value >> 8) & 0xFF));
}

void put_u32(FsBytes& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) {
        out.push_back(static_cast<std::uint8_t>((value >> shift) & 0xFF));
    }
}

void put_u64(FsBytes& out, std::uint64_t value) {
    for (int shift = 0; shift < 64; shift += 8) {
        out.push_back(static_cast<std::uint8_t>((value >> shift) & 0xFF));
    }
}

// Writes the two-byte prefix of a variable-length field. 65535 is the largest length accepted; on
// failure nothing is appended.
FsResult<void> put_length(FsBytes& out, std::size_t length) {
    if (length > 0xFFFF) {
        return std::unexpected(
            IoError::with_message(IoErrorKind::InvalidInput, "legacy identity field is too long to encode"));
    }
    put_u16(out, length);
    return {};
}

// Reads fields front to back; every read fails once the input is exhausted.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    // Hands out a view into the input, not a copy, so it is valid only as long as the input bytes.
    // On failure neither the position nor the output changes.
    bool take(std::size_t count, std::span<const std::uint8_t>& out) {
        // offset_ never exceeds the size, so the subtraction cannot wrap, whereas offset_ + count
        // could for a huge count.
        if (bytes_.size() - offset_ < count) {
            return false;
        }
        out = bytes_.subspan(offset_, count);
        offset_ += count;
        return true;
    }
    bool u16(std::size_t& out) {
        std::span<const std::uint8_t> raw;
        if (!take(2, raw)) {
            return false;
        }
        out = static_cast<std::size_t>(raw[0]) | (static_cast<std::size_t>(raw[1]) << 8);
        return true;
    }
    // Reads width bytes, low byte first. The width must not exceed 8, since a larger one would
    // shift past the 64-bit result; decode passes 4 for the handle type.
    bool u64(std::uint64_t& out, std::size_t width = 8) {
        std::span<const std::uint8_t> raw;
        if (!take(width, raw)) {
            return false;
        }
        out = 0;
        for (std::size_t i = 0; i < width; ++i) {
            out |= static_cast<std::uint64_t>(raw[i]) << (8 * i);
        }
        return true;
    }
    template <std::size_t N>
    bool array(std::array<std::uint8_t, N>& out) {
        std::span<const std::uint8_t> raw;
        if (!take(N, raw)) {
            return false;
        }
        std::copy(raw.begin(), raw.end(), out.begin());
        return true;
    }
    [[nodiscard]] bool at_end() const { return offset_ == bytes_.size(); }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t offset_ = 0;
};

}  // namespace

// Variable-length fields carry a length prefix, while the macOS fields and the Windows file id
// have a fixed size and carry none. The field order must match decode.
FsResult<FsBytes> FsLegacyDurableIdentity::encode() const {
    FsBytes out;
    if (const auto* linux_id = std::get_if<Linux>(&value)) {
        out.push_back(tag_linux);
        QVT_TRY(put_length(out, linux_id->filesystem_id.size()));
        out.insert(out.end(), linux_id->filesystem_id.begin(), linux_id->filesystem_id.end());
        // A negative handle type keeps its bit pattern: -1 becomes FF FF FF FF, and decode casts
        // it back to -1.
        put_u32(out, static_cast<std::uint32_t>(linux_id->handle_type));
        QVT_TRY(put_length(out, linux_id->handle.size()));
        out.insert(out.end(), linux_id->handle.begin(), linux_id->handle.end());
    } else if (const auto* mac = std::get_if<MacOs>(&value)) {
        out.push_back(tag_macos);
        out.insert(out.end(), mac->volume.begin(), mac->volume.end());
        put_u64(out, mac->object_id);
    } else {
        const auto& windows = std::get<Windows>(value);
        out.push_back(tag_windows);
        // The prefix counts bytes, not UTF-16 units, so the longest volume is 32767 units, or
        // 65534 bytes.
        QVT_TRY(put_length(out, windows.volume.size() * 2));
        for (const char16_t unit : windows.volume) {
            put_u16(out, static_cast<std::size_t>(unit));
        }
        out.insert(out.end(), windows.file_id.begin(), windows.file_id.end());
    }
    return out;
}

// Accepts a record only when it is complete, has a known tag and ends exactly after its last
// field. Every other input, including an empty one, gives nullopt with no reason attached.
std::optional<FsLegacyDurableIdentity> FsLegacyDurableIdentity::decode(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) {
        return std::nullopt;
    }
    Reader reader(bytes.subspan(1));
    std::span<const std::uint8_t> raw;
    FsLegacyDurableIdentity out;
    switch (bytes[0]) {
        case tag_linux: {
            Linux linux_id;
            std::size_t length = 0;
            std::uint64_t handle_type = 0;
            if (!reader.u16(length) || !reader.take(length, raw)) {
                return std::nullopt;
            }
            linux_id.filesystem_id.assign(raw.begin(), raw.end());
            if (!reader.u64(handle_type, 4) || !reader.u16(length) || !reader.take(length, raw)) {
                return std::nullopt;
            }
            linux_id.handle_type = static_cast<std::int32_t>(static_cast<std::uint32_t>(handle_type));
            linux_id.handle.assign(raw.begin(), raw.end());
            out.value = std::move(linux_id);
            break;
        }
        case tag_macos: {
            MacOs mac;
            if (!reader.array(mac.volume) || !reader.u64(mac.object_id)) {
                return std::nullopt;
            }
            out.value = mac;
            break;
        }
        case tag_windows: {
            Windows windows;
            std::size_t length = 0;
            // An odd length cannot hold whole two-byte units. Refusing it also keeps raw[i + 1] in
            // range in the loop below.
            if (!reader.u16(length) || length % 2 != 0 || !reader.take(length, raw)) {
                return std::nullopt;
            }
            for (std::size_t i = 0; i < length; i += 2) {
                windows.volume.push_back(static_cast<char16_t>(raw[i] | (raw[i + 1] << 8)));
            }
            if (!reader.array(windows.file_id)) {
                return std::nullopt;
            }
            out.value = std::move(windows);
            break;
        }
        default: return std::nullopt;
    }
    // Trailing bytes are refused, so two different byte strings never decode to the same identity.
    if (!reader.at_end()) {
        return std::nullopt;
    }
    return out;
}

// Hashes the encoded record and keeps the first 16 of the 32 digest bytes. The result therefore
// depends on every byte encode writes, and any change to that layout changes the digest of the
// same identity.
FsResult<std::array<std::uint8_t, 16>> FsLegacyObjectIdentity::name_digest() const {
    const FsBytes encoded = QVT_TRY(durable.encode());
    const auto digest = base::sha256(encoded);
    if (!digest) {
        return std::unexpected(IoError::with_message(IoErrorKind::Other, "SHA-256 digest failed"));
    }
    std::array<std::uint8_t, 16> out{};
    std::copy_n(digest->begin(), 16, out.begin());
    return out;
}

}  // namespace qvt::filesystem
