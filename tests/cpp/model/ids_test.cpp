#include "model/attribution.hpp"
#include "model/ids.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qvt::model {
namespace {

TEST(ParseId, AcceptsAndRefuses) {
    struct Case {
        std::string_view prefix;
        std::string text;
        bool accepted;
    };
    const Case cases[] = {
        {"mem_", "mem_a", true},
        {"mem_", "mem_ABC-1.2_x", true},
        {"mem_", "mem_", false},
        {"mem_", "mem", false},
        {"mem_", "", false},
        {"mem_", "MEM_a", false},
        {"mem_", "@root", false},
        {"mem_", "mem_a/b", false},
        {"mem_", "mem_a b", false},
        {"mem_", "mem_a@b", false},
        {"mem_", "mem_\xc3\xa9", false},
        {"mem_", std::string("mem_a\0b", 7), false},
        {"ws_", "ws_1", true},
        {"src_", "src_x", true},
        {"src_", "mem_x", false},
        {"mem_", "mem_" + std::string(10000, 'z'), true},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_id(c.prefix, c.text);
        EXPECT_EQ(parsed.has_value(), c.accepted) << c.text;
        if (parsed) {
            EXPECT_EQ(*parsed, c.text);
        } else {
            EXPECT_EQ(parsed.error().code(), ErrorCode::InvalidRequest);
            EXPECT_EQ(parsed.error().message(),
                      "id must start with " + std::string(c.prefix) + " and contain only portable characters");
        }
    }
}

TEST(ParseId, TypedIdentifiersUseTheirPrefix) {
    EXPECT_EQ(MemberId::parse_str("mem_a")->as_str(), "mem_a");
    EXPECT_FALSE(MemberId::parse_str("ws_a").has_value());
    EXPECT_EQ(WorkspaceId::parse_str("ws_a")->as_str(), "ws_a");
    EXPECT_EQ(SourceId::parse_str("src_a")->as_str(), "src_a");
    EXPECT_EQ(SourceId::parse_str("src").error().message(),
              "id must start with src_ and contain only portable characters");
}

TEST(GitIdentityField, ChecksInOrder) {
    struct Case {
        std::string value;
        std::string expected;  // empty: accepted
    };
    const Case cases[] = {
        {"Ada", ""},
        {" Ada,", ""},
        {"   ", "name must not be empty"},
        {"\xe3\x80\x80\xc2\xa0", "name must not be empty"},  // U+3000, U+00A0: Unicode blanks only
        {"", "name must not be empty"},
        {"Ada <x>", "name contains characters Git signatures cannot represent"},
        {"Ada\x01", "name contains characters Git signatures cannot represent"},
        {"Ada\x7f", "name contains characters Git signatures cannot represent"},
        {"Ada\xc2\x85x", "name contains characters Git signatures cannot represent"},  // U+0085 inside
        {"\"',:;", "name does not contain a Git signature value"},
        {"\\", "name does not contain a Git signature value"},
        {"\xc3\xa9", ""},  // a non-ASCII letter is no edge character
    };
    for (const auto& c : cases) {
        const auto checked = validate_git_identity_field("name", c.value);
        if (c.expected.empty()) {
            EXPECT_TRUE(checked.has_value()) << c.value;
        } else {
            ASSERT_FALSE(checked.has_value()) << c.value;
            EXPECT_EQ(checked.error().message(), c.expected) << c.value;
            EXPECT_EQ(checked.error().code(), ErrorCode::InvalidRequest);
        }
    }
}

TEST(GitObjectIdentity, TimezoneBounds) {
    for (const std::int64_t offset : {-1440, 0, 1440}) {
        EXPECT_TRUE((GitObjectIdentity{"a", "b", std::nullopt, offset}.validate().has_value())) << offset;
    }
    for (const std::int64_t offset : {-1441, 1441}) {
        const auto checked = GitObjectIdentity{"a", "b", std::nullopt, offset}.validate();
        ASSERT_FALSE(checked.has_value()) << offset;
        EXPECT_EQ(checked.error().message(), "git identity timezone offset is out of range");
    }
    const GitObjectIdentity bad_email{"a", "<", std::nullopt, std::nullopt};
    EXPECT_EQ(bad_email.validate().error().message(),
              "git_identity.email contains characters Git signatures cannot represent");
}

TEST(OperationAttribution, FirstViolationWins) {
    OperationAttribution empty;
    EXPECT_TRUE(empty.validate().has_value());

    OperationAttribution both;
    both.actor = OperationActor{"", std::nullopt, std::nullopt, std::nullopt};
    both.git_author = GitObjectIdentity{"", "e", std::nullopt, std::nullopt};
    EXPECT_EQ(both.validate().error().message(), "actor.actor_id must not be empty");

    OperationAttribution committer;
    committer.git_committer = GitObjectIdentity{" ", "e", std::nullopt, std::nullopt};
    EXPECT_EQ(committer.validate().error().message(), "git_identity.name must not be empty");

    OperationAttribution actor_field;
    actor_field.actor = OperationActor{"me", std::nullopt, std::string("\t"), std::nullopt};
    EXPECT_EQ(actor_field.validate().error().message(), "actor.email must not be empty");

    OperationAttribution credential;
    credential.credential_ref = " ";
    EXPECT_EQ(credential.validate().error().message(), "credential_ref must not be empty");
    credential.credential_ref = "cred";
    EXPECT_TRUE(credential.validate().has_value());
}

TEST(UnicodeWhiteSpace, TrimsBothEndsOnly) {
    EXPECT_EQ(trim_unicode_white_space("\xe2\x80\x83 a b\xe2\x80\xa8"), "a b");
    EXPECT_EQ(trim_unicode_white_space("a"), "a");
    EXPECT_EQ(trim_unicode_white_space(""), "");
    EXPECT_FALSE(is_unicode_white_space(0x200B));  // zero width space is not White_Space
}

}  // namespace
}  // namespace qvt::model
