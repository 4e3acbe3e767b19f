#include "family/model.hpp"

#include <gtest/gtest.h>

namespace qvt::family {
namespace {

TEST(MemberName, RefusalsFollowTheCheckOrder) {
    struct Case {
        std::string text;
        NameErrorKind kind;
        std::string message;
    } cases[] = {
        {"", NameErrorKind::Empty, "a clone name must not be empty"},
        {"   ", NameErrorKind::Blank, "a clone name must not be only whitespace"},
        {" x", NameErrorKind::SurroundingWhitespace, "a clone name must not start or end with whitespace"},
        {"x\u3000", NameErrorKind::SurroundingWhitespace, "a clone name must not start or end with whitespace"},
        // U+0085 is whitespace at an end, a control character inside.
        {"x\u0085", NameErrorKind::SurroundingWhitespace, "a clone name must not start or end with whitespace"},
        {"a\u0085b", NameErrorKind::ControlCharacter, "a clone name must not contain \\u{85}"},
        {"a\tb", NameErrorKind::ControlCharacter, "a clone name must not contain \\t"},
        {"a\x1b" "b", NameErrorKind::ControlCharacter, "a clone name must not contain \\u{1b}"},
        {std::string("a\0b", 3), NameErrorKind::ControlCharacter, "a clone name must not contain \\0"},
        {"a:b/c", NameErrorKind::Separator, "a clone name must not contain `:`"},
        {"a/b", NameErrorKind::Separator, "a clone name must not contain `/`"},
        {"root", NameErrorKind::Reserved, "`root` is a reserved name"},
        {"FETCH_HEAD", NameErrorKind::Reserved, "`FETCH_HEAD` is a reserved name"},
        {"..", NameErrorKind::Reserved, "`..` is a reserved name"},
    };
    for (const Case& c : cases) {
        auto parsed = MemberName::parse(c.text);
        ASSERT_FALSE(parsed) << c.text;
        EXPECT_EQ(parsed.error().kind, c.kind) << c.text;
        EXPECT_EQ(parsed.error().message, c.message) << c.text;
    }
    for (std::string ok : {"Root", "head", "Origin", "a\\b", "feature x"}) {
        auto parsed = MemberName::parse(ok);
        ASSERT_TRUE(parsed) << ok;
        EXPECT_EQ(parsed->text(), ok);
    }
}

TEST(MemberName, OrdersByBytes) {
    auto upper = MemberName::parse("B");
    auto lower = MemberName::parse("a");
    ASSERT_TRUE(upper && lower);
    EXPECT_LT(*upper, *lower);
}

TEST(DisposeTarget, RootOnlyForTheExactWord) {
    auto root = classify_dispose_target("root");
    ASSERT_TRUE(root);
    EXPECT_TRUE(std::holds_alternative<DisposeRoot>(*root));
    auto spaced = classify_dispose_target(" root");
    ASSERT_FALSE(spaced);
    EXPECT_EQ(spaced.error().kind, NameErrorKind::SurroundingWhitespace);
    auto member = classify_dispose_target("Root");
    ASSERT_TRUE(member);
    EXPECT_EQ(std::get<MemberName>(*member).text(), "Root");
}

TEST(OwnerToken, LengthAndCharacters) {
    EXPECT_TRUE(OwnerToken::parse(std::string(128, 'a')));
    auto long_token = OwnerToken::parse(std::string(129, 'a'));
    ASSERT_FALSE(long_token);
    EXPECT_EQ(long_token.error().message, "an owner token is at most 128 bytes; this one is 129");
    auto at = OwnerToken::parse(std::string_view("me@host"));
    ASSERT_FALSE(at);
    EXPECT_EQ(at.error().message, "an owner token accepts only `[A-Za-z0-9._:-]`; `@` is not one of them");
    auto accent = OwnerToken::parse(std::string_view("caf\u00e9"));
    ASSERT_FALSE(accent);
    EXPECT_EQ(accent.error().message, "an owner token accepts only `[A-Za-z0-9._:-]`; `\u00e9` is not one of them");
    EXPECT_EQ(OwnerToken::parse(std::string_view("")).error().message, "an owner token must not be empty");
    EXPECT_TRUE(OwnerToken::parse(std::string_view("agent-1:run_2.x")));
}

TEST(Identifier, BlankRefusedOtherwiseKeptAsGiven) {
    EXPECT_EQ(FamilyId::make(" ").error(), "an id must not be empty");
    EXPECT_EQ(AllocationId::make("\u3000\t").error(), "an id must not be empty");
    auto spaced = FamilyId::make(" fam x ");
    ASSERT_TRUE(spaced);
    EXPECT_EQ(spaced->text(), " fam x ");
}

TEST(MemberPath, NormalizeAndValidate) {
    struct Case {
        std::string text;
        bool validate;
        std::optional<std::string> ok;
        PathErrorKind kind;
        std::string message;
    } cases[] = {
        {"../x", true, "../x", {}, {}},
        {"..\\x", false, "../x", {}, {}},
        {"./../y/../x", false, "../x", {}, {}},
        {"../x/", false, "../x", {}, {}},
        {"../.../.hidden", true, "../.../.hidden", {}, {}},
        {"../x/", true, std::nullopt, PathErrorKind::NotNormalised, "member path `../x/` is not normalised (`../x`)"},
        {".", true, std::nullopt, PathErrorKind::RootItself, "member path `.` is the root itself"},
        {"a/..", false, std::nullopt, PathErrorKind::RootItself, "member path `a/..` is the root itself"},
        {"x/y", true, std::nullopt, PathErrorKind::InsideRoot, "member path `x/y` (`x/y`) is inside the root"},
        {"../..", true, std::nullopt, PathErrorKind::ContainsRoot, "member path `../..` (`../..`) contains the root"},
        {"a/../..", false, std::nullopt, PathErrorKind::ContainsRoot, "member path `a/../..` (`..`) contains the root"},
        {"/x", false, std::nullopt, PathErrorKind::Absolute, "member path `/x` must be root-relative, not absolute"},
        {"C:x", false, std::nullopt, PathErrorKind::Absolute, "member path `C:x` must be root-relative, not absolute"},
        {"../a\nb", false, std::nullopt, PathErrorKind::ControlCharacter,
         "member path `../a\nb` contains a control character"},
        {"", false, std::nullopt, PathErrorKind::Empty, "a member path must not be empty"},
    };
    for (const Case& c : cases) {
        auto result = c.validate ? path::validate(c.text) : path::normalize(c.text);
        if (c.ok) {
            ASSERT_TRUE(result) << c.text << ": " << result.error().message();
            EXPECT_EQ(*result, *c.ok);
        } else {
            ASSERT_FALSE(result) << c.text;
            EXPECT_EQ(result.error().kind, c.kind) << c.text;
            EXPECT_EQ(result.error().message(), c.message);
        }
    }
}

TEST(MemberPath, Relate) {
    EXPECT_EQ(path::relate("../a", "../a/b"), PathRelation::Contains);
    EXPECT_EQ(path::relate("../a/b", "../a"), PathRelation::Inside);
    EXPECT_EQ(path::relate("../a", "../ab"), PathRelation::Disjoint);
    EXPECT_EQ(path::relate("../a", "../a"), PathRelation::Same);
}

TEST(RemoteNames, FirstCollisionOnly) {
    auto name = MemberName::parse("review");
    ASSERT_TRUE(name);
    auto hit = check_name_free_of_remotes(*name, {{"@root", "upstream"}, {"lib", "review"}, {"app", "review"}});
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->message(), "`review` is already a git remote in lib");
    EXPECT_FALSE(check_name_free_of_remotes(*name, {{"@root", "Review"}}));
}

}  // namespace
}  // namespace qvt::family
