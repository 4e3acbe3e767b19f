#include "local_clone/member_paths.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace qvt::local_clone::member_paths {
namespace {

namespace fs = std::filesystem;
using model::ErrorCode;

TEST(MemberPaths, DestinationBesideTheRootOrAsGiven) {
    const family::MemberName name = *family::MemberName::parse("feature");
    EXPECT_EQ(*destination_path("/caller", std::nullopt, "/w/app", name), fs::path("/w/app-feature"));
    EXPECT_EQ(*destination_path("/caller", std::string("/abs/x"), "/w/app", name), fs::path("/abs/x"));
    EXPECT_EQ(*destination_path("/caller", std::string("rel/x"), "/w/app", name), fs::path("/caller/rel/x"));
    qvt::test::TempDir dir;
    qvt::test::write_file(dir.path() / "file.txt", "x");
    EXPECT_EQ(*destination_path(dir.path() / "file.txt", std::string("x"), "/w/app", name), dir.path() / "x");
    auto rootless = destination_path("/caller", std::nullopt, "/", name);
    ASSERT_FALSE(rootless);
    EXPECT_EQ(rootless.error().message(),
              "the family root / has no directory name to derive a default destination from; pass dest explicitly");
}

TEST(MemberPaths, IntendedDestinationResolvesTheParentOnly) {
    qvt::test::TempDir dir;
    fs::create_directories(dir.path() / "real");
    fs::create_directory_symlink(dir.path() / "real", dir.path() / "link");
    EXPECT_EQ(*intended_destination(dir.path() / "link" / "new"), fs::canonical(dir.path() / "real") / "new");
    auto missing = intended_destination(dir.path() / "no" / "new");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code(), ErrorCode::InvalidRequest);
    EXPECT_TRUE(missing.error().message().starts_with("destination parent " + (dir.path() / "no").string() +
                                                      " does not resolve: "));
    EXPECT_EQ(intended_destination("/").error().message(), "destination / has no final path component");
}

TEST(MemberPaths, RecordedPathRelativeToTheRoot) {
    EXPECT_EQ(*recorded_path("/w/app", "/w/app-feature"), "../app-feature");
    EXPECT_EQ(*recorded_path("/w/deep/app", "/w/other/x"), "../../other/x");
    auto inside = recorded_path("/w/app", "/w/app/inner");
    ASSERT_FALSE(inside);
    EXPECT_TRUE(inside.error().message().starts_with("destination /w/app/inner is not a usable family member path: "));
    EXPECT_EQ(recorded_path("/w/app", "/w/app").error().code(), ErrorCode::InvalidRequest);
}

TEST(MemberPaths, IdentifiersAreFreshAndShaped) {
    const std::string a = mint_family_id()->text();
    const std::string b = mint_allocation_id()->text();
    const std::string c = mint_transfer_id(nullptr)->text();
    EXPECT_TRUE(a.starts_with("fam_") && a.size() == 36);
    EXPECT_TRUE(b.starts_with("alloc_") && b.size() == 38);
    EXPECT_TRUE(c.starts_with("xfer_") && c.size() == 37);
    EXPECT_NE(*random_hex(), *random_hex());
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef", 4), std::string::npos);
}

}  // namespace
}  // namespace qvt::local_clone::member_paths
