/*
 * Computes a SHA-1 digest in one OpenSSL call, giving none unless the call succeeds and reports
 * exactly 20 bytes.
 */
#include "base/sha1.hpp"

#include <openssl/evp.h>

namespace qvt::base {

std::optional<Sha1Digest> sha1(std::span<const std::uint8_t> bytes) {
    Sha1Digest digest{};
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha1(), nullptr) != 1 ||
        length != digest.size()) {
        return std::nullopt;
    }
    return digest;
}

}  // namespace qvt::base
