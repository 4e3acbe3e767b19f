/*
 * Implements the byte-level helpers the catalog records share: bounded reading, comparison with
 * expected bytes, fixed-size fields, map lookup, hashing and digest framing. Failures while
 * reading or checking a field come back as `ProtocolCodecErrorV1` values, while a failed hash
 * throws.
 */
#include "checked/catalog/codec.hpp"

#include <algorithm>
#include <cstdlib>
#include <new>

#include "base/sha256.hpp"

namespace qvt::checked::catalog {

CodecResult<Bytes> read_bounded_bytes(const BoundedReader& reader, std::size_t limit) {
    Bytes buffer;
    try {
        // The one byte beyond the limit tells a full record from an oversized one. With a limit of
        // 4096, a source of 4096 bytes leaves one byte free and the next read returns 0; a source
        // of 4097 fills the buffer and is refused.
        buffer.resize(limit + 1);
    } catch (const std::bad_alloc&) {
        return std::unexpected(ProtocolCodecErrorV1::invalid("bounded record allocation failed"));
    }
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        // A reader may return less than asked, so reading goes on behind the bytes already filled.
        auto got = reader(std::span<std::uint8_t>(buffer).subspan(filled));
        if (!got) return std::unexpected(ProtocolCodecErrorV1{ProtocolCodecErrorV1::Io{std::move(got.error())}});
        if (*got == 0) break;
        filled += *got;
    }
    if (filled > limit) return std::unexpected(ProtocolCodecErrorV1{ProtocolCodecErrorV1::Oversize{limit}});
    buffer.resize(filled);
    return buffer;
}

BoundedReader memory_reader(std::span<const std::uint8_t> bytes, std::size_t chunk) {
    // Captures the span, not the bytes, so the memory must outlive the reader. The position lives
    // in the closure: 10 bytes with a chunk of 4 come out as 4, 4, 2, then 0.
    return [bytes, chunk, at = std::size_t{0}](std::span<std::uint8_t> out) mutable
           -> std::expected<std::size_t, filesystem::IoError> {
        const std::size_t n = std::min({out.size(), bytes.size() - at, chunk});
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), n, out.begin());
        at += n;
        return n;
    };
}

ExpectedPrefixClass classify_expected_prefix(std::span<const std::uint8_t> observed,
                                             std::span<const std::uint8_t> expected) {
    if (std::equal(observed.begin(), observed.end(), expected.begin(), expected.end())) return ExpectedPrefixClass::Identical;
    // The size test must come first, as this `std::equal` reads as many expected bytes as were
    // observed. Nothing observed of a nonempty expectation counts as `Prefix`.
    if (observed.size() < expected.size() && std::equal(observed.begin(), observed.end(), expected.begin())) {
        return ExpectedPrefixClass::Prefix;
    }
    return ExpectedPrefixClass::Other;
}

CodecResult<Digest32> checked_array(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != 32) return std::unexpected(ProtocolCodecErrorV1::invalid("invalid fixed-size byte field"));
    Digest32 out{};
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return out;
}

// The result points into `map` and is valid only as long as that entry is.
const cbor::Cbor* map_find(const cbor::Cbor::Map& map, std::int64_t key) {
    for (const auto& [k, v] : map) {
        if (k == key) return &v;
    }
    return nullptr;
}

Digest32 sha256_of(std::span<const std::uint8_t> bytes) {
    const auto digest = base::sha256(bytes);
    // OpenSSL fails here only when it cannot allocate: the same failure as any other allocation,
    // which the request's framing turns into an error value.
    if (!digest) throw std::bad_alloc();
    return *digest;
}

cbor::Cbor digest_bytes(const Digest32& digest) {
    return cbor::Cbor::bytes(Bytes(digest.begin(), digest.end()));
}

bool same_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

namespace {

void put_be(Bytes& out, std::uint64_t value, std::size_t width) {
    // Most significant byte first: 0x0102 with width 2 gives 01 02.
    for (std::size_t i = width; i-- > 0;) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

}  // namespace

FramedBuilder::FramedBuilder(std::string_view domain) {
    // The length includes the NUL, so "ab" is framed with length 3.
    put_be(buffer_, domain.size() + 1, 8);
    buffer_.insert(buffer_.end(), domain.begin(), domain.end());
    buffer_.push_back(0);
}

FramedBuilder& FramedBuilder::bytes(std::span<const std::uint8_t> value) {
    put_be(buffer_, value.size(), 8);
    buffer_.insert(buffer_.end(), value.begin(), value.end());
    return *this;
}

FramedBuilder& FramedBuilder::byte(std::uint8_t value) {
    put_be(buffer_, 1, 8);
    buffer_.push_back(value);
    return *this;
}

// The length prefix keeps widths apart: `u16(5)` adds ten bytes and `u32(5)` twelve.
FramedBuilder& FramedBuilder::u16(std::uint16_t value) {
    put_be(buffer_, 2, 8);
    put_be(buffer_, value, 2);
    return *this;
}

FramedBuilder& FramedBuilder::u32(std::uint32_t value) {
    put_be(buffer_, 4, 8);
    put_be(buffer_, value, 4);
    return *this;
}

FramedBuilder& FramedBuilder::u64(std::uint64_t value) {
    put_be(buffer_, 8, 8);
    put_be(buffer_, value, 8);
    return *this;
}

// Negative values are framed in two's complement, so -1 becomes eight 0xff bytes.
FramedBuilder& FramedBuilder::i64(std::int64_t value) { return u64(static_cast<std::uint64_t>(value)); }

FramedBuilder& FramedBuilder::optional_tag(bool present) { return byte(present ? 1 : 0); }

}  // namespace qvt::checked::catalog
