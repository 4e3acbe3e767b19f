#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "records/member_path.hpp"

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
        const auto path = MemberPath::parse(c.text);
        ASSERT_FALSE(path) << c.text;
        EXPECT_EQ(path.error().code(), c.code) << c.text;
        EXPECT_EQ(path.error().message(), c.message) << c.text;
    }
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
    constexpr int groups = 50;
    constexpr int per_group = 200;
    std::vector<MemberPath> many;
    for (int group = 0; group < groups; ++group) {
        for (int member = 0; member < per_group; ++member) {
            many.push_back(
                MemberPath::parse("g" + std::to_string(group) + "/m" + std::to_string(member)).value());
        }
    }
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(validate_member_path_set(many));
    many.push_back(MemberPath::parse("g7").value());
    const auto collided = validate_member_path_set(many);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_FALSE(collided);
    EXPECT_EQ(collided.error().message(), "member paths 'g7/m0' and 'g7' collide");
    EXPECT_LT(seconds, 1.0) << "two checks of " << many.size() << " member paths";
}

}  // namespace
}  // namespace qvt::records
