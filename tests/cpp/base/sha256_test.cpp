#include "base/sha256.hpp"
#include "base/sha256_stream.hpp"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/hex.hpp"

namespace qvt::base {
namespace {

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(Sha256, MatchesTheStandardVectors) {
    const std::string million_a(1'000'000, 'a');
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {million_a, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& [text, digest] : cases) {
        const auto computed = sha256(bytes_of(text));
        ASSERT_TRUE(computed.has_value());
        EXPECT_EQ(hex_lower(*computed), digest) << text.substr(0, 60);
    }
}

// A digest of pieces is the digest of the whole, each stream its own digest, whatever the pieces;
// a finished stream is spent.
TEST(DigestStream, PiecesGiveTheDigestOfTheWhole) {
    const std::string_view text = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{64}, text.size()}) {
        Sha256Stream sha256_stream;
        Sha1Stream sha1_stream;
        for (std::size_t at = 0; at < text.size(); at += piece) {
            sha256_stream.update(bytes_of(text.substr(at, piece)));
            sha1_stream.update(bytes_of(text.substr(at, piece)));
        }
        const auto sha256_digest = sha256_stream.finish();
        const auto sha1_digest = sha1_stream.finish();
        ASSERT_TRUE(sha256_digest.has_value() && sha1_digest.has_value()) << piece;
        EXPECT_EQ(hex_lower(*sha256_digest), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1") << piece;
        EXPECT_EQ(hex_lower(*sha1_digest), "84983e441c3bd26ebaae4aa1f95129e5e54670f1") << piece;
        EXPECT_FALSE(sha256_stream.finish().has_value());
        EXPECT_FALSE(sha1_stream.finish().has_value());
    }
}

}  // namespace
}  // namespace qvt::base
