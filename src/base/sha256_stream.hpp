#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "base/sha256.hpp"

// OpenSSL's digest context, named here so that its header stays out of this one.
struct evp_md_ctx_st;

namespace qvt::base {

// The SHA-256 digest of bytes given in pieces, for contents too large to hold at once. `finish`
// answers none when OpenSSL could not start, take a piece, or end; the stream is spent after it.
class Sha256Stream {
public:
    Sha256Stream();
    ~Sha256Stream();
    Sha256Stream(const Sha256Stream&) = delete;
    Sha256Stream& operator=(const Sha256Stream&) = delete;

    void update(std::span<const std::uint8_t> bytes);
    [[nodiscard]] std::optional<Sha256Digest> finish();

private:
    ::evp_md_ctx_st* context_;
    bool good_;
};

// The same for SHA-1, the digest Git names its objects by.
class Sha1Stream {
public:
    Sha1Stream();
    ~Sha1Stream();
    Sha1Stream(const Sha1Stream&) = delete;
    Sha1Stream& operator=(const Sha1Stream&) = delete;

    void update(std::span<const std::uint8_t> bytes);
    [[nodiscard]] std::optional<std::array<std::uint8_t, 20>> finish();

private:
    ::evp_md_ctx_st* context_;
    bool good_;
};

}  // namespace qvt::base
