/*
 * Computes SHA-256 digests in one call, and SHA-256 or SHA-1 digests of pieces through
 * DigestStream. The stream's good_ flag carries the first failure forward: once it is false,
 * update and finish make no more OpenSSL calls and finish gives none. A stream is constructed,
 * updated as often as needed, then finished once.
 */
#include "base/sha256.hpp"
#include "base/sha256_stream.hpp"

#include <openssl/evp.h>

namespace qvt::base {

std::optional<Sha256Digest> sha256(std::span<const std::uint8_t> bytes) {
    Sha256Digest digest{};
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
        length != digest.size()) {
        return std::nullopt;
    }
    return digest;
}

const ::evp_md_st* sha256_digest() { return EVP_sha256(); }

const ::evp_md_st* sha1_digest() { return EVP_sha1(); }

template <const ::evp_md_st* (*Digest)(), std::size_t Size>
DigestStream<Digest, Size>::DigestStream() : context_(EVP_MD_CTX_new()), good_(context_ != nullptr) {
    good_ = good_ && EVP_DigestInit_ex(context_, Digest(), nullptr) == 1;
}

template <const ::evp_md_st* (*Digest)(), std::size_t Size>
DigestStream<Digest, Size>::~DigestStream() {
    EVP_MD_CTX_free(context_);
}

template <const ::evp_md_st* (*Digest)(), std::size_t Size>
void DigestStream<Digest, Size>::update(std::span<const std::uint8_t> bytes) {
    good_ = good_ && EVP_DigestUpdate(context_, bytes.data(), bytes.size()) == 1;
}

template <const ::evp_md_st* (*Digest)(), std::size_t Size>
std::optional<std::array<std::uint8_t, Size>> DigestStream<Digest, Size>::finish() {
    std::array<std::uint8_t, Size> digest{};
    unsigned int length = 0;
    const bool ended = good_ && EVP_DigestFinal_ex(context_, digest.data(), &length) == 1 && length == digest.size();
    // Cleared whatever the outcome, so a second finish gives none instead of reusing a finished
    // context.
    good_ = false;
    if (!ended) {
        return std::nullopt;
    }
    return digest;
}

// The member bodies are in this source file, so the instantiations the header declares extern have
// to be made here.
template class DigestStream<&sha256_digest, 32>;
template class DigestStream<&sha1_digest, 20>;

}  // namespace qvt::base
