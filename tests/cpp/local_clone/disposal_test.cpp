#include "local_clone/disposal.hpp"

#include <gtest/gtest.h>

#include "family/files.hpp"
#include "filesystem/native.hpp"
#include "support/temp_dir.hpp"

namespace qvt::local_clone {
namespace {

namespace fs = std::filesystem;
using family::MemberName;

TEST(HazardWaivers, ParseAll) {
    auto ok = parse_all({"unpreserved-history", "dirty"});
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, (std::vector{HazardWaiver::UnpreservedHistory, HazardWaiver::Dirty}));
    EXPECT_TRUE(parse_all({})->empty());
    struct Case {
        std::vector<std::string> names;
        std::string message;
    } cases[] = {
        {{"dirty", "Dirty"}, "unknown hazard `Dirty`; known hazards: open-merge, dirty, unpreserved-history"},
        {{"open-merge", "open-merge"},
         "unknown hazard `open-merge (repeated)`; known hazards: open-merge, dirty, unpreserved-history"},
    };
    for (const Case& c : cases) {
        auto refused = parse_all(c.names);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(), c.message);
    }
}

TEST(Resolve, LexicalNormalisation) {
    EXPECT_EQ(resolve("/a/b/../c/./d"), fs::path("/a/c/d"));
    EXPECT_EQ(resolve("/../a"), fs::path("/a"));
    EXPECT_EQ(resolve("../../a/.."), fs::path("../.."));
    EXPECT_TRUE(lies_inside("/a/b", "/a"));
    EXPECT_TRUE(lies_inside("/a", "/a"));
    EXPECT_FALSE(lies_inside("/ab", "/a"));
}

// A family at <tmp>/main with members `review` at ../review and `nested` at ../review-x.
class KeepTest : public ::testing::Test {
protected:
    KeepTest() : store_(filesystem::NativeFileSystem::create()) {
        fs::create_directories(root_);
        fs::create_directories(tmp_ / "review");
        root_ = fs::canonical(root_);
        auto session = store_.try_lock(root_);
        EXPECT_TRUE(session);
        session_ = std::move(*session);
        EXPECT_TRUE(session_->found(*family::FamilyId::make("fam_1"), *family::AllocationId::make("alloc_root")));
        reserve("review", "../review", "alloc_r");
    }
    void reserve(const std::string& name, const std::string& path, const std::string& alloc) {
        family::MemberRow row;
        row.path = path;
        row.allocation_id = *family::AllocationId::make(alloc);
        row.source_path = ".";
        ASSERT_TRUE(session_->apply(family::Reserve{*MemberName::parse(name), row}));
    }

    qvt::test::TempDir tmp_;
    fs::path root_ = tmp_ / "main";
    family::YamlFamilyStore store_;
    std::unique_ptr<family::LockedFamilySession> session_;
};

TEST_F(KeepTest, DetachesAnInstalledMemberAndKeepsItsFiles) {
    ASSERT_TRUE(session_->install_pointer(*MemberName::parse("review"), tmp_ / "review"));
    qvt::test::write_file(tmp_ / "review" / "work.txt", "kept");
    auto effects = keep({*MemberName::parse("review"), root_, root_, std::nullopt}, *session_);
    ASSERT_TRUE(effects) << effects.error().error.message;
    EXPECT_EQ(*effects, (std::vector{DisposeEffect::PointerRemoved, DisposeEffect::RowDetached}));
    EXPECT_FALSE(fs::exists(family::pointer_path(tmp_ / "review")));
    EXPECT_FALSE(fs::exists(family::marker_path(tmp_ / "review")));
    EXPECT_EQ(qvt::test::read_file(tmp_ / "review" / "work.txt"), "kept");
    EXPECT_TRUE(session_->reread().value()->members.empty());
}

TEST_F(KeepTest, AMissingTreeStillDetaches) {
    fs::remove_all(tmp_ / "review");
    auto effects = keep({*MemberName::parse("review"), root_, root_, std::nullopt}, *session_);
    ASSERT_TRUE(effects);
    EXPECT_EQ(*effects, std::vector{DisposeEffect::RowDetached});
}

TEST_F(KeepTest, Refusals) {
    reserve("wide", "../review-x", "alloc_w");
    struct Case {
        std::string member;
        fs::path cwd;
        DisposeErrorKind kind;
        std::string message;
    } cases[] = {
        {"ghost", root_, DisposeErrorKind::Refusal, "no family member named `ghost`"},
        {"review", tmp_ / "review" / "sub", DisposeErrorKind::ContainsWorkingDirectory,
         (tmp_ / "review").string() + " contains the working directory"},
    };
    for (const Case& c : cases) {
        auto refused = keep({*MemberName::parse(c.member), root_, c.cwd, std::nullopt}, *session_);
        ASSERT_FALSE(refused) << c.member;
        EXPECT_EQ(refused.error().error.kind, c.kind);
        EXPECT_EQ(refused.error().error.message, c.message);
        EXPECT_TRUE(refused.error().effects.empty());
    }
    auto elsewhere = keep({*MemberName::parse("review"), tmp_ / "other", root_, std::nullopt}, *session_);
    ASSERT_FALSE(elsewhere);
    EXPECT_EQ(elsewhere.error().error.kind, DisposeErrorKind::NotRecordedTarget);
    EXPECT_EQ(session_->reread().value()->members.size(), 2u);
}

}  // namespace
}  // namespace qvt::local_clone
