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

Sha256Stream::Sha256Stream() : context_(EVP_MD_CTX_new()), good_(context_ != nullptr) {
    good_ = good_ && EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) == 1;
}

Sha256Stream::~Sha256Stream() {
    EVP_MD_CTX_free(context_);
}

void Sha256Stream::update(std::span<const std::uint8_t> bytes) {
    good_ = good_ && EVP_DigestUpdate(context_, bytes.data(), bytes.size()) == 1;
}

std::optional<Sha256Digest> Sha256Stream::finish() {
    Sha256Digest digest{};
    unsigned int length = 0;
    if (!good_ || EVP_DigestFinal_ex(context_, digest.data(), &length) != 1 || length != digest.size()) {
        good_ = false;
        return std::nullopt;
    }
    good_ = false;
    return digest;
}

Sha1Stream::Sha1Stream() : context_(EVP_MD_CTX_new()), good_(context_ != nullptr) {
    good_ = good_ && EVP_DigestInit_ex(context_, EVP_sha1(), nullptr) == 1;
}

Sha1Stream::~Sha1Stream() {
    EVP_MD_CTX_free(context_);
}

void Sha1Stream::update(std::span<const std::uint8_t> bytes) {
    good_ = good_ && EVP_DigestUpdate(context_, bytes.data(), bytes.size()) == 1;
}

std::optional<std::array<std::uint8_t, 20>> Sha1Stream::finish() {
    std::array<std::uint8_t, 20> digest{};
    unsigned int length = 0;
    if (!good_ || EVP_DigestFinal_ex(context_, digest.data(), &length) != 1 || length != digest.size()) {
        good_ = false;
        return std::nullopt;
    }
    good_ = false;
    return digest;
}

}  // namespace qvt::base
