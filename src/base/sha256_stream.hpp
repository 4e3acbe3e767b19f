#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/sha1.hpp"
#include "base/sha256.hpp"

// OpenSSL's digest context and digest, named here so that its header stays out of this one.
struct evp_md_ctx_st;
struct evp_md_st;

namespace qvt::base {

// OpenSSL's SHA-256 and SHA-1 digests.
[[nodiscard]] const ::evp_md_st* sha256_digest();
[[nodiscard]] const ::evp_md_st* sha1_digest();

// The digest `Digest` (of `Size` bytes) of bytes given in pieces, for contents too large to hold
// at once. `finish` answers none when OpenSSL could not start, take a piece, or end; the stream is
// spent after it.
template <const ::evp_md_st* (*Digest)(), std::size_t Size>
class DigestStream {
public:
    DigestStream();
    ~DigestStream();
    DigestStream(const DigestStream&) = delete;
    DigestStream& operator=(const DigestStream&) = delete;

    void update(std::span<const std::uint8_t> bytes);
    [[nodiscard]] std::optional<std::array<std::uint8_t, Size>> finish();

private:
    ::evp_md_ctx_st* context_;
    bool good_;
};

extern template class DigestStream<&sha256_digest, 32>;
extern template class DigestStream<&sha1_digest, 20>;

using Sha256Stream = DigestStream<&sha256_digest, 32>;
// The same for SHA-1, the digest Git names its objects by.
using Sha1Stream = DigestStream<&sha1_digest, 20>;

}  // namespace qvt::base
