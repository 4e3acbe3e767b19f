/*
 * Fixes the behaviour and the exact text of the value types in the contract: object ids,
 * repository keys, layout hazards, root sources and errors. Ids come from from_bytes or parse_hex,
 * which return either an id or an error, and are then judged by their hex text and their order.
 * display() and message() give wording meant for messages, while debug() names the type and its
 * fields. The texts are compared in full, so a change of spacing, quoting or field order shows up
 * here.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "repo_inspect/contract.hpp"

namespace qvt::repo_inspect {
namespace {

// Steps of 17 modulo 256 repeat only after 256 bytes, so the bytes of an id all differ and a lost
// or swapped one is noticed. Values above 0x7f occur too: index 8 gives 136.
std::vector<std::uint8_t> bytes_of_length(std::size_t n) {
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i) {
        bytes[i] = static_cast<std::uint8_t>(i * 17);
    }
    return bytes;
}

TEST(ObjectIdTest, FromBytesChecksTheLengthOfTheFormat) {
    struct Case {
        ObjectFormat format;
        std::size_t length;
        std::string message;  // empty when accepted
    };
    const Case cases[] = {
        {ObjectFormat::Sha1, 20, ""},
        {ObjectFormat::Sha256, 32, ""},
        {ObjectFormat::Sha1, 19, "object id length 19 does not match Sha1 (20 bytes)"},
        {ObjectFormat::Sha256, 20, "object id length 20 does not match Sha256 (32 bytes)"},
    };
    for (const Case& c : cases) {
        auto id = ObjectId::from_bytes(c.format, bytes_of_length(c.length));
        // The empty message doubles as the mark of an accepted case, so a refused case must always
        // state its text.
        if (c.message.empty()) {
            ASSERT_TRUE(id.has_value()) << c.length;
            EXPECT_EQ(id->bytes(), bytes_of_length(c.length));
            // Two digits per byte give 40 or 64. The first byte is 0, so this also shows that
            // leading zeros are kept.
            EXPECT_EQ(id->to_hex().size(), c.length * 2);
        } else {
            ASSERT_FALSE(id.has_value()) << c.length;
            EXPECT_EQ(id.error().display(), c.message);
        }
    }
}

TEST(ObjectIdTest, ParseHexAcceptsEitherCaseAndRefusesWhatIsNotHex) {
    const std::string upper = "0123456789ABCDEF0123456789ABCDEF01234567";
    auto id = ObjectId::parse_hex(ObjectFormat::Sha1, upper);
    ASSERT_TRUE(id.has_value());
    // Hex text is lowercase whatever the input was, so one id has one spelling.
    EXPECT_EQ(id->to_hex(), "0123456789abcdef0123456789abcdef01234567");
    EXPECT_EQ(id->debug(), "Sha1:0123456789abcdef0123456789abcdef01234567");

    struct Case {
        ObjectFormat format;
        std::string text;
        std::string message;
    };
    const std::string sixty_four(64, 'a');
    // Lengths in the messages count bytes, not digits: 64 digits are reported as 32. The last
    // three texts are 40 characters long, the right length for Sha1, so only their content can
    // refuse them. The pair "+1" is there because a number parser that takes a sign would let it
    // through.
    const Case cases[] = {
        {ObjectFormat::Sha1, sixty_four, "object id length 32 does not match Sha1 (20 bytes)"},
        {ObjectFormat::Sha256, std::string(40, 'a'), "object id length 20 does not match Sha256 (32 bytes)"},
        {ObjectFormat::Sha1, "zz" + std::string(38, '0'), "invalid hex object id: invalid digit found in string"},
        {ObjectFormat::Sha1, std::string(20, '0') + "+1" + std::string(18, '0'),
         "invalid hex object id: invalid digit found in string"},
        // "é" is two bytes; shifted by one, a pair splits it.
        {ObjectFormat::Sha1, "0\xc3\xa9" + std::string(37, '0'), "invalid hex object id: non-ascii hex"},
    };
    for (const Case& c : cases) {
        auto parsed = ObjectId::parse_hex(c.format, c.text);
        ASSERT_FALSE(parsed.has_value()) << c.text;
        EXPECT_EQ(parsed.error().display(), c.message);
    }

    auto wide = ObjectId::parse_hex(ObjectFormat::Sha256, sixty_four);
    ASSERT_TRUE(wide.has_value());
    // The same 64 digits refused for Sha1 above are accepted here, so the format given by the
    // caller decides, and it is not guessed from the length.
    EXPECT_EQ(wide->debug(), "Sha256:" + sixty_four);
    EXPECT_EQ(wide->to_hex(), sixty_four);
}

TEST(ObjectIdTest, OrdersByFormatThenUnsignedBytes) {
    auto low = *ObjectId::parse_hex(ObjectFormat::Sha1, "7f" + std::string(38, '0'));
    auto high = *ObjectId::parse_hex(ObjectFormat::Sha1, "80" + std::string(38, '0'));
    auto wide = *ObjectId::parse_hex(ObjectFormat::Sha256, std::string(64, '0'));
    EXPECT_LT(low, high);  // 0x80 is above 0x7f only when bytes compare unsigned
    // By its bytes the all-zero Sha256 id would sort first. It sorts last because the format is
    // compared before the bytes.
    EXPECT_LT(high, wide);
}

TEST(RepoKeyTest, DisplaysAndSortsRootFirst) {
    // The keys start in the reverse of the expected order, so a comparison that treated them as
    // equal could not pass unnoticed.
    std::vector<RepoKey> keys = {RepoKey::member("b"), RepoKey::member("a"), RepoKey::root()};
    std::sort(keys.begin(), keys.end());
    ASSERT_EQ(keys.size(), 3U);
    EXPECT_EQ(keys[0].display(), "@root");
    EXPECT_EQ(keys[1].display(), "a");
    EXPECT_EQ(keys[2].display(), "b");
    // The debug form says "Root" where the display form says "@root", and a member's id is quoted
    // only in the debug form. The two are not interchangeable in messages.
    EXPECT_EQ(keys[0].debug(), "Root");
    EXPECT_EQ(keys[1].debug(), "Member { id: \"a\" }");
}

TEST(TextFormsTest, HazardsAndSourcesRenderTheirFieldsQuoted) {
    const std::vector<LayoutHazard> hazards = {
        {LayoutHazard::GitFile{"/r/.git"}},
        {LayoutHazard::EscapingConfig{"core.hooksPath", "say \"hi\"\tnow\n"}},
        {LayoutHazard::EscapingMetadataLink{"/r/.git/objects", "/x/objects"}},
        {LayoutHazard::EnvironmentOverride{"GIT_DIR"}},
        {LayoutHazard::PartialClone{std::string("bad \xff byte \x01")}},
    };
    EXPECT_EQ(hazards_text(hazards),
              "[GitFile { path: \"/r/.git\" }, EscapingConfig { key: \"core.hooksPath\", value: "
              "\"say \\\"hi\\\"\\tnow\\n\" }, EscapingMetadataLink { path: \"/r/.git/objects\", target: "
              "\"/x/objects\" }, EnvironmentOverride { variable: \"GIT_DIR\" }, PartialClone { detail: "
              "\"bad \\xff byte \\u{1}\" }]");
    // An empty list still prints its brackets, so a message that embeds it stays readable.
    EXPECT_EQ(hazards_text({}), "[]");
    EXPECT_EQ((RootSource{RootSource::Reflog{"HEAD", 3}}.debug()), "Reflog { reference: \"HEAD\", index: 3 }");
    EXPECT_EQ(RootSource{RootSource::Head{}}.debug(), "Head");
    // Paths compare by components: a trailing separator makes no difference.
    EXPECT_EQ((LayoutHazard{LayoutHazard::GitFile{"/r/.git/"}}), (LayoutHazard{LayoutHazard::GitFile{"/r/.git"}}));
    // The kind of hazard takes part in equality: the same path under another kind is a different
    // hazard.
    EXPECT_NE((LayoutHazard{LayoutHazard::GitFile{"/r/.git"}}), (LayoutHazard{LayoutHazard::Alternates{"/r/.git"}}));
}

TEST(TextFormsTest, ErrorsReadAsTheirMessages) {
    const ObjectId id = *ObjectId::parse_hex(ObjectFormat::Sha1, std::string(40, 'a'));
    const std::string hex(40, 'a');
    EXPECT_EQ(ReadError{ReadError::Missing{id}}.display(), "object " + hex + " is missing");
    // The size found comes before the limit in the fields, and the message keeps that order: 10
    // bytes against a limit of 9.
    EXPECT_EQ((ReadError{ReadError::TooLarge{id, 10, 9}}.display()),
              "object " + hex + " (10 bytes) exceeds the read limit 9");
    EXPECT_EQ((ReadError{ReadError::Corrupt{id, "bad"}}.display()), "object " + hex + " is corrupt: bad");
    EXPECT_EQ(ReadError{ReadError::Unimplemented{"retained_roots"}}.display(), "retained_roots is not implemented");
    EXPECT_EQ(LayoutError{LayoutError::NotRepository{"/w/x"}}.message(), "/w/x is not a repository");
    // The message ends with the list in the same form as hazards_text gives, so a change to that
    // form alters this error as well.
    EXPECT_EQ((LayoutError{LayoutError::UnsupportedLayout{"/w/x", {{LayoutHazard::EnvironmentOverride{"GIT_DIR"}}}}}
                   .message()),
              "/w/x has an unsupported layout: [EnvironmentOverride { variable: \"GIT_DIR\" }]");
    // A path that is present is wrapped in Some(...) and quoted with the same escapes as the
    // hazard fields.
    EXPECT_EQ((UnknownReason{UnknownKind::Unreadable, std::string("a\"b"), "gone"}.debug()),
              "UnknownReason { kind: Unreadable, path: Some(\"a\\\"b\"), detail: \"gone\" }");
}

}  // namespace
}  // namespace qvt::repo_inspect
