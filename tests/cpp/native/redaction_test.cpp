// The module's last look at what it hands back: URL passwords masked in every text of an encoded
// answer, however deep, and in error messages; everything else untouched.

#include "native/redaction.hpp"

#include <gtest/gtest.h>

#include "cbor/cbor.hpp"

namespace qvt::native::redaction {
namespace {

using cbor::Cbor;

Cbor answer(const std::string& url) {
    return Cbor::map({{1, Cbor::text("clone " + url + " as origin")},
                      {2, Cbor::array({Cbor::integer(7), Cbor::map({{3, Cbor::text(url)}, {4, Cbor::null()}})})},
                      {5, Cbor::bytes({0x3a, 0x2f, 0x2f, 0x40})}});
}

TEST(Redaction, EveryTextOfAnAnswerIsMaskedAndNothingElseChanges) {
    const auto masked_bytes = masked(cbor::encode(answer("https://alice:SECRET@host/r.git")));
    const auto decoded = cbor::decode(masked_bytes);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, answer("https://alice:***@host/r.git"));

    // Bytes that hold no password come back as they were.
    const auto plain = cbor::encode(answer("https://alice@host/r.git"));
    EXPECT_EQ(masked(plain), plain);
    const auto already = cbor::encode(answer("https://alice:***@host/r.git"));
    EXPECT_EQ(masked(already), already);
}

TEST(Redaction, ErrorMessagesAreMaskedWithTheirCodeAndMemberKept) {
    model::ModelError error =
        model::ModelError(model::ErrorCode::GitCommandFailed, "cannot fetch http://bob:pw@h:81/x: refused")
            .with_member_fields(std::string("mem_x"), std::string("x"));
    const model::ModelError shown = masked(std::move(error));
    EXPECT_EQ(shown.message(), "cannot fetch http://bob:***@h:81/x: refused");
    EXPECT_EQ(shown.code(), model::ErrorCode::GitCommandFailed);
    EXPECT_EQ(shown.member_id(), std::optional<std::string>("mem_x"));
    EXPECT_EQ(masked(model::ModelError(model::ErrorCode::IoError, "no url")).message(), "no url");
}

}  // namespace
}  // namespace qvt::native::redaction
