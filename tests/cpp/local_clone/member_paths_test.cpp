#include "local_clone/member_paths.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/fixed_ids.hpp"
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

TEST(MemberPaths, IdentifiersAreFreshAndShapedFromTheKernel) {
    operation::OperationScopedIds kernel("op");
    const std::string a = mint_family_id(kernel)->text();
    const std::string b = mint_allocation_id(kernel)->text();
    const std::string c = mint_transfer_id(kernel)->text();
    EXPECT_TRUE(a.starts_with("fam_") && a.size() == 36) << a;
    EXPECT_TRUE(b.starts_with("alloc_") && b.size() == 38) << b;
    EXPECT_TRUE(c.starts_with("xfer_") && c.size() == 37) << c;
    EXPECT_NE(*random_hex(kernel), *random_hex(kernel));
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef", 4), std::string::npos);
}

template <typename Id>
model::Result<std::string> text_of(const model::Result<Id>& id) {
    if (!id) {
        return std::unexpected(id.error());
    }
    return id->text();
}

// Every kind takes its bytes from the source it is given, and names the same refusal when it has none.
TEST(MemberPaths, IdentifiersTakeTheSourcesBytesAndRefuseWithoutThem) {
    struct Case {
        const char* kind;
        std::function<model::Result<std::string>(operation::IdSource&)> mint;
        std::string fixed;
    };
    const std::vector<Case> cases{
        {"family", [](auto& ids) { return text_of(mint_family_id(ids)); }, "fam_a0a1a2a3a4a5a6a7a8a9aaabacadaeaf"},
        {"allocation", [](auto& ids) { return text_of(mint_allocation_id(ids)); },
         "alloc_a0a1a2a3a4a5a6a7a8a9aaabacadaeaf"},
        {"transfer", [](auto& ids) { return text_of(mint_transfer_id(ids)); }, "xfer_a0a1a2a3a4a5a6a7a8a9aaabacadaeaf"},
    };
    for (const Case& c : cases) {
        test::FixedIds fixed;
        EXPECT_EQ(c.mint(fixed).value(), c.fixed) << c.kind;
        test::FailingRandomIds failing;
        auto refused = c.mint(failing);
        ASSERT_FALSE(refused) << c.kind;
        EXPECT_EQ(refused.error().code(), ErrorCode::InternalError) << c.kind;
        EXPECT_TRUE(refused.error().message().starts_with("could not mint a local family id: "))
            << c.kind << ": " << refused.error().message();
        EXPECT_NE(refused.error().message().find("Input/output error"), std::string::npos) << refused.error().message();
    }
}

}  // namespace
}  // namespace qvt::local_clone::member_paths
