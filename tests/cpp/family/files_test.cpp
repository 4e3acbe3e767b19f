#include "family/files.hpp"

#include <gtest/gtest.h>

#include "family_fixture.hpp"

namespace qvt::family {
namespace {

using test::golden_index;
using test::golden_view;

std::string replace_first(std::string text, const std::string& from, const std::string& to) {
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
}

TEST(FamilyFiles, IndexGoldenBytes) {
    auto encoded = encode_index(golden_view());
    ASSERT_TRUE(encoded) << encoded.error();
    EXPECT_EQ(*encoded, golden_index);
    auto decoded = decode_index(golden_index);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(*decoded, golden_view());
}

TEST(FamilyFiles, VersionOneReadsAlikeAndIsWrittenAsVersionTwo) {
    std::string v1 = replace_first(golden_index, "qvt.local-family/v2", "qvt.local-family/v1");
    auto decoded = decode_index(v1);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(*decoded, golden_view());
    EXPECT_EQ(*encode_index(*decoded), golden_index);
}

TEST(FamilyFiles, OptionalKeysAndEmptyMembers) {
    FamilyView view = golden_view();
    MemberRow& row = view.members.begin()->second;
    row.last_error = "copy failed: disk full";
    row.owner = *OwnerToken::parse(std::string_view("agent-7"));
    auto encoded = encode_index(view);
    ASSERT_TRUE(encoded);
    EXPECT_NE(encoded->find("    mode: verbatim\n    last_error: 'copy failed: disk full'\n    owner: agent-7\n"),
              std::string::npos)
        << *encoded;
    EXPECT_EQ(*decode_index(*encoded), view);

    view.members.clear();
    auto empty = encode_index(view);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->ends_with("  allocation_id: alloc_00112233445566778899aabbccddeeff\nmembers: {}\n")) << *empty;
    std::string without_members = empty->substr(0, empty->find("members:"));
    EXPECT_EQ(*decode_index(without_members), view);
}

TEST(FamilyFiles, NamesThatLookLikeScalarsAndByteOrder) {
    FamilyView view = golden_view();
    view.members.clear();
    int n = 0;
    for (std::string name : {"b", "true", "123", "ab", "a"}) {
        view.members.emplace(test::name(name), test::row("../" + name, RowState::Ready, "alloc_" + std::to_string(n++)));
    }
    auto encoded = encode_index(view);
    ASSERT_TRUE(encoded);
    EXPECT_NE(encoded->find("  '123':\n"), std::string::npos) << *encoded;
    EXPECT_NE(encoded->find("  'true':\n"), std::string::npos);
    EXPECT_LT(encoded->find("  a:\n"), encoded->find("  ab:\n"));
    EXPECT_LT(encoded->find("  ab:\n"), encoded->find("  b:\n"));
    EXPECT_EQ(*decode_index(*encoded), view);
}

TEST(FamilyFiles, IndexRefusals) {
    std::string base = golden_index;
    struct Case {
        std::string text;
        std::string message;  // the whole message, or a part of a reader message
        bool exact;
    } cases[] = {
        {replace_first(base, "qvt.local-family/v2", "qvt.local-family/v3"),
         "`schema: qvt.local-family/v3` is not `qvt.local-family/v1` or `qvt.local-family/v2`; this file is not in a "
         "format this store reads",
         true},
        {replace_first(base, "schema: qvt.local-family/v2\n", ""), "missing field `schema`", false},
        {base + "extra: 1\n", "unknown field `extra`", false},
        {replace_first(base, "family_id: fam_0123456789abcdef0123456789abcdef", "family_id: '  '"),
         "`family_id`: an id must not be empty", true},
        {replace_first(base, "  allocation_id: alloc_001", "  allocation_id: ' '\n  x: alloc_001"),
         "unknown field `x`", false},
        {replace_first(base, "kind: checkout", "kind: Checkout"), "row `review`: `kind: Checkout` is not a known value",
         true},
        {replace_first(base, "state: ready", "state: 5"), "row `review`: `state: 5` is not a known value", true},
        {replace_first(base, "    mode: verbatim\n", ""), "missing field `mode`", false},
        {replace_first(base, "    path: ../review\n    kind: checkout\n", ""), "missing field `path`", false},
        {replace_first(base, "  review:", "  ' review':"),
         "member key ` review`: a clone name must not start or end with whitespace", true},
        {base + "    owner: ''\n", "row `review`: `owner`: an owner token must not be empty", true},
        {replace_first(base, "alloc_ffeeddccbbaa99887766554433221100", "''"),
         "row `review`: `allocation_id`: an id must not be empty", true},
        {base + "  a:\n    path: ../a\n    kind: x\n    state: y\n    allocation_id: z\n    source_path: .\n"
                "    mode: verbatim\n  b:\n    path: ../b\n    kind: y\n    state: ready\n    allocation_id: w\n"
                "    source_path: .\n    mode: verbatim\n",
         "row `a`: `kind: x` is not a known value", true},
        {base.substr(0, base.find("members:")) + "members: ~\n", "a map", false},
        {"", "", false},
    };
    for (const Case& c : cases) {
        auto decoded = decode_index(c.text);
        ASSERT_FALSE(decoded) << c.text;
        if (c.exact) {
            EXPECT_EQ(decoded.error(), c.message);
        } else {
            EXPECT_NE(decoded.error().find(c.message), std::string::npos) << decoded.error();
        }
    }
}

TEST(FamilyFiles, OwnerNullIsAbsentAndDuplicateNamesKeepTheLater) {
    auto with_null = decode_index(std::string(golden_index) + "    owner: null\n");
    ASSERT_TRUE(with_null) << with_null.error();
    EXPECT_FALSE(with_null->members.begin()->second.owner);
    std::string twice = std::string(golden_index) +
                        "  review:\n    path: ../again\n    kind: bare\n    state: creating\n"
                        "    allocation_id: alloc_2\n    source_path: .\n    mode: bare\n";
    auto decoded = decode_index(twice);
    ASSERT_TRUE(decoded) << decoded.error();
    ASSERT_EQ(decoded->members.size(), 1u);
    EXPECT_EQ(decoded->members.begin()->second.path, "../again");
}

TEST(FamilyFiles, PointerAndMarker) {
    auto pointer = encode_pointer(test::family("fam_0123456789abcdef0123456789abcdef"), "/srv/work/main");
    ASSERT_TRUE(pointer);
    EXPECT_EQ(*pointer,
              "schema: qvt.family-root/v1\nfamily_id: fam_0123456789abcdef0123456789abcdef\nroot_path: /srv/work/main\n");
    auto decoded = decode_pointer(*pointer);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->root_path, "/srv/work/main");

    auto marker = encode_marker(test::family("fam_0123456789abcdef0123456789abcdef"),
                                test::allocation("alloc_ffeeddccbbaa99887766554433221100"));
    ASSERT_TRUE(marker);
    EXPECT_EQ(*marker, "schema: qvt.local-clone-allocation/v1\nfamily_id: fam_0123456789abcdef0123456789abcdef\n"
                       "allocation_id: alloc_ffeeddccbbaa99887766554433221100\n");
    EXPECT_EQ(decode_marker(*marker)->allocation_id, "alloc_ffeeddccbbaa99887766554433221100");

    auto wrong = decode_pointer("schema: qvt.local-family/v2\nfamily_id: f\nroot_path: /r\n");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(),
              "`schema: qvt.local-family/v2` is not `qvt.family-root/v1`; this file is not in a format this store "
              "reads; `qvt.local-family/v2` is read by qvt 1.0.14 and later, so upgrade qvt to at least 1.0.14");
    auto extra = decode_marker(*marker + "root_path: /r\n");
    ASSERT_FALSE(extra);
    EXPECT_NE(extra.error().find("unknown field `root_path`"), std::string::npos) << extra.error();
}

}  // namespace
}  // namespace qvt::family
