#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "records/member_path.hpp"
#include "support/cost_growth.hpp"

namespace qvt::records {
namespace {

using model::ErrorCode;

TEST(ArtifactMemberPath, Normalises) {
    const std::pair<const char*, const char*> cases[] = {
        {"a//b/", "a/b"}, {"a/./b", "a/b"}, {"a/.", "a"},    {" a", " a"},       {" /a", " /a"},
        {"x/.qvt", "x/.qvt"}, {".qvtx", ".qvtx"}, {"qvt.conf2", "qvt.conf2"}, {"QVT.conf", "QVT.conf"},
        {".hidden/repo", ".hidden/repo"}, {"..a", "..a"}, {".github/x", ".github/x"}, {"x.git", "x.git"},
        {".gitx/y", ".gitx/y"}, {"x/.GIT2", "x/.GIT2"},
    };
    for (const auto& [text, normal] : cases) {
        const auto path = MemberPath::parse(text);
        ASSERT_TRUE(path) << text << ": " << path.error().message();
        EXPECT_EQ(path->as_str(), normal) << text;
    }
}

TEST(ArtifactMemberPath, Refusals) {
    struct Case {
        const char* text;
        ErrorCode code;
        const char* message;
    };
    const Case cases[] = {
        {"", ErrorCode::PathEscape, "member path must be relative"},
        {"   ", ErrorCode::PathEscape, "member path must be relative"},
        {"/a", ErrorCode::PathEscape, "member path must be relative"},
        {".", ErrorCode::PathEscape, "member path must not contain '.' components"},
        {"./a", ErrorCode::PathEscape, "member path must not contain '.' components"},
        {"./..", ErrorCode::PathEscape, "member path must not contain '.' components"},
        {"../a", ErrorCode::PathEscape, "member path escapes the workspace"},
        {"a/../b", ErrorCode::PathEscape, "member path escapes the workspace"},
        {".qvt", ErrorCode::PathReserved, "member path uses a reserved QVT prefix"},
        {".qvt/x", ErrorCode::PathReserved, "member path uses a reserved QVT prefix"},
        {"qvt.conf/x", ErrorCode::PathReserved, "member path uses a reserved QVT prefix"},
        {"qvt.conf//", ErrorCode::PathReserved, "member path uses a reserved QVT prefix"},
        {".git", ErrorCode::PathReserved, "member path uses the reserved component '.git'"},
        {".git/inner", ErrorCode::PathReserved, "member path uses the reserved component '.git'"},
        {"x/.git", ErrorCode::PathReserved, "member path uses the reserved component '.git'"},
        {"a//.git/./b", ErrorCode::PathReserved, "member path uses the reserved component '.git'"},
        {".GIT", ErrorCode::PathReserved, "member path uses the reserved component '.git'"},
        {"x/.Git/y", ErrorCode::PathReserved, "member path uses the reserved component '.git'"},
        {"a/.git/..", ErrorCode::PathEscape, "member path escapes the workspace"},
        // A control character anywhere, before any other rule, the path shown escaped.
        {"a\nb", ErrorCode::InvalidRequest, "member path '\"a\\nb\"' holds a control character"},
        {"tail\r", ErrorCode::InvalidRequest, "member path '\"tail\\r\"' holds a control character"},
        {"x/\r\n/y", ErrorCode::InvalidRequest, "member path '\"x/\\r\\n/y\"' holds a control character"},
        {"../a\tb", ErrorCode::InvalidRequest, "member path '\"../a\\tb\"' holds a control character"},
        {"e\x1b[31m", ErrorCode::InvalidRequest, "member path '\"e\\033[31m\"' holds a control character"},
        {"d\x7f", ErrorCode::InvalidRequest, "member path '\"d\\177\"' holds a control character"},
        {"c1\xc2\x85", ErrorCode::InvalidRequest, "member path '\"c1\\302\\205\"' holds a control character"},
    };
    for (const Case& c : cases) {
        // A new member's path: every rule, a tab refused as every control character is.
        const auto path = MemberPath::parse_new(c.text);
        ASSERT_FALSE(path) << c.text;
        EXPECT_EQ(path.error().code(), c.code) << c.text;
        EXPECT_EQ(path.error().message(), c.message) << c.text;
        // A recorded path: the same but for a tab.
        if (std::string_view(c.text).find('\t') == std::string_view::npos) {
            const auto recorded = MemberPath::parse(c.text);
            ASSERT_FALSE(recorded) << c.text;
            EXPECT_EQ(recorded.error().message(), c.message) << c.text;
        }
    }
}

// Every C1 control (U+0080 to U+009F, two bytes in UTF-8) is refused as the C0 ones are; the
// characters just past them are plain letters of a name.
TEST(ArtifactMemberPath, EveryC1ControlIsRefusedAndNothingPastThem) {
    for (unsigned second = 0x80; second < 0xA0; ++second) {
        const std::string text = std::string("libs/x") + static_cast<char>(0xC2) + static_cast<char>(second) + "y";
        const auto path = MemberPath::parse(text);
        ASSERT_FALSE(path) << std::hex << second;
        EXPECT_EQ(path.error().code(), ErrorCode::InvalidRequest) << std::hex << second;
    }
    for (const char* text : {"libs/x\xc2\xa0y", "libs/x\xc2\xa9", "libs/\xc3\xa9t\xc3\xa9", "libs/\xc4\x80"}) {
        const auto path = MemberPath::parse(text);
        ASSERT_TRUE(path) << text << ": " << path.error().message();
        EXPECT_EQ(path->as_str(), text);
    }
}

// Earlier versions recorded paths with a tab; they are read as they were written, every other rule kept.
TEST(ArtifactMemberPath, ARecordedTabIsKept) {
    EXPECT_EQ(MemberPath::parse("a\tb//c\t").value().as_str(), "a\tb/c\t");
    EXPECT_EQ(MemberPath::parse("../a\tb").error().message(), "member path escapes the workspace");
    EXPECT_EQ(MemberPath::parse("a\t\nb").error().message(), "member path '\"a\\t\\nb\"' holds a control character");
}

std::vector<MemberPath> paths(std::initializer_list<const char*> texts) {
    std::vector<MemberPath> out;
    for (const char* text : texts) {
        out.push_back(MemberPath::parse(text).value());
    }
    return out;
}

TEST(ArtifactMemberPathSet, Collisions) {
    EXPECT_TRUE(validate_member_path_set(paths({})));
    EXPECT_TRUE(validate_member_path_set(paths({"a"})));
    EXPECT_TRUE(validate_member_path_set(paths({"a", "ab"})));
    EXPECT_TRUE(validate_member_path_set(paths({"a/b", "a/c"})));
    const std::pair<std::vector<MemberPath>, const char*> bad[] = {
        {paths({"a", "a/b"}), "member paths 'a' and 'a/b' collide"},
        {paths({"a/b", "a"}), "member paths 'a/b' and 'a' collide"},
        {paths({"x", "x"}), "member paths 'x' and 'x' collide"},
        {paths({"q", "a//b/", "a"}), "member paths 'a/b' and 'a' collide"},
        // The pair named is the first in the paths' order, whatever sorts between them.
        {paths({"b/c", "a", "a/x", "b"}), "member paths 'b/c' and 'b' collide"},
        {paths({"a-b", "a", "a.c", "a/b", "a/b/c"}), "member paths 'a' and 'a/b' collide"},
        {paths({"z", "m/n/o", "m", "m/n"}), "member paths 'm/n/o' and 'm' collide"},
        {paths({"k/l", "c", "c", "k"}), "member paths 'k/l' and 'k' collide"},
        {paths({"p", "q", "q/r/s", "p"}), "member paths 'p' and 'p' collide"},
    };
    for (const auto& [set, message] : bad) {
        const auto result = validate_member_path_set(set);
        ASSERT_FALSE(result) << message;
        EXPECT_EQ(result.error().code(), ErrorCode::PathCollision);
        EXPECT_EQ(result.error().message(), message);
    }
}

// Every command reads the manifest and checks its paths: a workspace of many members must not pay
// for every pair of them.
TEST(ArtifactMemberPathSet, ManyPathsAreCheckedWithoutComparingEveryPair) {
    // Paths in groups of a hundred: four times the paths must cost about four times the check, not
    // sixteen, and a path that collides with a group's first member is still named with it.
    const auto paths = [](std::size_t count) {
        std::vector<MemberPath> many;
        for (std::size_t n = 0; n < count; ++n) {
            many.push_back(MemberPath::parse("g" + std::to_string(n / 100) + "/m" + std::to_string(n % 100)).value());
        }
        return many;
    };
    const std::map<std::size_t, std::vector<MemberPath>> sets{{2500, paths(2500)}, {10000, paths(10000)}};
    const double growth = test::cost_growth(
        [&](std::size_t count) { EXPECT_TRUE(validate_member_path_set(sets.at(count))); }, 2500, 4);
    EXPECT_LT(growth, 10.0) << "checking four times the member paths grew the cost " << growth << " times";
    std::vector<MemberPath> collided = sets.at(10000);
    collided.push_back(MemberPath::parse("g7").value());
    const auto refused = validate_member_path_set(collided);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "member paths 'g7/m0' and 'g7' collide");
}

}  // namespace
}  // namespace qvt::records
