#pragma once

// What every stored record of the catalog shares: the bounded read of its bytes, the refusal
// value of a record that is not exactly its canonical encoding, the comparison of bytes found with
// bytes meant, and the one way every digest of the checked layer frames its fields.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "cbor/cbor.hpp"
#include "filesystem/io_error.hpp"

namespace qvt::checked::catalog {

using Bytes = std::vector<std::uint8_t>;
using Digest32 = std::array<std::uint8_t, 32>;

inline constexpr std::size_t record_bound = 16384;
inline constexpr std::size_t marker_bound = 4096;

struct ProtocolCodecErrorV1 {
    struct Io {
        filesystem::IoError error;
        friend bool operator==(const Io&, const Io&) = default;
    };
    struct Oversize {
        std::size_t limit = 0;
        friend bool operator==(const Oversize&, const Oversize&) = default;
    };
    struct Invalid {
        std::string_view text;  // one fixed text per rule
        friend bool operator==(const Invalid&, const Invalid&) = default;
    };
    std::variant<Io, Oversize, Invalid> value;

    [[nodiscard]] static ProtocolCodecErrorV1 invalid(std::string_view text) { return {Invalid{text}}; }
    friend bool operator==(const ProtocolCodecErrorV1&, const ProtocolCodecErrorV1&) = default;
};

template <typename T>
using CodecResult = std::expected<T, ProtocolCodecErrorV1>;

// Reads up to the given number of bytes into the span; 0 is the end of the source.
using BoundedReader = std::function<std::expected<std::size_t, filesystem::IoError>(std::span<std::uint8_t>)>;

// Everything the reader yields, never reading more than `limit` + 1 bytes.
[[nodiscard]] CodecResult<Bytes> read_bounded_bytes(const BoundedReader& reader, std::size_t limit);
// A record read within its bound and decoded; the record's decoder already refuses bytes that
// are not its canonical encoding.
template <typename Record>
[[nodiscard]] CodecResult<Record> read_canonical_record(const BoundedReader& reader, std::size_t bound) {
    auto bytes = read_bounded_bytes(reader, bound);
    if (!bytes) return std::unexpected(bytes.error());
    return Record::decode_record(*bytes);
}
// A reader over bytes already in memory, handing out at most `chunk` bytes per call.
[[nodiscard]] BoundedReader memory_reader(std::span<const std::uint8_t> bytes, std::size_t chunk = 4096);

enum class ExpectedPrefixClass : std::uint8_t { Prefix = 1, Identical = 2, Other = 3 };
[[nodiscard]] ExpectedPrefixClass classify_expected_prefix(std::span<const std::uint8_t> observed,
                                                           std::span<const std::uint8_t> expected);

// A 32-byte field, or Invalid "invalid fixed-size byte field".
[[nodiscard]] CodecResult<Digest32> checked_array(std::span<const std::uint8_t> bytes);

// The value of `key` in a map, or none.
[[nodiscard]] const cbor::Cbor* map_find(const cbor::Cbor::Map& map, std::int64_t key);

// SHA-256 of canonical bytes (self digests); the hash of an in-memory buffer cannot fail short of
// the library failing to allocate, which aborts like any other allocation failure.
[[nodiscard]] Digest32 sha256_of(std::span<const std::uint8_t> bytes);
// A digest as a CBOR byte string.
[[nodiscard]] cbor::Cbor digest_bytes(const Digest32& digest);
// Byte-for-byte equality of two runs of any lengths.
[[nodiscard]] bool same_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

// Framed fields: each an unsigned 64-bit big-endian length, then the bytes. A framed digest
// hashes the framed domain (with its NUL) and the framed fields of its owner, in order.
class FramedBuilder {
public:
    // The domain text is framed together with its terminating NUL.
    explicit FramedBuilder(std::string_view domain);
    FramedBuilder& bytes(std::span<const std::uint8_t> value);
    FramedBuilder& byte(std::uint8_t value);
    FramedBuilder& u16(std::uint16_t value);
    FramedBuilder& u32(std::uint32_t value);
    FramedBuilder& u64(std::uint64_t value);
    FramedBuilder& i64(std::int64_t value);
    // Present: the framed tag 0x01 (the caller then adds the fields); absent: the framed tag 0x00.
    FramedBuilder& optional_tag(bool present);
    [[nodiscard]] const Bytes& material() const { return buffer_; }
    [[nodiscard]] Digest32 digest() const { return sha256_of(buffer_); }

private:
    Bytes buffer_;
};

}  // namespace qvt::checked::catalog
